/*
 * Formats byte counts, durations and a whole progress line as text; ProgressBar draws that line
 * over itself with a carriage return and an erase-to-end escape, at most once per 200 ms, and
 * Finish or the destructor ends the line.
 */
#include "tools/common/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace LytTools {

std::string FormatBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    return text;
  }
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  // The limit of 1023.95 rather than 1024 moves a value that would print as "1024.0" to the next
  // unit: 1048575 bytes is 1023.999 KiB and shows as "1.0 MiB"; the unit < 5 test stops at EiB.
  while (value >= 1023.95 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

namespace {

std::string FormatDuration(double seconds) {
  char text[32];
  // Rounds to whole seconds; an hour or more prints as h:mm:ss and less as m:ss, so 3725 s is
  // "1:02:05" and 65 s is "1:05".
  uint64_t s = static_cast<uint64_t>(seconds + 0.5);
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  else
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  return text;
}

}  // namespace

std::string FormatProgress(uint64_t done, int64_t total, double seconds, int width) {
  if (width < 40) width = 40;
  double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::string rate_text = rate > 0 ? FormatBytes(static_cast<uint64_t>(rate)) + "/s" : "-- B/s";
  std::string line;
  if (total < 0) {
    line = FormatBytes(done) + "  " + rate_text + "  " + FormatDuration(seconds);
    return line.size() > static_cast<size_t>(width) ? line.substr(0, width) : line;
  }
  uint64_t whole = static_cast<uint64_t>(total);
  if (done > whole) done = whole;
  // A total of 0 counts as finished, at 100 percent with a full bar, so there is no division by
  // zero.
  int percent = whole ? static_cast<int>(done * 100 / whole) : 100;
  std::string left;
  if (done < whole && rate > 0)
    left = "  " + FormatDuration(static_cast<double>(whole - done) / rate) + " left";
  else if (done >= whole)
    left = "  " + FormatDuration(seconds);
  char head[8];
  std::snprintf(head, sizeof head, "%3d%% ", percent);
  std::string tail = "  " + FormatBytes(done) + " / " + FormatBytes(whole) + "  " + rate_text + left;
  // The bar gets whatever width is left after the head, the tail and its two brackets; with fewer
  // than 5 columns it is left out, and it never grows past 50.
  int bar = width - static_cast<int>(std::string(head).size() + tail.size()) - 2;
  line = head;
  if (bar >= 5) {
    if (bar > 50) bar = 50;
    int filled = whole ? static_cast<int>(static_cast<double>(done) / whole * bar) : bar;
    line += "[" + std::string(filled, '#') + std::string(bar - filled, '.') + "]";
  }
  line += tail;
  return line.size() > static_cast<size_t>(width) ? line.substr(0, width) : line;
}

ProgressBar::ProgressBar(int fd, bool enabled, int64_t total)
    : fd_(fd), enabled_(enabled), total_(total), start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
  // An interrupted transfer still leaves the cursor on a fresh line.
  if (enabled_ && drawn_ && !finished_) (void)!write(fd_, "\n", 1);
}

void ProgressBar::Update(uint64_t done) {
  done_ = done;
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  // The first Update always draws; later ones within 200 ms only record done_, which Finish then
  // draws.
  if (drawn_ && now - last_draw_ < std::chrono::milliseconds(200)) return;
  last_draw_ = now;
  Draw(done);
}

void ProgressBar::Finish() {
  if (!enabled_ || finished_) return;
  Draw(done_);
  finished_ = true;
  (void)!write(fd_, "\n", 1);
}

void ProgressBar::Draw(uint64_t done) {
  struct winsize size {};
  int width = 80;
  // Leaves the terminal's last column unused, and falls back to 80 columns when the window size
  // cannot be read.
  if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) width = size.ws_col - 1;
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string line = "\r" + FormatProgress(done, total_, seconds, width) + "\033[K";
  (void)!write(fd_, line.data(), line.size());
  drawn_ = true;
}

}  // namespace LytTools
