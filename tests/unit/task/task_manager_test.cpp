#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/common/thread_pool.h"
#include "core/common/tracing.h"
#include "core/common/unix/event_unix.h"
#include "core/common/unix/thread_unix.h"
#include "core/network/storage/common/task.h"
#include "tests/support/eventually.h"

LYT_SOURCE_FILE("tests/unit/task/task_manager_test");

namespace Network::Storage {
namespace {

using Common::Event;

using lyt_test::Eventually;

class TaskManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<TaskManager> manager_ = CreateTaskManager();
};

TEST_F(TaskManagerTest, PushDelayedRejectsEmptyAndRunsNonPositiveDelaysAtOnce) {
  TaskIdSet ids;
  EXPECT_EQ(manager_->PushDelayed(Task(), 10, &ids), 0u);
  EXPECT_TRUE(ids.empty());
  for (int64_t delay : {int64_t{0}, int64_t{-5}, INT64_MIN}) {
    Event ran(true, false);
    EXPECT_EQ(manager_->PushDelayed([&] { ran.Set(); }, delay, &ids), 0u);
    EXPECT_TRUE(ran.Wait(5000)) << delay;
  }
  EXPECT_TRUE(ids.empty());
  manager_->Push(Task());  // ignored, must not be taken for the quit marker
  Event ran(true, false);
  manager_->Push([&] { ran.Set(); });
  EXPECT_TRUE(ran.Wait(5000));
}

TEST_F(TaskManagerTest, IdsStartAtOneAndWrapPastAllOnesToOne) {
  const int64_t hour = 3600 * 1000;
  EXPECT_EQ(manager_->PushDelayed([] {}, hour, nullptr), 1u);
  EXPECT_EQ(manager_->PushDelayed([] {}, hour, nullptr), 2u);
  SetLastDelayedIdForTest(*manager_, UINT64_MAX - 1);
  EXPECT_EQ(manager_->PushDelayed([] {}, hour, nullptr), UINT64_MAX);
  EXPECT_EQ(manager_->PushDelayed([] {}, hour, nullptr), 1u);
}

TEST_F(TaskManagerTest, IdSetLosesIdsOfTasksThatRanOrWereCancelled) {
  TaskIdSet ids;
  Event ran(true, false);
  const uint64_t first = manager_->PushDelayed([&] { ran.Set(); }, 1, &ids);
  const uint64_t second = manager_->PushDelayed([] {}, 3600 * 1000, &ids);
  EXPECT_EQ(ids, (TaskIdSet{first, second}));
  ASSERT_TRUE(ran.Wait(5000));
  // The task's removal from the pending map happens before it runs.
  const uint64_t third = manager_->PushDelayed([] {}, 3600 * 1000, &ids);
  EXPECT_EQ(ids, (TaskIdSet{second, third}));

  TaskIdSet one{second};
  EXPECT_EQ(manager_->Cancel(one), 1u);
  EXPECT_EQ(one, TaskIdSet{second});  // Cancel leaves the set alone
  const uint64_t fourth = manager_->PushDelayed([] {}, 3600 * 1000, &ids);
  EXPECT_EQ(ids, (TaskIdSet{third, fourth}));
}

TEST_F(TaskManagerTest, CancelCountsOnlyTasksNotYetDueAndDestroysThemUnrun) {
  Event ran(true, false);
  TaskIdSet ran_ids;
  manager_->PushDelayed([&] { ran.Set(); }, 1, &ran_ids);
  ASSERT_TRUE(ran.Wait(5000));
  EXPECT_EQ(manager_->Cancel(ran_ids), 0u);

  auto payload = std::make_shared<int>(0);
  std::weak_ptr<int> watch = payload;
  std::atomic<bool> cancelled_ran{false};
  TaskIdSet ids;
  manager_->PushDelayed([payload, &cancelled_ran] { cancelled_ran = true; }, 3600 * 1000, &ids);
  manager_->PushDelayed([payload, &cancelled_ran] { cancelled_ran = true; }, 3600 * 1000, &ids);
  payload.reset();
  EXPECT_EQ(manager_->Cancel(ids), 2u);
  EXPECT_TRUE(watch.expired());  // destroyed by Cancel itself
  EXPECT_EQ(manager_->Cancel(ids), 0u);
  manager_->RunDelayedNow();
  manager_.reset();
  EXPECT_FALSE(cancelled_ran);
}

TEST_F(TaskManagerTest, RunDelayedNowMakesEveryDelayedTaskDue) {
  Event ran(true, false);
  manager_->PushDelayed([&] { ran.Set(); }, 3600 * 1000, nullptr);
  EXPECT_FALSE(ran.Wait(0));
  manager_->RunDelayedNow();
  EXPECT_TRUE(ran.Wait(5000));
  Event later(true, false);
  manager_->PushDelayed([&] { later.Set(); }, 3600 * 1000, nullptr);
  EXPECT_TRUE(later.Wait(5000));
}

TEST_F(TaskManagerTest, DelayedTasksRunNoEarlierThanTheirDelay) {
  Event done(true, false);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  timespec ran_at{};
  manager_->PushDelayed(
      [&] {
        clock_gettime(CLOCK_MONOTONIC, &ran_at);
        done.Set();
      },
      40, nullptr);
  ASSERT_TRUE(done.Wait(5000));
  const int64_t elapsed =
      (ran_at.tv_sec - start.tv_sec) * 1000 + (ran_at.tv_nsec - start.tv_nsec) / 1000000;
  EXPECT_GE(elapsed, 39);
}

TEST_F(TaskManagerTest, WorkersSurviveThrowingTasks) {
  // More throwing tasks than workers: a worker that died would be missed.
  for (int i = 0; i < 40; ++i) {
    manager_->Push([] { Common::Error(0x1234, LYT_SITE).Throw(); });
    manager_->Push([] { throw std::runtime_error("boom"); });
  }
  std::atomic<int> ran{0};
  for (int i = 0; i < 64; ++i) manager_->Push([&] { ++ran; });
  EXPECT_TRUE(Eventually([&] { return ran == 64; }));
}

TEST_F(TaskManagerTest, ReleasingRunsQueuedTasksAndDropsTasksNotDue) {
  // Keep every worker busy so that the counted tasks are still queued when
  // the last reference goes.
  Event gate(true, false);
  std::atomic<int> blocked{0};
  for (int i = 0; i < 32; ++i)
    manager_->Push([&] {
      ++blocked;
      gate.Wait();
    });
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) manager_->Push([&] { ++ran; });
  auto payload = std::make_shared<int>(0);
  std::weak_ptr<int> watch = payload;
  std::atomic<bool> late_ran{false};
  manager_->PushDelayed([payload, &late_ran] { late_ran = true; }, 3600 * 1000, nullptr);
  payload.reset();
  ASSERT_TRUE(Eventually([&] { return blocked == 32; }));

