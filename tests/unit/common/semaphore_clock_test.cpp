// Which clock a timed semaphore wait measures its deadline on.
//
// The test binary interposes the C library's timed semaphore waits: calls
// made on the test's own thread are recorded (clock and deadline), then every
// call is passed on to the next definition (the C library's, or a
// sanitizer's interceptor in front of it). Calls on other threads are only
// passed on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <time.h>

#include <vector>

#include "core/common/unix/semaphore_unix.h"

namespace {

struct TimedWaitCall {
  clockid_t clock;
  timespec deadline;
};

thread_local bool t_recording = false;
thread_local std::vector<TimedWaitCall> t_calls;

void Record(clockid_t clock, const timespec* deadline) {
  if (t_recording && deadline != nullptr) t_calls.push_back({clock, *deadline});
}

int64_t Ns(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Ns(now);
}

}  // namespace

extern "C" int sem_timedwait(sem_t* sem, const timespec* deadline) {
  using Fn = int (*)(sem_t*, const timespec*);
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sem_timedwait"));
  Record(CLOCK_REALTIME, deadline);
  return next(sem, deadline);
}

extern "C" int sem_clockwait(sem_t* sem, clockid_t clock, const timespec* deadline) {
  using Fn = int (*)(sem_t*, clockid_t, const timespec*);
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sem_clockwait"));
  Record(clock, deadline);
  return next(sem, clock, deadline);
}

namespace Common {
namespace {

// Due times of delayed tasks are monotonic, so the timer's wait must be too:
// a deadline on the real-time clock moves when the wall clock is set back.
TEST(SemaphoreClockTest, TimedWaitsMeasureTheirDeadlineOnTheMonotonicClock) {
  constexpr uint32_t kWaitMs = 30;
  struct Case {
    const char* name;
    uint32_t initial;
    bool taken;
  } cases[] = {{"times out", 0, false}, {"count available", 1, true}};
  for (const Case& c : cases) {
    Semaphore semaphore(c.initial);
    t_calls.clear();
    const int64_t before = MonotonicNs();
    t_recording = true;
    const bool taken = semaphore.Wait(kWaitMs);
    t_recording = false;
    const int64_t after = MonotonicNs();
    EXPECT_EQ(taken, c.taken) << c.name;
    ASSERT_FALSE(t_calls.empty()) << c.name << ": no timed wait was made";
    for (const TimedWaitCall& call : t_calls) {
      EXPECT_EQ(call.clock, CLOCK_MONOTONIC) << c.name;
      // The deadline is "now + the timeout" on that same clock.
      EXPECT_GE(Ns(call.deadline), before + int64_t{kWaitMs} * 1000000) << c.name;
      EXPECT_LE(Ns(call.deadline), after + int64_t{kWaitMs} * 1000000) << c.name;
    }
  }
}

}  // namespace
}  // namespace Common
