/*
 * Implements the mount's host-facing file system calls over a root rio_dir. Each path call
 * converts the host's UTF-8 path to UTF-16, opens a fresh work directory from the root, acts on it
 * and returns the error the store left there. Opened files and directory iterators become
 * FileObjects that are registered in handles_ under their handle. paths_ counts open handles per
 * path, so renames can refuse names that are open. Close and CloseDir pop only an idle object from
 * the table. The unmounting_ flag and the creating_ count stop new handles from appearing once
 * BeginUnmount has succeeded.
 */
#include "core/network/storage/backend/rio_dir/mount_handler.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/common/error_codes.h"
#include "core/common/tracing.h"
#include "core/include/file/ioctl.h"
#include "core/network/storage/backend/rio_dir/directory.h"
#include "core/network/storage/backend/rio_dir/file.h"

LYT_SOURCE_FILE("core/network/storage/backend/rio_dir/mount_handler");

namespace Network::Storage::Backend {

namespace {

constexpr uint32_t kFlagCreate = LYTFS_O_CREATE;
constexpr uint32_t kFlagTruncate = LYTFS_O_TRUNC;
constexpr uint32_t kFlagExclusive = LYTFS_O_EXCL;
constexpr uint32_t kFlagAppend = LYTFS_O_APPEND;
constexpr uint32_t kFlagShare = LYTFS_O_SHARE;

// Swap copies in pieces of this size.
constexpr size_t kSwapCopyChunk = 4u << 20;

Common::Error FileError(uint32_t code, const char* method, int line) {
  return Common::Error::File(code, LYT_SITE_AT(method, line));
}

// The error a call left in `object`; when a call returned nothing without
// leaving an error (a store breaking the convention), `code` at the caller.
Common::Error TakeOr(file_object& object, uint32_t code, Common::ErrorSite site) {
  Common::Error error = object.TakeLastError();
  // For example, if OpenParentDir returns null and records no error, the result is `code` at the
  // caller's site, so a null result never reads as success.
  return error.IsFailure() ? error : Common::Error::File(code, site);
}

// Whether a lookup's failure says that the entry is not there: the store's
// "not found" (0x40011) or the host's (0x02850002).
bool IsNotFound(const Common::Error& error) {
  return Common::ToHostStatus(error) == Common::kHostNotFound;
}

// Looks `path` up and sets *exists. Only "not found" means absent; any other
// failure of the lookup is returned, because an entry that could not be
// looked up may well exist, and the caller would then empty or replace it.
// Leaves no error behind in `work`.
Common::Error CheckExists(rio_dir& work, const std::u16string& path, bool* exists,
                          bool* directory = nullptr) {
  *exists = false;
  if (directory) *directory = false;
  // OpenParentDir is given a copy, so the caller's path is untouched whatever it does with `name`.
  // `name` is then what the parent is searched for.
  std::u16string name = path;
  std::unique_ptr<rio_dir> parent(work.OpenParentDir(name));
  Common::Error error;
  if (!parent) {
    error = TakeOr(work, Common::kErrNotFound, LYT_SITE);
  } else {
    std::unique_ptr<i_dir::iterator> entry(parent->GetIterator(name));
    if (!entry) {
      error = TakeOr(*parent, Common::kErrNotFound, LYT_SITE);
    } else {
      // An iterator can be returned yet carry an error; the entry counts as existing only when it
      // has none.
      error = entry->TakeLastError();
      *exists = !error.IsFailure();
      if (*exists && directory) *directory = entry->GetType() == kEntryDirectory;
    }
  }
  // The parent lookup can record an error in `work` even on the branches that took their error
  // from `parent` or the entry, so it is cleared on every path.
  work.ClearLastError();
  // Not found becomes success with *exists left false.
  if (error.IsFailure() && !IsNotFound(error)) return error;
  return Common::Success();
}

}  // namespace

// Decodes UTF-8 by hand and returns false on any malformed sequence. For example, F0 9F 98 80
// gives code 0x1F600. Minus 0x10000 that is 0xF600, which is written as the pair D800+0x3D = D83D
// and DC00+0x200 = DE00.
bool HostPathToUtf16(const char* path, std::u16string* out) {
  out->clear();
  // A null path gives an empty name and counts as success.
  if (!path) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(path);
  while (*p) {
    uint32_t lead = *p++;
    uint32_t code;
    int more;
    uint32_t minimum;
    if (lead < 0x80) {
      out->push_back(static_cast<char16_t>(lead));
      continue;
    } else if (lead >= 0xC0 && lead < 0xE0) {
      code = lead & 0x1F, more = 1, minimum = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      code = lead & 0x0F, more = 2, minimum = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF8) {
      code = lead & 0x07, more = 3, minimum = 0x10000;
    } else {
      return false;  // a stray continuation byte or a lead byte of no sequence
    }
    for (; more > 0; --more, ++p) {
      if ((*p & 0xC0) != 0x80) return false;  // truncated (the zero ends it too)
      code = (code << 6) | (*p & 0x3F);
    }
    // Overlong forms are rejected: C0 80 decodes to 0, which is below the two-byte minimum of
    // 0x80. Anything past U+10FFFF is rejected too.
    if (code < minimum || code > 0x10FFFF) return false;
    if (code >= 0x10000) {
      code -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(code));
    }
  }
  return true;
}

