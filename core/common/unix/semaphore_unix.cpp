#include "core/common/unix/semaphore_unix.h"

#include <cerrno>
#include <ctime>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/common/unix/thread_unix.h"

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
  // sem_timedwait measures an absolute deadline on the real-time clock.
  const timespec deadline = DeadlineAfter(CLOCK_REALTIME, milliseconds);
  while (sem_timedwait(&semaphore_, &deadline) != 0) {
    if (errno == ETIMEDOUT) return false;
    if (errno != EINTR) Error::WithPosixError(kErrSemaphoreWait, LYT_SITE_AT("Wait", 143)).Throw();
  }
  return true;
}

}  // namespace Common
