#include "core/common/unix/event_unix.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/common/unix/thread_unix.h"

LYT_SOURCE_FILE("core/common/unix/event_unix");

namespace Common {
namespace {

// Holds the event mutex for a scope; reports a failed lock as 0x13.
class MutexLocker {
 public:
  explicit MutexLocker(RecursiveMutex& mutex) : mutex_(mutex) {
    const int rc = pthread_mutex_lock(mutex_.native_handle());
    if (rc != 0) Error(kErrMutexLock, LYT_SITE_AT("MutexLocker", 73)).AddPosixError(rc).Throw();
    locked_ = true;
  }
  void Lock() {
    const int rc = pthread_mutex_lock(mutex_.native_handle());
    if (rc != 0) Error(kErrMutexLock, LYT_SITE_AT("MutexLocker", 78)).AddPosixError(rc).Throw();
    locked_ = true;
  }
  void Unlock() noexcept {
    if (locked_) mutex_.unlock();
    locked_ = false;
  }
  ~MutexLocker() { Unlock(); }
  MutexLocker(const MutexLocker&) = delete;
  MutexLocker& operator=(const MutexLocker&) = delete;

 private:
  RecursiveMutex& mutex_;
  bool locked_ = false;
};

// Marks a waiter whose wait ended by timeout.
Event* const kTimedOut = reinterpret_cast<Event*>(uintptr_t{1});

}  // namespace

// The record of one Wait call. woken_by is null until an event wakes the
// waiter, or kTimedOut after a timeout; it is guarded by mutex_, which the
// waiting thread holds while it waits on condition_ and Set (on another
// thread, under the event mutex) takes to wake it.
class EventWaiter {
 public:
  EventWaiter() {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc == 0) {
      rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
      if (rc == 0) rc = pthread_cond_init(&condition_, &attr);
      pthread_condattr_destroy(&attr);
    }
    if (rc != 0) Error(kErrCondition, LYT_SITE_AT("EventWaiter", 94)).AddPosixError(rc).Throw();
  }
  ~EventWaiter() {
    pthread_cond_destroy(&condition_);
    pthread_mutex_destroy(&mutex_);
  }
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;

  // Called by Event::Set under the event mutex. True when this waiter was
  // still waiting and is now woken by `event`.
  bool Wake(Event* event) {
    pthread_mutex_lock(&mutex_);
    if (woken_by_ != nullptr) {
      pthread_mutex_unlock(&mutex_);
      return false;
    }
    woken_by_ = event;
    const int rc = pthread_cond_signal(&condition_);
    pthread_mutex_unlock(&mutex_);
    if (rc != 0) Error(kErrCondition, LYT_SITE_AT("Set", 254)).AddPosixError(rc).Throw();
    return true;
  }

  // Waits until woken or until `timeout_ms` has passed (-1: no limit).
  // Returns the event that woke the waiter, or kTimedOut.
  Event* Wait(int64_t timeout_ms) {
    pthread_mutex_lock(&mutex_);
    if (timeout_ms < 0) {
      while (woken_by_ == nullptr) {
        const int rc = pthread_cond_wait(&condition_, &mutex_);
        if (rc != 0) {
          pthread_mutex_unlock(&mutex_);
          Error(kErrCondition, LYT_SITE_AT("Wait", 118)).AddPosixError(rc).Throw();
        }
      }
    } else {
      const timespec deadline =
          DeadlineAfter(CLOCK_MONOTONIC, static_cast<uint64_t>(timeout_ms));
      while (woken_by_ == nullptr) {
        const int rc = pthread_cond_timedwait(&condition_, &mutex_, &deadline);
        if (rc == ETIMEDOUT) {
          if (woken_by_ == nullptr) woken_by_ = kTimedOut;
        } else if (rc != 0) {
          pthread_mutex_unlock(&mutex_);
          Error(kErrCondition, LYT_SITE_AT("Wait", 132)).AddPosixError(rc).Throw();
        }
      }
    }
    Event* result = woken_by_;
    pthread_mutex_unlock(&mutex_);
    return result;
  }

 private:
  pthread_mutex_t mutex_ =
      PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;  // recursive, like every mutex here
  pthread_cond_t condition_;
  Event* woken_by_ = nullptr;
};

Event::Event(bool manual_reset, bool initially_set)
    : manual_reset_(manual_reset), set_(initially_set) {}

Event::~Event() = default;

void Event::Set() {
  try {
    MutexLocker lock(mutex_);
    if (set_) return;
    set_ = true;
    for (EventWaiter* waiter : waiters_) {
      if (!waiter->Wake(this)) continue;
      if (!manual_reset_) {
        set_ = false;
        break;
      }
    }
  } catch (const Error& cause) {
    Error(kErrEventSet, LYT_SITE_AT("Set", 267)).AddCause(cause).Throw();
  }
}

void Event::Reset() {
  try {
    MutexLocker lock(mutex_);
    set_ = false;
  } catch (const Error& cause) {
    Error(kErrEventReset, LYT_SITE_AT("Reset", 279)).AddCause(cause).Throw();
  }
}

bool Event::Wait(int64_t timeout_ms) {
  try {
    MutexLocker lock(mutex_);
    if (set_) {
      if (!manual_reset_) set_ = false;
      return true;
    }
    if (timeout_ms == 0) return false;
    EventWaiter waiter;
    auto position = waiters_.insert(waiters_.end(), &waiter);
    lock.Unlock();
    Event* woken_by = nullptr;
    try {
      woken_by = waiter.Wait(timeout_ms);
    } catch (...) {
      lock.Lock();
      waiters_.erase(position);
      throw;
    }
    lock.Lock();
    waiters_.erase(position);
    return woken_by == this;
  } catch (const Error& cause) {
    Error(kErrEventWait, LYT_SITE_AT("Wait", 333)).AddCause(cause).Throw();
  }
}

size_t Event::WaiterCount() {
  MutexLocker lock(mutex_);
  return waiters_.size();
}

}  // namespace Common