MountHandlerImpl::MountHandlerImpl(std::unique_ptr<rio_dir> root,
                                   std::shared_ptr<TaskManager> task_manager)
    : task_manager_(std::move(task_manager)), root_(std::move(root)) {}

MountHandlerImpl::~MountHandlerImpl() {
  // Stops the manager when this is its last reference: tasks still queued run
  // against a complete handler, then the threads are joined.
  task_manager_.reset();
  handles_.clear();
  paths_.clear();
  // root_ is released last, after the handle objects and the path counts.
  root_.reset();
}

Common::Error MountHandlerImpl::MakeWorkDir(std::unique_ptr<rio_dir>* work) {
  // root_mutex_ guards only the root. Each call then works in its own rio_dir opened at ".", so
  // errors recorded by one call stay in that call's work directory.
  std::lock_guard<Common::RecursiveMutex> lock(root_mutex_);
  work->reset(root_->OpenDir(u"."));
  if (!*work) return TakeOr(*root_, Common::kErrOpen, LYT_SITE);
  return Common::Success();
}

std::shared_ptr<FileObject> MountHandlerImpl::GetFileObject(uint64_t handle) {
  {
    std::lock_guard<Common::RecursiveMutex> lock(table_mutex_);
    auto it = handles_.find(handle);
    if (it != handles_.end()) return it->second.object;
  }
  // The lock is released before the placeholder is built. Its PushTask returns invalid handle, so
  // the caller never gets null.
  return MakeInvalidFileObject(FileError(Common::kErrInvalidHandle, "GetFileObject", 281));
}

bool MountHandlerImpl::HasOpenObjects() {
  std::lock_guard<Common::RecursiveMutex> lock(table_mutex_);
  return !handles_.empty();
}

Common::Error MountHandlerImpl::OpenFile(const char* path, uint32_t flags,
                                         std::unique_ptr<raccess_file>* file) {
  // Access 0 is invalid; 1 is read, 2 read-write and 3 write.
  const uint32_t access = flags & kAccessMask;
  if (access == 0) return FileError(Common::kErrInvalidUsage, "OpenOrCreateFile", 206);
  // Exclusive is accepted only together with create.
  if ((flags & (kFlagCreate | kFlagExclusive)) == kFlagExclusive) {
    return FileError(Common::kErrInvalidUsage, "OpenOrCreateFile", 209);
  }
  std::u16string wide;
  if (!HostPathToUtf16(path, &wide)) return FileError(Common::kErrOpen, "OpenOrCreateFile", 213);
  std::unique_ptr<rio_dir> work;
  if (Common::Error error = MakeWorkDir(&work); error.IsFailure()) return error;
  bool exists, directory;
  // Any lookup failure other than not found stops the open before anything is created or emptied.
  if (Common::Error error = CheckExists(*work, wide, &exists, &directory); error.IsFailure())
    return error;
  const bool create = flags & kFlagCreate;
  const bool truncate = flags & kFlagTruncate;
  // A directory is no file to write: in a store of blobs, writing under its
  // name would make a file of the same name beside it, which hides the
  // directory from listings.
  if (directory && (access != kAccessRead || create || truncate)) {
    return FileError(Common::kErrOpen, "OpenOrCreateFile", __LINE__);
  }
  // Truncating an existing file through a read-only open is refused. A read-only create of a
  // missing file still falls through to CreateIO.
  if (access == kAccessRead && exists && truncate) {
    return FileError(Common::kErrReadOnly, "OpenOrCreateFile", 218);
  }
  if (!create && !exists) {
    return Common::Error(Common::kHostNotFound, LYT_SITE_AT("OpenOrCreateFile", 221));
  }
  if (create && (flags & kFlagExclusive) && exists) {
    return Common::Error(Common::kHostExists, LYT_SITE_AT("OpenOrCreateFile", 224));
  }
  const bool share = flags & kFlagShare;
  std::unique_ptr<raccess_file> opened;
  // Both truncation and a new file go through CreateIO. For example, CREATE with read-write access
  // on an existing file without TRUNC reaches OpenIO and keeps the content.
  if (truncate || (create && !exists)) {
    opened.reset(work->CreateIO(wide, share, nullptr));
  } else if (access == kAccessRead) {
    opened.reset(work->OpenI(wide, share));
  } else if (access == kAccessReadWrite) {
    opened.reset(work->OpenIO(wide, share));
  } else {
    opened.reset(work->OpenO(wide, share));
  }
  // The store's own error is checked before the pointer, so the host sees that error rather than a
  // generic open failure.
  Common::Error error = work->TakeLastError();
  if (error.IsFailure()) return error;
  if (!opened) return FileError(Common::kErrOpen, "OpenOrCreateFile", __LINE__);
  if (flags & kFlagAppend) {
    append_mode_ioctl request;
    opened->IOCTL(&request);
    error = opened->TakeLastError();
    // A store without an append mode is accepted as it is.
    if (error.IsFailure() && error.Code() != Common::kErrNotSupported) return error;
  }
  *file = std::move(opened);
  return Common::Success();
}

