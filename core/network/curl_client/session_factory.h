// The process-wide pool of libcurl easy handles.
//
// One factory exists while anything holds it (clients and outstanding session
// handles); the process keeps only a weak reference. Creating the first
// factory runs curl_global_init, destroying the last runs curl_global_cleanup;
// both happen under one process-wide recursive lock so that concurrent mounts
// share one factory and one global initialisation.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace Network::Http::Curl {

// An easy handle owned by one transfer; releasing it returns it to the pool.
using SessionHandle = std::shared_ptr<CURL>;

class SessionFactory : public std::enable_shared_from_this<SessionFactory> {
 public:
  // The live factory, or a new one (after curl_global_init) when none is.
  static std::shared_ptr<SessionFactory> GetInstance(int64_t max_idle_seconds);

  ~SessionFactory();
  SessionFactory(const SessionFactory&) = delete;
  SessionFactory& operator=(const SessionFactory&) = delete;

  // The most recently returned idle handle, or a new one.
  SessionHandle GetSessionHandle();

  size_t PoolSizeForTest();
  // Replaces the clock (seconds since the epoch) used to age idle handles.
  static void SetClockForTest(int64_t (*now)());

 private:
  explicit SessionFactory(int64_t max_idle_seconds) : max_idle_seconds_(max_idle_seconds) {}
  void Return(CURL* handle);

  struct Idle {
    CURL* handle;
    int64_t returned_at;
  };
  const int64_t max_idle_seconds_;
  bool curl_initialised_ = false;  // set and cleared under the global lock
  // Guards pool_ and pool_size_; taken by any thread that gets or returns a
  // handle.
  std::mutex mutex_;
  std::deque<Idle> pool_;  // front = oldest return, back = newest
  size_t pool_size_ = 0;
};

}  // namespace Network::Http::Curl
