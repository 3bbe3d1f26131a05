/*
 * Tests ThreadPoolImpl, which lends pooled threads to jobs through handles, the process-wide
 * DefaultThreadPool behind the free CreateThread, and Common::Thread. Both the handle and the
 * running job hold a lent thread. It returns to the pool's idle list only when both holds are
 * gone, so tests use Eventually to wait for LentCount and IdleThreadIds. Jobs take a void* and
 * return an int32_t; WaitForGate blocks on a manual-reset Event so that a test can keep a job
 * running until it sets the gate. The pool is owned through shared_ptr, and lent threads keep it
 * alive.
 */
#include "core/common/thread_pool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/common/unix/event_unix.h"
#include "core/common/unix/thread_unix.h"
#include "tests/support/eventually.h"

namespace Common {
namespace {

using lyt_test::Eventually;

// Uses the pointer's value as the exit code: 42 passed as a pointer returns 42, and nullptr
// returns 0.
int32_t ReturnArgument(void* argument) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(argument));
}

int32_t WaitForGate(void* argument) {
  static_cast<Event*>(argument)->Wait();
  // 7 differs from the -1 reported while a job runs, so a finished job can be told apart.
  return 7;
}

class ThreadPoolTest : public ::testing::Test {
 protected:
  // Each test gets a new pool, held by shared_ptr so that tests can watch its lifetime through
  // weak_ptr.
  std::shared_ptr<ThreadPoolImpl> pool_ = std::make_shared<ThreadPoolImpl>();
};

TEST_F(ThreadPoolTest, JobResultAndFinishedThreadIsReused) {
  auto handle = pool_->CreateThread(&ReturnArgument, reinterpret_cast<void*>(intptr_t{42}));
  handle->Wait();
  EXPECT_EQ(handle->GetExitCode(), 42);
  EXPECT_EQ(handle->GetPriority(), kPriorityNormal);
  const pthread_t first = handle->GetThreadId();
  EXPECT_TRUE(pool_->IdleThreadIds().empty());  // the handle still holds it
  EXPECT_EQ(pool_->LentCount(), 1u);
  handle.reset();  // the job's own hold may still be on its way back
  ASSERT_TRUE(Eventually([&] { return pool_->LentCount() == 0; }));
  // The idle list holds exactly the one thread that was returned.
  EXPECT_EQ(pool_->IdleThreadIds(), std::vector<pthread_t>{first});

  handle = pool_->CreateThread(&ReturnArgument, nullptr, kPriorityLowest);
  // The idle thread is reused for the next request, and the priority is set per request.
  EXPECT_TRUE(pthread_equal(handle->GetThreadId(), first));
  EXPECT_EQ(handle->GetPriority(), kPriorityLowest);
  handle->Wait();
  EXPECT_EQ(handle->GetExitCode(), 0);
}

TEST_F(ThreadPoolTest, ExitCodeIsMinusOneWhileTheJobRuns) {
  Event gate(true, false);
  auto handle = pool_->CreateThread(&WaitForGate, &gate);
  EXPECT_FALSE(handle->WaitFor(10));
  // GetExitCode reports -1 until the job has returned.
  EXPECT_EQ(handle->GetExitCode(), -1);
  gate.Set();
  EXPECT_TRUE(handle->WaitFor(5000));
  EXPECT_EQ(handle->GetExitCode(), 7);
}

TEST_F(ThreadPoolTest, ReleasedHandleLeavesTheJobRunningUntilItReturns) {
  Event gate(true, false);
  auto handle = pool_->CreateThread(&WaitForGate, &gate);
  const pthread_t id = handle->GetThreadId();
  handle.reset();
  // Releasing the handle does not return the thread while the job still runs.
  EXPECT_EQ(pool_->LentCount(), 1u);
  EXPECT_TRUE(pool_->IdleThreadIds().empty());
  gate.Set();
  EXPECT_TRUE(Eventually([&] { return pool_->LentCount() == 0; }));
  EXPECT_EQ(pool_->IdleThreadIds(), std::vector<pthread_t>{id});
}

