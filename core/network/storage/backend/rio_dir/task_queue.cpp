#include "core/network/storage/backend/rio_dir/task_queue.h"

#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include "core/common/error_codes.h"
#include "core/common/tracing.h"

LYT_SOURCE_FILE("core/network/storage/backend/rio_dir/task_queue");

namespace Network::Storage::Backend {

Common::Error LytTask::Invoke() const noexcept {
  try {
    return operation();
  } catch (const Common::Error& error) {
    LYT_TRACE("Unexpected: '%s'", Common::ErrorTraceText(error).c_str());
    return error.IsFailure() ? error : Common::Error(Common::kErrCanceled, LYT_SITE);
  } catch (const std::bad_alloc&) {
    LYT_TRACE("Unexpected std::exception: '%s'", "std::bad_alloc");
    return Common::Error(Common::kErrOutOfMemory, LYT_SITE);
  } catch (const std::exception& e) {
    LYT_TRACE("Unexpected std::exception: '%s'", e.what());
    return Common::Error::Description(Common::kErrCanceled, e.what(), LYT_SITE);
  } catch (...) {
    LYT_TRACE("Unknown exception");
    return Common::Error(Common::kErrCanceled, LYT_SITE);
  }
}

void LytTask::Complete(const Common::Error& error) const noexcept {
  if (callback) callback(user_data, Common::ToHostStatus(error));
}

TaskQueue::TaskQueue(std::weak_ptr<TaskManager> task_manager, uint64_t limit)
    : task_manager_(std::move(task_manager)), limit_(limit) {}

Common::Error TaskQueue::Push(LytTask task) {
  std::lock_guard<Common::RecursiveMutex> lock(mutex_);
  if (tasks_.size() >= limit_) {
    return Common::Error::TaskLimit(Common::kHostTaskLimit, limit_, LYT_SITE_AT("Push", 49));
  }
  tasks_.push_back(std::move(task));
  if (tasks_.size() == 1) {
    try {
      PostRunStep();
    } catch (const Common::Error& error) {
      // The manager could not queue the step: nothing will run this task.
      tasks_.pop_back();
      return error;
    }
  }
  return Common::Success();
}

bool TaskQueue::CheckLocked(const std::function<bool()>& check) {
  std::lock_guard<Common::RecursiveMutex> lock(mutex_);
  return check();
}

void TaskQueue::PostRunStep() {
  // Without a task manager (the mount is gone) nothing is posted and the
  // entries stay; the unmount refuses while objects are open, so a live
  // object always has its manager.
  if (std::shared_ptr<TaskManager> manager = task_manager_.lock()) {
    manager->Push([self = shared_from_this()] { self->RunStep(); });
  }
}

void TaskQueue::RunStep() {
  LytTask current;
  {
    std::lock_guard<Common::RecursiveMutex> lock(mutex_);
    if (tasks_.empty()) return;
    current = tasks_.front();
  }
  Common::Error result = current.Invoke();
  Common::Error post_failure;
  {
    std::lock_guard<Common::RecursiveMutex> lock(mutex_);
    // Both copies of the bound operation hold the object. They go under the
    // mutex, which the handler's busy check takes (CheckLocked): a close that
    // finds the object idle then comes after everything this task did to it.
    // They also go before the host hears of the outcome, so that a close
    // issued from (or right after) the callback does not find the object busy
    // with a task that has already finished.
    tasks_.pop_front();
    current.operation = nullptr;
    if (!tasks_.empty()) {
      try {
        PostRunStep();
      } catch (const Common::Error& error) {
        post_failure = error;
      }
    }
  }
  current.Complete(result);
  if (post_failure.IsFailure()) FailAll(post_failure);
}

void TaskQueue::FailAll(const Common::Error& error) {
  std::deque<LytTask> failed;
  {
    std::lock_guard<Common::RecursiveMutex> lock(mutex_);
    failed.swap(tasks_);
    for (LytTask& task : failed) task.operation = nullptr;  // see RunStep
  }
  for (const LytTask& task : failed) task.Complete(error);
}

}  // namespace Network::Storage::Backend
