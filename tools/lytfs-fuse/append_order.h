// Puts the writes of one open file back into offset order before they reach
// the library's append. The kernel may hand the writes of one handle to
// several of the mount's threads at once, so a later piece can arrive before
// an earlier one; storage files only grow at the end, so each write waits
// until the file has reached its offset.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace LytTools {

class AppendOrder {
 public:
  // `end`: the file's size when it was opened. `append_mode`: the handle was
  // opened with O_APPEND, so every write goes to the end whatever its offset.
  // `gap_wait`: how long a write beyond the end waits for the bytes before it.
  AppendOrder(uint64_t end, bool append_mode, std::chrono::milliseconds gap_wait);

  // The append of `size` bytes: returns the bytes appended or a negative errno.
  using Append = std::function<int64_t()>;

  // Runs `append` for the write of `size` bytes at `offset` once the file ends
  // exactly at `offset` and no other append of this handle is running, and
  // returns its result. A write that starts before the end (it would overwrite
  // data) fails at once with -EOPNOTSUPP; one beyond the end fails with
  // -EOPNOTSUPP too once the end has not moved for the gap wait; neither
  // appends anything. After a failed append every later write fails with the same
  // errno, since the file's end is no longer known.
  int64_t Write(uint64_t offset, uint64_t size, const Append& append);

  // The end of the file as far as this handle has written it.
  uint64_t end() const;
  // Sets the end after the file was emptied; wakes waiting writes.
  void Reset(uint64_t end);
  // Fails every waiting and later write with -EIO (the handle is closing).
  void Abort();

 private:
  // Guards every field below; `changed_` is signalled whenever end_,
  // appending_ or failure_ changes. Writers run on the FUSE threads; the
  // append itself runs without the lock held.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t end_;
  bool appending_ = false;
  int failure_ = 0;
  const bool append_mode_;
  const std::chrono::milliseconds gap_wait_;
};

}  // namespace LytTools
