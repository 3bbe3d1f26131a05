/*
 * Tests the Unix Event, Semaphore and RecursiveMutex wrappers, and the Error a Semaphore throws
 * when a POSIX call fails. Polling waits (timeout 0) read the state without blocking. Timed waits
 * are measured with NowMs. Threaded tests use Eventually to wait until WaiterCount or a done flag
 * shows that the other thread has reached its wait, and only then call Set, so that the Set meets
 * a registered waiter. Signal tests install a do-nothing handler without SA_RESTART, send the
 * signal to the test thread from another thread, and restore the previous handler afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/common/unix/event_unix.h"
#include "core/common/unix/mutex_unix.h"
#include "core/common/unix/semaphore_unix.h"
#include "core/common/unix/thread_unix.h"
#include "tests/support/eventually.h"

namespace Common {
namespace {

using lyt_test::Eventually;

// Milliseconds on CLOCK_MONOTONIC, with the nanoseconds truncated: 3 s and 999,999,999 ns gives
// 3000 + 999 = 3999. Changes to the wall clock do not move it, so the elapsed-time checks are not
// affected by them.
int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// --- Event without waiters: a table of Set/Reset/Wait steps.

struct Step {
  char op;  // 'S' Set, 'R' Reset, 'W' Wait(0) expecting `expect`
  // Defaults to false, so 'S' and 'R' steps can be written as {'S'} and {'R'}; it is read only for
  // 'W'.
  bool expect = false;
};

// manual and initially_set are passed in that order to Event's constructor, and the steps then run
// in order on a new event.
struct EventCase {
  const char* name;
  bool manual;
  bool initially_set;
  std::vector<Step> steps;
};

TEST(EventTest, SetResetAndPollingWaits) {
  // In "two sets without waiter collapse", the second Set on an automatic event that is already
  // set adds nothing, so only one Wait(0) succeeds.
  const std::vector<EventCase> cases = {
      {"auto, set while nobody waits: taken once",
       false,
       false,
       {{'S'}, {'W', true}, {'W', false}}},
      {"auto, initially set: taken once", false, true, {{'W', true}, {'W', false}}},
      {"auto, two sets without waiter collapse",
       false,
       false,
       {{'S'}, {'S'}, {'W', true}, {'W', false}}},
      {"auto, reset clears", false, false, {{'S'}, {'R'}, {'W', false}}},
      {"manual, stays set", true, false, {{'S'}, {'W', true}, {'W', true}, {'W', true}}},
      {"manual, reset clears", true, true, {{'W', true}, {'R'}, {'W', false}, {'S'}, {'W', true}}},
      {"manual, initially clear", true, false, {{'W', false}}},
  };
  for (const auto& c : cases) {
    Event event(c.manual, c.initially_set);
    int index = 0;
    for (const Step& step : c.steps) {
      if (step.op == 'S') event.Set();
      if (step.op == 'R') event.Reset();
      if (step.op == 'W') {
        // index counts every step, not only the waits, so the message points at the step's
        // position in the table.
        EXPECT_EQ(event.Wait(0), step.expect) << c.name << ", step " << index;
      }
      ++index;
    }
  }
}

TEST(EventTest, WaitTimesOutWithoutSet) {
  Event event(false, false);
  const int64_t start = NowMs();
  EXPECT_FALSE(event.Wait(20));
  EXPECT_GE(NowMs() - start, 19);
  // A wait that times out is expected to remove itself from the waiter count.
  EXPECT_EQ(event.WaiterCount(), 0u);
}

// Starts a thread that waits on `event` without limit and records the result.
struct Waiter {
  // The thread captures this, so a Waiter must stay at one address. position records the wake
  // order as 1, 2 and so on. done is atomic so it can be polled; result and position are read only
  // after a join.
  Waiter(Event& event, std::atomic<int>& order) {
    thread = std::thread([this, &event, &order] {
      result = event.Wait(-1);
      position = ++order;
      done = true;
    });
  }
  // Joins any thread the test did not join, so a Waiter going out of scope blocks until its wait
  // returns.
  ~Waiter() {
    if (thread.joinable()) thread.join();
  }
  std::thread thread;
  std::atomic<bool> done{false};
  bool result = false;
  int position = 0;
};

TEST(EventTest, AutomaticResetWakesOnlyTheFirstRegisteredWaiter) {
  Event event(false, false);
  std::atomic<int> order{0};
  Waiter first(event, order);
  // The second waiter starts only after the first is registered, so the registration order is
  // first, then second.
  ASSERT_TRUE(Eventually([&] { return event.WaiterCount() == 1; }));
  Waiter second(event, order);
  ASSERT_TRUE(Eventually([&] { return event.WaiterCount() == 2; }));

  event.Set();
  ASSERT_TRUE(Eventually([&] { return first.done.load(); }));
  // The pause gives a wrong wake-up of the second waiter time to show before its done flag is
  // checked.
  Sleep(20);
  EXPECT_FALSE(second.done);
  EXPECT_FALSE(event.Wait(0));  // the set was consumed by the first waiter

  event.Set();
  ASSERT_TRUE(Eventually([&] { return second.done.load(); }));
  first.thread.join();
  second.thread.join();
  EXPECT_TRUE(first.result);
  EXPECT_TRUE(second.result);
  EXPECT_EQ(first.position, 1);
  EXPECT_EQ(second.position, 2);
  EXPECT_EQ(event.WaiterCount(), 0u);
}

TEST(EventTest, ManualResetWakesEveryWaiter) {
  Event event(true, false);
  std::atomic<int> order{0};
  std::vector<std::unique_ptr<Waiter>> waiters;
  // Held through unique_ptr because each Waiter's thread captures its address, which vector growth
  // would otherwise move.
  for (int i = 0; i < 4; ++i) waiters.push_back(std::make_unique<Waiter>(event, order));
  ASSERT_TRUE(Eventually([&] { return event.WaiterCount() == 4; }));
  event.Set();
  for (auto& w : waiters) {
    w->thread.join();
    EXPECT_TRUE(w->result);
  }
  // A manual-reset event is still set after it has released all four waiters.
  EXPECT_TRUE(event.Wait(0));
}

TEST(EventTest, TimedOutWaiterDoesNotSwallowALaterSet) {
  Event event(false, false);
  EXPECT_FALSE(event.Wait(5));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
}

TEST(EventTest, ConcurrentSetsAndWaitsLoseNoWakeUp) {
  // Every Set of an automatic-reset event releases exactly one waiter.
  Event event(false, false);
  constexpr int kWaiters = 4;
  constexpr int kRounds = 50;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        event.Wait(-1);
        ++taken;
      }
    });
  for (int r = 0; r < kWaiters * kRounds; ++r) {
    // Each Set must be taken before the next one is made. Two Sets with no waiter in between
    // collapse into one, so a lost Set would leave a thread blocked at the join below.
    const int before = taken;
    event.Set();
    // Wait until this set was taken before the next one (sets do not count).
    ASSERT_TRUE(Eventually([&] { return taken > before; })) << r;
  }
  for (auto& t : threads) t.join();
  // 4 waiters × 50 rounds = 200 wake-ups.
  EXPECT_EQ(taken, kWaiters * kRounds);
}

// --- Semaphore

TEST(SemaphoreTest, CountsSignalsAndPollsWithZeroTimeout) {
  Semaphore empty(0);
  EXPECT_FALSE(empty.Wait(0));

  Semaphore semaphore(2);
  // The initial 2, plus 3, plus 1 makes a count of 6, so six polls succeed and the seventh fails.
  semaphore.Signal(3);
  semaphore.Signal();
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(semaphore.Wait(0)) << i;
  EXPECT_FALSE(semaphore.Wait(0));
  semaphore.Signal();
  // The untimed Wait returns at once because the preceding Signal left a count of 1.
  semaphore.Wait();
  EXPECT_FALSE(semaphore.Wait(0));
}

TEST(SemaphoreTest, TimedWaitReturnsWhenSignalledAndFalseOnTimeout) {
  Semaphore semaphore(0);
  const int64_t start = NowMs();
  EXPECT_FALSE(semaphore.Wait(20));
  EXPECT_GE(NowMs() - start, 19);
  std::thread signaller([&] {
    Sleep(5);
    semaphore.Signal();
  });
  // The signaller signals after about 5 ms; 5000 is only an outer bound.
  EXPECT_TRUE(semaphore.Wait(5000));
  signaller.join();
}

TEST(SemaphoreTest, InterruptedWaitsKeepTheirDeadline) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait returns EINTR
  struct sigaction previous {};
  // previous is kept so that the handler can be restored at the end of the test.
  sigaction(SIGUSR2, &action, &previous);
  Semaphore semaphore(0);
  std::atomic<bool> stop{false};
  const pthread_t self = pthread_self();
  std::thread interrupter([&] {
    while (!stop) {
      // A signal every 3 ms interrupts the 40 ms wait many times.
      pthread_kill(self, SIGUSR2);
      Sleep(3);
    }
  });
  const int64_t start = NowMs();
  EXPECT_FALSE(semaphore.Wait(40));  // interruptions are neither errors nor early returns
  EXPECT_GE(NowMs() - start, 39);
  std::thread signaller([&] {
    Sleep(20);
    semaphore.Signal();
  });
  semaphore.Wait();  // untimed wait: interruptions are retried
  signaller.join();
  // The interrupter is stopped and joined before the handler is restored, so no SIGUSR2 arrives
  // after the default action (ending the process) is back.
  stop = true;
  interrupter.join();
  sigaction(SIGUSR2, &previous, nullptr);
}

// --- Recursive mutex

TEST(RecursiveMutexTest, SameThreadRelocksAndOthersAreExcluded) {
  static RecursiveMutex mutex;  // statically initialised, no init call
  std::lock_guard<RecursiveMutex> outer(mutex);
  {
    // A second lock on the owning thread succeeds, so the mutex is now held twice.
    std::lock_guard<RecursiveMutex> inner(mutex);
    bool other_got_it = true;
    std::thread other([&] {
      // try_lock on another thread fails while the mutex is held.
      other_got_it = mutex.try_lock();
      if (other_got_it) mutex.unlock();
    });
    other.join();
    EXPECT_FALSE(other_got_it);
  }
  // outer still holds the mutex here, so this try_lock succeeds by relocking on the same thread;
  // unlock returns it to a single hold.
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace Common

namespace Common {
namespace {

// Returns the Error thrown by action, or a default Error if nothing is thrown. Any other exception
// type passes through to the test.
Error CaughtError(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error;
  }
  return Error();
}

TEST(SemaphoreTest, PosixFailuresAreThrownWithTheirSiteAndCause) {
  struct Case {
    const char* name;
    std::function<void()> action;
    uint32_t code;
    const char* method;
    uint32_t line;
    int posix;
  };
  // The first count is computed in uint32_t, one above SEM_VALUE_MAX. The second case creates a
  // semaphore already at its maximum and signals it once.
  const std::vector<Case> cases = {
      {"count above the maximum", [] { Semaphore s(uint32_t{SEM_VALUE_MAX} + 1); },
       kErrSemaphoreCreate, "Semaphore", 66, EINVAL},
      {"signal past the maximum",
       [] {
         Semaphore s(SEM_VALUE_MAX);
         s.Signal();
       },
       kErrSemaphoreSignal, "Signal", 92, EOVERFLOW},
  };
  for (const auto& c : cases) {
    const Error error = CaughtError(c.action);
    EXPECT_EQ(error.Code(), c.code) << c.name;
    EXPECT_STREQ(error.Site().file, "core/common/unix/semaphore_unix") << c.name;
    EXPECT_STREQ(error.Site().method, c.method) << c.name;
    EXPECT_EQ(error.Site().line, c.line) << c.name;
    // The POSIX failure travels as the error's cause, with errno in its "code" number parameter.
    EXPECT_EQ(error.Cause().Code(), kErrPosixCause) << c.name;
    EXPECT_EQ(error.Cause().GetNumberParam("code"), static_cast<uint64_t>(c.posix)) << c.name;
  }
}

}  // namespace
}  // namespace Common
