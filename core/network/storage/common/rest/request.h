// Request objects: one per REST call to the storage service. A request
// collects headers and query parameters, is signed once by the mount's
// account logic, is sent through the connection's HTTP client with a fixed
// retry policy and hands its body to a response receiver.
//
// A request and its own receiver belong to one thread at a time; the HTTP
// client calls back on that thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/network/http/client.h"
#include "core/network/storage/common/rest/connection_context.h"
#include "core/network/storage/common/rest/response_receiver.h"

namespace Network::Storage {

using Network::Http::HeaderMap;

class Request : public Network::Http::Request {
 public:
  ~Request() override = default;

  // Network::Http::Request
  const std::string& GetPath() override { return path_; }
  const HeaderMap& GetHeaders() override { return headers_; }
  void OnHeader(const std::string& name, const std::string& value) override;
  Network::Http::OutputStream* GetOutputStream() override { return receiver_.get(); }
  void OnStatus(long status) override;

  // Signs, sends and retries. Never throws because of an HTTP status; a
  // transport failure is kept in the transport error. Runs once per request.
  virtual void Execute();
  // One attempt through the HTTP client.
  virtual void Send() = 0;

  // Throws 0x4001f (naming the header) for a name or value with CR, LF or
  // NUL; values are sent as they are, so text that may hold other characters
  // the service refuses (metadata: EncodeMetadataValue) is encoded by the
  // caller.
  void SetHeader(const std::string& name, const std::string& value);
  // The value is sent percent-encoded (PercentEncodeQueryValue) and signed as
  // it is.
  void SetQueryParameter(const std::string& name, const std::string& value);
  // SetHeader with the traits' service prefix ("x-ms-") before the name.
  void SetServiceHeader(const std::string& name, const std::string& value);
  // SetHeader with the traits' metadata prefix ("x-ms-meta-") before the name.
  void SetMetadataHeader(const std::string& name, const std::string& value);

  uint32_t GetStatus() const { return status_; }
  // How many times the request went out: more than 1 when it was retried, so
  // an earlier attempt may have taken effect although its answer was lost.
  uint32_t GetAttempts() const { return attempts_; }
  // Throws the transport error, 0x40011 for 404/301, 0x40014 for 409 and the
  // HTTP error (0x02800000 + status) for any other status from 300 on.
  void ThrowIfError(const Common::ErrorSite& site) const;
  void ExecuteAndCheck(const Common::ErrorSite& site);

  const std::string& GetVerb() const { return verb_; }
  const std::string& GetResourcePath() const { return resource_path_; }
  // The percent-encoded path (with the query string once executed).
  const std::string& Path() const { return path_; }
  const HeaderMap& Headers() const { return headers_; }
  const HeaderMap& GetQueryParameters() const { return query_; }
  // Response headers, keys lower-cased.
  const HeaderMap& GetResponseHeaders() const { return response_headers_; }
  // The response header of that (lower-case) name, or empty.
  std::string GetResponseHeader(const std::string& name) const;
  const std::shared_ptr<ResponseReceiver>& GetReceiver() const { return receiver_; }
  const Common::Error& GetTransportError() const { return transport_error_; }
  const std::shared_ptr<const ConnectionContext>& GetContext() const { return context_; }

 protected:
  Request(std::shared_ptr<const ConnectionContext> context, const char* verb,
          const std::string& resource, std::shared_ptr<ResponseReceiver> receiver);
  // Brings the request back to its state before the first attempt: response
  // headers and status cleared, body (for PUT) rewound.
  virtual void ResetForRetry();

  std::shared_ptr<const ConnectionContext> context_;
  std::string verb_;
  std::string resource_path_;
  std::string path_;
  HeaderMap headers_;
  HeaderMap query_;
  HeaderMap response_headers_;
  std::shared_ptr<ResponseReceiver> receiver_;
  Common::Error transport_error_;
  uint32_t status_ = 0;
  uint32_t attempts_ = 0;
};

class RequestHead : public Request {
 public:
  RequestHead(std::shared_ptr<const ConnectionContext> context, const std::string& resource);
  void Send() override;
};

class RequestGet : public Request {
 public:
  RequestGet(std::shared_ptr<const ConnectionContext> context, const std::string& resource,
             std::shared_ptr<ResponseReceiver> receiver);
  void Send() override;
};

class RequestDelete : public Request {
 public:
  RequestDelete(std::shared_ptr<const ConnectionContext> context, const std::string& resource);
  void Send() override;
};

class RequestPut : public Request {
 public:
  // Sets "Content-Length" to the body size, then runs Request::Execute.
  void Execute() override;
  void Send() override;
  virtual Network::Http::InputStream& GetInputStream() = 0;
  virtual uint64_t GetBodySize() = 0;
  virtual void ReadBody(void* buffer, size_t capacity, size_t& produced) = 0;

 protected:
  RequestPut(std::shared_ptr<const ConnectionContext> context, const std::string& resource);
};

class RequestPutNoBody : public RequestPut, public Network::Http::InputStream {
 public:
  RequestPutNoBody(std::shared_ptr<const ConnectionContext> context, const std::string& resource);
  Network::Http::InputStream& GetInputStream() override { return *this; }
  uint64_t GetBodySize() override { return 0; }
  void ReadBody(void*, size_t, size_t& produced) override { produced = 0; }
  uint64_t GetSize() override { return GetBodySize(); }
  void Read(void* buffer, size_t capacity, size_t& produced) override {
    ReadBody(buffer, capacity, produced);
  }
};

// PUT of the caller's buffer (not copied; it must outlive Execute).
class RequestPutFromExternalBuffer : public RequestPut, public Network::Http::InputStream {
 public:
  RequestPutFromExternalBuffer(std::shared_ptr<const ConnectionContext> context,
                               const std::string& resource, const void* data, size_t size);
  Network::Http::InputStream& GetInputStream() override { return *this; }
  uint64_t GetBodySize() override { return size_; }
  void ReadBody(void* buffer, size_t capacity, size_t& produced) override;
  uint64_t GetSize() override { return GetBodySize(); }
  void Read(void* buffer, size_t capacity, size_t& produced) override {
    ReadBody(buffer, capacity, produced);
  }
  void ResetForRetry() override;

 private:
  const char* data_;
  size_t size_;
  size_t position_ = 0;
};

// Replaces the wait before retrying a 503 (milliseconds), for tests; null
// restores the real sleep.
void SetRetrySleeperForTest(void (*sleeper)(uint32_t milliseconds));

}  // namespace Network::Storage