Common::Error MountHandlerImpl::Register(const std::shared_ptr<FileObject>& object,
                                         const char* path) {
  std::lock_guard<Common::RecursiveMutex> lock(table_mutex_);
  // After BeginUnmount succeeds, registration is refused, and the caller's new object goes away
  // with its last reference.
  if (unmounting_) return Common::Error::File(Common::kErrCanceled, LYT_SITE);
  // The object's handle is the key; operator[] creates the entry.
  HandleEntry& entry = handles_[object->GetHandle()];
  entry.path = path ? path : "";
  entry.object = object;
  // This counts the open handles per path. Two opens of one path give 2, and PopFileObject counts
  // down and erases the entry at zero.
  ++paths_[entry.path];
  return Common::Success();
}

Common::Error MountHandlerImpl::CheckNotUnmounting() {
  std::lock_guard<Common::RecursiveMutex> lock(table_mutex_);
  if (unmounting_) return Common::Error::File(Common::kErrCanceled, LYT_SITE);
  return Common::Success();
}

Common::Error MountHandlerImpl::BeginHandleCreation() {
  std::lock_guard<Common::RecursiveMutex> lock(table_mutex_);
  if (unmounting_) return Common::Error::File(Common::kErrCanceled, LYT_SITE);
  // While creating_ is above zero, BeginUnmount refuses.
  ++creating_;
  return Common::Success();
}

void MountHandlerImpl::EndHandleCreation() {
  std::lock_guard<Common::RecursiveMutex> lock(table_mutex_);
  // The count never drops below zero, even for an unmatched call.
  if (creating_ > 0) --creating_;
}

bool MountHandlerImpl::BeginUnmount() {
  std::lock_guard<Common::RecursiveMutex> lock(table_mutex_);
  // Unmount can begin only with no handles open and no creation under way. After it begins,
  // Register, BeginHandleCreation and CheckNotUnmounting all return canceled.
  if (!handles_.empty() || creating_ > 0) return false;
  unmounting_ = true;
  return true;
}

Common::Error MountHandlerImpl::Open(const char* path, uint32_t flags, uint64_t* handle) {
  // This is an early exit only: Register checks again under the lock, because an unmount can begin
  // while the file is being opened.
  if (Common::Error error = CheckNotUnmounting(); error.IsFailure()) return error;
  std::unique_ptr<raccess_file> file;
  if (Common::Error error = OpenFile(path, flags, &file); error.IsFailure()) return error;
  std::shared_ptr<FileObject> object;
  if (Common::Error error = MakeLytFile(std::move(file), flags, task_manager_, &object);
      error.IsFailure()) {
    return error;
  }
  if (Common::Error error = Register(object, path); error.IsFailure()) return error;
  *handle = object->GetHandle();
  return Common::Success();
}

