// The process-wide thread pool.
//
// CreateThread lends a pool thread for one job and returns a handle
// (ThreadAccessor) that the caller owns. A lent thread goes back to the pool
// when both the job has returned and the handle has been released, in either
// order; releasing the handle does not stop the job. The pool keeps up to 16
// finished threads idle (a stack: the last returned is the first reused) and
// lends them again instead of creating threads.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/unix/mutex_unix.h"
#include "core/common/unix/thread_unix.h"

namespace Common {

class PoolWorker;

// Handle to one lent job.
class ThreadAccessor {
 public:
  ThreadAccessor(const ThreadAccessor&) = delete;
  ThreadAccessor& operator=(const ThreadAccessor&) = delete;
  // Releases the handle's hold; the job keeps running.
  virtual ~ThreadAccessor();
  // Waits until the job has returned.
  virtual void Wait();
  // Waits at most `milliseconds`; true when the job has returned.
  virtual bool WaitFor(uint32_t milliseconds);
  virtual pthread_t GetThreadId() const;
  // The requested priority level of the job.
  virtual int GetPriority() const;
  // The job's result; -1 while it runs.
  virtual int32_t GetExitCode() const;

 private:
  friend class ThreadPoolImpl;
  explicit ThreadAccessor(PoolWorker* worker) : worker_(worker) {}
  PoolWorker* worker_;
};

class ThreadPoolImpl : public std::enable_shared_from_this<ThreadPoolImpl> {
 public:
  static constexpr size_t kMaxIdle = 16;

  ThreadPoolImpl() = default;
  ThreadPoolImpl(const ThreadPoolImpl&) = delete;
  ThreadPoolImpl& operator=(const ThreadPoolImpl&) = delete;
  // Ends and joins every idle thread. Lent threads keep the pool alive (they
  // hold a shared reference to it) until they are returned.
  virtual ~ThreadPoolImpl();

  // Lends a thread that runs function(argument) at priority `level`
  // (ThreadPriority). The pool must be owned by a std::shared_ptr. Throws
  // Common::Error 7 when no thread can be made.
  std::unique_ptr<ThreadAccessor> CreateThread(ThreadFunction function, void* argument,
                                               int level = kPriorityNormal);

  // Idle threads, the most recently returned first.
  std::vector<pthread_t> IdleThreadIds();
  size_t LentCount();

 private:
  friend class PoolWorker;
  friend class ThreadAccessor;
  // Takes one of the two holds of a lent worker; the last one returns it.
  static void ReleaseHold(PoolWorker* worker);
  void ReturnWorker(PoolWorker* worker);
  static void DestroyWorker(PoolWorker* worker);

  // Guards idle_ and lent_. CreateThread runs on any thread; ReturnWorker runs
  // on whichever thread releases a worker's last hold (its own thread when the
  // job returns last, the handle owner's when the handle goes last).
  RecursiveMutex mutex_;
  std::vector<PoolWorker*> idle_;  // stack: back() is the most recently returned
  size_t lent_ = 0;
};

// The process-wide pool: created on first use (thread-safe), destroyed at
// process exit. Asking for a thread after it has been destroyed aborts.
class DefaultThreadPool : public ThreadPoolImpl {
 public:
  static ThreadPoolImpl& Instance();
};

// CreateThread on the process-wide pool.
std::unique_ptr<ThreadAccessor> CreateThread(ThreadFunction function, void* argument,
                                             int level = kPriorityNormal);

// For tests: while set, CreateThread on the process-wide pool fails with
// Common::Error 7, as when no thread can be made.
void SetThreadCreationFailsForTest(bool fail);

}  // namespace Common
