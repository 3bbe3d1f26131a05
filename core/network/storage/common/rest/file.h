// Network::Storage::File: the storage file interface that the environment's
// OpenFile hands out. Files are held by shared reference.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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

// A file stored as blobs of one container; made by the environment's
// MakeFile.
class RestFile : public File {
 public:
  // Removes the file from the store.
  virtual void Remove() = 0;
  // Moves the file to the blob `blob` of `container`.
  virtual void Rename(const std::string& container, const std::string& blob) = 0;
};

// What OpenFile returns: forwards every File operation to the real file.
class FileDelegate : public File {
 public:
  explicit FileDelegate(std::shared_ptr<RestFile> file) : file_(std::move(file)) {}

  void ChangeLockLevel(LockLevel old_level, LockLevel new_level) override {
    file_->ChangeLockLevel(old_level, new_level);
  }
  void ReleaseLock(LockLevel old_level) override { file_->ReleaseLock(old_level); }
  void NotifyLockLevel(LockLevel level) override { file_->NotifyLockLevel(level); }

  const std::shared_ptr<RestFile>& GetFile() const { return file_; }

 private:
  std::shared_ptr<RestFile> file_;
};

}  // namespace Network::Storage
