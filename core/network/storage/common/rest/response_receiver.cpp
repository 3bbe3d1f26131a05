#include "core/network/storage/common/rest/response_receiver.h"

#include <algorithm>
#include <cstring>

#include "core/common/error.h"
#include "core/common/error_codes.h"

LYT_SOURCE_FILE("core/network/storage/common/rest/response_receiver");

namespace Network::Storage {
namespace {
// The body of a 404 is the service's error document, not data: it is read
// and dropped, so the transfer ends normally and the request reports the
// status instead of an abandoned transfer.
constexpr uint32_t kNotFound = 404;
// Content-Length comes from the server; reserving memory for it is only a
// hint and is bounded so that a large or bogus value cannot exhaust memory.
constexpr uint64_t kMaxReserve = uint64_t{16} << 20;
}  // namespace

void ResponseToSelfBufferReceiver::Reserve(uint64_t n) {
  data_.reserve(static_cast<size_t>(std::min(n, kMaxReserve)));
}

void ResponseToSelfBufferReceiver::Write(const void* data, size_t size, size_t& accepted) {
  accepted = size;
  if (status_ == kNotFound) return;
  const char* bytes = static_cast<const char*>(data);
  data_.insert(data_.end(), bytes, bytes + size);
}

const char* ResponseToSelfBufferReceiver::GetData() {
  return data_.empty() ? "" : data_.data();
}

bool ResponseToSelfBufferReceiver::DiscardAttempt() {
  data_.resize(std::min(mark_, data_.size()));
  return true;
}

void ResponseToExternalBufferReceiver::Reserve(uint64_t n) {
  if (n > capacity_) overflow_.reserve(static_cast<size_t>(std::min(n - capacity_, kMaxReserve)));
}

void ResponseToExternalBufferReceiver::Write(const void* data, size_t size, size_t& accepted) {
  accepted = size;
  if (status_ == kNotFound) return;
  const char* bytes = static_cast<const char*>(data);
  size_t into_buffer = std::min(size, capacity_ - used_);
  if (into_buffer) std::memcpy(buffer_ + used_, bytes, into_buffer);
  used_ += into_buffer;
  overflow_.insert(overflow_.end(), bytes + into_buffer, bytes + size);
}

std::string ResponseToExternalBufferReceiver::GetText() {
  std::string text(buffer_, used_);
  text.append(overflow_.begin(), overflow_.end());
  return text;
}

void ResponseToExternalBufferReceiver::LeaveSpace(uint64_t n) {
  if (capacity_ - used_ < n)
    Common::Error(Common::kErrCondition, LYT_SITE_AT("LeaveSpace", 133)).Throw();
  std::memset(buffer_ + used_, 0, static_cast<size_t>(n));
  used_ += static_cast<size_t>(n);
}

void ResponseToExternalBufferReceiver::MarkExchangeStart() {
  used_mark_ = used_;
  overflow_mark_ = overflow_.size();
}

bool ResponseToExternalBufferReceiver::DiscardAttempt() {
  used_ = std::min(used_mark_, used_);
  overflow_.resize(std::min(overflow_mark_, overflow_.size()));
  return true;
}

}  // namespace Network::Storage
