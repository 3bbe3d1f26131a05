#include "core/common/unix/semaphore_unix.h"

#include <cerrno>
#include <ctime>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/common/unix/thread_unix.h"

#if defined(LYT_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

LYT_SOURCE_FILE("core/common/unix/semaphore_unix");

namespace Common {

Semaphore::Semaphore(uint32_t initial_count) {
  if (sem_init(&semaphore_, 0, initial_count) != 0)
    Error::WithPosixError(kErrSemaphoreCreate, LYT_SITE_AT("Semaphore", 66)).Throw();
}

Semaphore::~Semaphore() {
  sem_destroy(&semaphore_);
}

void Semaphore::Signal() {
  if (sem_post(&semaphore_) != 0)
    Error::WithPosixError(kErrSemaphoreSignal, LYT_SITE_AT("Signal", 92)).Throw();
}

void Semaphore::Signal(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) Signal();
}

void Semaphore::Wait() {
  while (sem_wait(&semaphore_) != 0) {
    if (errno != EINTR) Error::WithPosixError(kErrSemaphoreWait, LYT_SITE_AT("Wait", 121)).Throw();
  }
}

bool Semaphore::Wait(uint32_t milliseconds) {
  if (milliseconds == 0) {
    while (sem_trywait(&semaphore_) != 0) {
      if (errno == EAGAIN) return false;
      if (errno != EINTR)
        Error::WithPosixError(kErrSemaphoreWait, LYT_SITE_AT("Wait", 143)).Throw();
    }
    return true;
  }
  // The deadline is on the monotonic clock: callers compute their timeouts
  // from monotonic due times, and setting the wall clock back must not
  // stretch a wait (sem_timedwait would measure on the real-time clock).
  const timespec deadline = DeadlineAfter(CLOCK_MONOTONIC, milliseconds);
  while (sem_clockwait(&semaphore_, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno == ETIMEDOUT) return false;
    if (errno != EINTR) Error::WithPosixError(kErrSemaphoreWait, LYT_SITE_AT("Wait", 143)).Throw();
  }
#if defined(LYT_THREAD_SANITIZER)
  // The thread sanitizer intercepts sem_post (a release on the semaphore's
  // address) but not sem_clockwait: tell it about the matching acquire.
  __tsan_acquire(&semaphore_);
#endif
  return true;
}

}  // namespace Common
