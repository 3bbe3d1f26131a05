#include "core/network/storage/common/rest/sequential_response.h"

#include <algorithm>
#include <cstring>

#include "core/common/error_codes.h"

LYT_SOURCE_FILE("core/network/storage/common/rest/sequential_response");

namespace Network::Storage {

std::vector<char> BodyBlockPool::Take() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!free_.empty()) {
      std::vector<char> block = std::move(free_.back());
      free_.pop_back();
      return block;
    }
  }
  std::vector<char> block;
  block.reserve(kBlockSize);
  return block;
}

void BodyBlockPool::Give(std::vector<char>&& block) {
  if (block.capacity() != kBlockSize) return;
  block.clear();
  std::lock_guard<std::mutex> guard(mutex_);
  if (free_.size() < limit_) free_.push_back(std::move(block));
}

SequentialResponse::~SequentialResponse() {
  if (!pool_) return;
  for (Block& block : queue_) pool_->Give(std::move(block.bytes));
}

void SequentialResponse::Enqueue(const char* data, size_t size) {
  std::lock_guard<std::mutex> guard(mutex_);
  queued_this_attempt_ += size;
  if (size == 0) return;
  // The transfer delivers its body in pieces of at most 16 KiB; they are
  // gathered into blocks, so that a chunk costs a few dozen allocations
  // (none with a pool) rather than hundreds.
  if (queue_.empty() || queue_.back().bytes.capacity() - queue_.back().bytes.size() < size) {
    queue_.emplace_back();
    if (pool_ && size <= BodyBlockPool::kBlockSize) {
      queue_.back().bytes = pool_->Take();
    } else {
      queue_.back().bytes.reserve(std::max(BodyBlockPool::kBlockSize, size));
    }
  }
  std::vector<char>& bytes = queue_.back().bytes;
  if (data) {
    bytes.insert(bytes.end(), data, data + size);
  } else {
    bytes.resize(bytes.size() + size, 0);
  }
  queued_ += size;
  if (wanted_ != 0 && queued_ >= wanted_) {
    wanted_ = 0;
    ready_.notify_all();
  }
}

void SequentialResponse::Write(const void* data, size_t size, size_t& accepted) {
  accepted = size;
  // The body of an error response (a 404's included) is not file data: it is
  // read and dropped.
  if (status_ < 200 || status_ >= 300) return;
  Enqueue(static_cast<const char*>(data), size);
}

void SequentialResponse::LeaveSpace(uint64_t n) {
  Enqueue(nullptr, static_cast<size_t>(n));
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
    // Waits for the bytes this read can still take from this response (at
    // least one, so that an overrun past the expected size shows), or for
    // the end of the stream.
    const uint64_t left = expected_size_ > handed_out_ ? expected_size_ - handed_out_ : 0;
    const uint64_t need = std::max<uint64_t>(1, std::min<uint64_t>(size, left));
    while (!finished_ && queued_ < need) {
      wanted_ = wanted_ == 0 ? need : std::min(wanted_, need);
      ready_.wait(lock);
    }
    if (queue_.empty()) return copied;  // finished and drained
    Block& front = queue_.front();
    const size_t len = std::min(size, front.bytes.size() - front.read);
    if (handed_out_ + len > expected_size_) {
      error_ = Common::Error::File(Common::kErrCorrupted, LYT_SITE_AT("AppendBuffer", 54));
      return copied;
    }
    std::memcpy(out, front.bytes.data() + front.read, len);
    out += len;
    copied += len;
    handed_out_ += len;
    queued_ -= len;
    front.read += len;
    if (front.read == front.bytes.size()) {
      if (pool_) pool_->Give(std::move(front.bytes));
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
  wanted_ = 0;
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
