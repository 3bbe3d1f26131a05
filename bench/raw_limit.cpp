// Raw limit: the most the Blob service (or the emulator) takes from one
// client on this machine. PUTs COUNT whole blobs of SIZE bytes, then GETs
// them, with INFLIGHT transfers at once through libcurl's multi interface,
// each request signed with Shared Key, doing nothing else (the bodies come
// from one buffer and go nowhere). Prints one JSON line per phase.
//
//   lyt_bench_raw PORT CONTAINER COUNT SIZE INFLIGHT [--fresh] [--tls CAFILE]
//
// --fresh opens a new connection for every request (as the library does by
// default) instead of keeping connections open; --tls speaks HTTPS to an
// emulator whose certificate CAFILE trusts.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

// Account name used in the request path, in the canonical resource and in the Authorization
// header.
const char kAccount[] = "devstoreaccount1";
const char kKey[] =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
const char kVersion[] = "2020-04-08";

// EVP_EncodeBlock writes four characters per three input bytes and then a terminating NUL, so the
// buffer gets one extra byte and is cut back to the returned length, which leaves out the NUL; a
// 32-byte HMAC-SHA256 gives 4 * 11 = 44 characters in a 45-byte buffer.
std::string Base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(len);
  return out;
}

// EVP_DecodeBlock yields three bytes for every four characters and counts the bytes standing for
// '=' padding as zeros, so the trailing '=' count is subtracted; a 24-character input ending in
// "==" decodes to 18 bytes, of which 16 are kept.
std::vector<unsigned char> KeyBytes() {
  std::vector<unsigned char> key(sizeof kKey);
  int len = EVP_DecodeBlock(key.data(), reinterpret_cast<const unsigned char*>(kKey),
                            static_cast<int>(strlen(kKey)));
  size_t pad = 0;
  for (const char* p = kKey + strlen(kKey); p > kKey && p[-1] == '='; --p) ++pad;
  key.resize(len - pad);
  return key;
}

// RFC 1123 date in GMT; gmtime_r is used so that no shared static tm is involved.
std::string HttpDate() {
  char buf[64];
  time_t t = time(nullptr);
  tm g{};
  gmtime_r(&t, &g);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

// Shared Key signature of a request with no optional standard headers but
// Content-Length; `ms_headers` are the x-ms-* headers, sorted, lower case.
std::string Authorization(const std::string& verb, uint64_t length,
                          const std::vector<std::string>& ms_headers, const std::string& resource) {
  // Decoded once, on the first call, and reused for every signature after that.
  static const std::vector<unsigned char> key = KeyBytes();
  // The verb is followed by eleven standard header slots, and only Content-Length is filled; a
  // zero length goes in as an empty string rather than "0", as Shared Key requires.
  std::string s = verb + "\n\n\n" + (length ? std::to_string(length) : "") + "\n\n\n\n\n\n\n\n\n";
  // The canonical x-ms-* headers come next, one per line, in the caller's order, so the caller
  // must pass them already sorted and written as "name:value".
  for (const auto& h : ms_headers) s += h + "\n";
  s += resource;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(s.data()), s.size(), mac, &mac_len);
  return std::string("Authorization: SharedKey ") + kAccount + ":" + Base64(mac, mac_len);
}

// The scheme and the bundle that trusts the emulator's certificate (--tls).
std::string g_scheme = "http";
std::string g_cafile;

// libcurl write callback that only counts the body bytes; it returns the full size, since
// returning less would make libcurl abort the transfer.
size_t Discard(char*, size_t size, size_t n, void* counter) {
  *static_cast<uint64_t*>(counter) += size * n;
  return size * n;
}

// A reusable request slot: the easy handle lives for the whole run, and `headers` is owned here
// and freed when the next request replaces it or at exit.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  uint64_t received = 0;
};

