// Network::Storage::Environment: the one object per mount that maps POSIX
// paths of the mounted file system onto containers and blobs of the storage
// account and carries out the path-level operations (listing, lookup,
// directories, file removal, rename and open).
//
// Directory model of the flat blob namespace:
// - the account root is a directory whose entries are the containers;
// - a directory a/b of container c exists when the zero-length marker blob
//   "a/b/" exists in c;
// - a file is a blob whose name does not end in "/".
//
// Environments are held by shared reference, because files keep one to their
// environment.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Network::Storage {

class File;
class RestFile;
class TaskManager;
struct ConnectionContext;

// Time values of the client settings.
class Settings {
 public:
  virtual ~Settings() = default;
  // How often a held file lock is renewed (ms; 180000 by default).
  virtual uint64_t GetLockRenewalPeriod() = 0;
  // How often appended data is committed (ms; 600000 by default).
  virtual uint64_t GetFlushPeriod() = 0;
};

// One entry of a listing, and the answer of GetFileInfo.
struct DirEntry {
  static constexpr uint32_t kFile = 0;
  static constexpr uint32_t kDirectory = 128;
  static constexpr uint32_t kUnknown = 137;  // a new listing entry, completed by the caller

  uint32_t type = kUnknown;
  int64_t size = -1;               // logical size in bytes; -1 when not available
  int64_t physical_size = -1;      // bytes stored; -1 when not available
  uint64_t modification_time = 0;  // ms since 1970-01-01 UTC; 0 when not available
};

// Entry name to entry, ordered by UTF-16 code units (a prefix sorts first).
using Listing = std::map<std::u16string, DirEntry>;

// Every operation throws a Common::Error on failure. Paths are UTF-16, start
// with "/" and use "/" as separator.
class Environment {
 public:
  virtual ~Environment() = default;

  // Fills `listing` (cleared first) with the entries of the directory; the
  // root lists the containers.
  virtual void ListDirectory(const std::u16string& path, Listing& listing) = 0;
  virtual DirEntry GetFileInfo(const std::u16string& path) = 0;
  // Whether the path names a directory that the listing of its parent shows:
  // a container listed at the account root, or a name with a marker blob or
  // anything else stored below it. A missing parent gives false or, where
  // the store can tell (a missing container), 0x40011. This one asks the
  // listing of the whole parent; stores answer it from the name alone.
  virtual bool IsDirectory(const std::u16string& path);
  virtual void RemoveFile(const std::u16string& path) = 0;
  virtual void RenameFile(const std::u16string& old_path, const std::u16string& new_path) = 0;
  // Not available for blob storage: always fails.
  virtual void GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) = 0;
  // Opens the file at a POSIX path of the mount; nothing is sent here.
  virtual std::shared_ptr<File> OpenFile(const std::u16string& path, bool truncate) = 0;
  // The parent directory is not tested here.
  virtual void CreateDirectory(const std::u16string& path) = 0;
  virtual void RemoveDirectory(const std::u16string& path) = 0;
  virtual Settings& GetSettings() = 0;
  // The task manager that runs the storage's background work.
  virtual std::shared_ptr<TaskManager> GetTaskManager() = 0;
};

// The path logic of the environment over per-container primitives that a
// service-specific subclass supplies. Holds only the mount's connection
// context, which is immutable, so every operation may run on many worker
// threads at once without a lock; consistency between concurrent callers is
// left to the service.
class RestEnvironment : public Environment, public Settings {
 public:
  // Throws 0x40029 when the context's HomePath is neither empty nor starts
  // with "/".
  explicit RestEnvironment(std::shared_ptr<const ConnectionContext> context);

  // Environment
  void ListDirectory(const std::u16string& path, Listing& listing) override;
  DirEntry GetFileInfo(const std::u16string& path) override;
  // One short request: the container's own entry in the account's listing,
  // or the first item stored below the name.
  bool IsDirectory(const std::u16string& path) override;
  void RemoveFile(const std::u16string& path) override;
  void RenameFile(const std::u16string& old_path, const std::u16string& new_path) override;
  void GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) override;
  std::shared_ptr<File> OpenFile(const std::u16string& path, bool truncate) override;
  void CreateDirectory(const std::u16string& path) override;
  void RemoveDirectory(const std::u16string& path) override;
  Settings& GetSettings() override { return *this; }
  std::shared_ptr<TaskManager> GetTaskManager() override;

  // Settings
  uint64_t GetLockRenewalPeriod() override;
  uint64_t GetFlushPeriod() override;

  // Per-container primitives. Names are narrow UTF-8; a marker blob name
  // ends in "/".
  virtual void CreateContainer(const std::string& container, bool hidden) = 0;
  virtual void RemoveContainer(const std::string& container) = 0;
  virtual std::shared_ptr<RestFile> MakeFile(const std::string& container, const std::string& blob,
                                             bool truncate, bool recover) = 0;
  // Folder below which auxiliary (hidden) containers live; empty here.
  virtual std::string GetAuxiliaryFolder() { return std::string(); }
  virtual void CreateDirectory(const std::string& container, const std::string& marker) = 0;
  virtual void RemoveDirectory(const std::string& container, const std::string& marker) = 0;
  // True when the prefix holds no blob but its own marker and no sub-prefix.
  virtual bool IsDirectoryEmpty(const std::string& container, const std::string& prefix) = 0;
  virtual void ListContainers(Listing& listing) = 0;
  virtual void ListBlobs(Listing& listing, const std::string& container,
                         const std::string& prefix) = 0;
  virtual DirEntry GetFileInfo(const std::string& container, const std::string& blob) = 0;
  virtual bool DoesContainerExist(const std::string& container) = 0;
  virtual bool DoesFileExist(const std::string& container, const std::string& blob) = 0;
  // Whether the account's listing of containers shows this one (hidden
  // containers only with the Administrator flag). Here from the whole
  // listing; a service lists only the names that start with it.
  virtual bool IsContainerListed(const std::string& container);
  // Whether anything is stored below the prefix (which ends in "/"), its
  // marker blob included. Here from two requests; a service answers it with
  // one listing of at most one item.
  virtual bool HasEntriesBelow(const std::string& container, const std::string& prefix);

  // Creates the containers and marker blobs of the HomePath that are missing;
  // run once when the mount opens its root directory.
  void EnsureHomePath();

  // Maps a POSIX path below the HomePath onto a container and a blob name
  // (both empty for the account root). Throws 0x40029 for a path that is
  // empty, does not start with "/" or is not valid UTF-16.
  void TranslatePosixPath(const std::u16string& path, std::string& container,
                          std::string& blob) const;

  const std::shared_ptr<const ConnectionContext>& GetContext() const { return context_; }

 protected:
  // An empty directory path asks for the container itself.
  bool DirectoryExists(const std::string& container, const std::string& directory);
  // Creates what is missing of a "/container/dir/..." path (UTF-8), the
  // container with the given hidden flag.
  void EnsurePath(const std::string& path, bool hidden);

 private:
  std::shared_ptr<const ConnectionContext> context_;
  std::u16string home_path_;  // single "/" separators, none at the end
};

}  // namespace Network::Storage
