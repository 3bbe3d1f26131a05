// Lock levels of open storage files: hook calls, the sticky error, renewals
// on the task manager (with short periods) and the scoped exclusive lock.
#include "core/network/storage/common/file_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/null_storage_file.h"

#include "core/common/error_codes.h"
#include "core/network/storage/common/lock_storage.h"
#include "core/network/storage/common/rest/environment.h"
#include "core/network/storage/common/rest/file.h"
#include "core/network/storage/common/task.h"
#include "tests/support/trace_capture.h"

LYT_SOURCE_FILE("tests/unit/network/storage/file_lock_test");

namespace Network::Storage {
namespace {

using LockJournalFormat::NowMs;

// Records every hook call; hooks can be made to fail or to block.
class HookFile : public NullStorageFile {
 public:
  struct Call {
    // One recorded hook call: the hook's name, the two levels it was given and the NowMs() time at
    // which it was recorded. For "notify" both levels are the same, and for "release" the second
    // is always LOCK_UNKNOWN.
    std::string hook;
    LockLevel a, b;
    int64_t at;
  };

  void ChangeLockLevel(LockLevel old_level, LockLevel new_level) override {
    Hook("change", old_level, new_level, change_error);
  }
  void ReleaseLock(LockLevel old_level) override {
    Hook("release", old_level, LOCK_UNKNOWN, release_error);
  }
  void NotifyLockLevel(LockLevel level) override { Hook("notify", level, level, notify_error); }

  void SetOnHook(std::function<bool(const char*)> f) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_hook = std::move(f);
  }
  // Returns a copy taken under the lock, so callers can iterate it while renewal threads keep
  // appending to calls_.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Counts over a snapshot, so with renewals running the result can be outdated as soon as it is
  // returned.
  int Count(const std::string& hook) {
    int n = 0;
    for (const Call& c : Calls()) n += c.hook == hook;
    return n;
  }
  // Waits (at most 5 s) until `hook` has been called `n` times.
  bool WaitFor(const std::string& hook, int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form returns false once the 5 s run out, so ASSERT_TRUE(WaitFor(...)) fails
    // the test instead of hanging it.
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      int count = 0;
      for (const Call& c : calls_) count += c.hook == hook;
      return count >= n;
    });
  }

  // Set before the file is shared with the lock layer's threads.
  Common::Error change_error, release_error, notify_error;
  // When set, the next hook call runs it (outside the recording lock) first;
  // it is kept while it returns false.
  std::function<bool(const char* hook)> on_hook;

 private:
  // The callback is copied under the lock but run outside it, so a blocking callback does not stop
  // Calls() or WaitFor() on other threads. It is cleared only when it returns true.
  void Hook(const char* hook, LockLevel a, LockLevel b, const Common::Error& error) {
    std::function<bool(const char*)> run;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      run = on_hook;
    }
    if (run && run(hook)) {
      std::lock_guard<std::mutex> lock(mutex_);
      on_hook = nullptr;
    }
    {
      // The call is recorded before the error is thrown, so failing hook calls still show up in
      // Count().
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({hook, a, b, NowMs()});
    }
    changed_.notify_all();
    if (error.IsFailure()) error.Throw();
  }

  std::mutex mutex_;  // guards calls_ and on_hook
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// Acts as both the Environment and its Settings. OpenFile records its arguments and always hands
// out the same HookFile, so a test can inspect the very file the lock layer locks.
class TestEnvironment : public Environment, public Settings {
 public:
  explicit TestEnvironment(uint64_t period) : period_(period) {}
  std::shared_ptr<File> OpenFile(const std::u16string& path, bool truncate) override {
    opened = path;
    truncated = truncate;
    return file;
  }
  Settings& GetSettings() override { return *this; }
  std::shared_ptr<TaskManager> GetTaskManager() override { return manager; }
  // Path operations the lock layer never uses.
  void ListDirectory(const std::u16string&, Listing&) override {}
  DirEntry GetFileInfo(const std::u16string&) override { return {}; }
  void RemoveFile(const std::u16string&) override {}
  void RenameFile(const std::u16string&, const std::u16string&) override {}
  void GetDriveSize(uint64_t&, uint64_t&, uint64_t&) override {}
  void CreateDirectory(const std::u16string&) override {}
  void RemoveDirectory(const std::u16string&) override {}
  uint64_t GetLockRenewalPeriod() override { return period_; }
  uint64_t GetFlushPeriod() override { return 600000; }

  std::shared_ptr<HookFile> file = std::make_shared<HookFile>();
  // A real task manager, so renewals run on its worker threads and tests must wait with sleeps or
  // WaitFor.
  std::shared_ptr<TaskManager> manager = CreateTaskManager();
  std::u16string opened;
  bool truncated = false;

