/*
 * Locks the recursive mutex, throwing a Common::Error when the pthread lock fails.
 */
#include "core/common/unix/mutex_unix.h"

#include "core/common/error.h"
#include "core/common/error_codes.h"

LYT_SOURCE_FILE("core/common/unix/mutex_unix");

namespace Common {

void RecursiveMutex::lock() {
  // pthread_mutex_lock returns its error number instead of setting errno, so rc becomes the
  // error's cause.
  const int rc = pthread_mutex_lock(&mutex_);
  if (rc != 0) Error(kErrMutexLock, LYT_SITE).AddPosixError(rc).Throw();
}

}  // namespace Common
