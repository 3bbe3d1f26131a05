// A tiny scripted HTTP server on 127.0.0.1 for faults the emulator cannot
// produce (503s, 404 bodies, broken responses). It answers each connection
// with the next scripted response (the last one repeats) and records what it
// received. One connection at a time, closed after every response; or, made
// with `keep_alive`, kept open for the client's next request (the server
// then counts the connections it accepted).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace LytTest {

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is announced with this Content-Length but the
  // connection is closed after `body` (a transfer cut short).
  size_t announced_length = 0;
  // Interim (1xx) responses sent, each as a bare status line, as soon as the
  // request head is in, before the request body is read.
  std::vector<int> interim{};
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool HasHeader(const std::string& name) const { return headers.count(name) != 0; }
};

class LoopbackServer {
 public:
  explicit LoopbackServer(std::vector<ScriptedResponse> script, bool keep_alive = false)
      : script_(std::move(script)), keep_alive_(keep_alive) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<ReceivedRequest> Requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }
  int Connections() {
    std::lock_guard<std::mutex> guard(mutex_);
    return connections_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        ++connections_;
      }
      while (Serve(fd) && keep_alive_ && !stop_) {
      }
      ::close(fd);
    }
  }

  // Reads until the predicate holds on the buffer or the peer is gone.
  bool ReadMore(int fd, std::string& buffer) {
    pollfd p{fd, POLLIN, 0};
    // Waits up to 5 s, in slices, so that a kept connection that stays idle
    // does not hold up the server's end.
    int ready = 0;
    for (int waited = 0; waited < 5000 && !stop_ && ready == 0; waited += 20) {
      ready = ::poll(&p, 1, 20);
    }
    if (ready <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Answers one request; false when none came.
  bool Serve(int fd) {
    std::string buffer;
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, buffer)) return false;
    }
    ReceivedRequest request;
    std::string head = buffer.substr(0, end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        request.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = next + 2;
    }
    std::string body = buffer.substr(end + 4);
    size_t length = 0;
    if (request.HasHeader("content-length")) length = std::stoul(request.headers["content-length"]);
    // Connections are served one at a time: the script entry of this one is
    // the number of requests recorded so far.
    ScriptedResponse response;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      size_t index = requests_.size() < script_.size() ? requests_.size() : script_.size() - 1;
      response = script_[index];
    }
    std::string interim;
    for (int status : response.interim) {
      interim += "HTTP/1.1 " + std::to_string(status) + " Interim\r\n\r\n";
    }
    if (interim.empty() && request.HasHeader("expect")) interim = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!interim.empty()) ::send(fd, interim.data(), interim.size(), MSG_NOSIGNAL);
    while (body.size() < length) {
      if (!ReadMore(fd, body)) break;
    }
    request.body = body;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      requests_.push_back(request);
    }
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Scripted\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    size_t announced = response.announced_length ? response.announced_length : response.body.size();
    out += "Content-Length: " + std::to_string(announced) + "\r\n";
    out += keep_alive_ ? "\r\n" : "Connection: close\r\n\r\n";
    if (request.method != "HEAD") out += response.body;
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    return true;
  }

  std::vector<ScriptedResponse> script_;
  const bool keep_alive_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;  // guards requests_ and connections_ (server thread writes, test reads)
  std::vector<ReceivedRequest> requests_;
  int connections_ = 0;
};

}  // namespace LytTest