TEST_F(ThreadPoolTest, SeventeenthReturnedReplacesTheMostRecentlyReturned) {
  std::vector<std::unique_ptr<Event>> gates;
  std::vector<pthread_t> ids;
  for (int i = 0; i < 17; ++i) {
    gates.push_back(std::make_unique<Event>(true, false));
    auto handle = pool_->CreateThread(&WaitForGate, gates.back().get());
    ids.push_back(handle->GetThreadId());
  }  // handles released: each thread returns when its job does
  for (size_t i = 0; i < 16; ++i) {
    gates[i]->Set();
    // Gates open one at a time, and each thread must be idle before the next opens, so threads
    // return in the order 0 to 15.
    ASSERT_TRUE(Eventually([&] { return pool_->IdleThreadIds().size() == i + 1; }));
  }
  std::vector<pthread_t> expected(ids.rbegin() + 1, ids.rend());  // 15, 14, ..., 0
  EXPECT_EQ(pool_->IdleThreadIds(), expected);
  // The idle list already holds sixteen threads, so the seventeenth to return does not lengthen
  // it; the expected list differs only in its front entry.
  gates[16]->Set();
  ASSERT_TRUE(Eventually([&] { return pool_->LentCount() == 0; }));
  expected[0] = ids[16];  // 16 replaced 15, which was destroyed
  EXPECT_EQ(pool_->IdleThreadIds(), expected);
}

TEST_F(ThreadPoolTest, PoolOutlivesItsOwnerWhileThreadsAreLent) {
  Event gate(true, false);
  auto handle = pool_->CreateThread(&WaitForGate, &gate);
  std::weak_ptr<ThreadPoolImpl> watch = pool_;
  pool_.reset();
  // The lent thread's hold keeps the pool alive after the test drops its own reference.
  EXPECT_FALSE(watch.expired());
  gate.Set();
  handle->Wait();
  handle.reset();  // the pool goes with the last hold (the job's may come last)
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
}

// Resets the shared_ptr that argument points to, from inside a pool thread.
int32_t DropLastPoolReference(void* argument) {
  static_cast<std::shared_ptr<ThreadPoolImpl>*>(argument)->reset();
  return 0;
}

TEST_F(ThreadPoolTest, PoolReleasedFromItsOwnThreadEndsCleanly) {
  std::weak_ptr<ThreadPoolImpl> watch = pool_;
  auto pool = pool_;
  pool_.reset();
  // The last thread ends detached, with nothing to wait for: the event it
  // waited on must outlive the test and the process's exit handlers, which
  // nothing orders after that thread's last touch of it. It is never freed.
  static Event& gate = *new Event(true, false);
  gate.Reset();
  {
    auto handle = pool->CreateThread(&WaitForGate, &gate);
    // The job stays blocked on the gate, so its thread stays lent after the handle is released.
    handle.reset();
    // The job's own hold is the last one; the pool reference it holds while
    // lent goes on the pool's own thread.
    auto last = pool->CreateThread(&DropLastPoolReference, &pool);
    // After this, pool is empty, and only the lent threads still hold the pool.
    last->Wait();
  }
  // Opening the gate lets the first job return, and its thread drops the last hold.
  gate.Set();
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
}

void RequestThreadAtExit() {
  CreateThread(&ReturnArgument, nullptr);
}

TEST(DefaultThreadPoolDeathTest, RequestAfterThePoolIsDestroyedAborts) {
  // The threadsafe style runs the death statement in a freshly started copy of the test binary,
  // which suits a process that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit handlers registered before the pool exists run after it is destroyed.
  EXPECT_DEATH(
      {
        std::atexit(&RequestThreadAtExit);
        CreateThread(&ReturnArgument, nullptr)->Wait();
        std::exit(0);
      },
      "thread pool was destroyed");
}

TEST(DefaultThreadPoolTest, CreateThreadUsesTheProcessWidePool) {
  auto handle = CreateThread(&ReturnArgument, reinterpret_cast<void*>(intptr_t{5}));
  handle->Wait();
  EXPECT_EQ(handle->GetExitCode(), 5);
  // Instance returns the same object on every call.
  EXPECT_EQ(&DefaultThreadPool::Instance(), &DefaultThreadPool::Instance());
}

// --- Common::Thread

struct MaskProbe {
  // Starts false, so a probe that never ran fails the check.
  bool all_blocked = false;
};

int32_t ProbeSignalMask(void* argument) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  bool all = true;
  // Only these eight signals are checked.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGCHLD})
    all = all && sigismember(&mask, s);
  static_cast<MaskProbe*>(argument)->all_blocked = all;
  return 3;
}