// Sets up one request on `t`: PUT (with `body`) or GET of blob `index`.
void Prepare(Transfer& t, bool put, int port, const std::string& container, int index,
             const std::vector<char>& body, bool fresh) {
  std::string blob = "raw" + std::to_string(index);
  // Path-style URL with the account first, so the canonical resource built below names the account
  // twice, e.g. "/<account>/<account>/c/raw3" for container "c", blob 3.
  std::string path = std::string("/") + kAccount + "/" + container + "/" + blob;
  std::string date = HttpDate();
  std::vector<std::string> ms;
  // These stay in sorted lower-case order (blob-type, date, version), which is the order the
  // signature expects.
  if (put) ms.push_back("x-ms-blob-type:BlockBlob");
  ms.push_back("x-ms-date:" + date);
  ms.push_back(std::string("x-ms-version:") + kVersion);
  std::string resource = std::string("/") + kAccount + path;
  // The previous request's list is freed only now, after that request has been removed from the
  // multi handle, because libcurl keeps a pointer to it while the transfer runs.
  if (t.headers) curl_slist_free_all(t.headers);
  t.headers = nullptr;
  for (const auto& h : ms) {
    std::string line = h;
    // The headers sent on the wire get a space after the colon, while the signed copies in `ms`
    // keep the canonical form without one.
    line.insert(line.find(':') + 1, " ");
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  t.headers = curl_slist_append(
      t.headers, Authorization(put ? "PUT" : "GET", put ? body.size() : 0, ms, resource).c_str());
  // An empty "Expect:" stops the 100-continue handshake on PUT, and an empty "Content-Type:"
  // removes the default type libcurl adds for POSTFIELDS; that type would otherwise be sent but
  // not signed.
  t.headers = curl_slist_append(t.headers, "Expect:");
  t.headers = curl_slist_append(t.headers, "Content-Type:");
  // The reset clears the previous request's options but keeps the handle's open connections, so
  // without --fresh the next request can reuse them.
  curl_easy_reset(t.easy);
  std::string url = g_scheme + "://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str());
  if (!g_cafile.empty()) curl_easy_setopt(t.easy, CURLOPT_CAINFO, g_cafile.c_str());
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t.received);
  curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, fresh ? 1L : 0L);
  if (put) {
    curl_easy_setopt(t.easy, CURLOPT_CUSTOMREQUEST, "PUT");
    // The body is not copied here, so `body` must outlive the transfer; it belongs to main and
    // lives until exit.
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(t.easy, CURLOPT_HTTPGET, 1L);
  }
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

// Runs `count` requests with at most `inflight` at once; false on any
// failure (transport error or a status other than the expected one).
bool Phase(bool put, int port, const std::string& container, int count, int inflight,
           const std::vector<char>& body, bool fresh, std::vector<Transfer>& pool) {
  // A new multi handle for each phase; the easy handles in `pool` carry over, so the GET phase can
  // reuse connections opened during the PUT phase.
  CURLM* multi = curl_multi_init();
  int next = 0, running = 0, done = 0;
  bool ok = true;
  std::vector<Transfer*> idle;
  for (auto& t : pool) idle.push_back(&t);
  auto start_one = [&] {
    Transfer* t = idle.back();
    idle.pop_back();
    t->received = 0;
    // `next` starts at 0 in every phase, so GET i reads the blob that PUT i wrote.
    Prepare(*t, put, port, container, next++, body, fresh);
    // Lets the completion message be traced back to its Transfer slot.
    curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
    curl_multi_add_handle(multi, t->easy);
  };
  while (next < count && !idle.empty() && static_cast<int>(pool.size() - idle.size()) < inflight)
    start_one();
  while (done < count) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      long code = 0;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code);
      // A failure is reported and recorded but does not stop the phase, so every one of the
      // `count` requests still runs; a GET must also return exactly the bytes that were PUT.
      if (msg->data.result != CURLE_OK || code != (put ? 201 : 200) ||
          (!put && t->received != body.size())) {
        std::fprintf(stderr, "lyt_bench_raw: %s failed: %s, status %ld\n", put ? "PUT" : "GET",
                     curl_easy_strerror(msg->data.result), code);
        ok = false;
      }
      // The handle must leave the multi handle before it goes back to `idle`, since start_one may
      // prepare and add it again right away.
      curl_multi_remove_handle(multi, msg->easy_handle);
      idle.push_back(t);
      ++done;
      if (next < count) start_one();
    }
    // Waits up to 100 ms for socket activity, so the loop does not spin between calls to
    // curl_multi_perform.
    if (done < count) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  curl_multi_cleanup(multi);
  return ok;
}

