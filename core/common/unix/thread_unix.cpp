#include "core/common/unix/thread_unix.h"

#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

#include "core/common/error.h"
#include "core/common/error_codes.h"

LYT_SOURCE_FILE("core/common/unix/thread_unix");

namespace Common {

// Shared by the Thread object and the running thread. mutex guards
// exit_code and finished: the running thread (or Terminate) writes them, the
// object's owner reads them and waits on condition, which is signalled when
// finished becomes true.
struct ThreadState {
  ThreadState(ThreadFunction f, void* a) : function(f), argument(a) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&condition, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~ThreadState() {
    pthread_cond_destroy(&condition);
    pthread_mutex_destroy(&mutex);
  }

  void MarkFinished(bool store_code, int32_t code) {
    pthread_mutex_lock(&mutex);
    if (store_code) exit_code = code;
    finished = true;
    pthread_cond_broadcast(&condition);
    pthread_mutex_unlock(&mutex);
  }

  bool IsFinished() {
    pthread_mutex_lock(&mutex);
    const bool result = finished;
    pthread_mutex_unlock(&mutex);
    return result;
  }

  const ThreadFunction function;
  void* const argument;
  pthread_mutex_t mutex =
      PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;  // recursive, like every mutex here
  pthread_cond_t condition;
  int32_t exit_code = -1;
  bool finished = false;
};

namespace {

// The thread's own hold on the state lives in this frame, so it is released
// however the thread ends: by returning, by Terminate from inside
// (pthread_exit) or by cancellation (both unwind the stack).
void* ThreadStart(void* raw) {
  auto* hold = static_cast<std::shared_ptr<ThreadState>*>(raw);
  std::shared_ptr<ThreadState> state = std::move(*hold);
  delete hold;
  // Cancellation stays deferred: an asynchronous cancel could strike inside
  // the allocator or a destructor and leave the process deadlocked or
  // aborted. Terminate from another thread takes effect at the thread's next
  // cancellation point (a wait, a sleep, a blocking call).
  const int32_t code = state->function(state->argument);
  state->MarkFinished(true, code);
  return nullptr;
}

}  // namespace

Thread::Thread(ThreadFunction function, void* argument)
    : state_(std::make_shared<ThreadState>(function, argument)) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  int rc = pthread_sigmask(SIG_SETMASK, &all, &previous);
  if (rc != 0) Error(kErrThreadCreate, LYT_SITE_AT("Thread", 107)).AddPosixError(rc).Throw();
  auto* hold = new std::shared_ptr<ThreadState>(state_);
  rc = pthread_create(&id_, nullptr, &ThreadStart, hold);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (rc != 0) {
    delete hold;
    Error(kErrThreadCreate, LYT_SITE_AT("Thread", 119)).AddPosixError(rc).Throw();
  }
}

Thread::~Thread() {
  if (!joined_) pthread_detach(id_);
}

void Thread::Join() {
  if (joined_) return;
  if (pthread_equal(id_, pthread_self())) return;  // a thread cannot join itself
  pthread_join(id_, nullptr);
  joined_ = true;
}

bool Thread::WaitFor(uint32_t milliseconds) {
  if (joined_) return true;
  const timespec deadline = DeadlineAfter(CLOCK_MONOTONIC, milliseconds);
  ThreadState& s = *state_;
  pthread_mutex_lock(&s.mutex);
  int rc = 0;
  while (!s.finished && rc != ETIMEDOUT)
    rc = pthread_cond_timedwait(&s.condition, &s.mutex, &deadline);
  const bool finished = s.finished;
  pthread_mutex_unlock(&s.mutex);
  if (!finished) return false;
  Join();
  return true;
}

void Thread::Terminate() {
  if (pthread_equal(id_, pthread_self())) {
    state_->MarkFinished(false, 0);
    pthread_exit(nullptr);  // unwinds; ThreadStart's frame releases the thread's hold
  }
  if (joined_) return;
  if (!state_->IsFinished()) pthread_cancel(id_);
  pthread_join(id_, nullptr);
  joined_ = true;
  state_->MarkFinished(false, 0);
}

pthread_t Thread::GetThreadId() const {
  return id_;
}

void Thread::SetPriority(int level) {
  if (level < kPriorityLowest || level > kPriorityHighest) return;
  if (joined_ || state_->IsFinished()) return;
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(id_, &policy, &param) != 0) return;
  const int minimum = sched_get_priority_min(policy);
  const int maximum = sched_get_priority_max(policy);
  if (minimum == -1 || maximum == -1) return;
  switch (level) {
    case kPriorityLowest:
      param.sched_priority = minimum;
      break;
    case kPriorityBelowNormal:
      param.sched_priority = (minimum + maximum) / 2 - 1;
      break;
    case kPriorityNormal:
      param.sched_priority = (minimum + maximum) / 2;
      break;
    default:
      param.sched_priority = maximum;
      break;
  }
  // Policies whose range is one value (the default time-sharing policy)
  // refuse "below normal"; the thread then keeps its priority.
  if (param.sched_priority < minimum) param.sched_priority = minimum;
  pthread_setschedparam(id_, policy, &param);
  priority_ = level;
}

int Thread::GetPriority() const {
  return priority_;
}

int32_t Thread::GetExitCode() const {
  pthread_mutex_lock(&state_->mutex);
  const int32_t code = state_->exit_code;
  pthread_mutex_unlock(&state_->mutex);
  return code;
}

void Sleep(uint32_t milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

timespec DeadlineAfter(clockid_t clock, uint64_t milliseconds) {
  timespec deadline;
  clock_gettime(clock, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

}  // namespace Common