  std::thread releaser([m = std::move(manager_)]() mutable { m.reset(); });
  Common::Sleep(20);
  EXPECT_EQ(ran, 0);
  gate.Set();
  releaser.join();  // returns only after every thread has ended
  EXPECT_EQ(ran, 100);
  EXPECT_FALSE(late_ran);
  EXPECT_TRUE(watch.expired());
}

TEST_F(TaskManagerTest, SharedFromThisDoesNotKeepTheManagerRunning) {
  std::shared_ptr<TaskManager> inner = manager_->shared_from_this();
  std::atomic<bool> ran{false};
  manager_->PushDelayed([&] { ran = true; }, 3600 * 1000, nullptr);
  manager_.reset();  // stops although `inner` is still held
  EXPECT_FALSE(ran);
  inner->Push([&] { ran = true; });  // no worker left: never runs
  inner.reset();
  EXPECT_FALSE(ran);
}

TEST_F(TaskManagerTest, LastReferenceReleasedInsideOwnTaskDoesNotDeadlock) {
  auto payload = std::make_shared<int>(0);
  std::weak_ptr<int> watch = payload;
  manager_->PushDelayed([payload] {}, 3600 * 1000, nullptr);
  payload.reset();
  Event ran(true, false);
  manager_->Push([m = manager_, &ran] { ran.Set(); });
  manager_.reset();  // the task now holds the only outer reference
  ASSERT_TRUE(ran.Wait(5000));
  // The manager is stopped and destroyed elsewhere, dropping its pending task.
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
}

