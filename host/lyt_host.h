// The stand-in host: loads the backend's shared library with dlopen and
// drives it through lytfs_mount, lytfs_umount and the operations table, the
// way a host file-system framework does. Used by the end-to-end tests, the
// command-line host, the FUSE mount and the benchmarks. It never links the
// library's internals; everything goes through include/lytfs.h.
//
// Every operation comes in two forms:
//  - synchronous (`Open`, `Read`, ...): issues the call, waits for its
//    completion callback and returns the status; out-parameters are written
//    when it returns;
//  - asynchronous (`OpenAsync`, ...): issues the call and returns at once;
//    `done` runs later with the status, on one of the library's threads.
//    Path arguments are copied; buffers, records and out-parameters belong to
//    the caller and must stay valid until `done` has run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lytfs.h"

namespace LytHost {

// A readable name for a host status, e.g. "LYTFS_ERR_NOT_FOUND (0x02850002)";
// unknown codes read "0x%08x".
std::string StatusName(uint32_t status);

using Completion = std::function<void(uint32_t status)>;

// The loaded shared library and its two entry points.
class Library {
 public:
  // Loads the library at `path` and resolves both entry points. On failure
  // returns null and sets `error` (when given) to the loader's message.
  static std::unique_ptr<Library> Load(const std::string& path, std::string* error = nullptr);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  lytfs_mount_fn mount_fn() const { return mount_; }
  lytfs_umount_fn umount_fn() const { return umount_; }

 private:
  Library() = default;
  void* dl_ = nullptr;
  lytfs_mount_fn mount_ = nullptr;
  lytfs_umount_fn umount_ = nullptr;
};

// One entry of a readdir buffer.
struct DirEntry {
  uint64_t id = 0;
  uint8_t type = 0;  // LYTFS_DT_*
  std::string name;
};

// Decodes the entry records of a readdir buffer of `size` filled bytes. Sets
// `*end` when the buffer ends with the end record. Returns false when the
// records are malformed (a record running past `size`, a name without its
// terminating zero, or bytes after the end record).
bool ParseDirEntries(const void* buffer, uint64_t size, std::vector<DirEntry>* entries, bool* end);

// One mount of a loaded library. Not copyable; the library must outlive it.
// The operations may be called from any thread once the mount has succeeded.
class Session {
 public:
  explicit Session(const Library& library);
  // Over entry points resolved some other way (for example linked in).
  Session(lytfs_mount_fn mount, lytfs_umount_fn umount);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // lytfs_mount with the given configuration path (null when `config_path` is
  // null). On success the mount record is filled.
  uint32_t Mount(const char* config_path);
  void MountAsync(const char* config_path, Completion done);
  // lytfs_umount of the filled record.
  uint32_t Unmount();
  void UnmountAsync(Completion done);

  // The mount record (all zero before a successful mount).
  const lytfs_mount_t& record() const { return record_; }
  lytfs_mount_t* mutable_record() { return &record_; }

  uint32_t Open(const std::string& path, uint32_t flags, uint64_t* fh);
  uint32_t Close(uint64_t fh);
  uint32_t Read(uint64_t fh, void* buffer, uint64_t size, uint64_t offset, uint64_t* count);
  uint32_t Append(uint64_t fh, const void* data, uint64_t size, uint8_t flag,
                  lytfs_append_status_t* status);
  uint32_t Pad(uint64_t fh, uint64_t* value);
  uint32_t Sync(uint64_t fh);
  uint32_t Fstat(uint64_t fh, lytfs_stat_t* st);
  uint32_t Write(uint64_t fh, const void* data, uint64_t size, uint64_t offset, uint64_t* count);
  uint32_t Truncate(uint64_t fh, uint64_t size);
  uint32_t Lock(uint64_t fh, uint32_t mode);
  uint32_t Sparse(uint64_t fh, const uint64_t* values, uint64_t count);
  uint32_t Rename(const std::string& old_path, const std::string& new_path);
  uint32_t Unlink(const std::string& path);
  uint32_t Rmdir(const std::string& path);
  uint32_t Mkdir(const std::string& path);
  uint32_t Stat(const std::string& path, lytfs_stat_t* st);
  uint32_t Opendir(const std::string& path, uint64_t* dh);
  uint32_t Readdir(uint64_t dh, lytfs_readdir_status_t* status);
  uint32_t Closedir(uint64_t dh);
  uint32_t GetAllocInfo(uint64_t fh, lytfs_alloc_status_t* status);
  uint32_t Clone(const std::string& source_path, const std::string& target_path);
  uint32_t RenameSafe(const std::string& old_path, const std::string& new_path);
  uint32_t Swap(uint64_t fh1, uint64_t fh2);

  void OpenAsync(const std::string& path, uint32_t flags, uint64_t* fh, Completion done);
  void CloseAsync(uint64_t fh, Completion done);
  void ReadAsync(uint64_t fh, void* buffer, uint64_t size, uint64_t offset, uint64_t* count,
                 Completion done);
  void AppendAsync(uint64_t fh, const void* data, uint64_t size, uint8_t flag,
                   lytfs_append_status_t* status, Completion done);
  void PadAsync(uint64_t fh, uint64_t* value, Completion done);
  void SyncAsync(uint64_t fh, Completion done);
  void FstatAsync(uint64_t fh, lytfs_stat_t* st, Completion done);
  void WriteAsync(uint64_t fh, const void* data, uint64_t size, uint64_t offset, uint64_t* count,
                  Completion done);
  void TruncateAsync(uint64_t fh, uint64_t size, Completion done);
  void LockAsync(uint64_t fh, uint32_t mode, Completion done);
  void SparseAsync(uint64_t fh, const uint64_t* values, uint64_t count, Completion done);
  void RenameAsync(const std::string& old_path, const std::string& new_path, Completion done);
  void UnlinkAsync(const std::string& path, Completion done);
  void RmdirAsync(const std::string& path, Completion done);
  void MkdirAsync(const std::string& path, Completion done);
  void StatAsync(const std::string& path, lytfs_stat_t* st, Completion done);
  void OpendirAsync(const std::string& path, uint64_t* dh, Completion done);
  void ReaddirAsync(uint64_t dh, lytfs_readdir_status_t* status, Completion done);
  void ClosedirAsync(uint64_t dh, Completion done);
  void GetAllocInfoAsync(uint64_t fh, lytfs_alloc_status_t* status, Completion done);
  void CloneAsync(const std::string& source_path, const std::string& target_path, Completion done);
  void RenameSafeAsync(const std::string& old_path, const std::string& new_path, Completion done);
  void SwapAsync(uint64_t fh1, uint64_t fh2, Completion done);

 private:
  const lytfs_ops_t& ops() const { return *record_.ops; }
  void* h() const { return record_.handle; }

  lytfs_mount_fn mount_;
  lytfs_umount_fn umount_;
  lytfs_mount_t record_{};
};

}  // namespace LytHost
