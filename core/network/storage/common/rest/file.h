// Network::Storage::File: the storage file interface that the environment's
// OpenFile hands out. Files are held by shared reference.
#pragma once

#include <cstdint>

namespace Network::Storage {

// Defined in core/network/storage/common/file_lock.h.
enum LockLevel : uint32_t;

class File {
 public:
  virtual ~File() = default;

  // Lock hooks, called by the lock layer (LockableFile) with its gate held.
  // A store that keeps lock state elsewhere acts here; each may throw a
  // Common::Error.
  virtual void ChangeLockLevel(LockLevel old_level, LockLevel new_level) = 0;
  virtual void ReleaseLock(LockLevel old_level) = 0;
  // Renews the lock held at `level`.
  virtual void NotifyLockLevel(LockLevel level) = 0;
};

}  // namespace Network::Storage
