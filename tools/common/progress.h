// The progress line of `lytfs put` and `get`: bytes so far, throughput and
// time left, redrawn in place on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace LytTools {

// "12.0 MiB", "512 B", "1.5 GiB" (binary units, one decimal from KiB on).
std::string FormatBytes(uint64_t bytes);

// One progress line of at most `width` columns (at least 40 are used):
//   " 42% [#######.........]  12.0 MiB / 28.6 MiB  3.1 MiB/s  0:05 left"
// `total` < 0 means the size is unknown (standard input): no percentage, bar
// or time left. `seconds` is the time since the transfer began.
std::string FormatProgress(uint64_t done, int64_t total, double seconds, int width);

// Draws FormatProgress on a file descriptor (a terminal), at most a few times
// a second, and ends the line when finished. Does nothing when disabled.
class ProgressBar {
 public:
  ProgressBar(int fd, bool enabled, int64_t total);
  ~ProgressBar();
  void Update(uint64_t done);
  // Draws the final state and moves to the next line.
  void Finish();

 private:
  void Draw(uint64_t done);

  int fd_;
  bool enabled_;
  int64_t total_;
  uint64_t done_ = 0;
  bool drawn_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace LytTools
