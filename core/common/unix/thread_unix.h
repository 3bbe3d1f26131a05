// One POSIX thread, and sleeping.
//
// The thread's state (exit code, finished flag, function and argument) is
// shared by the Thread object and by the running thread and freed by
// whichever lets go last, so either may end first. A new thread starts with
// every signal blocked: signals are left to the host's own threads.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <memory>

namespace Common {

// The function a thread runs; its result is the thread's exit code.
using ThreadFunction = int32_t (*)(void* argument);

// Priority levels, mapped onto the range of the thread's scheduling policy.
enum ThreadPriority : int {
  kPriorityLowest = 0,       // the policy's minimum
  kPriorityBelowNormal = 1,  // (minimum + maximum) / 2 - 1
  kPriorityNormal = 2,       // (minimum + maximum) / 2
  kPriorityHighest = 3,      // the policy's maximum
};

struct ThreadState;

class Thread {
 public:
  // Starts the thread. Throws Common::Error 7 (with the POSIX error as cause)
  // when the signal mask cannot be changed or the thread cannot be created.
  Thread(ThreadFunction function, void* argument);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Detaches a thread that was not joined; the thread keeps running.
  virtual ~Thread();

  // Waits until the thread has ended (once; later calls return at once).
  virtual void Join();
  // Waits at most `milliseconds` for the thread to end; joins it and returns
  // true when it did.
  virtual bool WaitFor(uint32_t milliseconds);
  // Ends the thread. Called from the thread itself, it exits at once; from
  // another thread, it cancels the thread (which ends at its next
  // cancellation point) and joins it.
  virtual void Terminate();
  virtual pthread_t GetThreadId() const;
  // Sets one of the ThreadPriority levels, keeping the scheduling policy.
  // Ignored once the thread has finished; refusals of the system are ignored.
  virtual void SetPriority(int level);
  // The level last set (kPriorityNormal at start).
  virtual int GetPriority() const;
  // The function's result; -1 while the thread runs.
  virtual int32_t GetExitCode() const;

 private:
  std::shared_ptr<ThreadState> state_;
  pthread_t id_;
  bool joined_ = false;
  int priority_ = kPriorityNormal;
};

// Sleeps `milliseconds`, resuming after interruptions until the whole time
// has passed.
void Sleep(uint32_t milliseconds);

// The absolute time `milliseconds` from now on `clock`, for the timed waits
// of pthreads and semaphores.
timespec DeadlineAfter(clockid_t clock, uint64_t milliseconds);

}  // namespace Common
