// The recursive mutex every part of the library uses.
//
// A POSIX mutex of the recursive kind, initialised statically (no init call,
// so a RecursiveMutex can be a member of any object, including static ones).
// It meets the Lockable requirements, so std::lock_guard, std::unique_lock and
// std::condition_variable_any work with it.
#pragma once

#include <pthread.h>

namespace Common {

class RecursiveMutex {
 public:
  RecursiveMutex() noexcept = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;
  ~RecursiveMutex() { pthread_mutex_destroy(&mutex_); }

  // Throws Common::Error 0x13 (with the POSIX error as cause) when the lock
  // cannot be taken, e.g. when the recursion count would overflow.
  void lock();
  bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

  pthread_mutex_t* native_handle() noexcept { return &mutex_; }

 private:
  pthread_mutex_t mutex_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace Common
