// A response body that one thread reads while another thread's transfer is
// still delivering it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "core/common/error.h"
#include "core/network/storage/common/rest/response_receiver.h"

namespace Network::Storage {

// Producer: the thread running the GET (Write, LeaveSpace) and then Finish.
// Reader: any thread calling AppendBuffer. Only bodies of successful (2xx)
// responses are queued: an error document is never handed out as data.
class SequentialResponse : public ResponseReceiver {
 public:
  explicit SequentialResponse(uint64_t expected_size) : expected_size_(expected_size) {}

  void Reserve(uint64_t) override {}
  void Write(const void* data, size_t size, size_t& accepted) override;
  const char* GetData() override { return ""; }
  uint64_t GetDataSize() override { return 0; }
  void Commit() override {}
  void LeaveSpace(uint64_t n) override;
  void MarkExchangeStart() override;
  // False once a failed attempt queued bytes: they may have been read.
  bool DiscardAttempt() override;

  // Copies up to `size` body bytes, in order, into `destination`, waiting for
  // them. Returns early when the stream is finished and drained, when the
  // expected size is reached, or on an overrun (which sets the error).
  // Returns the number of bytes copied.
  size_t AppendBuffer(void* destination, size_t size);
  void Finish(const Common::Error& error);
  Common::Error GetError();
  bool IsFinished();

 private:
  void Enqueue(std::vector<char> entry);

  const uint64_t expected_size_;
  // Guards queue_, signals_, handed_out_, error_, finished_ and
  // queued_this_attempt_. signals_ counts queued entries plus the end of the
  // stream (a counting semaphore together with ready_).
  std::mutex mutex_;
  std::condition_variable ready_;
  uint64_t signals_ = 0;
  std::deque<std::vector<char>> queue_;
  uint64_t handed_out_ = 0;
  Common::Error error_;
  bool finished_ = false;
  uint64_t queued_this_attempt_ = 0;
};

}  // namespace Network::Storage