Common::Error MountHandlerImpl::PopFileObject(uint64_t handle, bool directory,
                                              std::shared_ptr<FileObject>* object) {
  std::lock_guard<Common::RecursiveMutex> lock(table_mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    return FileError(Common::kErrInvalidHandle, "PopFileObject", 486);
  }
  // Any reference besides the table's is a task of the object, queued or
  // running (or a host thread about to queue one).
  if (!IsIdle(it->second.object)) {
    return Common::Error(Common::kHostObjectBusy, LYT_SITE_AT("PopFileObject", 489));
  }
  // Busy is checked before type. A directory handle passed to Close fails here and stays in the
  // table.
  if (it->second.object->IsDirectory() != directory) {
    return FileError(Common::kErrInvalidUsage, "PopFileObject", 492);
  }
  auto path = paths_.find(it->second.path);
  // The count is erased at zero, so CheckBothClosed sees only paths that are still open.
  if (path != paths_.end() && --path->second == 0) paths_.erase(path);
  *object = std::move(it->second.object);
  handles_.erase(it);
  return Common::Success();
}

Common::Error MountHandlerImpl::Close(uint64_t handle) {
  // The handle leaves the table before its final Sync. The busy check
  // (IsIdle) orders the Sync after everything the object's tasks did, and
  // once the handle is gone no new task can reach the object, so the Sync
  // never overlaps a queued operation.
  std::shared_ptr<FileObject> object;
  if (Common::Error error = PopFileObject(handle, false, &object); error.IsFailure()) {
    return error;
  }
  // The Sync runs on the closing thread. If it fails, the failure is reported and returned, but
  // the handle is already gone and the host cannot retry it.
  Common::Error result = object->Sync();
  if (result.IsFailure()) Common::ReportError(1, result);
  object.reset();
  return result;
}

Common::Error MountHandlerImpl::CloseDir(uint64_t handle) {
  std::shared_ptr<FileObject> object;
  // A directory has no final Sync; releasing the popped object ends it.
  return PopFileObject(handle, true, &object);
}

Common::Error MountHandlerImpl::GetDirIterator(const char* path, uint64_t* handle) {
  if (Common::Error error = CheckNotUnmounting(); error.IsFailure()) return error;
  std::u16string wide;
  if (!HostPathToUtf16(path, &wide)) return FileError(Common::kErrNotFound, "GetDirIterator", 168);
  std::unique_ptr<rio_dir> work;
  if (Common::Error error = MakeWorkDir(&work); error.IsFailure()) return error;
  std::unique_ptr<rio_dir> directory(work->OpenDir(wide));
  std::unique_ptr<i_dir::iterator> iterator;
  Common::Error error;
  if (directory) {
    iterator.reset(directory->GetIterator());
    error = directory->TakeLastError();
    // A null iterator without a recorded error still counts as not found.
    if (!error.IsFailure() && !iterator)
      error = FileError(Common::kErrNotFound, "GetDirIterator", __LINE__);
  } else {
    error = TakeOr(*work, Common::kErrNotFound, LYT_SITE);
  }
  // The work directory is released before the object is built; `directory` itself moves into the
  // object.
  work.reset();
  if (error.IsFailure()) {
    iterator.reset();
    return error;
  }
  std::shared_ptr<FileObject> object =
      MakeLytDirectory(std::move(directory), std::move(iterator), task_manager_);
  if (Common::Error error = Register(object, path); error.IsFailure()) return error;
  *handle = object->GetHandle();
  return Common::Success();
}

Common::Error MountHandlerImpl::Stat(const char* path, lytfs_stat_t* st) {
  // The record is zeroed first, so every failure leaves zeros in *st.
  std::memset(st, 0, sizeof *st);
  std::u16string name;
  if (!HostPathToUtf16(path, &name)) return FileError(Common::kErrNotFound, "Stat", 134);
  std::unique_ptr<rio_dir> work;
  if (Common::Error error = MakeWorkDir(&work); error.IsFailure()) return error;
  std::unique_ptr<rio_dir> parent(work->OpenParentDir(name));
  if (!parent) return TakeOr(*work, Common::kErrNotFound, LYT_SITE);
  std::unique_ptr<i_dir::iterator> entry(parent->GetIterator(name));
  if (!entry) return TakeOr(*parent, Common::kErrNotFound, LYT_SITE);
  if (entry->Failed()) return entry->TakeLastError();
  lytfs_stat_t record{};
  // Major in the high 32 bits, minor in the low. For example, major 8 and minor 1 give
  // 0x800000001.
  record.dev = (uint64_t{entry->GetDeviceMajor()} << 32) + entry->GetDeviceMinor();
  record.ino = entry->GetFileId();
  record.size = entry->GetSize();
  record.blksize = 4096;
  record.allocated = entry->GetAllocatedSize();
  record.atime = entry->GetAccessTime();
  record.mtime = entry->GetModificationTime();
  record.ctime = entry->GetChangeTime();
  // The getters are checked once, after all of them ran. *st receives the record only if none of
  // them left an error.
  Common::Error error = entry->TakeLastError();
  if (!error.IsFailure()) *st = record;
  return error;
}

