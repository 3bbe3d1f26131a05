/*
 * Builds, signs, sends and retries the storage REST requests, then turns their outcome into
 * errors. The constructor fixes the resource path and the User-Agent, and callers add headers and
 * query parameters. Execute signs once, appends the query string to the path and calls Send until
 * the exchange is final or the retry budget is spent. The receiver marks where each exchange
 * starts so a failed attempt's bytes can be discarded. ThrowIfError maps the kept transport error
 * or the HTTP status to an error, and PUT subclasses supply the body and its length.
 */
#include "core/network/storage/common/rest/request.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/common/error_codes.h"
#include "core/common/message.h"
#include "core/network/storage/common/rest/utility.h"

LYT_SOURCE_FILE("core/network/storage/common/rest/request");

namespace Network::Storage {
namespace {

// The sleeper used outside tests. The pointer is atomic so a test can replace it while retries on
// other threads load it.
void RealSleep(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
std::atomic<void (*)(uint32_t)> g_retry_sleeper{&RealSleep};

// Built once, on first use, as a function-local static. A missing product name leaves only the
// suffix and the version.
const std::string& UserAgent() {
  static const std::string agent = [] {
    const char16_t* product = Common::GetMessage(Common::MessageKeys::kProductName);
    std::string text = product ? ToNarrow(product) : std::string();
    char version[32];
    std::snprintf(version, sizeof version, "%u.%u.%u", 1u, 0u, 1u);
    return text + " S3 client, " + version;
  }();
  return agent;
}

constexpr size_t kMaxErrorText = 8192;

}  // namespace

void SetRetrySleeperForTest(void (*sleeper)(uint32_t)) {
  g_retry_sleeper = sleeper ? sleeper : &RealSleep;
}

// The account logic maps the resource to its path. The percent-encoded form goes on the wire, and
// the unencoded one stays readable through GetResourcePath.
Request::Request(std::shared_ptr<const ConnectionContext> context, const char* verb,
                 const std::string& resource, std::shared_ptr<ResponseReceiver> receiver)
    : context_(std::move(context)), verb_(verb), receiver_(std::move(receiver)) {
  resource_path_ = context_->account_logic->MakeResourcePath(resource);
  path_ = PercentEncode(resource_path_);
  headers_["User-Agent"] = UserAgent();
}

void Request::SetHeader(const std::string& name, const std::string& value) {
  // Header lines go out as they are: a CR or LF would end this header and
  // start another one of the value's choosing, and a NUL would cut the line
  // short of what was signed.
  static const std::string kLineBreaks("\r\n\0", 3);
  if (name.find_first_of(kLineBreaks) != std::string::npos ||
      value.find_first_of(kLineBreaks) != std::string::npos) {
    Common::Error::Content(Common::kErrInvalidUsage,
                           Common::GetMessage(Common::MessageKeys::kInvalidUsage), name.c_str(),
                           LYT_SITE)
        .Throw();
  }
  // Setting a name again replaces its earlier value.
  headers_[name] = value;
}

void Request::SetQueryParameter(const std::string& name, const std::string& value) {
  query_[name] = value;
}

void Request::SetServiceHeader(const std::string& name, const std::string& value) {
  SetHeader(context_->traits->GetServiceHeaderPrefix() + name, value);
}

void Request::SetMetadataHeader(const std::string& name, const std::string& value) {
  SetHeader(context_->traits->GetMetadataHeaderPrefix() + name, value);
}

std::string Request::GetResponseHeader(const std::string& name) const {
  auto it = response_headers_.find(name);
  return it == response_headers_.end() ? std::string() : it->second;
}

void Request::OnStatus(long status) {
  // A new response of the transfer begins: what an interim (1xx) or a
  // followed redirect's response left is not the answer.
  response_headers_.clear();
  // The receiver is told the status too, since its Write drops the body of a 404.
  status_ = static_cast<uint32_t>(status);
  receiver_->SetStatus(status_);
}

void Request::OnHeader(const std::string& name, const std::string& value) {
  // Keys are kept lower-cased, so GetResponseHeader must be asked with a lower-case name. A
  // repeated header keeps only its last value.
  std::string lower = ToLower(name);
  response_headers_[lower] = value;
  // A HEAD response announces the size of a body it does not carry.
  if (lower == "content-length" && verb_ != "HEAD") receiver_->Reserve(ParseUnsigned(value));
}

// Status 0 on the receiver ends any 404 body dropping that the failed attempt set up.
void Request::ResetForRetry() {
  response_headers_.clear();
  status_ = 0;
  receiver_->SetStatus(0);
}

void Request::Execute() {
  // Set before Sign, so the signing step sees it among the headers.
  SetHeader("Accept", "");
  std::string base = context_->http_client->GetBaseUrl();
  size_t scheme = base.find("://");
  std::string host = scheme == std::string::npos ? base : base.substr(scheme + 3);
  context_->account_logic->Sign(*this, host);

  // The query string is appended only after signing, in the query map's iteration order. An empty
  // path gets "/" first, so a single parameter comp=list on the account gives "/?comp=list".
  bool first = true;
  for (const auto& [name, value] : query_) {
    if (first && path_.empty()) path_ += '/';
    path_ += first ? '?' : '&';
    path_ += name;
    path_ += '=';
    path_ += PercentEncodeQueryValue(value);
    first = false;
  }

  // Lets DiscardAttempt cut the receiver back to this point after a failed attempt.
  receiver_->MarkExchangeStart();
  // Counts the attempts still allowed after the current one. With retry_count 0, the first outcome
  // is final.
  uint32_t retries = context_->client_settings.retry_count;
  for (;;) {
    bool completed = false;
    ++attempts_;
    try {
      Send();
      completed = true;
      // An exchange that went through supersedes a transport failure of an
      // earlier attempt.
      transport_error_ = Common::Error();
    } catch (const Common::Error& error) {
      // A transport failure is kept, not thrown, and is retried below while the budget lasts.
      transport_error_ = error;
    }
    if (retries == 0) return;
    if (completed) {
      // Only 500 to 509 are retried. Every other status, 2xx, 3xx and 4xx included, is final.
      if (status_ < 500 || status_ > 509) return;
      if (status_ == 503) {
        // The wait shrinks with the budget. With retry_count 3, successive 503s wait 500<<3 =
        // 4000, then 2000, then 1000 ms, and the fourth attempt's result is final.
        g_retry_sleeper.load()(500u << retries);
      } else if (status_ == 501 || status_ == 505 || status_ == 508) {
        return;
      }
    }
    // Bytes of the failed attempt must not reach the caller as body data; a
    // receiver that may already have handed them out ends the retries.
    if (!receiver_->DiscardAttempt()) return;
    ResetForRetry();
    --retries;
  }
}

void Request::ThrowIfError(const Common::ErrorSite& site) const {
  if (transport_error_.IsFailure()) transport_error_.Throw();
  if (status_ < 300) return;
  std::string text = receiver_->GetText();
  // The service's error body becomes the error text. An empty or oversized one gives way to a line
  // such as "HTTP status code: 503".
  if (text.empty() || text.size() > kMaxErrorText) {
    text = "HTTP status code: " + std::to_string(status_);
  }
  Common::Error http =
      Common::Error::Description(Common::kHttpStatusBase + status_, text.c_str(), site);
  // 301 is reported as not found, like 404. The HTTP error rides along as the cause, so callers
  // can test for the file error and still see the status.
  if (status_ == 404 || status_ == 301) {
    Common::Error::File(Common::kErrNotFound, LYT_SITE_AT("ThrowIfError", 116))
        .AddCause(http)
        .Throw();
  }
  if (status_ == 409) {
    Common::Error::File(Common::kErrAccessDenied, LYT_SITE_AT("ThrowIfError", 120))
        .AddCause(http)
        .Throw();
  }
  // Any other status from 300 on throws as kHttpStatusBase plus the status.
  http.Throw();
}

void Request::ExecuteAndCheck(const Common::ErrorSite& site) {
  Execute();
  ThrowIfError(site);
}

// HEAD, DELETE and PUT gather any response body in their own buffer. Only GET takes the caller's
// receiver.
RequestHead::RequestHead(std::shared_ptr<const ConnectionContext> context,
                         const std::string& resource)
    : Request(std::move(context), "HEAD", resource,
              std::make_shared<ResponseToSelfBufferReceiver>()) {}

void RequestHead::Send() {
  context_->http_client->Head(*this);
}

RequestGet::RequestGet(std::shared_ptr<const ConnectionContext> context,
                       const std::string& resource, std::shared_ptr<ResponseReceiver> receiver)
    : Request(std::move(context), "GET", resource, std::move(receiver)) {}

void RequestGet::Send() {
  context_->http_client->Get(*this);
}

RequestDelete::RequestDelete(std::shared_ptr<const ConnectionContext> context,
                             const std::string& resource)
    : Request(std::move(context), "DELETE", resource,
              std::make_shared<ResponseToSelfBufferReceiver>()) {}

void RequestDelete::Send() {
  context_->http_client->Delete(*this);
}

RequestPut::RequestPut(std::shared_ptr<const ConnectionContext> context,
                       const std::string& resource)
    : Request(std::move(context), "PUT", resource,
              std::make_shared<ResponseToSelfBufferReceiver>()) {}

void RequestPut::Execute() {
  // Set here, before Request::Execute signs, so the body size is among the headers when Sign runs.
  SetHeader("Content-Length", std::to_string(GetBodySize()));
  Request::Execute();
}

void RequestPut::Send() {
  context_->http_client->Put(*this, GetInputStream());
}

RequestPutNoBody::RequestPutNoBody(std::shared_ptr<const ConnectionContext> context,
                                   const std::string& resource)
    : RequestPut(std::move(context), resource) {}

RequestPutFromExternalBuffer::RequestPutFromExternalBuffer(
    std::shared_ptr<const ConnectionContext> context, const std::string& resource, const void* data,
    size_t size)
    : RequestPut(std::move(context), resource),
      data_(static_cast<const char*>(data)),
      size_(size) {}

// Hands out the next slice of the caller's buffer. Once position_ reaches size_, produced is 0.
void RequestPutFromExternalBuffer::ReadBody(void* buffer, size_t capacity, size_t& produced) {
  size_t n = std::min(capacity, size_ - position_);
  if (n) std::memcpy(buffer, data_ + position_, n);
  position_ += n;
  produced = n;
}

// A retried PUT must send its whole body again, so the read position returns to the start before
// the common reset.
void RequestPutFromExternalBuffer::ResetForRetry() {
  position_ = 0;
  RequestPut::ResetForRetry();
}

}  // namespace Network::Storage
