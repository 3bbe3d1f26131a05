/*
 * Manages lock levels on storage files. NamedFile opens the storage file through the environment.
 * LockableFile keeps its level under mutex_ and uses the gate_ semaphore to serialise level
 * changes against each other and against renewals. Taking a lock from LOCK_UNKNOWN starts a chain
 * of renewals on the task manager; each renewal reports the level to the store and reschedules
 * itself, and releasing the lock bumps generation_ so that queued renewals do nothing. A failed
 * request becomes sticky_error_, which stops the renewals and fails every later level change.
 * AcquireExclusiveLock returns a scoped object that raises the file to exclusive and restores the
 * previous level when it is destroyed.
 */
#include "core/network/storage/common/file_lock.h"

#include <functional>
#include <mutex>

#include "core/common/tracing.h"
#include "core/network/storage/common/lock_storage.h"
#include "core/network/storage/common/rest/environment.h"
#include "core/network/storage/common/rest/file.h"

LYT_SOURCE_FILE("core/network/storage/common/file_lock");

namespace Network::Storage {
namespace {

using Lock = std::lock_guard<Common::RecursiveMutex>;

// Narrows the last path component unit by unit, for the trace line.
std::string LastComponent(const std::u16string& name) {
  // With no "/", the whole name is used: "/a/b.txt" gives "b.txt" and "b.txt" stays "b.txt". Each
  // UTF-16 unit is cast to char.
  size_t slash = name.rfind(u'/');
  std::string out;
  for (size_t i = slash == std::u16string::npos ? 0 : slash + 1; i < name.size(); ++i)
    out.push_back(static_cast<char>(name[i]));
  return out;
}

class LockObjImpl : public LockObj {
 public:
  using SetLevel = std::function<LockLevel(LockLevel)>;
  // previous_ is initialised by calling set_level_, which works because set_level_ is declared
  // first. If the call throws, the object is never built and its destructor never runs.
  LockObjImpl(SetLevel set_level, LockLevel level)
      : set_level_(std::move(set_level)), previous_(set_level_(level)) {}
  ~LockObjImpl() override {
    try {
      // A destructor must not throw, so a failure here is only traced.
      set_level_(previous_);
    } catch (const Common::Error& error) {
      LYT_TRACE("Unable to return to original lock level %s: %s", LockLevelName(previous_),
                Common::ErrorTraceText(error).c_str());
    }
  }

