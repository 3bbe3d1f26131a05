// The libcurl clients and the per-transfer processor that sets up and runs
// one easy-handle transfer.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "core/network/curl_client/session_factory.h"
#include "core/network/http/client.h"

namespace Network::Http::Curl {

// Plain HTTP client. Many threads may use one client at once: each transfer
// takes its own easy handle from the pool and its own Processor.
class Client : public Network::Http::Client {
 public:
  Client(std::shared_ptr<SessionFactory> factory, ConnectionSettings settings)
      : factory_(std::move(factory)), settings_(std::move(settings)) {}

  void Head(Request& request) override;
  void Get(Request& request) override;
  void Put(Request& request, InputStream& body) override;
  void Delete(Request& request) override;
  std::string GetBaseUrl() override;
  const SslSettings* GetSslSettings() override { return nullptr; }

  const ConnectionSettings& Settings() const { return settings_; }

 private:
  std::shared_ptr<SessionFactory> factory_;
  ConnectionSettings settings_;
};

// HTTPS client: the same transfers with the TLS options of its SslSettings.
class HttpsClient : public Client {
 public:
  HttpsClient(std::shared_ptr<SessionFactory> factory, ConnectionSettings settings, SslSettings ssl)
      : Client(std::move(factory), std::move(settings)), ssl_(std::move(ssl)) {}
  const SslSettings* GetSslSettings() override { return &ssl_; }

 private:
  SslSettings ssl_;
};

// The base URL rule: the host, prefixed with "https://" or "http://" unless it
// carries a scheme, then ":port" when a port is set and the host has none.
std::string MakeBaseUrl(const std::string& host, uint32_t port, bool https);
// The request URL rule: base, a '/' when neither side supplies one, path.
std::string MakeRequestUrl(const std::string& base, const std::string& path);
// The trace level named by CURL_TRACE_LEVEL: 0 (off) to 4.
int CurlTraceLevel();
// The client creation behind Network::Http::CreateClient.
std::shared_ptr<Network::Http::Client> CreateCurlClient(const ConnectionSettings& settings,
                                                        const SslSettings* ssl);

// One transfer on one easy handle, on the calling thread's stack.
class Processor {
 public:
  Processor(SessionHandle session, Request& request, const ConnectionSettings& settings,
            const SslSettings* ssl, std::string base_url);
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  CURL* Handle() const { return handle_; }
  // For uploads: the body goes out with the request, without an
  // "Expect: 100-continue" round trip first.
  void SendBodyWithoutExpect() { suppress_expect_ = true; }
  // Sets the common options, runs the transfer and delivers the status;
  // throws 0x0226xxxx on a transport failure.
  void Perform();

  // libcurl callbacks.
  static size_t HeaderCallback(char* data, size_t size, size_t count, void* processor);
  static size_t WriteCallback(char* data, size_t size, size_t count, void* stream);
  static size_t ReadCallback(char* data, size_t size, size_t count, void* stream);

 private:
  void DeliverStatus(long status);

  CURL* handle_;
  SessionHandle session_;
  Request& request_;
  const ConnectionSettings& settings_;
  const SslSettings* ssl_;
  std::string base_url_;
  curl_slist* header_list_ = nullptr;
  bool suppress_expect_ = false;
  // The status last passed to the request, and whether there was one.
  bool status_delivered_ = false;
  long delivered_status_ = 0;
};

}  // namespace Network::Http::Curl