// The canonical resource carries the query as "\nrestype:container"; a 409 reply (already exists)
// counts as success, so the tool can be run again on the same container.
bool CreateContainer(int port, const std::string& container) {
  CURL* easy = curl_easy_init();
  std::string path = std::string("/") + kAccount + "/" + container;
  std::vector<std::string> ms = {"x-ms-date:" + HttpDate(), std::string("x-ms-version:") + kVersion};
  curl_slist* headers = nullptr;
  for (const auto& h : ms) headers = curl_slist_append(headers, h.c_str());
  headers = curl_slist_append(
      headers, Authorization("PUT", 0, ms, "/" + std::string(kAccount) + path + "\nrestype:container")
                   .c_str());
  std::string url = g_scheme + "://127.0.0.1:" + std::to_string(port) + path + "?restype=container";
  uint64_t sink = 0;
  if (!g_cafile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, g_cafile.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(easy);
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK || (code != 201 && code != 409)) {
    std::fprintf(stderr, "lyt_bench_raw: create container: %s, status %ld\n",
                 curl_easy_strerror(rc), code);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: lyt_bench_raw PORT CONTAINER COUNT SIZE INFLIGHT [--fresh] [--tls CAFILE]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string container = argv[2];
  int count = std::atoi(argv[3]);
  size_t size = std::strtoull(argv[4], nullptr, 10);
  int inflight = std::atoi(argv[5]);
  bool fresh = false;
  for (int i = 6; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fresh") == 0) {
      fresh = true;
    } else if (std::strcmp(argv[i], "--tls") == 0 && i + 1 < argc) {
      g_scheme = "https";
      g_cafile = argv[++i];
    } else {
      std::fprintf(stderr, "lyt_bench_raw: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  // Bad numbers are rejected with status 2 but no message; atoi gives 0 for a non-numeric
  // argument, which this catches.
  if (port <= 0 || count <= 0 || size == 0 || inflight <= 0) return 2;
  curl_global_init(CURL_GLOBAL_ALL);
  std::vector<char> body(size);
  // The fixed seed gives the same body on every run; a SIZE that is not a multiple of 8 leaves its
  // last few bytes zero.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(body.data() + i, &v, 8);
  }
  if (!CreateContainer(port, container)) return 1;
  // One slot per allowed in-flight transfer, so Phase can never start more than INFLIGHT at once.
  std::vector<Transfer> pool(inflight);
  for (auto& t : pool) t.easy = curl_easy_init();
  int rc = 0;
  // PUT runs before GET because the GETs read the blobs the PUTs created; both phases run even if
  // the first one fails.
  for (bool put : {true, false}) {
    double cpu0 = Cpu(), t0 = Now();
    bool ok = Phase(put, port, container, count, inflight, body, fresh, pool);
    double seconds = Now() - t0, cpu = Cpu() - cpu0;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Bytes are COUNT * SIZE whether or not the phase succeeded; maxrss_kib is the process peak so
    // far, so the GET line includes the PUT phase.
    std::printf("{\"phase\":\"%s\",\"seconds\":%.6f,\"bytes\":%llu,\"cpu\":%.6f,\"maxrss_kib\":%ld}\n",
                put ? "put" : "get", seconds, static_cast<unsigned long long>(count) * size, cpu,
                ru.ru_maxrss);
    if (!ok) rc = 1;
  }
  for (auto& t : pool) {
    curl_slist_free_all(t.headers);
    curl_easy_cleanup(t.easy);
  }
  curl_global_cleanup();
  return rc;
}