TEST(ThreadTest, StartsWithEverySignalBlockedAndLeavesTheCallersMask) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  MaskProbe probe;
  Thread thread(&ProbeSignalMask, &probe);
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  // Starting the Thread leaves the caller's mask as it was for the two signals compared here.
  EXPECT_EQ(sigismember(&before, SIGINT), sigismember(&after, SIGINT));
  EXPECT_EQ(sigismember(&before, SIGUSR1), sigismember(&after, SIGUSR1));
  thread.Join();
  thread.Join();  // a second join is a no-op
  EXPECT_TRUE(probe.all_blocked);
  EXPECT_EQ(thread.GetExitCode(), 3);
}

TEST(ThreadTest, WaitForTimesOutWhileRunningAndJoinsWhenFinished) {
  Event gate(true, false);
  Thread thread(&WaitForGate, &gate);
  EXPECT_FALSE(thread.WaitFor(10));
  EXPECT_EQ(thread.GetExitCode(), -1);
  thread.SetPriority(kPriorityHighest);  // refused without privileges; ignored
  // GetPriority reports the requested priority even though the change was refused.
  EXPECT_EQ(thread.GetPriority(), kPriorityHighest);
  gate.Set();
  EXPECT_TRUE(thread.WaitFor(5000));
  EXPECT_EQ(thread.GetExitCode(), 7);
}

TEST(ThreadTest, UnjoinedThreadOutlivesItsObject) {
  Event gate(true, false);
  Event finished(true, false);
  struct Args {
    Event* gate;
    Event* finished;
  } args{&gate, &finished};
  // A lambda without captures converts to the plain function pointer that Thread takes.
  auto body = [](void* a) -> int32_t {
    auto* p = static_cast<Args*>(a);
    p->gate->Wait();
    p->finished->Set();
    return 0;
  };
  { Thread thread(body, &args); }  // detached
  gate.Set();
  // finished is set only by the body, so this shows the thread ran to its end after its Thread
  // object was destroyed.
  EXPECT_TRUE(finished.Wait(5000));
}

// thread is filled in only after construction, so the body waits on go before using it.
struct SelfTerminate {
  Thread* thread = nullptr;
  Event started{true, false};
  Event go{true, false};
  bool after_terminate = false;
};

TEST(ThreadTest, TerminateFromInsideEndsTheThreadAtOnce) {
  SelfTerminate state;
  Thread thread(
      [](void* a) -> int32_t {
        auto* s = static_cast<SelfTerminate*>(a);
        s->go.Wait();
        s->thread->Terminate();
        s->after_terminate = true;
        return 1;
      },
      &state);
  state.thread = &thread;
  state.go.Set();
  EXPECT_TRUE(thread.WaitFor(5000));
  // after_terminate stays false, so Terminate called from inside never returned to the body.
  EXPECT_FALSE(state.after_terminate);
  EXPECT_EQ(thread.GetExitCode(), -1);
}

TEST(ThreadTest, TerminateFromOutsideCancelsABlockedThread) {
  Thread thread(
      [](void*) -> int32_t {
        // The body never returns, so only Terminate can end it.
        for (;;) Sleep(1000);
      },
      nullptr);
  thread.Terminate();
  // WaitFor(0) must already succeed, so the test expects the thread to have ended by the time
  // Terminate returns from outside.
  EXPECT_TRUE(thread.WaitFor(0));
  EXPECT_EQ(thread.GetExitCode(), -1);
}

TEST(SleepTest, SleepsTheWholeTimeDespiteSignals) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the sleep is interrupted
  struct sigaction previous {};
  sigaction(SIGUSR1, &action, &previous);
  const pthread_t self = pthread_self();
  std::atomic<bool> stop{false};
  // The target thread and stop flag travel as one pair; it stays on this stack until the
  // interrupter is joined.
  std::pair<pthread_t, std::atomic<bool>*> args(self, &stop);
  Thread interrupter(
      [](void* a) -> int32_t {
        auto* args = static_cast<std::pair<pthread_t, std::atomic<bool>*>*>(a);
        while (!args->second->load()) {
          pthread_kill(args->first, SIGUSR1);
          Sleep(5);
        }
        return 0;
      },
      &args);
  timespec start;
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  Sleep(60);
  clock_gettime(CLOCK_MONOTONIC, &end);
  stop = true;
  interrupter.Join();
  // Restored only after the join, so no SIGUSR1 arrives under the default action.
  sigaction(SIGUSR1, &previous, nullptr);
  // Borrowing across the second boundary: a start of 1.990 s and an end of 2.050 s give 1 × 1000 +
  // (−940,000,000 / 1,000,000) = 1000 − 940 = 60.
  const int64_t elapsed =
      (end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
  EXPECT_GE(elapsed, 59);
}

}  // namespace
}  // namespace Common
