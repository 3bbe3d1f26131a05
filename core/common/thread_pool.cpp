#include "core/common/thread_pool.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/common/unix/event_unix.h"

LYT_SOURCE_FILE("core/common/thread_pool");

namespace Common {

// One pool thread. The lending thread writes job, argument, priority and
// pool_ref before it sets the start event; the worker reads them after its
// wait on that event. holders is atomic; stop is atomic because the pool sets
// it from another thread; self_free is only used by the worker's own thread.
class PoolWorker {
 public:
  explicit PoolWorker(ThreadPoolImpl* owner) : pool(owner) {}

  // The pool worker loop: one job per start signal until stopped.
  static int32_t Loop(void* argument);

  ThreadPoolImpl* const pool;
  std::shared_ptr<ThreadPoolImpl> pool_ref;  // held while lent
  std::unique_ptr<Thread> thread;
  Event start{false, false};  // automatic reset
  Event done{true, true};     // manual reset, set while no job runs
  ThreadFunction job = nullptr;
  void* argument = nullptr;
  int priority = kPriorityNormal;
  std::atomic<int32_t> exit_code{-1};
  std::atomic<int> holders{0};
  std::atomic<bool> stop{false};
  bool self_free = false;
};

int32_t PoolWorker::Loop(void* raw) {
  auto* worker = static_cast<PoolWorker*>(raw);
  for (;;) {
    worker->start.Wait();
    if (worker->stop.load()) break;
    const int level = worker->priority;
    if (level != kPriorityNormal) worker->thread->SetPriority(level);
    const int32_t code = worker->job(worker->argument);
    if (level != kPriorityNormal) worker->thread->SetPriority(kPriorityNormal);
    worker->exit_code.store(code);
    // The done event is set before the hold is released: once released, the
    // worker may already be lent for the next job, whose done event must not
    // be set by this one.
    worker->done.Set();
    ThreadPoolImpl::ReleaseHold(worker);
  }
  worker->done.Set();
  if (worker->self_free) delete worker;  // the pool went away on this very thread
  return 0;
}

ThreadAccessor::~ThreadAccessor() {
  ThreadPoolImpl::ReleaseHold(worker_);
}

void ThreadAccessor::Wait() {
  worker_->done.Wait(-1);
}

bool ThreadAccessor::WaitFor(uint32_t milliseconds) {
  return worker_->done.Wait(milliseconds);
}

pthread_t ThreadAccessor::GetThreadId() const {
  return worker_->thread->GetThreadId();
}

int ThreadAccessor::GetPriority() const {
  return worker_->priority;
}

int32_t ThreadAccessor::GetExitCode() const {
  return worker_->exit_code.load();
}

ThreadPoolImpl::~ThreadPoolImpl() {
  std::vector<PoolWorker*> idle;
  {
    std::lock_guard<RecursiveMutex> lock(mutex_);
    idle.swap(idle_);
  }
  for (PoolWorker* worker : idle) DestroyWorker(worker);
}

std::unique_ptr<ThreadAccessor> ThreadPoolImpl::CreateThread(ThreadFunction function,
                                                             void* argument, int level) {
  std::shared_ptr<ThreadPoolImpl> self = shared_from_this();
  PoolWorker* worker = nullptr;
  {
    std::lock_guard<RecursiveMutex> lock(mutex_);
    ++lent_;
    if (!idle_.empty()) {
      worker = idle_.back();
      idle_.pop_back();
    }
  }
  if (worker == nullptr) {
    try {
      worker = new PoolWorker(this);
      worker->thread = std::make_unique<Thread>(&PoolWorker::Loop, worker);
    } catch (...) {
      delete worker;  // no thread was started for it
      {
        std::lock_guard<RecursiveMutex> lock(mutex_);
        --lent_;
      }
      Error(kErrThreadCreate, LYT_SITE_AT("CreateThread", 128)).Throw();
    }
  }
  std::unique_ptr<ThreadAccessor> handle(new ThreadAccessor(worker));
  worker->pool_ref = std::move(self);
  worker->job = function;
  worker->argument = argument;
  worker->priority = level;
  worker->exit_code.store(-1);
  worker->holders.store(2);
  worker->done.Reset();
  worker->start.Set();
  return handle;
}

std::vector<pthread_t> ThreadPoolImpl::IdleThreadIds() {
  std::lock_guard<RecursiveMutex> lock(mutex_);
  std::vector<pthread_t> ids;
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it)
    ids.push_back((*it)->thread->GetThreadId());
  return ids;
}

size_t ThreadPoolImpl::LentCount() {
  std::lock_guard<RecursiveMutex> lock(mutex_);
  return lent_;
}

void ThreadPoolImpl::ReleaseHold(PoolWorker* worker) {
  if (worker->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
    worker->pool->ReturnWorker(worker);
}

void ThreadPoolImpl::ReturnWorker(PoolWorker* worker) {
  // Keeps the pool alive until this function is done; releasing it last may
  // destroy the pool (and with it this worker, see DestroyWorker).
  std::shared_ptr<ThreadPoolImpl> keep = std::move(worker->pool_ref);
  PoolWorker* replaced = nullptr;
  {
    std::lock_guard<RecursiveMutex> lock(mutex_);
    --lent_;
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(worker);
    } else {
      replaced = idle_.back();
      idle_.back() = worker;
    }
  }
  if (replaced != nullptr) DestroyWorker(replaced);
  keep.reset();
}

void ThreadPoolImpl::DestroyWorker(PoolWorker* worker) {
  worker->stop.store(true);
  if (pthread_equal(worker->thread->GetThreadId(), pthread_self())) {
    // The last reference to the pool was released by this worker's own job
    // hold: it cannot join itself, so its loop frees it on the way out.
    worker->self_free = true;
    worker->start.Set();
    return;
  }
  worker->start.Set();
  worker->thread->Join();
  delete worker;
}

namespace {

std::atomic<bool> g_default_pool_destroyed{false};
std::atomic<bool> g_creation_fails_for_test{false};

struct DefaultPoolHolder {
  std::shared_ptr<DefaultThreadPool> pool = std::make_shared<DefaultThreadPool>();
  ~DefaultPoolHolder() {
    g_default_pool_destroyed.store(true);
    pool.reset();
  }
};

}  // namespace

ThreadPoolImpl& DefaultThreadPool::Instance() {
  if (g_default_pool_destroyed.load()) {
    std::fputs("thread requested after the process-wide thread pool was destroyed\n", stderr);
    std::abort();
  }
  static DefaultPoolHolder holder;
  return *holder.pool;
}

std::unique_ptr<ThreadAccessor> CreateThread(ThreadFunction function, void* argument, int level) {
  ThreadPoolImpl& pool = DefaultThreadPool::Instance();
  if (g_creation_fails_for_test.load())
    Error(kErrThreadCreate, LYT_SITE_AT("CreateThread", 128)).Throw();
  return pool.CreateThread(function, argument, level);
}

void SetThreadCreationFailsForTest(bool fail) {
  g_creation_fails_for_test.store(fail);
}

}  // namespace Common
