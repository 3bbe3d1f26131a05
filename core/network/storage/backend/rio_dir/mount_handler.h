// The mount handler: one per mount. It owns the mount's root directory, the
// table of open file and directory handles and a reference to the mount's
// task manager, and runs every path operation of the host and the opening
// and closing of handles.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/unix/mutex_unix.h"
#include "core/include/file/dir.h"
#include "core/network/storage/backend/rio_dir/file_object.h"
#include "core/network/storage/common/task.h"
#include "lytfs.h"

namespace Network::Storage::Backend {

// Every operation returns the outcome and writes its out-parameters only on
// success; nothing throws to the caller. Handle operations run on the task
// manager's workers; GetFileObject also runs on the host's calling threads.
class MountHandler {
 public:
  virtual ~MountHandler() = default;

  // The object of a handle, or an invalid object holding 0x40025 (never empty).
  virtual std::shared_ptr<FileObject> GetFileObject(uint64_t handle) = 0;
  virtual TaskManager& GetTaskManager() = 0;
  virtual bool HasOpenObjects() = 0;
  virtual Common::Error Open(const char* path, uint32_t flags, uint64_t* handle) = 0;
  virtual Common::Error Close(uint64_t handle) = 0;
  virtual Common::Error Rename(const char* old_path, const char* new_path) = 0;
  virtual Common::Error Unlink(const char* path) = 0;
  virtual Common::Error RemoveDir(const char* path) = 0;
  virtual Common::Error MakeDir(const char* path) = 0;
  virtual Common::Error Stat(const char* path, lytfs_stat_t* st) = 0;
  virtual Common::Error Stat(uint64_t handle, lytfs_stat_t* st) = 0;
  virtual Common::Error GetDirIterator(const char* path, uint64_t* handle) = 0;
  virtual Common::Error CloseDir(uint64_t handle) = 0;
  virtual Common::Error Clone(const char* source_path, const char* target_path) = 0;
  virtual Common::Error RenameSafe(const char* old_path, const char* new_path) = 0;
  virtual Common::Error Swap(uint64_t first, uint64_t second) = 0;

  // Handle creation against unmount. The operations table calls
  // BeginHandleCreation in the host's calling thread before it queues an
  // open or opendir, and EndHandleCreation once that operation has returned
  // (before its callback), so that the handler knows of every handle that
  // may still be made. BeginHandleCreation fails with 0x4000f once the
  // unmount has begun.
  virtual Common::Error BeginHandleCreation() = 0;
  virtual void EndHandleCreation() = 0;
  // The unmount's check: false while a handle is open or an open or opendir
  // is queued or running; otherwise true, and from then on no handle is made
  // any more, so that the handler may be destroyed.
  virtual bool BeginUnmount() = 0;
};

class MountHandlerImpl final : public MountHandler {
 public:
  MountHandlerImpl(std::unique_ptr<rio_dir> root, std::shared_ptr<TaskManager> task_manager);
  // Releases the task manager first (its queued tasks still run, then its
  // threads are joined), then the tables and the root directory.
  ~MountHandlerImpl() override;

  std::shared_ptr<FileObject> GetFileObject(uint64_t handle) override;
  TaskManager& GetTaskManager() override { return *task_manager_; }
  bool HasOpenObjects() override;
  Common::Error Open(const char* path, uint32_t flags, uint64_t* handle) override;
  Common::Error Close(uint64_t handle) override;
  Common::Error Rename(const char* old_path, const char* new_path) override;
  Common::Error Unlink(const char* path) override;
  Common::Error RemoveDir(const char* path) override;
  Common::Error MakeDir(const char* path) override;
  Common::Error Stat(const char* path, lytfs_stat_t* st) override;
  Common::Error Stat(uint64_t handle, lytfs_stat_t* st) override;
  Common::Error GetDirIterator(const char* path, uint64_t* handle) override;
  Common::Error CloseDir(uint64_t handle) override;
  Common::Error Clone(const char* source_path, const char* target_path) override;
  Common::Error RenameSafe(const char* old_path, const char* new_path) override;
  Common::Error Swap(uint64_t first, uint64_t second) override;
  Common::Error BeginHandleCreation() override;
  void EndHandleCreation() override;
  bool BeginUnmount() override;

 private:
  struct HandleEntry {
    std::string path;  // as the host gave it
    std::shared_ptr<FileObject> object;
  };

  // A fresh directory object for the mount root, so that path operations
  // running in parallel each use their own directory object.
  Common::Error MakeWorkDir(std::unique_ptr<rio_dir>* work);
  // Open's steps up to the opened file (no object is made).
  Common::Error OpenFile(const char* path, uint32_t flags, std::unique_ptr<raccess_file>* file);
  // Fails with 0x4000f once the unmount has begun (before an open does
  // anything that shows).
  Common::Error CheckNotUnmounting();
  // Enters the object into the tables; fails (and leaves the object to the
  // caller) once the unmount has begun.
  Common::Error Register(const std::shared_ptr<FileObject>& object, const char* path);
  // Takes the handle out of the table (close and closedir).
  Common::Error PopFileObject(uint64_t handle, bool directory, std::shared_ptr<FileObject>* object);
  Common::Error CheckBothClosed(const char* old_path, const char* new_path);
  Common::Error GetFilePath(uint64_t handle, std::string* path);

  std::shared_ptr<TaskManager> task_manager_;
  // Guards root_ while a working copy is made (MakeWorkDir, on the workers
  // that run path operations); the copies themselves need no lock.
  Common::RecursiveMutex root_mutex_;
  std::unique_ptr<rio_dir> root_;
  // Guards handles_, paths_, creating_ and unmounting_. Taken by host calling
  // threads (GetFileObject, BeginHandleCreation), by workers (open, close,
  // rename checks, stat by handle, swap, EndHandleCreation) and by the
  // unmount thread (BeginUnmount); held only for lookups and updates, never
  // while a directory, a file object or a callback runs.
  Common::RecursiveMutex table_mutex_;
  std::map<uint64_t, HandleEntry> handles_;
  std::map<std::string, uint64_t> paths_;  // path -> number of handles open on it
  uint64_t creating_ = 0;                  // opens and opendirs queued or running
  bool unmounting_ = false;                // set by BeginUnmount: no handle is made any more
};

// Strict UTF-8 (up to the terminating zero) to UTF-16: refuses stray
// continuation bytes, truncated sequences, lead bytes that start no sequence,
// values above U+10FFFF and overlong forms; three-byte forms of surrogate
// values are accepted. A null path converts to the empty path.
bool HostPathToUtf16(const char* path, std::u16string* out);

}  // namespace Network::Storage::Backend
