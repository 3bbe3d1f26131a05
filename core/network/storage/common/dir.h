// Network::Storage::PosixDir: the blob store seen through the directory
// interfaces (core/include/file/dir.h).
//
// A PosixDir names one directory of the mount by its POSIX path and works
// through the mount's storage environment: it resolves paths, answers
// listings through its iterators, passes removals, renames and directory
// creation to the environment and opens the storage file objects
// (file_open.h, file_append.h). Opening a directory sends nothing.
//
// Every directory operation first resets the last error (queries leave it
// alone), catches the Common::Error thrown below it and stores it as the last
// error, returning null or nothing.
//
// Listings: the directory keeps the last listing it made (the listing cache).
// Iterators walk that cache by name, so an iterator survives a re-listing of
// the same directory; file entries are completed with one properties request
// the first time they are shown and kept completed in the cache. Entries that
// vanish before they are shown are skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/include/file/dir.h"
#include "core/network/storage/common/rest/environment.h"

namespace Network::Storage {

class ListingCache;

// The full path of one entry.
class Identifier : public file_identifier {
 public:
  explicit Identifier(std::u16string path) : path_(std::move(path)) {}
  file_identifier* Clone() const override { return new Identifier(path_); }
  std::u16string GetEntryPath() const { return path_; }

 private:
  std::u16string path_;
};

class Iterator : public i_dir::iterator {
 public:
  // Moves (name, entry) to the next entry after `name`; returns success, the
  // end error 0x40002 or a failure.
  using Fetch = std::function<Common::Error(std::u16string& name, DirEntry& entry)>;

  // `parent` ends in "/". An empty `name` means the iterator is at its end:
  // it is born holding 0x40002.
  Iterator(std::u16string name, const DirEntry& entry, Fetch fetch, std::u16string parent);

  void Next() override;
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override;
  uint64_t GetSize() override;
  uint64_t GetAllocatedSize() override;
  uint32_t GetType() override;
  int64_t GetModificationTime() override;

  // The parent path followed by the current name.
  std::u16string GetEntryPath() const { return parent_ + name_; }

 private:
  std::u16string name_;  // empty at the end
  DirEntry entry_;
  Fetch fetch_;  // empty for an iterator that shows one entry
  std::u16string parent_;
  bool ended_ = false;  // past the last entry: Next keeps reporting the end
};

class PosixDir : public rio_dir {
 public:
  // `path` is an absolute POSIX path; a trailing "/" is dropped (the root
  // stays "/"). No I/O.
  PosixDir(std::shared_ptr<Environment> environment, const std::u16string& path);
  ~PosixDir() override;

  const std::shared_ptr<Environment>& GetEnvironment() const { return environment_; }
  // Without a trailing "/" (except the root).
  const std::u16string& GetPath() const { return path_; }

  // Path logic, exposed for the tests.
  // `path` relative to this directory (or absolute): "." and ".." applied,
  // repeated "/" dropped, never ending in "/" except for the root.
  std::u16string ResolvePath(const std::u16string& path) const;
  // Parent up to and including the last "/", and the last component after it.
  static void SplitParent(const std::u16string& path, std::u16string& parent,
                          std::u16string& last);

  // i_dir
  ri_file* OpenI(const std::u16string& path, bool share) override;
  ri_file* OpenI(i_dir::iterator* entry, bool share) override;
  ri_file* OpenI(const file_identifier* id, bool share) override;
  rio_dir* OpenDir(const std::u16string& path) override;
  rio_dir* OpenDir(i_dir::iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  rio_dir* OpenParentDir(std::u16string& path) override;
  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetIterator(const std::u16string& name) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  std::u16string GetDirPath() override { return path_with_separator_; }
  int CompareDir(i_dir* other) override;
  int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override;
  uint32_t GetDirKind() override { return kDirKindStorage; }
  void GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available) override;
  bool IsSeparator(char16_t unit) override { return unit == u'/'; }
  char16_t GetSeparator() override { return u'/'; }

  // o_dir / rio_dir
  ro_file* OpenO(const std::u16string& path, bool share) override;
  ro_file* OpenO(i_dir::iterator* entry, bool share) override;
  ro_file* OpenO(const file_identifier* id, bool share) override;
  rio_file* OpenIO(const std::u16string& path, bool share) override;
  rio_file* OpenIO(i_dir::iterator* entry, bool share) override;
  rio_file* OpenIO(const file_identifier* id, bool share) override;
  rio_file* CreateIO(const std::u16string& path, bool share,
                     const file_attributes* attributes) override;
  void Remove(const std::u16string& path) override;
  void Rename(const std::u16string& old_path, const std::u16string& new_path) override;
  void CreateDir(const std::u16string& path, const file_attributes* attributes) override;
  void RemoveDir(const std::u16string& path) override;

 private:
  // Each throws Common::Error.
  ri_file* OpenForRead(const std::u16string& full_path, bool share);
  rio_file* OpenForReadAppend(const std::u16string& full_path, bool truncate, bool share,
                              bool absent = false);
  Iterator* MakeIterator(const std::u16string& parent, const std::u16string& name);
  // The path an iterator or identifier of this store names; throws 0x4001f
  // for null or for an object of another store.
  static std::u16string EntryPath(i_dir::iterator* entry);
  static std::u16string EntryPath(const file_identifier* id);

  std::shared_ptr<Environment> environment_;
  std::u16string path_;                 // no trailing "/" (the root stays "/")
  std::u16string path_with_separator_;  // ends in exactly one "/"
  // The listing cache and its mutex. Shared with the iterators that walk it,
  // so that an iterator stays valid even if its directory goes first.
  std::shared_ptr<ListingCache> cache_;
};

}  // namespace Network::Storage
