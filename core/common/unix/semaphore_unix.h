// A counting semaphore over a process-private POSIX unnamed semaphore.
//
// Any thread may Signal and Wait. An interrupted wait is retried with the
// same deadline; a timeout is a false result, not an error. Failures of the
// POSIX calls are thrown as Common::Error (0x14 create, 0x15 signal, 0x16 wait)
// with the POSIX error number as cause.
#pragma once

#include <semaphore.h>

#include <cstdint>

namespace Common {

class Semaphore {
 public:
  explicit Semaphore(uint32_t initial_count = 0);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  void Signal();
  // Signals `count` times.
  void Signal(uint32_t count);
  // Waits without limit.
  void Wait();
  // Waits at most `milliseconds`, measured on the monotonic clock (setting
  // the wall clock does not change it); 0 polls. True when the count was taken.
  bool Wait(uint32_t milliseconds);

 private:
  sem_t semaphore_;
};

}  // namespace Common