 private:
  SetLevel set_level_;
  LockLevel previous_;
};

}  // namespace

const char* LockLevelName(LockLevel level) noexcept {
  switch (level) {
    case LOCK_NORMAL:
      return "LOCK_NORMAL";
    case LOCK_SHARED:
      return "LOCK_SHARED";
    case LOCK_EXCLUSIVE:
      return "LOCK_EXCLUSIVE";
    default:
      return "LOCK_UNKNOWN";
  }
}

NamedFile::NamedFile(const std::shared_ptr<Environment>& environment, const std::u16string& name,
                     bool truncate)
    : environment_(environment), name_(name), file_(environment->OpenFile(name, truncate)) {}

LockableFile::LockableFile(const std::shared_ptr<Environment>& environment,
                           const std::u16string& name, bool truncate)
    : NamedFile(environment, name, truncate),
      renewals_(environment->GetTaskManager()),
      renewal_period_(environment->GetSettings().GetLockRenewalPeriod()) {}

LockableFile::~LockableFile() {
  try {
    // Renewals are cancelled first, then the gate is taken so that no level change is in flight,
    // and only then is the lock released.
    renewals_.CancelAll();  // waits for a renewal that is running
    gate_.Wait();
    auto [error, previous] = ChangeLevel(LOCK_UNKNOWN);
    if (error.IsFailure())
      LYT_TRACE("Unable to unlock file '%s' : %s", LastComponent(name_).c_str(),
                Common::ErrorTraceText(error).c_str());
  } catch (const Common::Error& error) {
    LYT_TRACE("Unable to unlock file '%s' : %s", LastComponent(name_).c_str(),
              Common::ErrorTraceText(error).c_str());
  } catch (...) {
  }
}

LockLevel LockableFile::GetLockLevel() const {
  Lock lock(mutex_);
  return level_;
}

// Because this is noexcept, a failed Signal is traced instead of thrown.
void LockableFile::UnlockSemaphore() noexcept {
  try {
    gate_.Signal();
  } catch (const Common::Error& error) {
    LYT_TRACE("Failed to signal semaphore: %s", Common::ErrorTraceText(error).c_str());
  }
}

LockLevel LockableFile::SetLockLevel(LockLevel level) {
  gate_.Wait();
  GateRelease release{this};
  auto [error, previous] = ChangeLevel(level);
  if (error.IsFailure()) error.Throw();
  return previous;
}

// Returns the error instead of throwing, so the destructor can trace it, along with the level held
// before the call. mutex_ is not held during the remote request, so GetLockLevel does not wait on
// I/O.
std::pair<Common::Error, LockLevel> LockableFile::ChangeLevel(LockLevel level) {
  LockLevel current;
  {
    Lock lock(mutex_);
    current = level_;
    // Once a failure has been stored, it blocks every later change, including the release.
    if (sticky_error_.IsFailure()) return {sticky_error_, current};
  }
  // Asking for the current level, for example LOCK_SHARED to LOCK_SHARED, sends no request.
  if (level == current) return {Common::Success(), current};
  try {
    if (level == LOCK_UNKNOWN)
      file_->ReleaseLock(current);
    else
      file_->ChangeLockLevel(current, level);
  } catch (const Common::Error& error) {
    Lock lock(mutex_);
    sticky_error_ = error;
    return {error, current};
  }
  Lock lock(mutex_);
  // A move between two held levels keeps the existing renewal chain running.
  if (current == LOCK_UNKNOWN)
    ScheduleRenewal(static_cast<int64_t>(renewal_period_), generation_);  // a lock is taken
  else if (level == LOCK_UNKNOWN)
    ++generation_;  // the lock is given up: renewals still queued do nothing
  level_ = level;
  // A successful change counts as a renewal, so the next Renew postpones itself until a full
  // period has passed.
  last_renewal_ = LockJournalFormat::NowMs();
  return {Common::Success(), current};
}

void LockableFile::ScheduleRenewal(int64_t delay, uint32_t generation) {
  renewals_.Schedule([this, generation] { Renew(generation); }, delay);
}

void LockableFile::Renew(uint32_t generation) {
  // Wait(0) only tries the gate and returns false at once if it is taken.
  if (!gate_.Wait(0)) {
    // A level change is running: come back later rather than block a worker.
    Lock lock(mutex_);
    ScheduleRenewal(static_cast<int64_t>(renewal_period_), generation);
    return;
  }
  GateRelease release{this};
  LockLevel level;
  {
    Lock lock(mutex_);
    // A stale generation or a stored failure ends the chain, because nothing is rescheduled.
    if (generation != generation_ || sticky_error_.IsFailure()) return;
    level = level_;
    const int64_t now = LockJournalFormat::NowMs();
    const int64_t due = last_renewal_ + static_cast<int64_t>(renewal_period_);
    // With a period of 30000, last_renewal_ at 100000 and now at 120000, due is 130000, so the
    // renewal is rescheduled 10000 later.
    if (now < due) {
      ScheduleRenewal(due - now, generation);
      return;
    }
  }
  try {
    file_->NotifyLockLevel(level);
  } catch (const Common::Error& error) {
    Lock lock(mutex_);
    sticky_error_ = error;  // renewals stop here
    return;
  }
  Lock lock(mutex_);
  last_renewal_ = LockJournalFormat::NowMs();
  ScheduleRenewal(static_cast<int64_t>(renewal_period_), generation);
  sticky_error_ = Common::Success();
}

std::shared_ptr<LockObj> AcquireExclusiveLock(LockableFile& file) {
  // The lambda keeps a reference to `file`, so the returned object must be destroyed before the
  // file.
  return std::make_shared<LockObjImpl>(
      [&file](LockLevel level) { return file.SetLockLevel(level); }, LOCK_EXCLUSIVE);
}

}  // namespace Network::Storage
