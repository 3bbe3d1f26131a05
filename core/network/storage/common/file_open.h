// Storage file objects: the shared files that hold a storage file with its
// lock level, and the opening functions that wrap them in the file
// interfaces (core/include/file/file.h) for the storage directory.
//
// An open is a front object (an ri_file or rio_file that keeps the position
// and the last error, owned by the caller) over a shared ReadOnlyFile or
// ReadAppendFile (file_append.h). The shared object is also held by an
// asynchronous read still running on it ("REAS"), so it may outlive the
// front object. Files hold their own environment reference.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/include/file/file.h"
#include "core/network/storage/common/file_lock.h"

namespace Network::Storage {

class ReadAppendFile;

class FileBase : public LockableFile {
 public:
  // Opens the storage file (nothing sent) and loads its size. A missing file
  // (0x40011) is accepted only with `truncate`, as size 0; every other
  // failure is thrown.
  // With `absent` (the caller has just found no such file, and truncates),
  // nothing is loaded: the size is 0 and the create that follows is
  // conditioned on the blob's absence anyway.
  FileBase(const std::shared_ptr<Environment>& environment, const std::u16string& path,
           bool truncate, bool absent = false);
  ~FileBase() override;

  // The cached size: loaded once from the storage file (the committed size),
  // then moved by this open's appends only. Throws the load's failure.
  uint64_t GetSize();

 protected:
  // Sets the cached size and marks it known.
  void SetCachedSize(uint64_t size);
  // The next GetSize asks the storage file again.
  void ForgetSize();

 private:
  // Guards size_ and size_known_; taken on the caller's thread by GetSize and
  // by the appends and swaps of ReadAppendFile (possibly on another open's
  // thread during an exchange). Never held across a call of the storage file
  // except the size load itself.
  std::mutex size_mutex_;
  uint64_t size_ = 0;
  bool size_known_ = false;
};

class ReadOnlyFile : public FileBase {
 public:
  ReadOnlyFile(const std::shared_ptr<Environment>& environment, const std::u16string& path,
               bool truncate, bool absent = false);

  // The storage file's Read; `no_read_ahead` keeps the read-ahead pipeline
  // out of it. Throws the storage file's failure.
  virtual void Read(void* buffer, uint64_t offset, uint64_t length, uint64_t& read,
                    bool no_read_ahead);
  virtual LockLevel SetNormalLevel();
  // Gives the lock up.
  virtual LockLevel SetUnknownLevel();
};

// Opens an input file: without `share` it is held at LOCK_NORMAL for the
// life of the open. Throws (0x40011 for a missing file).
std::shared_ptr<ReadOnlyFile> OpenReadOnlyFile(const std::shared_ptr<Environment>& environment,
                                               const std::u16string& path, bool share);

// The front objects. Each is owned by the caller; position 0.
ri_file* MakeInputFile(std::shared_ptr<ReadOnlyFile> file);
rio_file* MakeReadWriteFile(std::shared_ptr<ReadAppendFile> file);

}  // namespace Network::Storage
