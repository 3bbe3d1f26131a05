#include "core/network/storage/common/task.h"

#include <time.h>

#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/common/error.h"
#include "core/common/thread_pool.h"
#include "core/common/tracing.h"
#include "core/common/unix/semaphore_unix.h"

LYT_SOURCE_FILE("core/network/storage/common/task");

namespace Network::Storage {
namespace {

constexpr uint32_t kDefaultThreadCount = 32;

// Milliseconds on the monotonic clock: due times of delayed tasks must not
// move when the wall-clock time is set.
int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

class ThreadPoolTaskManager;

// The manager whose worker or timer loop runs on this thread, if any.
thread_local const ThreadPoolTaskManager* t_current_manager = nullptr;
// Set on a worker thread when the manager's last outer reference went away in
// one of its own tasks and no pool thread could take over the stop: the
// worker finishes the stop once the task is done, and this reference keeps
// the manager alive until then.
thread_local std::shared_ptr<ThreadPoolTaskManager> t_stop_after_task;
// The task group whose guarded task runs on this thread, if any: its done
// event, and the running task's hold on the group's alive token.
struct CurrentGroup {
  const Common::Event* done = nullptr;
  std::shared_ptr<void>* running = nullptr;
};
thread_local CurrentGroup t_current_group;

// Threads: the worker loops run tasks; the timer loop moves due delayed tasks
// to the ready queue. Push, PushDelayed, Cancel and RunDelayedNow run on any
// thread. Stop runs on the thread that releases the last outer reference.
class ThreadPoolTaskManager final : public TaskManager {
 public:
  ThreadPoolTaskManager() = default;
  ~ThreadPoolTaskManager() override = default;  // pending tasks are destroyed unrun

  void Push(Task task) override {
    if (!task) return;
    std::lock_guard<Common::RecursiveMutex> lock(queue_mutex_);
    ready_.push_back(std::move(task));
    work_.Signal();
  }

  uint64_t PushDelayed(Task task, int64_t delay_ms, TaskIdSet* ids) override {
    if (!task) return 0;
    if (delay_ms < 1) {
      Push(std::move(task));
      return 0;
    }
    return QueueDelayed(std::move(task), delay_ms, ids);
  }

  size_t Cancel(const TaskIdSet& ids) override {
    std::vector<Task> cancelled;
    {
      std::lock_guard<Common::RecursiveMutex> lock(queue_mutex_);
      for (uint64_t id : ids) {
        auto it = pending_.find(id);
        if (it == pending_.end()) continue;
        cancelled.push_back(std::move(it->second));
        pending_.erase(it);
      }
      if (!cancelled.empty()) timer_.Signal();
    }
    return cancelled.size();  // the tasks are destroyed here, outside the lock
  }

  void SetThreadCount(uint32_t count) override {
    std::lock_guard<Common::RecursiveMutex> lock(thread_mutex_);
    thread_count_ = count;
    StartThreads();
  }

  void RunDelayedNow() override {
    std::lock_guard<Common::RecursiveMutex> lock(queue_mutex_);
    run_now_ = true;
    timer_.Signal();
  }

  void SetLastId(uint64_t id) {
    std::lock_guard<Common::RecursiveMutex> lock(queue_mutex_);
    last_id_ = id;
  }

  void Start() {
    std::lock_guard<Common::RecursiveMutex> lock(thread_mutex_);
    StartThreads();
  }

  // Ends the manager: queues the quit marker behind everything already
  // queued, then waits for the timer thread and every worker. Never throws.
  void Stop() noexcept {
    if (t_current_manager == this) {
      // The last outer reference went away inside one of this manager's own
      // tasks; its threads cannot be joined from here, so a pool thread does
      // it and releases the manager afterwards. The reference `self` keeps
      // the manager alive until one of the two has happened.
      std::shared_ptr<ThreadPoolTaskManager> self =
          std::static_pointer_cast<ThreadPoolTaskManager>(shared_from_this());
      try {
        RunDetached([self] { self->Stop(); });
        return;
      } catch (const Common::Error& error) {
        Common::ReportError(1, error);
      } catch (...) {
      }
      // No pool thread: this worker stops the manager itself once the
      // running task is done (see WorkerLoop).
      t_stop_after_task = std::move(self);
      return;
    }
    StopThreads(nullptr);
  }

