#include "core/network/curl_client/processor.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/common/tracing.h"

LYT_SOURCE_FILE("core/network/curl_client/processor");

namespace Network::Http::Curl {
namespace {

constexpr int64_t kMaxIdleSeconds = 60;
constexpr size_t kErrorBufferSize = 256;

// Per-transfer state of the libcurl debug trace. Body chunks of each direction
// are traced, summarised or suppressed by the rules of TraceBody.
struct TraceContext {
  int level = 0;
  enum BodyMode { kUndecided, kAll, kSuppressed };
  BodyMode body[2] = {kUndecided, kUndecided};  // [0] = in, [1] = out
};

void EmitTrace(std::string_view prefix, const char* data, size_t size, bool newline) {
  Common::TraceSink* sink = Common::GetTraceSink();
  if (!sink) return;
  std::u16string text;
  text.reserve(prefix.size() + size + 1);
  for (char c : prefix) text.push_back(static_cast<unsigned char>(c));
  for (size_t i = 0; i < size; ++i) text.push_back(static_cast<unsigned char>(data[i]));
  if (newline) text.push_back(u'\n');
  sink->WriteText(nullptr, 2, 0, 0, text.c_str());
}

void TraceBody(TraceContext& trace, int direction, const char* prefix, const char* data,
               size_t size) {
  if (trace.level < 3) return;
  TraceContext::BodyMode& mode = trace.body[direction];
  if (trace.level >= 4) mode = TraceContext::kAll;
  if (mode == TraceContext::kUndecided) {
    // At level 3 the first chunk decides whether this direction carries XML.
    std::string_view head(data, size < 15 ? size : 15);
    if (head.find("<?xml") != std::string_view::npos) {
      mode = TraceContext::kAll;
    } else {
      mode = TraceContext::kSuppressed;
      EmitTrace(prefix, "...", 3, true);
      return;
    }
  }
  if (mode == TraceContext::kAll) EmitTrace(prefix, data, size, true);
}

int DebugCallback(CURL*, curl_infotype type, char* data, size_t size, void* context) {
  auto& trace = *static_cast<TraceContext*>(context);
  try {
    switch (type) {
      case CURLINFO_TEXT:
        if (trace.level >= 1) EmitTrace("* ", data, size, false);
        break;
      case CURLINFO_HEADER_IN:
        if (trace.level >= 2) EmitTrace("<= ", data, size, false);
        break;
      case CURLINFO_HEADER_OUT:
        if (trace.level >= 2) EmitTrace(">= ", data, size, false);
        break;
      case CURLINFO_SSL_DATA_IN:
        if (trace.level >= 4) EmitTrace("<=== ", data, size, false);
        break;
      case CURLINFO_SSL_DATA_OUT:
        if (trace.level >= 4) EmitTrace("===> ", data, size, false);
        break;
      case CURLINFO_DATA_IN:
        TraceBody(trace, 0, "<== ", data, size);
        break;
      case CURLINFO_DATA_OUT:
        TraceBody(trace, 1, "==> ", data, size);
        break;
      default:
        break;
    }
  } catch (...) {
    // Diagnostics never change an outcome.
  }
  return 0;
}

// The status code of a response's status line ("HTTP/1.1 404 Not Found",
// "HTTP/2 200"), or -1 when the line is no status line.
long StatusOfLine(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return -1;
  size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return -1;
  long status = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// Exceptions must not cross libcurl's C frames: callbacks park them here and
// Perform rethrows after curl_easy_perform has returned.
thread_local std::exception_ptr t_callback_exception;

}  // namespace

int CurlTraceLevel() {
  const char* value = std::getenv("CURL_TRACE_LEVEL");
  if (!value) return 0;
  std::string_view v(value);
  if (v == "info") return 1;
  if (v == "headers") return 2;
  if (v == "xml") return 3;
  if (v == "all") return 4;
  return 0;
}

std::string MakeBaseUrl(const std::string& host, uint32_t port, bool https) {
  std::string url = host;
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) {
    url.insert(0, https ? "https://" : "http://");
    scheme = url.find("://");
  }
  if (port != 0 && url.find(':', scheme + 3) == std::string::npos) {
    url += ':';
    url += std::to_string(port);
  }
  return url;
}

std::string MakeRequestUrl(const std::string& base, const std::string& path) {
  std::string url = base;
  if (!path.empty() && path.front() != '/' && (url.empty() || url.back() != '/')) url += '/';
  url += path;
  return url;
}

std::shared_ptr<Network::Http::Client> CreateCurlClient(const ConnectionSettings& settings,
                                                        const SslSettings* ssl) {
  std::shared_ptr<SessionFactory> factory = SessionFactory::GetInstance(kMaxIdleSeconds);
  if (ssl) return std::make_shared<HttpsClient>(std::move(factory), settings, *ssl);
  return std::make_shared<Client>(std::move(factory), settings);
}

// --- Client

std::string Client::GetBaseUrl() {
  return MakeBaseUrl(settings_.host, settings_.port, GetSslSettings() != nullptr);
}

void Client::Head(Request& request) {
  const SslSettings* ssl = GetSslSettings();
  Processor processor(factory_->GetSessionHandle(), request, settings_, ssl, GetBaseUrl());
  curl_easy_setopt(processor.Handle(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(processor.Handle(), CURLOPT_CUSTOMREQUEST, "HEAD");
  processor.Perform();
}

void Client::Get(Request& request) {
  const SslSettings* ssl = GetSslSettings();
  Processor processor(factory_->GetSessionHandle(), request, settings_, ssl, GetBaseUrl());
  curl_easy_setopt(processor.Handle(), CURLOPT_HTTPGET, 1L);
  processor.Perform();
}

void Client::Put(Request& request, InputStream& body) {
  const SslSettings* ssl = GetSslSettings();
  Processor processor(factory_->GetSessionHandle(), request, settings_, ssl, GetBaseUrl());
  CURL* h = processor.Handle();
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(h, CURLOPT_READDATA, static_cast<void*>(&body));
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.GetSize()));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &Processor::ReadCallback);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  processor.SendBodyWithoutExpect();
  processor.Perform();
}

