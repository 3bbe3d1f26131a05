// An in-memory Network::Storage::Environment for unit tests of the storage
// directory and file objects: the logic that needs no blob service (listing
// cache, iterators, path rules, IOCTL argument rules, sticky errors).
//
// Files are byte strings by absolute POSIX path; directories a set of paths
// ("/" always exists). Listings answer like the service's do: directories
// with type 128 and no size (-1), files with type 137 and their stored size and time, so the
// directory has to complete them with GetFileInfo. Storage files keep
// appended bytes until Flush, record lock hooks and sparse ranges, and refuse
// allocation queries and content exchange (0x4000e) like the blob files do.
// Failures can be injected per operation name.
//
// Thread safety: one mutex guards everything; storage files may be used from
// the asynchronous read's pool thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/network/storage/common/file_lock.h"
#include "core/network/storage/common/rest/environment.h"
#include "core/network/storage/common/task.h"
#include "tests/support/null_storage_file.h"

namespace lyt_test {

using Network::Storage::DirEntry;
using Network::Storage::Listing;
using Network::Storage::LockLevel;
using Network::Storage::SparseRange;

class MemoryStorageFile;

inline Common::Error StorageError(uint32_t code, const char* method = "MemoryStorage") {
  return Common::Error::File(code, Common::ErrorSite{0, "tests/support/memory_storage", method, 1});
}

class MemoryStorage : public Network::Storage::Environment, public Network::Storage::Settings {
 public:
  struct Blob {
    std::string data;
    uint64_t time = 1000;
  };

  // Counters and records, read by tests under no contention.
  struct Stats {
    int list_calls = 0;
    int info_calls = 0;
    int append_calls = 0;
    int flush_calls = 0;
    std::vector<std::string> lock_calls;  // "change 3->0", "release 1", ...
    std::vector<std::vector<SparseRange>> sparse_calls;
    std::vector<LockLevel> sparse_levels;  // the lock level each SetSparse ran at
    std::vector<std::pair<uint64_t, uint64_t>> read_aheads;
    std::vector<bool> read_flags;  // the no-read-ahead flag of every Read
  };

  // --- Test side.
  void PutFile(const std::u16string& path, const std::string& data, uint64_t time = 1000) {
    std::lock_guard<std::mutex> lock(mutex);
    files[path] = Blob{data, time};
  }
  void PutDir(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    dirs.insert(path);
  }
  bool HasFile(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    return files.count(path) != 0;
  }
  std::string Content(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = files.find(path);
    return it == files.end() ? std::string() : it->second.data;
  }
  // The next call of `operation` ("ListDirectory", "GetFileInfo", "Append",
  // "Flush", "SetSparse", "Read", "ChangeLockLevel") fails with `error`.
  void Inject(const std::string& operation, const Common::Error& error) {
    std::lock_guard<std::mutex> lock(mutex);
    injected[operation] = error;
  }
  Stats GetStats() {
    std::lock_guard<std::mutex> lock(mutex);
    return stats;
  }

  // Runs (without the mutex) at the start of every GetFileInfo.
  std::function<void(const std::u16string&)> before_info;
  // Listing times are reported as stored minus this (a stale listing).
  uint64_t listing_time_lag = 0;
  // Whether storage files take part in content exchanges.
  bool exchanges = false;

  // --- Environment.
  void ListDirectory(const std::u16string& path, Listing& listing) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++stats.list_calls;
    ThrowInjected("ListDirectory");
    listing.clear();
    if (path != u"/" && !dirs.count(path)) StorageError(Common::kErrNotFound).Throw();
    const std::u16string prefix = path == u"/" ? path : path + u"/";
    for (const std::u16string& dir : dirs) {
      std::u16string name;
      if (Child(prefix, dir, &name)) {
        DirEntry entry;
        entry.type = DirEntry::kDirectory;
        listing[name] = entry;
      }
    }
    for (const auto& [file, blob] : files) {
      std::u16string name;
      if (Child(prefix, file, &name)) {
        DirEntry entry;  // type 137: completed by the caller
        entry.size = entry.physical_size = static_cast<int64_t>(blob.data.size());
        entry.modification_time = blob.time - listing_time_lag;
        listing[name] = entry;
      }
    }
  }