 private:
  // The stop proper: the quit marker, then waiting for the timer thread and
  // for every worker except the one running on `self_thread` (when given).
  void StopThreads(const pthread_t* self_thread) noexcept {
    std::vector<std::unique_ptr<Common::ThreadAccessor>> workers;
    std::unique_ptr<Common::ThreadAccessor> timer;
    {
      std::lock_guard<Common::RecursiveMutex> lock(thread_mutex_);
      if (stopping_) return;
      stopping_ = true;
      workers.swap(workers_);
      timer = std::move(timer_thread_);
    }
    try {
      if (timer) {
        QueueDelayed(Task(), 1, nullptr);
        timer->Wait();
      } else {
        // No timer thread (its creation failed): hand the marker to the workers.
        std::lock_guard<Common::RecursiveMutex> lock(queue_mutex_);
        ready_.push_back(Task());
        work_.Signal();
      }
      for (auto& worker : workers) {
        if (self_thread != nullptr && pthread_equal(worker->GetThreadId(), *self_thread)) continue;
        worker->Wait();
      }
    } catch (const Common::Error& error) {
      // The threads may still use the manager: keep it alive rather than free it.
      Common::ReportError(1, error);
      leaked_self_ = shared_from_this();
    }
  }

  // Runs on the worker that took over the stop (t_stop_after_task set) after
  // its task: stops the other threads, then releases the manager, usually
  // destroying it. The worker touches the manager no more afterwards.
  static int32_t FinishStopOnThisWorker() {
    std::shared_ptr<ThreadPoolTaskManager> self = std::move(t_stop_after_task);
    const pthread_t this_thread = pthread_self();
    self->StopThreads(&this_thread);
    t_current_manager = nullptr;
    self.reset();
    return 0;
  }

  // Starts missing workers, then the timer thread. Caller holds thread_mutex_.
  void StartThreads() {
    if (stopping_) return;
    while (workers_.size() < thread_count_)
      workers_.push_back(Common::CreateThread(&WorkerLoop, this, Common::kPriorityNormal));
    if (!timer_thread_)
      timer_thread_ = Common::CreateThread(&TimerLoop, this, Common::kPriorityNormal);
  }

  // PushDelayed without the checks: also queues the empty quit marker.
  uint64_t QueueDelayed(Task task, int64_t delay_ms, TaskIdSet* ids) {
    const int64_t now = NowMs();
    const int64_t due = delay_ms > INT64_MAX - now ? INT64_MAX : now + delay_ms;
    std::lock_guard<Common::RecursiveMutex> lock(queue_mutex_);
    const uint64_t id = last_id_ == UINT64_MAX ? 1 : last_id_ + 1;
    last_id_ = id;
    pending_[id] = std::move(task);
    due_.emplace(due, id);
    if (ids != nullptr) {
      std::erase_if(*ids, [this](uint64_t old) { return pending_.count(old) == 0; });
      ids->insert(id);
    }
    timer_.Signal();
    return id;
  }

  static int32_t WorkerLoop(void* argument) {
    auto* manager = static_cast<ThreadPoolTaskManager*>(argument);
    t_current_manager = manager;
    bool quitting = false;
    for (;;) {
      if (quitting)
        manager->work_.Wait(0);
      else
        manager->work_.Wait();
      for (;;) {
        Task task;
        {
          std::lock_guard<Common::RecursiveMutex> lock(manager->queue_mutex_);
          if (manager->ready_.empty()) {
            if (!quitting) break;
            // Pass the marker on to the next worker and end.
            manager->ready_.push_back(Task());
            manager->work_.Signal();
            t_current_manager = nullptr;
            return 0;
          }
          task = std::move(manager->ready_.front());
          manager->ready_.pop_front();
        }
        if (!task) {
          quitting = true;
          continue;
        }
        SafeExecute(task);
        task = nullptr;
        if (t_stop_after_task) return FinishStopOnThisWorker();
        if (!quitting) break;
      }
    }
  }

  static int32_t TimerLoop(void* argument) {
    auto* manager = static_cast<ThreadPoolTaskManager*>(argument);
    t_current_manager = manager;
    for (;;) {
      const int64_t now = NowMs();
      bool quit = false;
      int64_t wait_ms = -1;
      {
        std::lock_guard<Common::RecursiveMutex> lock(manager->queue_mutex_);
        uint32_t moved = 0;
        auto& due = manager->due_;
        auto& pending = manager->pending_;
        while (!due.empty()) {
          auto entry = due.begin();
          auto task = pending.find(entry->second);
          if (task == pending.end()) {  // cancelled
            due.erase(entry);
            continue;
          }
          if (!manager->run_now_ && now < entry->first) {
            wait_ms = entry->first - now;
            break;
          }
          if (!task->second) quit = true;
          manager->ready_.push_back(std::move(task->second));
          pending.erase(task);
          due.erase(entry);
          ++moved;
        }
        manager->work_.Signal(moved);
      }
      if (quit) {
        t_current_manager = nullptr;
        return 0;
      }
      if (wait_ms < 0)
        manager->timer_.Wait();
      else
        manager->timer_.Wait(static_cast<uint32_t>(std::min<int64_t>(wait_ms, INT32_MAX)));
    }
  }

  Common::Semaphore work_{0};   // one count per task in ready_
  Common::Semaphore timer_{0};  // wakes the timer loop