 private:
  uint64_t period_;
};

class FileLockTest : public ::testing::Test {
 protected:
  // Short periods keep the renewal cases fast; the default is three minutes.
  void Make(uint64_t period = 600000) {
    env_ = std::make_shared<TestEnvironment>(period);
    // The third argument shows up as env_->truncated, which LevelChangesCallTheMatchingHook checks
    // to be true.
    lockable_ = std::make_unique<LockableFile>(env_, u"/container/dir/name.dat", true);
  }
  HookFile& file() { return *env_->file; }

  // Captures trace output for the whole test; the failure cases count lines in it by substring.
  lyt_test::TraceCapture traces_;
  std::shared_ptr<TestEnvironment> env_;
  std::unique_ptr<LockableFile> lockable_;
};

TEST_F(FileLockTest, LevelNames) {
  EXPECT_STREQ(LockLevelName(LOCK_NORMAL), "LOCK_NORMAL");
  EXPECT_STREQ(LockLevelName(LOCK_SHARED), "LOCK_SHARED");
  EXPECT_STREQ(LockLevelName(LOCK_EXCLUSIVE), "LOCK_EXCLUSIVE");
  EXPECT_STREQ(LockLevelName(LOCK_UNKNOWN), "LOCK_UNKNOWN");
  // A value outside the enum falls back to the LOCK_UNKNOWN name.
  EXPECT_STREQ(LockLevelName(static_cast<LockLevel>(7)), "LOCK_UNKNOWN");
}

TEST_F(FileLockTest, LevelChangesCallTheMatchingHook) {
  Make();
  EXPECT_EQ(env_->opened, u"/container/dir/name.dat");
  EXPECT_TRUE(env_->truncated);
  EXPECT_EQ(lockable_->GetFile(), env_->file);
  struct Step {
    LockLevel level, previous;
    const char* hook;  // null: no hook call
    LockLevel a, b;
  };
  // Each row gives the level to set, the level SetLockLevel must return, and the hook expected
  // with its arguments. Setting the current level calls nothing, going to LOCK_UNKNOWN calls
  // "release" with the old level, and any other move calls "change".
  const Step steps[] = {
      {LOCK_UNKNOWN, LOCK_UNKNOWN, nullptr, LOCK_UNKNOWN, LOCK_UNKNOWN},
      {LOCK_SHARED, LOCK_UNKNOWN, "change", LOCK_UNKNOWN, LOCK_SHARED},
      {LOCK_SHARED, LOCK_SHARED, nullptr, LOCK_UNKNOWN, LOCK_UNKNOWN},
      {LOCK_EXCLUSIVE, LOCK_SHARED, "change", LOCK_SHARED, LOCK_EXCLUSIVE},
      {LOCK_NORMAL, LOCK_EXCLUSIVE, "change", LOCK_EXCLUSIVE, LOCK_NORMAL},
      {LOCK_UNKNOWN, LOCK_NORMAL, "release", LOCK_NORMAL, LOCK_UNKNOWN},
  };
  // The number of hook calls expected so far; it grows only on rows that name a hook.
  size_t calls = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(lockable_->SetLockLevel(s.level), s.previous);
    EXPECT_EQ(lockable_->GetLockLevel(), s.level);
    auto recorded = file().Calls();
    if (!s.hook) {
      EXPECT_EQ(recorded.size(), calls) << LockLevelName(s.level);
      continue;
    }
    ASSERT_EQ(recorded.size(), ++calls);
    EXPECT_EQ(recorded.back().hook, s.hook);
    EXPECT_EQ(recorded.back().a, s.a);
    // Only "change" has its second level checked, since HookFile itself fills in LOCK_UNKNOWN for
    // "release".
    if (recorded.back().hook == std::string("change")) {
      EXPECT_EQ(recorded.back().b, s.b);
    }
  }
  lockable_.reset();  // nothing held: no hook at destruction
  EXPECT_EQ(file().Calls().size(), calls);
}