Common::Error MountHandlerImpl::GetFilePath(uint64_t handle, std::string* path) {
  std::lock_guard<Common::RecursiveMutex> lock(table_mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return FileError(Common::kErrInvalidHandle, "GetFilePath", 507);
  *path = it->second.path;
  return Common::Success();
}

Common::Error MountHandlerImpl::Stat(uint64_t handle, lytfs_stat_t* st) {
  std::string path;
  // Stats the path the handle was registered under; after Swap, that is the exchanged path.
  if (Common::Error error = GetFilePath(handle, &path); error.IsFailure()) return error;
  return Stat(path.c_str(), st);
}

Common::Error MountHandlerImpl::MakeDir(const char* path) {
  std::u16string wide;
  if (!HostPathToUtf16(path, &wide)) return FileError(Common::kErrCreate, "MakeDir", 121);
  std::unique_ptr<rio_dir> work;
  if (Common::Error error = MakeWorkDir(&work); error.IsFailure()) return error;
  // The outcome is read from the error CreateDir left in the work directory.
  work->CreateDir(wide, nullptr);
  return work->TakeLastError();
}

Common::Error MountHandlerImpl::Unlink(const char* path) {
  std::u16string wide;
  if (!HostPathToUtf16(path, &wide)) return FileError(Common::kErrDelete, "Unlink", 99);
  std::unique_ptr<rio_dir> work;
  if (Common::Error error = MakeWorkDir(&work); error.IsFailure()) return error;
  work->Remove(wide);
  return work->TakeLastError();
}

Common::Error MountHandlerImpl::RemoveDir(const char* path) {
  std::u16string wide;
  if (!HostPathToUtf16(path, &wide)) return FileError(Common::kErrDelete, "RemoveDir", 110);
  std::unique_ptr<rio_dir> work;
  if (Common::Error error = MakeWorkDir(&work); error.IsFailure()) return error;
  work->RemoveDir(wide);
  return work->TakeLastError();
}

Common::Error MountHandlerImpl::CheckBothClosed(const char* old_path, const char* new_path) {
  // A null path is treated as "", matching how Register records it.
  if (!old_path) old_path = "";
  if (!new_path) new_path = "";
  std::lock_guard<Common::RecursiveMutex> lock(table_mutex_);
  // If either path has an open handle, the call fails with kHostFileOpen, naming that path.
  if (paths_.count(old_path)) {
    return Common::Error::FileName(Common::kHostFileOpen, old_path,
                                   LYT_SITE_AT("CheckBothClosed", 523));
  }
  if (paths_.count(new_path)) {
    return Common::Error::FileName(Common::kHostFileOpen, new_path,
                                   LYT_SITE_AT("CheckBothClosed", 526));
  }
  return Common::Success();
}

Common::Error MountHandlerImpl::Rename(const char* old_path, const char* new_path) {
  if (Common::Error error = CheckBothClosed(old_path, new_path); error.IsFailure()) return error;
  std::u16string from, to;
  if (!HostPathToUtf16(old_path, &from)) return FileError(Common::kErrRename, "Rename", 86);
  if (!HostPathToUtf16(new_path, &to)) return FileError(Common::kErrRename, "Rename", 88);
  std::unique_ptr<rio_dir> work;
  if (Common::Error error = MakeWorkDir(&work); error.IsFailure()) return error;
  // Plain Rename does not look at the target; what happens to an existing one is up to the store.
  work->Rename(from, to);
  return work->TakeLastError();
}

Common::Error MountHandlerImpl::RenameSafe(const char* old_path, const char* new_path) {
  if (Common::Error error = CheckBothClosed(old_path, new_path); error.IsFailure()) return error;
  std::u16string from, to;
  if (!HostPathToUtf16(old_path, &from)) return FileError(Common::kErrRename, "RenameSafe", 184);
  if (!HostPathToUtf16(new_path, &to)) return FileError(Common::kErrRename, "RenameSafe", 186);
  std::unique_ptr<rio_dir> work;
  if (Common::Error error = MakeWorkDir(&work); error.IsFailure()) return error;
  bool exists;
  // A lookup failure other than not found is returned, rather than renaming over an entry that may
  // exist.
  if (Common::Error error = CheckExists(*work, to, &exists); error.IsFailure()) return error;
  if (exists) return Common::Error(Common::kHostExists, LYT_SITE_AT("RenameSafe", 190));
  work->Rename(from, to);
  return work->TakeLastError();
}

Common::Error MountHandlerImpl::Clone(const char*, const char*) {
  // Cloning is never supported and always fails.
  return FileError(Common::kErrNotSupported, "Clone", 378);
}

// Requires two open, idle, non-directory handles with different paths. It copies the content at
// the first path over the file at the second and then exchanges the two handles' recorded paths.
Common::Error MountHandlerImpl::Swap(uint64_t first, uint64_t second) {
  std::string first_path, second_path;
  {
    std::lock_guard<Common::RecursiveMutex> lock(table_mutex_);
    auto a = handles_.find(first);
    if (a == handles_.end()) return FileError(Common::kErrInvalidHandle, "Swap", 399);
    auto b = handles_.find(second);
    if (b == handles_.end()) return FileError(Common::kErrInvalidHandle, "Swap", 401);
    if (a->second.object->IsDirectory()) return FileError(Common::kErrInvalidUsage, "Swap", 404);
    if (b->second.object->IsDirectory()) return FileError(Common::kErrInvalidUsage, "Swap", 406);
    if (!IsIdle(a->second.object)) {
      return Common::Error(Common::kHostObjectBusy, LYT_SITE_AT("Swap", 409));
    }
    if (!IsIdle(b->second.object)) {
      return Common::Error(Common::kHostObjectBusy, LYT_SITE_AT("Swap", 411));
    }
    first_path = a->second.path;
    second_path = b->second.path;
  }
  // Both handles on one path cannot be exchanged, so this is invalid usage.
  if (first_path == second_path) return FileError(Common::kErrInvalidUsage, "Swap", 418);

  std::unique_ptr<raccess_file> source, target;
  // Both files are opened afresh by path, not through the handle objects. The target is truncated
  // before any byte is copied.
  if (Common::Error error = OpenFile(first_path.c_str(), kAccessRead, &source); error.IsFailure()) {
    return error;
  }
  if (Common::Error error = OpenFile(second_path.c_str(), kAccessWrite | kFlagTruncate, &target);
      error.IsFailure()) {
    return error;
  }
  // The opened files must offer reading and writing respectively; otherwise the call fails with a
  // copy error.
  auto* in = dynamic_cast<ri_file*>(source.get());
  auto* out = dynamic_cast<ro_file*>(target.get());
  if (!in || !out) return FileError(Common::kErrCopy, "Swap", __LINE__);

  // Copies piece by piece; every failure of either file ends the swap with
  // that failure (a failed size query must not pass for an empty file).
  uint64_t remaining = in->GetSize();
  if (in->Failed()) return in->TakeLastError();
  // The buffer holds at most 4 MiB. For example, 10 MiB is copied as 4, 4 and 2 MiB, and an empty
  // file gets a zero-size buffer and skips the loop.
  std::vector<unsigned char> buffer(std::min<uint64_t>(remaining, kSwapCopyChunk));
  while (remaining > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(remaining, buffer.size()));
    size_t got = 0;
    in->Read(buffer.data(), piece, &got);
    if (in->Failed()) return in->TakeLastError();
    // A short read means the file shrank after its size was taken.
    if (got < piece) return FileError(Common::kErrChanged, "Swap", 442);
    size_t put = 0;
    out->Write(buffer.data(), piece, &put);
    if (out->Failed()) return out->TakeLastError();
    if (put < piece) return FileError(Common::kErrCopy, "Swap", 445);
    remaining -= piece;
  }
  out->Flush();
  if (out->Failed()) return out->TakeLastError();

  {
    std::lock_guard<Common::RecursiveMutex> lock(table_mutex_);
    auto a = handles_.find(first);
    auto b = handles_.find(second);
    // The lock was released during the copy, so either handle may have closed. In that case the
    // paths stay as they were, the problem is reported and the call still succeeds.
    if (a != handles_.end() && b != handles_.end()) {
      std::swap(a->second.path, b->second.path);
    } else {
      Common::ReportError(1, FileError(Common::kErrInvalidUsage, "Swap", 456));
    }
  }
  return Common::Success();
}

}  // namespace Network::Storage::Backend