  DirEntry GetFileInfo(const std::u16string& path) override {
    if (before_info) before_info(path);
    std::lock_guard<std::mutex> lock(mutex);
    ++stats.info_calls;
    ThrowInjected("GetFileInfo");
    auto it = files.find(path);
    if (it == files.end()) StorageError(Common::kErrNotFound).Throw();
    DirEntry entry;
    entry.type = DirEntry::kFile;
    entry.size = entry.physical_size = static_cast<int64_t>(it->second.data.size());
    entry.modification_time = it->second.time;
    return entry;
  }

  void RemoveFile(const std::u16string& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!files.erase(path)) StorageError(Common::kErrNotFound).Throw();
  }
  void RenameFile(const std::u16string& from, const std::u16string& to) override {
    std::lock_guard<std::mutex> lock(mutex);
    renames.emplace_back(from, to);
    auto it = files.find(from);
    if (it == files.end()) StorageError(Common::kErrNotFound).Throw();
    files[to] = it->second;
    files.erase(from);
  }
  void GetDriveSize(uint64_t&, uint64_t&, uint64_t&) override {
    StorageError(Common::kErrNotSupported).Throw();
  }
  std::shared_ptr<Network::Storage::File> OpenFile(const std::u16string& path,
                                                   bool truncate) override;
  void CreateDirectory(const std::u16string& path) override { PutDir(path); }
  void RemoveDirectory(const std::u16string& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!dirs.erase(path)) StorageError(Common::kErrNotFound).Throw();
  }
  Settings& GetSettings() override { return *this; }
  std::shared_ptr<Network::Storage::TaskManager> GetTaskManager() override {
    static std::shared_ptr<Network::Storage::TaskManager> manager =
        Network::Storage::CreateTaskManager();
    return manager;
  }
  uint64_t GetLockRenewalPeriod() override { return 180000; }
  uint64_t GetFlushPeriod() override { return 600000; }

  // Internal to the double and its files.
  void ThrowInjected(const std::string& operation) {
    auto it = injected.find(operation);
    if (it == injected.end()) return;
    Common::Error error = it->second;
    injected.erase(it);
    error.Throw();
  }

  std::mutex mutex;  // guards everything below
  std::map<std::u16string, Blob> files;
  std::set<std::u16string> dirs;
  std::map<std::string, Common::Error> injected;
  std::vector<std::pair<std::u16string, std::u16string>> renames;
  std::vector<std::shared_ptr<MemoryStorageFile>> opened;  // every file handed out
  Stats stats;

 private:
  // True when `path` lies directly below `prefix` (which ends in "/").
  static bool Child(const std::u16string& prefix, const std::u16string& path,
                    std::u16string* name) {
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    *name = path.substr(prefix.size());
    return name->find(u'/') == std::u16string::npos;
  }
};

// A storage file of MemoryStorage: bytes appended stay pending until Flush.
class MemoryStorageFile : public Network::Storage::NullStorageFile {
 public:
  MemoryStorageFile(MemoryStorage* storage, std::u16string path, bool truncate)
      : storage_(storage), path_(std::move(path)), truncate_(truncate) {}

