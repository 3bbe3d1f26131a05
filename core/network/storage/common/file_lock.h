// Lock levels of open storage files.
//
// LockableFile keeps the level one open holds on a storage file, forwards each
// change to the file's lock hooks, renews a held lock periodically on the
// environment's task manager and gives it up when the open ends. LockObj
// raises a file to the exclusive level for the length of one operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/common/error.h"
#include "core/common/unix/mutex_unix.h"
#include "core/common/unix/semaphore_unix.h"
#include "core/network/storage/common/task.h"

namespace Network::Storage {

class Environment;
class File;

enum LockLevel : uint32_t {
  LOCK_NORMAL = 0,     // held, normal access
  LOCK_SHARED = 1,     // held shared
  LOCK_EXCLUSIVE = 2,  // held exclusively
  LOCK_UNKNOWN = 3,    // nothing held; the initial and the final state
};

// "LOCK_NORMAL", "LOCK_SHARED", "LOCK_EXCLUSIVE"; anything else "LOCK_UNKNOWN".
const char* LockLevelName(LockLevel level) noexcept;

// A storage file opened by name through its environment.
class NamedFile {
 public:
  NamedFile(const std::shared_ptr<Environment>& environment, const std::u16string& name,
            bool truncate);

  const std::shared_ptr<Environment>& GetEnvironment() const { return environment_; }
  const std::u16string& GetName() const { return name_; }
  const std::shared_ptr<File>& GetFile() const { return file_; }

 protected:
  std::shared_ptr<Environment> environment_;
  std::u16string name_;  // POSIX path within the mount
  std::shared_ptr<File> file_;
};

// Threads: level changes run on the caller's thread; renewals run as delayed
// tasks on the environment's task manager. The gate admits one level change,
// renewal or destruction at a time; a renewal never waits for it but
// reschedules itself. Hooks are called with the gate held and the mutex free.
class LockableFile : public NamedFile {
 public:
  LockableFile(const std::shared_ptr<Environment>& environment, const std::u16string& name,
               bool truncate);
  // Cancels the renewals and gives up the level held. Never throws.
  virtual ~LockableFile();

  // Changes the level; returns the previous one. Throws the hook's failure, or
  // the stored failure of an earlier hook.
  LockLevel SetLockLevel(LockLevel level);

  LockLevel GetLockLevel() const;

 private:
  // Runs one level change with the gate held: (outcome, previous level).
  std::pair<Common::Error, LockLevel> ChangeLevel(LockLevel level);
  void Renew(uint32_t generation);
  // Schedules a renewal for `generation`; called with mutex_ held.
  void ScheduleRenewal(int64_t delay, uint32_t generation);
  void UnlockSemaphore() noexcept;
  // Signals the gate when the scope that took it ends, however it ends.
  struct GateRelease {
    LockableFile* file;
    ~GateRelease() { file->UnlockSemaphore(); }
  };

  TaskGroup renewals_;
  mutable Common::RecursiveMutex mutex_;  // guards the fields below up to gate_
  Common::Error sticky_error_;            // a hook's failure, until a renewal succeeds
  LockLevel level_ = LOCK_UNKNOWN;
  int64_t last_renewal_ = 0;  // ms since 1970: last level change or renewal
  uint64_t renewal_period_;   // ms
  uint32_t generation_ = 0;   // raised on every release; renewals carry theirs
  Common::Semaphore gate_{1};
};

// Held while a file must stay at the exclusive level; the last reference
// returns the file to the level it had before.
class LockObj {
 public:
  virtual ~LockObj() = default;
};

// Raises `file` to LOCK_EXCLUSIVE (throwing the failure when it cannot) and
// returns the object that restores the previous level.
std::shared_ptr<LockObj> AcquireExclusiveLock(LockableFile& file);

}  // namespace Network::Storage