// Normally a pool thread takes over the stop; when none can be had, the
// manager must still stop, and be freed only once its own threads (the one
// running the task included) no longer use it.
TEST(TaskManagerStopTest, LastReferenceReleasedInsideOwnTaskWithoutAPoolThread) {
  Common::ThreadPoolImpl& pool = Common::DefaultThreadPool::Instance();
  const size_t lent_before = pool.LentCount();
  std::shared_ptr<TaskManager> manager = CreateTaskManager();
  std::weak_ptr<TaskManager> inner = manager->weak_from_this();
  auto payload = std::make_shared<int>(0);
  std::weak_ptr<int> watch = payload;
  manager->PushDelayed([payload] {}, 3600 * 1000, nullptr);
  payload.reset();
  Event dropped(true, false);
  manager->Push([m = manager, &dropped]() mutable {
    Common::SetThreadCreationFailsForTest(true);
    m.reset();  // the last outer reference
    Common::SetThreadCreationFailsForTest(false);
    dropped.Set();
  });
  manager.reset();
  ASSERT_TRUE(dropped.Wait(5000));
  // Stopped: every thread of the manager is back in the pool, and the
  // manager is gone with its task that was not due.
  EXPECT_TRUE(Eventually([&] { return pool.LentCount() <= lent_before; }))
      << pool.LentCount() - lent_before << " threads still lent";
  EXPECT_TRUE(Eventually([&] { return inner.expired() && watch.expired(); }));
}

TEST_F(TaskManagerTest, SetThreadCountNeverStopsWorkers) {
  manager_->SetThreadCount(1);
  manager_->SetThreadCount(40);
  Event gate(true, false);
  std::atomic<int> running{0};
  for (int i = 0; i < 40; ++i)
    manager_->Push([&] {
      ++running;
      gate.Wait();
    });
  EXPECT_TRUE(Eventually([&] { return running == 40; }));
  gate.Set();
  manager_.reset();  // the workers still use `gate` until they are joined
}

// Trace lines are switched on by KVO_TRACE_LEVEL, read once per process, so
// these cases run in a child process started for the purpose.
class CapturingSink : public Common::TraceSink {
 public:
  void WriteText(void*, int, unsigned, unsigned, const char16_t* text) override {
    std::u16string t(text);
    lines.emplace_back(t.begin(), t.end());
  }
  void WriteError(void*, int, const Common::Error&) override {}
  std::vector<std::string> lines;
};

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines)
    if (line == text) return true;
  return false;
}

void TraceSafeExecuteCasesAndExit() {
  setenv("KVO_TRACE_LEVEL", "debug", 1);
  CapturingSink sink;
  Common::SetTraceSink(&sink);
  const Common::Error error(0x1234, LYT_SITE_AT("Fail", 7));
  SafeExecute([&] { error.Throw(); });
  SafeExecute([] { throw std::runtime_error("bad thing"); });
  bool rethrown = false;
  try {
    SafeExecute([] { throw 42; });
  } catch (int) {
    rethrown = true;
  }
  Common::SetTraceSink(nullptr);
  const std::string expected_error =
      "core/network/storage/common/task:368: Unexpected: '" + Common::ErrorTraceText(error) + "'";
  const bool ok =
      rethrown && sink.lines.size() == 3 && Contains(sink.lines, expected_error) &&
      Contains(sink.lines,
               "core/network/storage/common/task:373: Unexpected std::exception: 'bad thing'") &&
      Contains(sink.lines, "core/network/storage/common/task:377: Unknown exception, rethrowing");
  for (const auto& line : sink.lines) fprintf(stderr, "%s\n", line.c_str());
  std::_Exit(ok ? 0 : 1);
}

TEST(SafeExecuteTest, TracesWhatEscapesAndRethrowsOnlyUnknownExceptions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TraceSafeExecuteCasesAndExit(), ::testing::ExitedWithCode(0), "");
}

