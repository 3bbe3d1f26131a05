// The abstract HTTP client and what it exchanges with a request: the request
// supplies path, headers and a body sink and is told the status and each
// response header; PUT bodies come from an input stream.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Network::Http {

// Orders narrow keys by their bytes lower-cased with C tolower, so that keys
// differing only in case address the same map entry.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(const std::string& a, const std::string& b) const noexcept {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      int ca = std::tolower(static_cast<unsigned char>(a[i]));
      int cb = std::tolower(static_cast<unsigned char>(b[i]));
      if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
  }
};

// Header and query maps: name to value, keys compared case-insensitively.
using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;

// Where the client should connect and how patient it is.
struct ConnectionSettings {
  std::string host;                // may carry a scheme "x://" and a ":port"
  uint32_t port = 0;               // 0 = the scheme's default
  int32_t connect_timeout = 90;    // seconds
  int32_t low_speed_time = 60;     // seconds
  int32_t low_speed_limit = 1000;  // bytes per second
  int32_t max_redirects = -1;      // 0 = do not follow; -1 = no limit
  // Off: every request opens a connection of its own and closes it. On: a
  // connection stays open after its request for the next request of the
  // same pooled transfer handle (opt-in; saves a handshake per request).
  bool keep_connections = false;
};

// TLS verification; present only when the mount uses HTTPS.
struct SslSettings {
  std::u16string ca_bundle;  // empty = libcurl's default bundle
  uint32_t path_kind = 1;    // 1 = ca_bundle names a certificate bundle
  bool verify_host = true;
  bool verify_peer = true;
};

// Receives response body bytes. Accepting fewer bytes than offered makes the
// client abandon the transfer.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual void Write(const void* data, size_t size, size_t& accepted) = 0;
};

// Supplies a request body.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual uint64_t GetSize() = 0;
  virtual void Read(void* buffer, size_t capacity, size_t& produced) = 0;
};

class Request {
 public:
  virtual ~Request() = default;
  // Percent-encoded resource path plus query string, appended to the base URL.
  virtual const std::string& GetPath() = 0;
  virtual const HeaderMap& GetHeaders() = 0;
  virtual void OnHeader(const std::string& name, const std::string& value) = 0;
  virtual OutputStream* GetOutputStream() = 0;
  // The status of each response of a transfer, before that response's
  // headers: an interim (1xx) response and a redirect that is followed come
  // before the final response, whose status is the last one told.
  virtual void OnStatus(long status) = 0;
};

// One synchronous exchange per call, on the calling thread. Any HTTP status
// is a success here; transport failures throw Common::Error (0x0226xxxx).
class Client {
 public:
  virtual ~Client() = default;
  virtual void Head(Request& request) = 0;
  virtual void Get(Request& request) = 0;
  virtual void Put(Request& request, InputStream& body) = 0;
  virtual void Delete(Request& request) = 0;
  // Scheme, "://", host and, when a port is set, ":" and the port.
  virtual std::string GetBaseUrl() = 0;
  virtual const SslSettings* GetSslSettings() = 0;
};

// Makes the libcurl client: HTTPS when ssl is given, plain HTTP otherwise.
std::shared_ptr<Client> CreateClient(const ConnectionSettings& settings, const SslSettings* ssl);

}  // namespace Network::Http
