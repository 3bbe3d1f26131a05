#include "tools/lytfs-fuse/append_order.h"

#include <cerrno>

namespace LytTools {

AppendOrder::AppendOrder(uint64_t end, bool append_mode, std::chrono::milliseconds gap_wait)
    : end_(end), append_mode_(append_mode), gap_wait_(gap_wait) {}

int64_t AppendOrder::Write(uint64_t offset, uint64_t size, const Append& append) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (append_mode_) {
    changed_.wait(lock, [&] { return !appending_ || failure_; });
  } else {
    // Wait while an earlier piece is still missing or another append runs.
    // The wait ends only after `gap_wait_` without progress: while appends
    // keep moving the end, a slow store does not make later pieces fail.
    auto ready = [&] { return failure_ || (!appending_ && end_ >= offset); };
    while (!ready()) {
      uint64_t seen_end = end_;
      bool seen_appending = appending_;
      auto deadline = std::chrono::steady_clock::now() + gap_wait_;
      if (changed_.wait_until(lock, deadline, ready)) break;
      if (end_ == seen_end && !appending_ && !seen_appending) return -EOPNOTSUPP;
    }
    if (!failure_ && end_ != offset) return -EOPNOTSUPP;
  }
  if (failure_) return -failure_;
  appending_ = true;
  lock.unlock();
  int64_t result = size ? append() : 0;
  lock.lock();
  appending_ = false;
  if (result < 0)
    failure_ = static_cast<int>(-result);
  else
    end_ += static_cast<uint64_t>(result);
  changed_.notify_all();
  return result;
}

uint64_t AppendOrder::end() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return end_;
}

void AppendOrder::Reset(uint64_t end) {
  std::lock_guard<std::mutex> lock(mutex_);
  end_ = end;
  changed_.notify_all();
}

void AppendOrder::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!failure_) failure_ = EIO;
  changed_.notify_all();
}

}  // namespace LytTools