  Common::RecursiveMutex queue_mutex_;  // guards the members up to thread_mutex_
  std::deque<Task> ready_;
  std::multimap<int64_t, uint64_t> due_;        // due time -> id; equal times keep insertion order
  std::unordered_map<uint64_t, Task> pending_;  // delayed tasks not yet due
  bool run_now_ = false;
  uint64_t last_id_ = 0;

  Common::RecursiveMutex thread_mutex_;  // guards the members below
  std::vector<std::unique_ptr<Common::ThreadAccessor>> workers_;
  std::unique_ptr<Common::ThreadAccessor> timer_thread_;
  uint32_t thread_count_ = kDefaultThreadCount;
  bool stopping_ = false;
  std::shared_ptr<TaskManager> leaked_self_;  // set only when Stop failed
};

int32_t RunDetachedTask(void* argument) {
  std::unique_ptr<Task> task(static_cast<Task*>(argument));
  SafeExecute(*task);
  return 0;
}

// Marks the running task as one of a group's tasks for CancelAll.
class GroupScope {
 public:
  GroupScope(const Common::Event* group, std::shared_ptr<void>* running)
      : previous_(t_current_group) {
    t_current_group = {group, running};
  }
  ~GroupScope() { t_current_group = previous_; }
  GroupScope(const GroupScope&) = delete;
  GroupScope& operator=(const GroupScope&) = delete;

 private:
  CurrentGroup previous_;
};

}  // namespace

std::shared_ptr<TaskManager> CreateTaskManager() {
  auto inner = std::make_shared<ThreadPoolTaskManager>();
  try {
    inner->Start();
  } catch (...) {
    inner->Stop();  // ends the threads that did start
    throw;
  }
  return EnableThreadWrapper<ThreadPoolTaskManager>::Wrap<TaskManager>(std::move(inner));
}

void SetLastDelayedIdForTest(TaskManager& manager, uint64_t last_id) {
  static_cast<ThreadPoolTaskManager&>(manager).SetLastId(last_id);
}

void SafeExecute(const Task& task) {
  try {
    task();
  } catch (const Common::Error& error) {
    Common::Trace(LYT_SITE_AT("SafeExecute", 368), "Unexpected: '%s'",
                  Common::ErrorTraceText(error).c_str());
  } catch (const std::exception& exception) {
    Common::Trace(LYT_SITE_AT("SafeExecute", 373), "Unexpected std::exception: '%s'",
                  exception.what());
  } catch (...) {
    Common::Trace(LYT_SITE_AT("SafeExecute", 377), "Unknown exception, rethrowing");
    throw;
  }
}

void RunDetached(const Task& task) {
  auto* copy = new Task(task);
  try {
    Common::CreateThread(&RunDetachedTask, copy,
                         Common::kPriorityNormal);  // handle released at once
  } catch (...) {
    delete copy;
    throw;
  }
}

TaskGroup::TaskGroup(std::shared_ptr<TaskManager> manager)
    : manager_(std::move(manager)), done_(std::make_shared<Common::Event>(true, false)) {
  std::shared_ptr<Common::Event> done = done_;
  alive_ = std::shared_ptr<void>(done.get(), [done](void*) {
    try {
      done->Set();
    } catch (const Common::Error& error) {
      Common::ReportError(1, error);
    }
  });
  open_ = done_.get();
}

TaskGroup::~TaskGroup() {
  try {
    CancelAll();
  } catch (const Common::Error& error) {
    Common::ReportError(1, error);
  }
}

void TaskGroup::Schedule(Task task, int64_t delay_ms) {
  std::lock_guard<Common::RecursiveMutex> lock(mutex_);
  if (open_ == nullptr || !task || !manager_) return;
  std::weak_ptr<void> alive = alive_;
  const Common::Event* group = done_.get();
  Task guarded = [alive = std::move(alive), group, task = std::move(task)] {
    std::shared_ptr<void> running = alive.lock();
    if (!running) return;
    GroupScope scope(group, &running);
    task();
  };
  manager_->PushDelayed(std::move(guarded), delay_ms, &ids_);
}

void TaskGroup::CancelAll() {
  std::shared_ptr<void> alive;
  TaskIdSet ids;
  {
    std::lock_guard<Common::RecursiveMutex> lock(mutex_);
    alive = std::move(alive_);
    open_ = nullptr;
    ids.swap(ids_);
  }
  alive.reset();  // the done event is set once no guarded task holds the token
  if (!ids.empty() && manager_) manager_->Cancel(ids);
  // A task of this group that cancels its own group cannot wait for itself:
  // it gives up its own hold on the token and waits for the others only.
  if (t_current_group.done == done_.get() && t_current_group.running != nullptr)
    t_current_group.running->reset();
  done_->Wait(-1);
}

}  // namespace Network::Storage
