// The objects behind the host's file and directory handles.
//
// A FileObject owns what was opened for one handle and a task queue through
// which every host operation on that handle passes: the operations run on the
// mount's task manager one at a time, in the order the host issued them. The
// mount handler makes the objects, keeps them in its handle table and destroys
// them on close; the operations table queues work on them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/common/error.h"
#include "core/include/file/dir.h"
#include "core/network/storage/backend/rio_dir/task_queue.h"
#include "lytfs.h"

namespace Network::Storage::Backend {

// Every operation returns the outcome and writes its out-parameters before it
// returns (as far as it got, also on failure). The defaults fail with 0x4001f
// "Invalid usage.": an operation the object's class does not provide.
class FileObject {
 public:
  explicit FileObject(std::shared_ptr<TaskQueue> queue) : queue_(std::move(queue)) {}
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;
  virtual ~FileObject();

  // The host's handle: the object's address.
  virtual uint64_t GetHandle() const { return reinterpret_cast<uint64_t>(this); }
  virtual bool IsDirectory() const { return false; }
  // Queues a task for this object (host calling thread).
  virtual Common::Error PushTask(LytTask task);
  // Runs `check` under the queue's mutex (see TaskQueue::CheckLocked); for an
  // object without a queue, directly.
  bool CheckQueueLocked(const std::function<bool()>& check) const;

  virtual Common::Error Read(void* buffer, uint64_t size, uint64_t offset, uint64_t* count);
  virtual Common::Error Append(const void* data, uint64_t size, uint8_t flag,
                               lytfs_append_status_t* status);
  virtual Common::Error Pad(uint64_t* value);
  virtual Common::Error Sync();
  virtual Common::Error Size(uint64_t* size);
  virtual Common::Error Write(const void* data, uint64_t size, uint64_t offset, uint64_t* count);
  virtual Common::Error Truncate(uint64_t size);
  virtual Common::Error Lock(uint32_t mode);
  virtual Common::Error Sparse(const uint64_t* values, uint64_t count);
  virtual Common::Error ReadDir(lytfs_readdir_status_t* status);
  virtual Common::Error GetAllocInfo(lytfs_alloc_status_t* status);

 private:
  std::shared_ptr<TaskQueue> queue_;  // empty for an invalid object
};

// Whether `object` is the only reference to its object, so that no task of it
// is queued or running. Tasks release their references under the object's
// queue mutex and the count is read under it, so a true answer comes after
// everything the object's tasks did (the caller may then use the object from
// its own thread, as the close's final Sync does).
bool IsIdle(const std::shared_ptr<FileObject>& object);

// The object for a handle that is not open: every PushTask returns `error`.
std::shared_ptr<FileObject> MakeInvalidFileObject(const Common::Error& error);

}  // namespace Network::Storage::Backend