  void GetSize(uint64_t& size) override {
    std::lock_guard<std::mutex> lock(storage_->mutex);
    auto it = storage_->files.find(path_);
    if (it == storage_->files.end()) StorageError(Common::kErrNotFound).Throw();
    size = it->second.data.size();
  }
  void ChangeLockLevel(LockLevel from, LockLevel to) override {
    std::lock_guard<std::mutex> lock(storage_->mutex);
    storage_->stats.lock_calls.push_back("change " + std::to_string(from) + "->" +
                                         std::to_string(to));
    storage_->ThrowInjected("ChangeLockLevel");
    level_ = to;
  }
  void ReleaseLock(LockLevel from) override {
    std::lock_guard<std::mutex> lock(storage_->mutex);
    storage_->stats.lock_calls.push_back("release " + std::to_string(from));
    level_ = Network::Storage::LOCK_UNKNOWN;
  }
  void StartReadAhead(uint64_t offset, uint64_t amount) override {
    std::lock_guard<std::mutex> lock(storage_->mutex);
    storage_->stats.read_aheads.emplace_back(offset, amount);
  }
  void Read(uint64_t offset, void* buffer, uint64_t length, uint64_t& read,
            bool no_read_ahead) override {
    std::lock_guard<std::mutex> lock(storage_->mutex);
    storage_->stats.read_flags.push_back(no_read_ahead);
    read = 0;
    storage_->ThrowInjected("Read");
    auto it = storage_->files.find(path_);
    if (it == storage_->files.end()) StorageError(Common::kErrNotFound).Throw();
    const std::string& data = it->second.data;
    if (offset >= data.size()) return;
    read = std::min<uint64_t>(length, data.size() - offset);
    std::memcpy(buffer, data.data() + offset, read);
  }
  void Append(const void* data, uint64_t length) override {
    std::lock_guard<std::mutex> lock(storage_->mutex);
    ++storage_->stats.append_calls;
    storage_->ThrowInjected("Append");
    pending_.append(static_cast<const char*>(data), length);
  }
  void Flush() override {
    std::lock_guard<std::mutex> lock(storage_->mutex);
    ++storage_->stats.flush_calls;
    storage_->ThrowInjected("Flush");
    auto it = storage_->files.find(path_);
    if (it == storage_->files.end() || truncate_) {
      storage_->files[path_] = MemoryStorage::Blob{};
      truncate_ = false;
    }
    storage_->files[path_].data += pending_;
    pending_.clear();
  }
  void SetSparse(const std::vector<SparseRange>& ranges) override {
    std::lock_guard<std::mutex> lock(storage_->mutex);
    storage_->stats.sparse_calls.push_back(ranges);
    storage_->stats.sparse_levels.push_back(level_);
    storage_->ThrowInjected("SetSparse");
  }
  void GetAllocInfo(int64_t, uint64_t& count, uint64_t& block_size,
                    std::vector<uint64_t>& entries) override {
    if (alloc_block_size == 0 && !alloc_supported) StorageError(Common::kErrNotSupported).Throw();
    count = alloc_entries.size();
    block_size = alloc_block_size;
    entries = alloc_entries;
  }
  // Refused like the blob files do, unless the storage allows exchanges:
  // then the context is the file's path, and SwapContent exchanges the two
  // files' stored bytes.
  void GetSwapContentContext(std::vector<uint8_t>& context) override {
    std::lock_guard<std::mutex> lock(storage_->mutex);
    if (!storage_->exchanges) StorageError(Common::kErrNotSupported).Throw();
    context.clear();
    for (char16_t unit : path_) {
      context.push_back(static_cast<uint8_t>(unit));
      context.push_back(static_cast<uint8_t>(unit >> 8));
    }
  }
  void SwapContent(const std::vector<uint8_t>& context) override {
    std::lock_guard<std::mutex> lock(storage_->mutex);
    if (!storage_->exchanges) StorageError(Common::kErrNotSupported).Throw();
    std::u16string other;
    for (size_t i = 0; i + 1 < context.size(); i += 2)
      other.push_back(static_cast<char16_t>(context[i] | context[i + 1] << 8));
    std::swap(storage_->files[path_], storage_->files[other]);
  }

  // Allocation answers for tests of a store that gives them.
  bool alloc_supported = false;
  uint64_t alloc_block_size = 0;
  std::vector<uint64_t> alloc_entries;

 private:
  MemoryStorage* storage_;
  std::u16string path_;
  bool truncate_;
  std::string pending_;  // guarded by the storage's mutex
  LockLevel level_ = Network::Storage::LOCK_UNKNOWN;
};

inline std::shared_ptr<Network::Storage::File> MemoryStorage::OpenFile(const std::u16string& path,
                                                                       bool truncate) {
  auto file = std::make_shared<MemoryStorageFile>(this, path, truncate);
  std::lock_guard<std::mutex> lock(mutex);
  opened.push_back(file);
  return file;
}

}  // namespace lyt_test
