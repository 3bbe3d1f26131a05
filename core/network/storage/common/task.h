// Task managers, task groups and the helpers that run tasks.
//
// A task manager owns a fixed set of worker threads (lent by the process-wide
// thread pool), a FIFO ready queue and a timer queue of delayed tasks. The
// creator receives a shared reference whose release stops the manager: tasks
// already queued still run, delayed tasks not yet due are dropped unrun, and
// all threads are joined before the reference's release returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "core/common/unix/event_unix.h"
#include "core/common/unix/mutex_unix.h"

namespace Network::Storage {

// A callable with no arguments and no result. An empty task is never run.
using Task = std::function<void()>;

// Ids of delayed tasks a caller scheduled; see TaskManager::PushDelayed.
using TaskIdSet = std::set<uint64_t>;

class TaskManager : public std::enable_shared_from_this<TaskManager> {
 public:
  TaskManager() = default;
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Queues the task to run as soon as a worker is free. Empty tasks are ignored.
  virtual void Push(Task task) = 0;
  // Queues the task to run `delay_ms` milliseconds from now and returns its
  // id (1, 2, ...; 0 is never an id). Returns 0 without queueing for an empty
  // task, and 0 after queueing it like Push when the delay is below 1. When
  // `ids` is given, the ids in it whose tasks ran or were cancelled are
  // removed and the new id is added.
  virtual uint64_t PushDelayed(Task task, int64_t delay_ms, TaskIdSet* ids) = 0;
  // Drops the delayed tasks of `ids` that have not become due yet; returns
  // how many. The set itself is not changed.
  virtual size_t Cancel(const TaskIdSet& ids) = 0;
  // Starts workers until `count` run; never stops any.
  virtual void SetThreadCount(uint32_t count) = 0;
  // From now on every delayed task is due at once.
  virtual void RunDelayedNow() = 0;

 protected:
  // Managers are destroyed through the reference CreateTaskManager returns.
  virtual ~TaskManager() = default;
};

// The pairing of references behind CreateTaskManager: an inner reference owns
// the object (shared_from_this hands out inner references), and the outer
// reference given to the creator holds the inner one; when the last outer
// reference goes, T::Stop() runs and then the inner reference is released.
// Stop must not throw: it runs inside a reference's release.
template <class T>
class EnableThreadWrapper {
 public:
  template <class Base>
  static std::shared_ptr<Base> Wrap(std::shared_ptr<T> inner) {
    T* raw = inner.get();
    return std::shared_ptr<Base>(raw, [inner = std::move(inner)](Base*) mutable {
      inner->Stop();
      inner.reset();
    });
  }
};

// A new manager with 32 worker threads and a timer thread, all running.
std::shared_ptr<TaskManager> CreateTaskManager();

// For tests: makes `manager` (one made by CreateTaskManager) hand out
// `last_id` + 1 as its next delayed-task id.
void SetLastDelayedIdForTest(TaskManager& manager, uint64_t last_id);

// Runs the task. A Common::Error or a standard exception that escapes it is
// traced and swallowed; anything else is traced and rethrown.
void SafeExecute(const Task& task);

// Runs a copy of the task through SafeExecute on a thread of the process-wide
// pool and returns without waiting. Throws when no thread can be had.
void RunDetached(const Task& task);

// Delayed tasks of one owner, cancelled and waited for together. The owner
// calls CancelAll before it goes away; after CancelAll no task of the group
// runs any more and none is running, and Schedule queues nothing.
class TaskGroup {
 public:
  explicit TaskGroup(std::shared_ptr<TaskManager> manager);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels and waits like CancelAll if the owner has not done so.
  ~TaskGroup();

  // Queues the task on the manager to run after `delay_ms` milliseconds
  // (below 1: at once). Ignored once the group is closed or for an empty task.
  void Schedule(Task task, int64_t delay_ms);
  // Closes the group, drops its tasks not yet due and waits until none of its
  // tasks is running. Called from inside one of the group's own tasks, it
  // waits for the others but not for the caller.
  void CancelAll();

  const std::shared_ptr<TaskManager>& Manager() const { return manager_; }

 private:
  std::shared_ptr<TaskManager> manager_;
  // Set when the last reference to the alive token is gone. Shared with the
  // token, so that a task finishing after the group is gone can still set it.
  std::shared_ptr<Common::Event> done_;
  // Guards alive_, open_ and ids_. Schedule runs on the owner's thread or in
  // the group's own tasks (on the manager's workers); CancelAll on the owner's
  // thread. Taken before the manager's queue mutex, never after it.
  Common::RecursiveMutex mutex_;
  std::shared_ptr<void> alive_;    // held by running guarded tasks
  Common::Event* open_ = nullptr;  // the done event while the group accepts tasks
  TaskIdSet ids_;
};

}  // namespace Network::Storage
