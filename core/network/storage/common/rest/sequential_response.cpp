#include "core/network/storage/common/rest/sequential_response.h"

#include <algorithm>
#include <cstring>

#include "core/common/error_codes.h"

LYT_SOURCE_FILE("core/network/storage/common/rest/sequential_response");

namespace Network::Storage {

void SequentialResponse::Enqueue(std::vector<char> entry) {
  std::lock_guard<std::mutex> guard(mutex_);
  queued_this_attempt_ += entry.size();
  queue_.push_back(std::move(entry));
  ++signals_;
  ready_.notify_one();
}

void SequentialResponse::Write(const void* data, size_t size, size_t& accepted) {
  accepted = size;
  // The body of an error response (a 404's included) is not file data: it is
  // read and dropped.
  if (status_ < 200 || status_ >= 300) return;
  const char* bytes = static_cast<const char*>(data);
  Enqueue(std::vector<char>(bytes, bytes + size));
}

void SequentialResponse::LeaveSpace(uint64_t n) {
  Enqueue(std::vector<char>(static_cast<size_t>(n), 0));
}

void SequentialResponse::MarkExchangeStart() {
  std::lock_guard<std::mutex> guard(mutex_);
  queued_this_attempt_ = 0;
}

bool SequentialResponse::DiscardAttempt() {
  std::lock_guard<std::mutex> guard(mutex_);
  return queued_this_attempt_ == 0;
}

size_t SequentialResponse::AppendBuffer(void* destination, size_t size) {
  char* out = static_cast<char*>(destination);
  size_t copied = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (size != 0) {
    ready_.wait(lock, [this] { return signals_ > 0; });
    --signals_;
    if (queue_.empty()) {
      // Finished and drained: pass the end on to any other waiting reader.
      ++signals_;
      ready_.notify_one();
      return copied;
    }
    std::vector<char>& front = queue_.front();
    size_t len = std::min(size, front.size());
    if (handed_out_ + len > expected_size_) {
      error_ = Common::Error::File(Common::kErrCorrupted, LYT_SITE_AT("AppendBuffer", 54));
      ++signals_;
      ready_.notify_one();
      return copied;
    }
    std::memcpy(out, front.data(), len);
    out += len;
    copied += len;
    handed_out_ += len;
    if (len < front.size()) {
      front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(len));
      ++signals_;
      ready_.notify_one();
    } else {
      queue_.pop_front();
    }
    if (handed_out_ == expected_size_) return copied;
    size -= len;
  }
  return copied;
}

void SequentialResponse::Finish(const Common::Error& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  error_ = error;
  finished_ = true;
  ++signals_;
  ready_.notify_all();
}

Common::Error SequentialResponse::GetError() {
  std::lock_guard<std::mutex> guard(mutex_);
  return error_;
}

bool SequentialResponse::IsFinished() {
  std::lock_guard<std::mutex> guard(mutex_);
  return finished_;
}

}  // namespace Network::Storage
