// Collects the trace lines written while it is alive (tests only).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/common/tracing.h"

namespace lyt_test {

class TraceCapture : public Common::TraceSink {
 public:
  // Switches tracing on (level "debug") while it is alive.
  TraceCapture() {
    Common::SetTraceLevelForTest(1);
    previous_ = Common::SetTraceSink(this);
  }
  ~TraceCapture() override {
    Common::SetTraceSink(previous_);
    Common::SetTraceLevelForTest(-1);
  }

  void WriteText(void*, int, unsigned, unsigned, const char16_t* text) override {
    std::string line;
    for (const char16_t* p = text; *p; ++p) line.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  void WriteError(void*, int, const Common::Error&) override {}

  // Lines (without their "file:line: " prefix) that contain `text`.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  Common::TraceSink* previous_ = nullptr;
  mutable std::mutex mutex_;  // guards lines_; sinks are called from any thread
  std::vector<std::string> lines_;
};

}  // namespace lyt_test
