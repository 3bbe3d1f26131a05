// A fault-injecting HTTP proxy on 127.0.0.1, placed between the library and
// the storage emulator. Each request from the library is read whole, then
// either answered by the proxy itself or sent on to the emulator over a fresh
// connection; the emulator's answer is read whole and passed back, possibly
// damaged. Tests script faults as rules: "the next N requests whose method and
// target match get fault F". Requests no rule takes pass through unchanged.
//
// Threads: one accept thread, plus one thread per connection from the
// library (the library keeps several connections for parallel transfers).
// `mutex_` guards the rules, the request log and the connection threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace LytTest {

enum class Fault {
  kStatus,          // answer `status` without asking the emulator
  kResetRequest,    // read the request head and part of its body, then reset
  kResetResponse,   // forward, then send half of the answer and reset
  kTruncateBody,    // forward, then send the head and half of the body, then close
  kReplaceBody,     // forward, then answer with `body` in place of the emulator's body
  kCopyPending,     // forward, then report "x-ms-copy-status: pending"
  kDropResponse,    // forward (the emulator acts on it), then reset without answering
  kHold,            // read the request, never forward or answer it (until the proxy stops)
  kStallSilent,     // read the request whole, then answer nothing until the library gives up
  kStallBody,       // forward, send the head and half of the body, then nothing until the
                    // library gives up
};

struct FaultRule {
  std::string method;        // empty: any
  std::string target_has;    // empty: any target
  std::string header_has;    // empty: any; else text the lower-cased head contains
  int count = 1;             // requests this rule still takes (-1: all)
  Fault fault = Fault::kStatus;
  int status = 500;
  std::string body;
};

struct ProxiedRequest {
  std::string method;
  std::string target;
  bool faulted = false;
};

class FaultProxy {
 public:
  explicit FaultProxy(uint16_t upstream_port) : upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~FaultProxy() {
    stop_ = true;
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
    ::close(listener_);
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  uint16_t Port() const { return port_; }

  void Add(FaultRule rule) {
    std::lock_guard<std::mutex> guard(mutex_);
    rules_.push_back(std::move(rule));
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    rules_.clear();
  }
  std::vector<ProxiedRequest> Log() {
    std::lock_guard<std::mutex> guard(mutex_);
    return log_;
  }
  size_t FaultedCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t n = 0;
    for (const auto& r : log_) n += r.faulted ? 1 : 0;
    return n;
  }