void Client::Delete(Request& request) {
  const SslSettings* ssl = GetSslSettings();
  Processor processor(factory_->GetSessionHandle(), request, settings_, ssl, GetBaseUrl());
  curl_easy_setopt(processor.Handle(), CURLOPT_CUSTOMREQUEST, "DELETE");
  curl_easy_setopt(processor.Handle(), CURLOPT_NOBODY, 1L);
  processor.Perform();
}

// --- Processor

Processor::Processor(SessionHandle session, Request& request, const ConnectionSettings& settings,
                     const SslSettings* ssl, std::string base_url)
    : handle_(session.get()),
      session_(std::move(session)),
      request_(request),
      settings_(settings),
      ssl_(ssl),
      base_url_(std::move(base_url)) {}

Processor::~Processor() {
  if (header_list_) curl_slist_free_all(header_list_);
  // Releasing the session returns the easy handle to the pool.
  session_.reset();
}

void Processor::DeliverStatus(long status) {
  status_delivered_ = true;
  delivered_status_ = status;
  request_.OnStatus(status);
}

void Processor::Perform() {
  CURL* h = handle_;
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, settings_.max_redirects != 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(settings_.max_redirects));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings_.connect_timeout));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.low_speed_time));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings_.low_speed_limit));
  std::string url = MakeRequestUrl(base_url_, request_.GetPath());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The path goes out as it was signed: libcurl would otherwise resolve "."
  // and ".." segments in it.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Processor::WriteCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(request_.GetOutputStream()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Processor::HeaderCallback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(this));
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  // A fresh connection per request unless the mount opted into keeping
  // them: the pooled handle then keeps its connection for its next request
  // (libcurl reconnects when the server has closed it meanwhile).
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, settings_.keep_connections ? 0L : 1L);
  // Many worker threads run transfers at once: libcurl must not use signals
  // for its timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);

  const HeaderMap& headers = request_.GetHeaders();
  for (const auto& [name, value] : headers) {
    // An empty value gives "Name: ", which makes libcurl drop its own header
    // of that name (and send none).
    std::string line = name + ": " + value;
    curl_slist* appended = curl_slist_append(header_list_, line.c_str());
    if (!appended) throw std::bad_alloc();
    header_list_ = appended;
  }
  if (suppress_expect_ && headers.find("Expect") == headers.end()) {
    // "Expect:" with no value keeps libcurl from asking for a "100 Continue"
    // before the body: one round trip less per upload, and no stall with
    // servers that never answer it.
    curl_slist* appended = curl_slist_append(header_list_, "Expect:");
    if (!appended) throw std::bad_alloc();
    header_list_ = appended;
  }
  if (header_list_) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list_);

  std::string ca_bundle;
  if (ssl_) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, ssl_->verify_peer ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, ssl_->verify_host ? 2L : 0L);
    if (!ssl_->ca_bundle.empty()) {
      for (char16_t unit : ssl_->ca_bundle) ca_bundle.push_back(static_cast<char>(unit & 0xFF));
      curl_easy_setopt(h, CURLOPT_CAINFO, ca_bundle.c_str());
    }
  }

  TraceContext trace;
  trace.level = CurlTraceLevel();
  if (trace.level > 0) {
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, static_cast<void*>(&trace));
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &DebugCallback);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }

  char error_buffer[kErrorBufferSize] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  t_callback_exception = nullptr;
  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  if (trace.level > 0) {
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, static_cast<curl_debug_callback>(nullptr));
  }

  if (t_callback_exception) {
    std::exception_ptr parked = t_callback_exception;
    t_callback_exception = nullptr;
    std::rethrow_exception(parked);
  }
  if (rc != CURLE_OK) {
    error_buffer[kErrorBufferSize - 1] = '\0';
    const char* text = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    Common::Error::Description(Common::kCurlErrorBase | static_cast<uint32_t>(rc), text,
                               LYT_SITE_AT("Perform", 169))
        .Throw();
  }
  // The header callback has announced every response's status; the final
  // one is delivered here only if it was not (or differs from the last).
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (!status_delivered_ || status != delivered_status_) DeliverStatus(status);
}

