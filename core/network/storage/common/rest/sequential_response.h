// A response body that one thread reads while another thread's transfer is
// still delivering it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/error.h"
#include "core/network/storage/common/rest/response_receiver.h"

namespace Network::Storage {

// Body blocks that the streamed responses of one file hand back when they
// are read, for the next responses to fill: a sequential reader then keeps
// reusing the same memory instead of touching fresh pages for every chunk.
// Holds at most `limit` blocks; `mutex_` guards `free_`. Shared by the file
// and its responses, which may outlive it.
class BodyBlockPool {
 public:
  static constexpr size_t kBlockSize = 64 * 1024;
  explicit BodyBlockPool(size_t limit) : limit_(limit) {}
  // An empty block with room for kBlockSize bytes.
  std::vector<char> Take();
  // Keeps a block of kBlockSize capacity while fewer than `limit` are kept.
  void Give(std::vector<char>&& block);

 private:
  const size_t limit_;
  std::mutex mutex_;
  std::vector<std::vector<char>> free_;
};

// Producer: the thread running the GET (Write, LeaveSpace) and then Finish.
// Reader: any thread calling AppendBuffer. Only bodies of successful (2xx)
// responses are queued: an error document is never handed out as data.
class SequentialResponse : public ResponseReceiver {
 public:
  // Blocks come from and go back to `pool` when there is one.
  explicit SequentialResponse(uint64_t expected_size, std::shared_ptr<BodyBlockPool> pool = nullptr)
      : expected_size_(expected_size), pool_(std::move(pool)) {}
  ~SequentialResponse() override;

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
  // Body bytes in arrival order; `read` of them have been handed out.
  struct Block {
    std::vector<char> bytes;
    size_t read = 0;
  };
  // Appends `size` bytes (zeros when `data` is null), filling the last block
  // before starting a new one, and wakes the readers once what they wait
  // for is there.
  void Enqueue(const char* data, size_t size);

  const uint64_t expected_size_;
  const std::shared_ptr<BodyBlockPool> pool_;
  // Guards queue_, queued_, wanted_, handed_out_, error_, finished_ and
  // queued_this_attempt_. Readers wait on ready_ until `queued_` reaches what
  // they need or the stream is finished; `wanted_` is the least that a
  // waiting reader needs (0: none waits), so the producer wakes them once per
  // read rather than once per piece that the transfer delivers.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Block> queue_;
  uint64_t queued_ = 0;
  uint64_t wanted_ = 0;
  uint64_t handed_out_ = 0;
  Common::Error error_;
  bool finished_ = false;
  uint64_t queued_this_attempt_ = 0;
};

}  // namespace Network::Storage
