// Host operation tasks and the per-object queues that run them in order.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "core/common/error.h"
#include "core/common/unix/mutex_unix.h"
#include "core/network/storage/common/task.h"
#include "lytfs.h"

namespace Network::Storage::Backend {

// One host operation: the bound operation, the host's completion callback and
// its user data. The operation writes its out-parameters and returns the
// outcome; the callback then receives ToHostStatus of it.
struct LytTask {
  std::function<Common::Error()> operation;
  lytfs_callback_t callback = nullptr;
  void* user_data = nullptr;

  // Calls the operation. Whatever escapes it becomes a failure (a
  // Common::Error as itself, anything else as a traced substitute), so that
  // the callback is always called and no queue is left stuck.
  Common::Error Invoke() const noexcept;
  // Calls the callback with the host status of `error`.
  void Complete(const Common::Error& error) const noexcept;
  // Invoke, then Complete.
  void Run() const noexcept { Complete(Invoke()); }
};

// A first-in first-out list of the tasks of one object. At most one run step
// is posted or running at a time, so the tasks run one after the other, in
// Push order, each on whichever task manager worker takes its run step.
class TaskQueue : public std::enable_shared_from_this<TaskQueue> {
 public:
  // `limit` counts the entries the list may hold, the running one included.
  TaskQueue(std::weak_ptr<TaskManager> task_manager, uint64_t limit);

  // Queues the task; fails with 0x02850006 (TaskLimit) when the list is full.
  // Runs on the host's calling thread.
  Common::Error Push(LytTask task);

  // Runs `check` under the queue's mutex and returns its answer. Run steps
  // drop their references to the object under that mutex, so a check that
  // finds the object held by nobody else comes after everything its tasks did.
  bool CheckLocked(const std::function<bool()>& check);

 private:
  // Posts a run step to the task manager; called with mutex_ held.
  void PostRunStep();
  // Runs the front task; then, under the mutex, removes it, releases its
  // operation (and with it the reference to the object) and posts the next
  // step; then calls the task's callback. Runs on a task manager worker.
  void RunStep();
  // Fails every queued task with `error` (the task manager refused a step).
  void FailAll(const Common::Error& error);

  const std::weak_ptr<TaskManager> task_manager_;
  const uint64_t limit_;
  // Guards tasks_, and orders the release of every task's reference to the
  // object before CheckLocked. Taken by the host's calling thread (Push), by
  // the worker that runs the current step and by the handler's close and swap
  // checks (CheckLocked, on workers); held only to append, copy or remove an
  // entry, to drop a finished task's operation, to post a run step and for a
  // check, never while an operation or a callback runs.
  Common::RecursiveMutex mutex_;
  std::deque<LytTask> tasks_;  // the front entry is the one running
};

}  // namespace Network::Storage::Backend