TEST_F(FileLockTest, HeldLockIsRenewedEveryPeriodWithItsLevel) {
  // Period of 20 ms: three renewals must each come at least 20 ms after the one before, and the
  // first at least 20 ms after `taken`.
  Make(20);
  // Read before SetLockLevel, so the first lower bound can only be early and never too strict.
  const int64_t taken = NowMs();
  lockable_->SetLockLevel(LOCK_SHARED);
  ASSERT_TRUE(file().WaitFor("notify", 3));
  auto calls = file().Calls();
  int64_t previous = taken;
  for (const auto& c : calls) {
    if (c.hook != "notify") continue;
    EXPECT_EQ(c.a, LOCK_SHARED);
    EXPECT_GE(c.at, previous + 20);  // never before a period has passed
    previous = c.at;
  }
  lockable_.reset();
  const int notified = file().Count("notify");
  EXPECT_EQ(file().Calls().back().hook, "release");
  // 60 ms is three periods; an unchanged count shows the destructor cancelled the pending renewal.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(file().Count("notify"), notified);  // cancelled at destruction
}

TEST_F(FileLockTest, ReleaseStopsRenewalsAndRetakingStartsThemAgain) {
  Make(20);
  lockable_->SetLockLevel(LOCK_SHARED);
  lockable_->SetLockLevel(LOCK_UNKNOWN);
  // The renewal scheduled by the LOCK_SHARED take is still queued when the lock is released. 80 ms
  // is four periods without a notify.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(file().Count("notify"), 0);  // the queued renewal found a newer generation
  // Taking a level again schedules a fresh renewal, and its notify carries the new level.
  lockable_->SetLockLevel(LOCK_EXCLUSIVE);
  ASSERT_TRUE(file().WaitFor("notify", 1));
  EXPECT_EQ(file().Calls().back().a, LOCK_EXCLUSIVE);
}

TEST_F(FileLockTest, RenewalAfterALevelChangeWaitsForTheRestOfThePeriod) {
  // With a 100 ms period and the change 60 ms in, the renewal must not come around 100 ms after
  // the first take (40 ms after the change). It must come 100 ms after the change.
  Make(100);
  lockable_->SetLockLevel(LOCK_SHARED);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const int64_t changed = NowMs();
  lockable_->SetLockLevel(LOCK_EXCLUSIVE);  // counts as a renewal
  ASSERT_TRUE(file().WaitFor("notify", 1));
  auto calls = file().Calls();
  EXPECT_EQ(calls.back().a, LOCK_EXCLUSIVE);
  EXPECT_GE(calls.back().at, changed + 100);
}

TEST_F(FileLockTest, RenewalDoesNotWaitForABusyGate) {
  Make(20);
  lockable_->SetLockLevel(LOCK_SHARED);
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Returning false for other hooks keeps the callback installed until the change arrives.
  // Returning true after blocking removes it, so later hooks run freely.
  file().SetOnHook([&](const char* hook) {
    if (std::string(hook) != "change") return false;
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return true;
  });
  // The level change holds the gate while its hook blocks.
  std::thread changer([&] { lockable_->SetLockLevel(LOCK_EXCLUSIVE); });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  // Renewals due while the gate is held reschedule themselves; workers stay free.
  const int during = file().Count("notify");
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  std::atomic<bool> ran{false};
  // Pushed while the gate is held. It can only run if renewals do not park worker threads on the
  // gate; `ran` is checked after the later renewals.
  env_->manager->Push([&] { ran = true; });
  EXPECT_EQ(file().Count("notify"), during);
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  changer.join();
  // Two more renewals after the gate is freed show that the rescheduled renewals resumed.
  ASSERT_TRUE(file().WaitFor("notify", during + 2));
  EXPECT_TRUE(ran);
  EXPECT_EQ(file().Calls().back().a, LOCK_EXCLUSIVE);
}

TEST_F(FileLockTest, FailingChangeIsStickyEvenForTheSameLevel) {
  Make();
  const Common::Error failure = Common::Error::File(Common::kErrAccessDenied, LYT_SITE);
  file().change_error = failure;
  // The first call fails inside the change hook. The level then stays LOCK_UNKNOWN, so the later
  // LOCK_UNKNOWN request asks for the current level and still throws.
  for (LockLevel level : {LOCK_SHARED, LOCK_UNKNOWN, LOCK_EXCLUSIVE}) {
    try {
      lockable_->SetLockLevel(level);
      ADD_FAILURE() << LockLevelName(level);
    } catch (const Common::Error& e) {
      EXPECT_TRUE(e.SharesTopWith(failure)) << LockLevelName(level);
    }
    EXPECT_EQ(lockable_->GetLockLevel(), LOCK_UNKNOWN);
  }
  EXPECT_EQ(file().Count("change"), 1);  // later calls fail without the hook
  lockable_.reset();
  // The destructor traces the stored failure once, naming only the last component of the path.
  EXPECT_EQ(traces_.Count("Unable to unlock file 'name.dat' : Error: 0x00040014"), 1);
}