 private:
  struct Message {
    std::string head;  // through the blank line
    std::string body;
  };

  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> guard(mutex_);
      connections_.emplace_back([this, fd] {
        Serve(fd);
        ::close(fd);
      });
    }
  }

  // Appends what arrives on `fd` to `buffer`; false when the peer is gone,
  // the proxy stops, or nothing came for 30 seconds.
  bool ReadMore(int fd, std::string& buffer) {
    for (int waited = 0; waited < 30000 && !stop_; waited += 50) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (ready < 0) return false;
      if (ready == 0) continue;
      char chunk[65536];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // The value of header `name` (lower case) in `head`, or "" with *found false.
  static std::string Header(const std::string& head, const std::string& name, bool* found) {
    const std::string lower = Lower(head);
    size_t pos = lower.find("\r\n" + name + ":");
    *found = pos != std::string::npos;
    if (!*found) return "";
    pos += 3 + name.size();
    size_t end = head.find("\r\n", pos);
    std::string value = head.substr(pos, end - pos);
    size_t first = value.find_first_not_of(" \t");
    return first == std::string::npos ? "" : value.substr(first);
  }

  static void RemoveHeader(std::string& head, const std::string& name) {
    const std::string lower = Lower(head);
    size_t pos = lower.find("\r\n" + Lower(name) + ":");
    if (pos != std::string::npos) head.erase(pos, head.find("\r\n", pos + 2) - pos);
  }

  // Replaces (or adds) header `name` in `head`.
  static void SetHeader(std::string& head, const std::string& name, const std::string& value) {
    RemoveHeader(head, name);
    size_t blank = head.rfind("\r\n\r\n");
    head.insert(blank, "\r\n" + name + ": " + value);
  }

  // Decodes a chunked body from `raw` into `body`; false while incomplete.
  static bool Dechunk(const std::string& raw, std::string* body) {
    body->clear();
    size_t pos = 0;
    for (;;) {
      size_t line = raw.find("\r\n", pos);
      if (line == std::string::npos) return false;
      size_t size = std::strtoul(raw.substr(pos, line - pos).c_str(), nullptr, 16);
      pos = line + 2;
      if (size == 0) return raw.find("\r\n", pos) != std::string::npos;
      if (raw.size() < pos + size + 2) return false;
      body->append(raw, pos, size);
      pos += size + 2;
    }
  }

  // Reads one message (head and body) from `fd` into `m`, starting with
  // what is already in `pending`; what follows it stays in `pending`.
  // A response without length reads to the end of the connection.
  bool ReadMessage(int fd, std::string& pending, Message* m, bool response) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, pending)) return false;
    }
    m->head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    bool has_length = false, chunked = false;
    std::string length = Header(m->head, "content-length", &has_length);
    chunked = Lower(Header(m->head, "transfer-encoding", &chunked)).find("chunked") !=
              std::string::npos;
    if (chunked) {
      while (!Dechunk(pending, &m->body)) {
        if (!ReadMore(fd, pending)) return false;
      }
      pending.clear();
      // Passed on with a length instead of chunks.
      RemoveHeader(m->head, "transfer-encoding");
      SetHeader(m->head, "Content-Length", std::to_string(m->body.size()));
      return true;
    }
    const bool head_only = response && m->head.compare(9, 3, "204") == 0;
    if (!has_length) {
      if (!response || head_only) return true;
      while (ReadMore(fd, pending)) {
      }
      m->body.swap(pending);
      SetHeader(m->head, "Content-Length", std::to_string(m->body.size()));
      return true;
    }
    size_t want = std::strtoull(length.c_str(), nullptr, 10);
    if (response && last_method_ == "HEAD") want = 0;
    while (pending.size() < want) {
      if (!ReadMore(fd, pending)) return false;
    }
    m->body = pending.substr(0, want);
    pending.erase(0, want);
    return true;
  }

  static void SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // Keeps `fd` open and silent until the library gives up on the exchange
  // (closes its end) or the proxy stops; whatever the library sends
  // meanwhile is read and dropped.
  void HoldSilent(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready < 0) return;
      if (ready == 0) continue;
      char chunk[4096];
      if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return;
    }
  }

  static void Reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

  // Forwards `request` to the emulator on a new connection and reads its answer.
  bool Forward(const Message& request, Message* response) {
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(upstream_port_);
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(up);
      return false;
    }
    std::string head = request.head;
    SetHeader(head, "Connection", "close");
    // The proxy has the whole body: no need to wait for "100 Continue".
    RemoveHeader(head, "expect");
    SendAll(up, head + request.body);
    std::string pending;
    bool ok;
    do {
      *response = Message{};
      ok = ReadMessage(up, pending, response, true);
    } while (ok && response->head.compare(9, 1, "1") == 0);  // skip interim answers
    ::close(up);
    return ok;
  }

  // The rule that takes this request, counted down; false when none does.
  bool Take(const std::string& method, const std::string& target, const std::string& head,
            FaultRule* out) {
    const std::string lower = Lower(head);
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
      if (!it->method.empty() && it->method != method) continue;
      if (!it->target_has.empty() && target.find(it->target_has) == std::string::npos) continue;
      if (!it->header_has.empty() && lower.find(it->header_has) == std::string::npos) continue;
      *out = *it;
      if (it->count > 0 && --it->count == 0) rules_.erase(it);
      log_.push_back({method, target, true});
      return true;
    }
    log_.push_back({method, target, false});
    return false;
  }

  void Serve(int fd) {
    std::string pending;
    for (;;) {
      // The request head first: a reset of the request comes before its body.
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(fd, pending)) return;
      }
      const std::string first = pending.substr(0, pending.find("\r\n"));
      const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      const std::string method = first.substr(0, sp1);
      const std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      FaultRule rule;
      const bool faulted = Take(method, target, pending.substr(0, end + 4), &rule);
      bool expect = false;
      Header(pending.substr(0, end + 4), "expect", &expect);
      if (faulted && rule.fault == Fault::kResetRequest) {
        if (expect) SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        std::string part = pending;
        ReadMore(fd, part);  // some of the body, if there is one
        Reset(fd);
        return;
      }
      if (expect) SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      Message request;
      last_method_ = "";
      if (!ReadMessage(fd, pending, &request, false)) return;
      if (faulted && rule.fault == Fault::kHold) {
        while (!stop_) ::usleep(20000);
        Reset(fd);
        return;
      }
      if (faulted && rule.fault == Fault::kStatus) {
        const std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>Injected</Code>"
                                 "<Message>injected fault</Message></Error>";
        SendAll(fd, "HTTP/1.1 " + std::to_string(rule.status) +
                        " Injected\r\nContent-Type: application/xml\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
        continue;
      }
      if (faulted && rule.fault == Fault::kStallSilent) {
        HoldSilent(fd);
        return;
      }
      Message response;
      last_method_ = method;
      if (!Forward(request, &response)) {
        Reset(fd);
        return;
      }
      SetHeader(response.head, "Connection", "keep-alive");
      if (!faulted) {
        SendAll(fd, response.head + response.body);
        continue;
      }
      switch (rule.fault) {
        case Fault::kResetResponse: {
          std::string whole = response.head + response.body;
          SendAll(fd, whole.substr(0, response.head.size() + response.body.size() / 2));
          Reset(fd);
          return;
        }
        case Fault::kDropResponse:
          Reset(fd);
          return;
        case Fault::kTruncateBody:
          SendAll(fd, response.head + response.body.substr(0, response.body.size() / 2));
          return;
        case Fault::kReplaceBody:
          SetHeader(response.head, "Content-Length", std::to_string(rule.body.size()));
          SendAll(fd, response.head + rule.body);
          continue;
        case Fault::kStallBody:
          SendAll(fd, response.head + response.body.substr(0, response.body.size() / 2));
          HoldSilent(fd);
          return;
        case Fault::kCopyPending:
          SetHeader(response.head, "x-ms-copy-status", "pending");
          SendAll(fd, response.head + response.body);
          continue;
        default:
          SendAll(fd, response.head + response.body);
          continue;
      }
    }
  }

  const uint16_t upstream_port_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::list<FaultRule> rules_;
  std::vector<ProxiedRequest> log_;
  std::vector<std::thread> connections_;
  // Method of the request whose answer is being read (HEAD answers have no
  // body); per connection thread.
  static thread_local inline std::string last_method_;
};

}  // namespace LytTest
