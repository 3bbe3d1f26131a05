// Response receivers: where a request's body bytes go.
//
// A receiver belongs to one thread at a time (the one running the request),
// except SequentialResponse, which another thread reads while the transfer
// runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/network/http/client.h"

namespace Network::Storage {

class ResponseReceiver : public Network::Http::OutputStream {
 public:
  virtual void Reserve(uint64_t n) = 0;
  void Write(const void* data, size_t size, size_t& accepted) override = 0;
  virtual const char* GetData() = 0;
  virtual std::string GetText() { return std::string(GetData(), GetDataSize()); }
  virtual uint64_t GetDataSize() = 0;
  virtual void Commit() = 0;
  virtual void LeaveSpace(uint64_t n) = 0;

  // Retries: a request marks the receiver before its first attempt and, before
  // each retry, asks it to drop what the failed attempt delivered. A receiver
  // that cannot take bytes back (they may already have been read) answers
  // false, and the request then stops retrying.
  virtual void MarkExchangeStart() = 0;
  virtual bool DiscardAttempt() = 0;

  uint32_t GetStatus() const { return status_; }
  void SetStatus(uint32_t status) { status_ = status; }
  uint64_t GetCommittedSize() const { return committed_; }

 protected:
  uint64_t committed_ = 0;
  uint32_t status_ = 0;
};

// Collects the body in a growable vector of its own.
class ResponseToSelfBufferReceiver : public ResponseReceiver {
 public:
  void Reserve(uint64_t n) override;
  void Write(const void* data, size_t size, size_t& accepted) override;
  const char* GetData() override;
  uint64_t GetDataSize() override { return data_.size(); }
  void Commit() override { committed_ = data_.size(); }
  void LeaveSpace(uint64_t n) override { data_.resize(data_.size() + n, 0); }
  void MarkExchangeStart() override { mark_ = data_.size(); }
  bool DiscardAttempt() override;

 private:
  std::vector<char> data_;
  size_t mark_ = 0;
};

// Fills a buffer the caller owns; bytes beyond its capacity go to an
// overflow vector (they count for GetText, not for GetDataSize).
class ResponseToExternalBufferReceiver : public ResponseReceiver {
 public:
  ResponseToExternalBufferReceiver(void* buffer, size_t capacity)
      : buffer_(static_cast<char*>(buffer)), capacity_(capacity) {}
  void Reserve(uint64_t n) override;
  void Write(const void* data, size_t size, size_t& accepted) override;
  const char* GetData() override { return buffer_; }
  std::string GetText() override;
  uint64_t GetDataSize() override { return used_; }
  void Commit() override { committed_ = used_; }
  // Throws code 0xc when fewer than n bytes of the buffer are free.
  void LeaveSpace(uint64_t n) override;
  void MarkExchangeStart() override;
  bool DiscardAttempt() override;

 private:
  char* buffer_;
  size_t capacity_;
  size_t used_ = 0;
  std::vector<char> overflow_;
  size_t used_mark_ = 0;
  size_t overflow_mark_ = 0;
};

}  // namespace Network::Storage