TEST_F(FileLockTest, FailingRenewalStopsRenewalsAndLaterChanges) {
  Make(20);
  // The first renewal fails, and 80 ms (four periods) later there is still only one notify: a
  // failed renewal is not rescheduled.
  file().notify_error = Common::Error::File(Common::kErrChanged, LYT_SITE);
  lockable_->SetLockLevel(LOCK_NORMAL);
  ASSERT_TRUE(file().WaitFor("notify", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(file().Count("notify"), 1);
  try {
    lockable_->SetLockLevel(LOCK_EXCLUSIVE);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), Common::kErrChanged);
  }
  // The one "change" is the LOCK_NORMAL take. The stored renewal error is thrown without calling
  // the hook, and the level stays put.
  EXPECT_EQ(file().Count("change"), 1);
  EXPECT_EQ(lockable_->GetLockLevel(), LOCK_NORMAL);
}

TEST_F(FileLockTest, DestructionReleasesAndTracesAFailedRelease) {
  Make();
  lockable_->SetLockLevel(LOCK_SHARED);
  // Set after the take, so only the release made by the destructor fails; the error is traced, not
  // thrown, since the test goes on.
  file().release_error = Common::Error::File(Common::kErrAccessDenied, LYT_SITE);
  lockable_.reset();
  EXPECT_EQ(file().Calls().back().hook, "release");
  EXPECT_EQ(file().Calls().back().a, LOCK_SHARED);
  EXPECT_EQ(traces_.Count("Unable to unlock file 'name.dat' : Error: 0x00040014"), 1);
  // The bare prefix counts every unlock trace, showing nothing else was reported.
  EXPECT_EQ(traces_.Count("Unable to unlock file"), 1);
}

TEST_F(FileLockTest, DestructionWaitsForARunningRenewal) {
  Make(10);
  std::atomic<bool> in_renewal{false};
  lockable_->SetLockLevel(LOCK_SHARED);
  // The callback keeps the renewal inside its hook for 50 ms, five periods, so the reset below
  // overlaps a running renewal.
  file().SetOnHook([&](const char* hook) {
    if (std::string(hook) != "notify") return false;
    in_renewal = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
  });
  while (!in_renewal) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  lockable_.reset();
  auto calls = file().Calls();
  ASSERT_GE(calls.size(), 3u);
  // "notify" directly before "release" shows the destructor waited for the running renewal to
  // finish instead of releasing alongside it.
  EXPECT_EQ(calls[calls.size() - 2].hook, "notify");
  EXPECT_EQ(calls.back().hook, "release");
}

TEST_F(FileLockTest, ExclusiveLockObjectRestoresThePreviousLevel) {
  Make(20);
  lockable_->SetLockLevel(LOCK_NORMAL);
  {
    // The returned object raises the level to LOCK_EXCLUSIVE and returns to the earlier level when
    // its last shared reference goes.
    std::shared_ptr<LockObj> held = AcquireExclusiveLock(*lockable_);
    EXPECT_EQ(lockable_->GetLockLevel(), LOCK_EXCLUSIVE);
    std::shared_ptr<LockObj> copy = held;
    held.reset();
    EXPECT_EQ(lockable_->GetLockLevel(), LOCK_EXCLUSIVE);  // the last reference counts
  }
  EXPECT_EQ(lockable_->GetLockLevel(), LOCK_NORMAL);

  // From LOCK_UNKNOWN it starts the renewals and stops them again.
  lockable_->SetLockLevel(LOCK_UNKNOWN);
  const int before = file().Count("notify");
  // The temporary is dropped at once. The level returns to LOCK_UNKNOWN, and 60 ms (three periods)
  // without a notify shows that no renewal outlives it.
  AcquireExclusiveLock(*lockable_).reset();
  EXPECT_EQ(lockable_->GetLockLevel(), LOCK_UNKNOWN);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(file().Count("notify"), before);
}

TEST_F(FileLockTest, ExclusiveLockObjectTracesAFailedRestore) {
  Make();
  lockable_->SetLockLevel(LOCK_NORMAL);
  std::shared_ptr<LockObj> held = AcquireExclusiveLock(*lockable_);
  // Set while the exclusive lock is held, so only the restore fails. It is traced with the level
  // it tried to return to, and nothing is thrown.
  file().change_error = Common::Error::File(Common::kErrAccessDenied, LYT_SITE);
  held.reset();
  EXPECT_EQ(traces_.Count("Unable to return to original lock level LOCK_NORMAL: Error: 0x00040014"),
            1);

  // When raising fails, there is no object and the failure reaches the caller.
  EXPECT_THROW(AcquireExclusiveLock(*lockable_), Common::Error);
}

}  // namespace
}  // namespace Network::Storage
