/*
 * Gives FileObject its base behaviour: PushTask forwards a task to the object's queue, and each
 * file or directory operation fails with invalid usage unless a subclass overrides it. An object
 * made without a queue stands in for a handle that is not open. MakeInvalidFileObject builds one
 * whose PushTask returns a fixed error, so callers can queue work without testing the handle
 * first. IsIdle reads the shared_ptr use count under the queue's lock to tell whether any task
 * still holds the object.
 */
#include "core/network/storage/backend/rio_dir/file_object.h"

#include "core/common/error_codes.h"

LYT_SOURCE_FILE("core/network/storage/backend/rio_dir/file_object");

namespace Network::Storage::Backend {

namespace {

Common::Error InvalidUsage(const char* method, int line) {
  return Common::Error::File(Common::kErrInvalidUsage, LYT_SITE_AT(method, line));
}

// A handle that is not in the mount's table: it has no queue and answers
// every PushTask with the error it was made with.
class InvalidFileObject final : public FileObject {
 public:
  explicit InvalidFileObject(const Common::Error& error) : FileObject(nullptr), error_(error) {}
  Common::Error PushTask(LytTask) override { return error_; }

 private:
  const Common::Error error_;
};

}  // namespace

FileObject::~FileObject() = default;

Common::Error FileObject::PushTask(LytTask task) {
  // Without a queue there is nowhere to run the task, so this returns invalid usage instead of
  // dereferencing the empty pointer.
  if (!queue_) return InvalidUsage("PushTask", 72);
  return queue_->Push(std::move(task));
}

bool FileObject::CheckQueueLocked(const std::function<bool()>& check) const {
  // With no queue, no task can race the check, so it runs without a lock.
  return queue_ ? queue_->CheckLocked(check) : check();
}

bool IsIdle(const std::shared_ptr<FileObject>& object) {
  // The count includes the caller's reference. For example, the table's entry plus one queued task
  // gives 2, which is not idle.
  return object->CheckQueueLocked([&object] { return object.use_count() == 1; });
}

Common::Error FileObject::Read(void*, uint64_t, uint64_t, uint64_t*) {
  return InvalidUsage("Read", 77);
}
Common::Error FileObject::Append(const void*, uint64_t, uint8_t, lytfs_append_status_t*) {
  return InvalidUsage("Append", 82);
}
Common::Error FileObject::Pad(uint64_t*) {
  return InvalidUsage("Pad", 87);
}
Common::Error FileObject::Sync() {
  return InvalidUsage("Sync", 92);
}
Common::Error FileObject::Size(uint64_t*) {
  return InvalidUsage("Size", 97);
}
Common::Error FileObject::Write(const void*, uint64_t, uint64_t, uint64_t*) {
  return InvalidUsage("Write", 102);
}
Common::Error FileObject::Truncate(uint64_t) {
  return InvalidUsage("Truncate", 107);
}
Common::Error FileObject::Lock(uint32_t) {
  return InvalidUsage("Lock", 112);
}
Common::Error FileObject::Sparse(const uint64_t*, uint64_t) {
  return InvalidUsage("Sparse", 117);
}
Common::Error FileObject::ReadDir(lytfs_readdir_status_t*) {
  return InvalidUsage("ReadDir", 122);
}
Common::Error FileObject::GetAllocInfo(lytfs_alloc_status_t*) {
  return InvalidUsage("GetAllocInfo", 127);
}

std::shared_ptr<FileObject> MakeInvalidFileObject(const Common::Error& error) {
  return std::make_shared<InvalidFileObject>(error);
}

}  // namespace Network::Storage::Backend