TEST(RunDetachedTest, RunsACopyOnAPoolThread) {
  Event ran(true, false);
  std::thread::id ran_on;
  Task task = [&] {
    ran_on = std::this_thread::get_id();
    ran.Set();
  };
  RunDetached(task);
  task = nullptr;  // the detached copy is independent of the caller's task
  ASSERT_TRUE(ran.Wait(5000));
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

class TaskGroupTest : public ::testing::Test {
 protected:
  std::shared_ptr<TaskManager> manager_ = CreateTaskManager();
};

TEST_F(TaskGroupTest, ScheduledTasksRunUntilCancelAllAndNeverAfter) {
  TaskGroup group(manager_);
  Event ran(true, false);
  group.Schedule([&] { ran.Set(); }, 0);
  group.Schedule([&] { ran.Set(); }, 1);
  EXPECT_TRUE(ran.Wait(5000));

  std::atomic<bool> late_ran{false};
  group.Schedule([&] { late_ran = true; }, 3600 * 1000);
  group.CancelAll();
  group.Schedule([&] { late_ran = true; }, 0);
  group.Schedule([&] { late_ran = true; }, 1);
  manager_->RunDelayedNow();
  manager_.reset();  // runs whatever was queued, then joins
  EXPECT_FALSE(late_ran);
  group.CancelAll();  // a second call returns at once
}

TEST_F(TaskGroupTest, CancelAllWaitsForARunningTask) {
  auto group = std::make_unique<TaskGroup>(manager_);
  Event started(true, false);
  Event gate(true, false);
  std::atomic<bool> finished{false};
  group->Schedule(
      [&] {
        started.Set();
        gate.Wait();
        finished = true;
      },
      0);
  ASSERT_TRUE(started.Wait(5000));
  Event cancelled(true, false);
  std::thread canceller([&] {
    group->CancelAll();
    EXPECT_TRUE(finished);
    cancelled.Set();
  });
  EXPECT_FALSE(cancelled.Wait(30));
  gate.Set();
  EXPECT_TRUE(cancelled.Wait(5000));
  canceller.join();
  group.reset();
}

// Cancelled from inside one of its tasks, the group still waits for its other
// running tasks (the owner may be freed as soon as CancelAll returns).
TEST_F(TaskGroupTest, CancelAllInsideOwnTaskWaitsForTheOtherRunningTasks) {
  TaskGroup group(manager_);
  Event started(true, false);
  Event gate(true, false);
  Event cancelled(true, false);
  std::atomic<bool> finished{false};
  std::atomic<bool> finished_at_return{false};
  group.Schedule(
      [&] {
        started.Set();
        gate.Wait();
        finished = true;
      },
      0);
  ASSERT_TRUE(started.Wait(5000));
  group.Schedule(
      [&] {
        group.CancelAll();
        finished_at_return = finished.load();
        cancelled.Set();
      },
      0);
  EXPECT_FALSE(cancelled.Wait(30));
  gate.Set();
  ASSERT_TRUE(cancelled.Wait(5000));
  EXPECT_TRUE(finished_at_return);
}

TEST_F(TaskGroupTest, DestroyingTheOwnerInsideItsOwnTaskDoesNotDeadlock) {
  struct Owner {
    explicit Owner(std::shared_ptr<TaskManager> m) : group(std::move(m)) {}
    TaskGroup group;
  };
  auto owner = std::make_shared<Owner>(manager_);
  std::weak_ptr<Owner> watch = owner;
  Event ran(true, false);
  Owner* raw = owner.get();
  raw->group.Schedule(
      [&ran, owner = std::move(owner)]() mutable {
        owner.reset();  // ~Owner -> ~TaskGroup -> CancelAll on the group's own task
        ran.Set();
      },
      0);
  ASSERT_TRUE(ran.Wait(5000));
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
}

TEST_F(TaskGroupTest, DestructorCancelsLikeCancelAll) {
  auto payload = std::make_shared<int>(0);
  std::weak_ptr<int> watch = payload;
  std::atomic<bool> ran{false};
  {
    TaskGroup group(manager_);
    group.Schedule([payload, &ran] { ran = true; }, 3600 * 1000);
    payload.reset();
  }
  EXPECT_TRUE(watch.expired());
  manager_->RunDelayedNow();
  manager_.reset();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace Network::Storage