size_t Processor::HeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<Processor*>(user);
  size_t total = size * count;
  try {
    std::string_view line(data, total);
    // Every response of the transfer (interim 1xx, a redirect that is
    // followed, the final one) starts with its status line: announce each, so
    // that the request drops what an earlier response left and ends with the
    // final response's status and headers.
    long status = StatusOfLine(line);
    if (status >= 0) {
      self->DeliverStatus(status);
      return total;
    }
    if (!self->status_delivered_) {
      curl_easy_getinfo(self->handle_, CURLINFO_RESPONSE_CODE, &status);
      self->DeliverStatus(status);
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return total;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    constexpr std::string_view kBlank = " \t\r\n";
    size_t first = value.find_first_not_of(kBlank);
    if (first == std::string_view::npos) {
      value = {};
    } else {
      value = value.substr(first, value.find_last_not_of(kBlank) - first + 1);
    }
    self->request_.OnHeader(name, std::string(value));
    return total;
  } catch (...) {
    t_callback_exception = std::current_exception();
    return 0;
  }
}

size_t Processor::WriteCallback(char* data, size_t size, size_t count, void* stream) {
  size_t accepted = 0;
  if (!stream) return size * count;
  try {
    static_cast<OutputStream*>(stream)->Write(data, size * count, accepted);
  } catch (...) {
    t_callback_exception = std::current_exception();
    return 0;
  }
  return accepted;
}

size_t Processor::ReadCallback(char* data, size_t size, size_t count, void* stream) {
  size_t produced = 0;
  try {
    static_cast<InputStream*>(stream)->Read(data, size * count, produced);
  } catch (...) {
    t_callback_exception = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
  return produced;
}

}  // namespace Network::Http::Curl

namespace Network::Http {
std::shared_ptr<Client> CreateClient(const ConnectionSettings& settings, const SslSettings* ssl) {
  return Curl::CreateCurlClient(settings, ssl);
}
}  // namespace Network::Http
