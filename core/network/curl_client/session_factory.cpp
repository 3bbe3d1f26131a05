#include "core/network/curl_client/session_factory.h"

#include <atomic>
#include <ctime>

#include "core/common/error.h"
#include "core/common/error_codes.h"

LYT_SOURCE_FILE("core/network/curl_client/session_factory");

namespace Network::Http::Curl {
namespace {

// Guards the weak reference to the live factory and libcurl's global state.
std::recursive_mutex& GlobalLock() {
  static std::recursive_mutex lock;
  return lock;
}
std::weak_ptr<SessionFactory>& CurrentFactory() {
  static std::weak_ptr<SessionFactory> current;
  return current;
}

int64_t SystemNow() {
  return static_cast<int64_t>(std::time(nullptr));
}
std::atomic<int64_t (*)()> g_now{&SystemNow};

}  // namespace

void SessionFactory::SetClockForTest(int64_t (*now)()) {
  g_now = now ? now : &SystemNow;
}

std::shared_ptr<SessionFactory> SessionFactory::GetInstance(int64_t max_idle_seconds) {
  std::lock_guard<std::recursive_mutex> guard(GlobalLock());
  if (auto live = CurrentFactory().lock()) return live;
  CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
  if (rc != CURLE_OK) {
    Common::Error(Common::kCurlErrorBase | static_cast<uint32_t>(rc),
                  LYT_SITE_AT("GetInstance", 78))
        .Throw();
  }
  std::shared_ptr<SessionFactory> created(new SessionFactory(max_idle_seconds));
  // Each factory pairs its own curl_global_init with one curl_global_cleanup,
  // so a factory created while the previous one is still being destroyed
  // keeps libcurl initialised.
  created->curl_initialised_ = true;
  CurrentFactory() = created;
  return created;
}

SessionFactory::~SessionFactory() {
  std::lock_guard<std::recursive_mutex> guard(GlobalLock());
  for (Idle& idle : pool_) curl_easy_cleanup(idle.handle);
  pool_.clear();
  pool_size_ = 0;
  if (curl_initialised_) {
    curl_initialised_ = false;
    curl_global_cleanup();
  }
}

SessionHandle SessionFactory::GetSessionHandle() {
  CURL* handle = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (pool_.empty()) {
      handle = curl_easy_init();
    } else {
      handle = pool_.back().handle;
      pool_.pop_back();
      --pool_size_;
    }
  }
  if (!handle) {
    Common::Error::Description(Common::kCurlErrorBase | CURLE_FAILED_INIT,
                               curl_easy_strerror(CURLE_FAILED_INIT),
                               LYT_SITE_AT("GetSessionHandle", 97))
        .Throw();
  }
  // The handle keeps the factory (and so libcurl's global state) alive until
  // it has gone back to the pool.
  std::shared_ptr<SessionFactory> self = shared_from_this();
  return SessionHandle(handle, [self](CURL* h) { self->Return(h); });
}

void SessionFactory::Return(CURL* handle) {
  curl_easy_reset(handle);
  int64_t now = g_now.load()();
  std::lock_guard<std::mutex> guard(mutex_);
  // Trim lazily: at most the oldest idle handle per return.
  if (!pool_.empty() && pool_.front().returned_at < now - max_idle_seconds_) {
    curl_easy_cleanup(pool_.front().handle);
    pool_.pop_front();
    --pool_size_;
  }
  pool_.push_back(Idle{handle, now});
  ++pool_size_;
}

size_t SessionFactory::PoolSizeForTest() {
  std::lock_guard<std::mutex> guard(mutex_);
  return pool_size_;
}

}  // namespace Network::Http::Curl
