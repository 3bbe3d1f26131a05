/*
 * Loads the backend library, resolves its mount and unmount entry points, and turns each session
 * operation into one call through the operations table that a successful mount leaves in the
 * record. Every asynchronous call allocates a Pending holding the caller's completion and copies
 * of its path strings. The library gets Pending::Complete as its callback with that Pending as
 * user data, and Complete frees it after running the completion. Each synchronous form wraps its
 * asynchronous twin in Wait, which blocks until the completion has stored the status. Operations
 * read record_.ops and record_.handle, so they need a mount that filled the record;
 * ParseDirEntries stands apart and decodes readdir buffers.
 */
#include "host/lyt_host.h"

#include <dlfcn.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace LytHost {

namespace {

// What an asynchronous call keeps alive until its callback: the caller's
// completion, copies of the path arguments and, for a mount, the params record.
struct Pending {
  Completion done;
  // Copy of the first path argument. Its c_str() is what the library receives, and it stays valid
  // because the Pending lives until Complete runs.
  std::string first;
  std::string second;
  // Used only by a mount. Its config_path points into `first`, and the library is handed the
  // address of this member.
  lytfs_params_t params{};

  // Takes ownership of the Pending, so it is freed right after `done` runs, or with no call when
  // `done` is empty. The library must therefore call this once per issued operation. The status
  // goes to `done` unchanged.
  static void Complete(void* user_data, uint32_t status) {
    std::unique_ptr<Pending> self(static_cast<Pending*>(user_data));
    if (self->done) self->done(status);
  }
};

// Calls without path arguments leave both strings empty. Ownership of the returned object passes
// to Complete through the library's user-data pointer.
Pending* NewPending(Completion done, std::string first = {}, std::string second = {}) {
  auto* pending = new Pending;
  pending->done = std::move(done);
  pending->first = std::move(first);
  pending->second = std::move(second);
  return pending;
}

// Issues an asynchronous call and waits for its completion. The completion
// notifies while holding the mutex, so the waiter cannot return (and destroy
// the mutex and condition) before the notification is done.
template <class Issue>
uint32_t Wait(Issue&& issue) {
  // These locals live on Wait's stack and the lambda captures them by reference, which holds only
  // because Wait does not return until `finished` is set.
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  uint32_t result = 0;
  // The completion may run on a library thread or inline, before `issue` returns. The predicate
  // wait below covers both cases: if it already ran, `finished` is true and the wait returns at
  // once.
  issue([&](uint32_t status) {
    std::lock_guard<std::mutex> lock(mutex);
    result = status;
    finished = true;
    finished_cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  finished_cv.wait(lock, [&] { return finished; });
  return result;
}

}  // namespace

// Linear search over a fixed table. A known code gives "NAME (0x...)". Any other code gives only
// the hex, e.g. 2 not in the table reads "0x00000002".
std::string StatusName(uint32_t status) {
  struct Row {
    uint32_t status;
    const char* name;
  };
  static constexpr Row kNames[] = {
      {LYTFS_OK, "LYTFS_OK"},
      {LYTFS_ERR_NOT_FOUND, "LYTFS_ERR_NOT_FOUND"},
      {LYTFS_ERR_BUSY, "LYTFS_ERR_BUSY"},
      {LYTFS_ERR_OBJECTS_OPEN, "LYTFS_ERR_OBJECTS_OPEN"},
      {LYTFS_ERR_TASK_LIMIT, "LYTFS_ERR_TASK_LIMIT"},
      {LYTFS_ERR_ACCESS_MODE, "LYTFS_ERR_ACCESS_MODE"},
      {LYTFS_ERR_FILE_OPEN, "LYTFS_ERR_FILE_OPEN"},
      {LYTFS_ERR_READDIR_BUFFER, "LYTFS_ERR_READDIR_BUFFER"},
      {LYTFS_ERR_READDIR_END, "LYTFS_ERR_READDIR_END"},
      {LYTFS_ERR_EXISTS, "LYTFS_ERR_EXISTS"},
      {LYTFS_ERR_NOT_SUPPORTED, "LYTFS_ERR_NOT_SUPPORTED"},
      {LYTFS_ERR_DISK_FULL, "LYTFS_ERR_DISK_FULL"},
      {LYTFS_ERR_OPEN_FAILED, "LYTFS_ERR_OPEN_FAILED"},
      {LYTFS_ERR_READ_ONLY, "LYTFS_ERR_READ_ONLY"},
      {LYTFS_ERR_INVALID_USAGE, "LYTFS_ERR_INVALID_USAGE"},
      {LYTFS_ERR_INVALID_HANDLE, "LYTFS_ERR_INVALID_HANDLE"},
      {LYTFS_ERR_CHANGED, "LYTFS_ERR_CHANGED"},
      {LYTFS_ERR_CANCELED, "LYTFS_ERR_CANCELED"},
      {LYTFS_ERR_CONFIGURATION, "LYTFS_ERR_CONFIGURATION"},
  };
  // "0x" plus eight digits plus the terminator takes 11 bytes, which fits in 16.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", status);
  for (const Row& row : kNames) {
    if (row.status == status) return std::string(row.name) + " (" + hex + ")";
  }
  return hex;
}

std::unique_ptr<Library> Library::Load(const std::string& path, std::string* error) {
  // RTLD_NODELETE: the library's detached threads may still be finishing
  // after the last callback, so its code is never unmapped.
  void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  // dlerror() describes the failed dlopen. The message is copied into `error` before any other
  // loader call can replace it.
  if (!dl) {
    if (error) *error = dlerror();
    return nullptr;
  }
  std::unique_ptr<Library> library(new Library);
  // dl_ is set before the symbols are looked up, so a null return below still runs ~Library and
  // closes the handle.
  library->dl_ = dl;
  library->mount_ = reinterpret_cast<lytfs_mount_fn>(dlsym(dl, "lytfs_mount"));
  library->umount_ = reinterpret_cast<lytfs_umount_fn>(dlsym(dl, "lytfs_umount"));
  // Both entry points are required. If either is missing, the half-loaded library is discarded.
  if (!library->mount_ || !library->umount_) {
    if (error) *error = "entry points lytfs_mount/lytfs_umount not found in " + path;
    return nullptr;
  }
  return library;
}

// With RTLD_NODELETE this releases the handle, but the library's code stays mapped.
Library::~Library() {
  if (dl_) dlclose(dl_);
}

// Walks records back to back. Each has an id, a type byte and a name_size at fixed offsets, then
// name_size name bytes ending in a zero, so it takes LYTFS_DIRENT_NAME_OFFSET + name_size bytes.
// For example, the name "ab" has name_size 3. Entries are appended, not cleared, and entries
// decoded before a malformed record stay in the vector. An empty buffer returns true with *end
// false.
bool ParseDirEntries(const void* buffer, uint64_t size, std::vector<DirEntry>* entries, bool* end) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  *end = false;
  uint64_t pos = 0;
  while (pos < size) {
    // Fewer bytes left than an end record means a truncated record.
    if (size - pos < LYTFS_DIRENT_END_SIZE) return false;
    uint16_t name_size;
    std::memcpy(&name_size, bytes + pos + LYTFS_DIRENT_NAME_SIZE_OFFSET, sizeof name_size);
    // A zero name size marks the end record.
    if (name_size == 0) {
      *end = true;
      // *end is already set, but any bytes after the end record make the buffer malformed.
      return pos + LYTFS_DIRENT_END_SIZE == size;
    }
    // The record's name must fit in the remaining bytes.
    if (size - pos < LYTFS_DIRENT_NAME_OFFSET + uint64_t{name_size}) return false;
    const unsigned char* name = bytes + pos + LYTFS_DIRENT_NAME_OFFSET;
    // name_size is at least 1 here, so the last name byte exists and must be the terminator.
    if (name[name_size - 1] != 0) return false;
    DirEntry entry;
    // id and name_size are copied in host byte order.
    std::memcpy(&entry.id, bytes + pos + LYTFS_DIRENT_ID_OFFSET, sizeof entry.id);
    entry.type = bytes[pos + LYTFS_DIRENT_TYPE_OFFSET];
    entry.name.assign(reinterpret_cast<const char*>(name), name_size - 1);
    entries->push_back(std::move(entry));
    pos += LYTFS_DIRENT_NAME_OFFSET + name_size;
  }
  return true;
}

// Delegates to the constructor that takes the two entry points directly.
Session::Session(const Library& library) : Session(library.mount_fn(), library.umount_fn()) {}

Session::Session(lytfs_mount_fn mount, lytfs_umount_fn umount) : mount_(mount), umount_(umount) {}

void Session::MountAsync(const char* config_path, Completion done) {
  // The path is copied into `first`. A null path is stored as "" but handed to the library as
  // null, not as an empty string.
  Pending* pending = NewPending(std::move(done), config_path ? config_path : "");
  pending->params.config_path = config_path ? pending->first.c_str() : nullptr;
  // The library fills record_ on success. params and the path copy live in the Pending until the
  // callback.
  mount_(&pending->params, &record_, &Pending::Complete, pending);
}

uint32_t Session::Mount(const char* config_path) {
  // `config_path` is captured by reference, which holds because Wait blocks until the completion.
  return Wait([&](Completion done) { MountAsync(config_path, std::move(done)); });
}

void Session::UnmountAsync(Completion done) {
  // Unmounts whatever record_ holds, so it needs an earlier successful mount.
  umount_(&record_, &Pending::Complete, NewPending(std::move(done)));
}

uint32_t Session::Unmount() {
  return Wait([&](Completion done) { UnmountAsync(std::move(done)); });
}

// --- Asynchronous operations: one table call each.

void Session::OpenAsync(const std::string& path, uint32_t flags, uint64_t* fh, Completion done) {
  Pending* p = NewPending(std::move(done), path);
  // The library receives the Pending's own copy of the path, so the caller's string may go away
  // once this returns.
  ops().open(h(), p->first.c_str(), flags, fh, &Pending::Complete, p);
}
void Session::CloseAsync(uint64_t fh, Completion done) {
  ops().close(h(), fh, &Pending::Complete, NewPending(std::move(done)));
}
void Session::ReadAsync(uint64_t fh, void* buffer, uint64_t size, uint64_t offset, uint64_t* count,
                        Completion done) {
  // Only the completion is held. `buffer` and `count` are the caller's and must stay valid until
  // `done` runs.
  ops().read(h(), fh, buffer, size, offset, count, &Pending::Complete, NewPending(std::move(done)));
}
void Session::AppendAsync(uint64_t fh, const void* data, uint64_t size, uint8_t flag,
                          lytfs_append_status_t* status, Completion done) {
  ops().append(h(), fh, data, size, flag, status, &Pending::Complete, NewPending(std::move(done)));
}
void Session::PadAsync(uint64_t fh, uint64_t* value, Completion done) {
  ops().pad(h(), fh, value, &Pending::Complete, NewPending(std::move(done)));
}
void Session::SyncAsync(uint64_t fh, Completion done) {
  ops().sync(h(), fh, &Pending::Complete, NewPending(std::move(done)));
}
void Session::FstatAsync(uint64_t fh, lytfs_stat_t* st, Completion done) {
  ops().fstat(h(), fh, st, &Pending::Complete, NewPending(std::move(done)));
}
void Session::WriteAsync(uint64_t fh, const void* data, uint64_t size, uint64_t offset,
                         uint64_t* count, Completion done) {
  ops().write(h(), fh, data, size, offset, count, &Pending::Complete, NewPending(std::move(done)));
}
void Session::TruncateAsync(uint64_t fh, uint64_t size, Completion done) {
  ops().truncate(h(), fh, size, &Pending::Complete, NewPending(std::move(done)));
}
void Session::LockAsync(uint64_t fh, uint32_t mode, Completion done) {
  ops().lock(h(), fh, mode, &Pending::Complete, NewPending(std::move(done)));
}
void Session::SparseAsync(uint64_t fh, const uint64_t* values, uint64_t count, Completion done) {
  ops().sparse(h(), fh, values, count, &Pending::Complete, NewPending(std::move(done)));
}
void Session::RenameAsync(const std::string& old_path, const std::string& new_path,
                          Completion done) {
  Pending* p = NewPending(std::move(done), old_path, new_path);
  // Both paths are copied into the same Pending and stay valid until the callback.
  ops().rename(h(), p->first.c_str(), p->second.c_str(), &Pending::Complete, p);
}
void Session::UnlinkAsync(const std::string& path, Completion done) {
  Pending* p = NewPending(std::move(done), path);
  ops().unlink(h(), p->first.c_str(), &Pending::Complete, p);
}
void Session::RmdirAsync(const std::string& path, Completion done) {
  Pending* p = NewPending(std::move(done), path);
  ops().rmdir(h(), p->first.c_str(), &Pending::Complete, p);
}
void Session::MkdirAsync(const std::string& path, Completion done) {
  Pending* p = NewPending(std::move(done), path);
  ops().mkdir(h(), p->first.c_str(), &Pending::Complete, p);
}
void Session::StatAsync(const std::string& path, lytfs_stat_t* st, Completion done) {
  Pending* p = NewPending(std::move(done), path);
  ops().stat(h(), p->first.c_str(), st, &Pending::Complete, p);
}
void Session::OpendirAsync(const std::string& path, uint64_t* dh, Completion done) {
  Pending* p = NewPending(std::move(done), path);
  ops().opendir(h(), p->first.c_str(), dh, &Pending::Complete, p);
}
void Session::ReaddirAsync(uint64_t dh, lytfs_readdir_status_t* status, Completion done) {
  ops().readdir(h(), dh, status, &Pending::Complete, NewPending(std::move(done)));
}
void Session::ClosedirAsync(uint64_t dh, Completion done) {
  ops().closedir(h(), dh, &Pending::Complete, NewPending(std::move(done)));
}
void Session::GetAllocInfoAsync(uint64_t fh, lytfs_alloc_status_t* status, Completion done) {
  ops().get_alloc_info(h(), fh, status, &Pending::Complete, NewPending(std::move(done)));
}
void Session::CloneAsync(const std::string& source_path, const std::string& target_path,
                         Completion done) {
  Pending* p = NewPending(std::move(done), source_path, target_path);
  ops().clone(h(), p->first.c_str(), p->second.c_str(), &Pending::Complete, p);
}
void Session::RenameSafeAsync(const std::string& old_path, const std::string& new_path,
                              Completion done) {
  Pending* p = NewPending(std::move(done), old_path, new_path);
  ops().rename_safe(h(), p->first.c_str(), p->second.c_str(), &Pending::Complete, p);
}
void Session::SwapAsync(uint64_t fh1, uint64_t fh2, Completion done) {
  // Like the other handle-only operations, this copies nothing but the completion.
  ops().swap(h(), fh1, fh2, &Pending::Complete, NewPending(std::move(done)));
}

// --- Synchronous operations: the asynchronous call, waited for.

#define LYT_HOST_WAIT(call) return Wait([&](Completion done) { call; })

uint32_t Session::Open(const std::string& path, uint32_t flags, uint64_t* fh) {
  // Each synchronous form captures its arguments by reference. Out-parameters such as *fh are
  // written by the library before the completion unblocks Wait, so they are set once this returns.
  LYT_HOST_WAIT(OpenAsync(path, flags, fh, std::move(done)));
}
uint32_t Session::Close(uint64_t fh) {
  LYT_HOST_WAIT(CloseAsync(fh, std::move(done)));
}
uint32_t Session::Read(uint64_t fh, void* buffer, uint64_t size, uint64_t offset, uint64_t* count) {
  LYT_HOST_WAIT(ReadAsync(fh, buffer, size, offset, count, std::move(done)));
}
uint32_t Session::Append(uint64_t fh, const void* data, uint64_t size, uint8_t flag,
                         lytfs_append_status_t* status) {
  LYT_HOST_WAIT(AppendAsync(fh, data, size, flag, status, std::move(done)));
}
uint32_t Session::Pad(uint64_t fh, uint64_t* value) {
  LYT_HOST_WAIT(PadAsync(fh, value, std::move(done)));
}
uint32_t Session::Sync(uint64_t fh) {
  LYT_HOST_WAIT(SyncAsync(fh, std::move(done)));
}
uint32_t Session::Fstat(uint64_t fh, lytfs_stat_t* st) {
  LYT_HOST_WAIT(FstatAsync(fh, st, std::move(done)));
}
uint32_t Session::Write(uint64_t fh, const void* data, uint64_t size, uint64_t offset,
                        uint64_t* count) {
  LYT_HOST_WAIT(WriteAsync(fh, data, size, offset, count, std::move(done)));
}
uint32_t Session::Truncate(uint64_t fh, uint64_t size) {
  LYT_HOST_WAIT(TruncateAsync(fh, size, std::move(done)));
}
uint32_t Session::Lock(uint64_t fh, uint32_t mode) {
  LYT_HOST_WAIT(LockAsync(fh, mode, std::move(done)));
}
uint32_t Session::Sparse(uint64_t fh, const uint64_t* values, uint64_t count) {
  LYT_HOST_WAIT(SparseAsync(fh, values, count, std::move(done)));
}
uint32_t Session::Rename(const std::string& old_path, const std::string& new_path) {
  LYT_HOST_WAIT(RenameAsync(old_path, new_path, std::move(done)));
}
uint32_t Session::Unlink(const std::string& path) {
  LYT_HOST_WAIT(UnlinkAsync(path, std::move(done)));
}
uint32_t Session::Rmdir(const std::string& path) {
  LYT_HOST_WAIT(RmdirAsync(path, std::move(done)));
}
uint32_t Session::Mkdir(const std::string& path) {
  LYT_HOST_WAIT(MkdirAsync(path, std::move(done)));
}
uint32_t Session::Stat(const std::string& path, lytfs_stat_t* st) {
  LYT_HOST_WAIT(StatAsync(path, st, std::move(done)));
}
uint32_t Session::Opendir(const std::string& path, uint64_t* dh) {
  LYT_HOST_WAIT(OpendirAsync(path, dh, std::move(done)));
}
uint32_t Session::Readdir(uint64_t dh, lytfs_readdir_status_t* status) {
  LYT_HOST_WAIT(ReaddirAsync(dh, status, std::move(done)));
}
uint32_t Session::Closedir(uint64_t dh) {
  LYT_HOST_WAIT(ClosedirAsync(dh, std::move(done)));
}
uint32_t Session::GetAllocInfo(uint64_t fh, lytfs_alloc_status_t* status) {
  LYT_HOST_WAIT(GetAllocInfoAsync(fh, status, std::move(done)));
}
uint32_t Session::Clone(const std::string& source_path, const std::string& target_path) {
  LYT_HOST_WAIT(CloneAsync(source_path, target_path, std::move(done)));
}
uint32_t Session::RenameSafe(const std::string& old_path, const std::string& new_path) {
  LYT_HOST_WAIT(RenameSafeAsync(old_path, new_path, std::move(done)));
}
uint32_t Session::Swap(uint64_t fh1, uint64_t fh2) {
  // Two handles and no paths, so nothing needs copying.
  LYT_HOST_WAIT(SwapAsync(fh1, fh2, std::move(done)));
}

#undef LYT_HOST_WAIT

}  // namespace LytHost
