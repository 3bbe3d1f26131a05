// Network::Storage::File: the storage file interface that the environment's
// OpenFile hands out. Files are held by shared reference.
//
// Every operation may throw a Common::Error. The virtual functions are kept
// in the order of the file interface's slots so that the classes that derive
// from it (RestFile, the Azure file, FileDelegate) line up one to one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Network::Storage {

// Defined in core/network/storage/common/file_lock.h.
enum LockLevel : uint32_t;

// One range [offset, offset + length) handed to SetSparse.
struct SparseRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

class File {
 public:
  virtual ~File() = default;

  // The file's size as last loaded or committed (bytes still buffered for
  // appending are not counted).
  virtual void GetSize(uint64_t& size) = 0;

  // Lock hooks, called by the lock layer (LockableFile) with its gate held.
  // A store that keeps lock state elsewhere acts here; each may throw a
  // Common::Error.
  virtual void ChangeLockLevel(LockLevel old_level, LockLevel new_level) = 0;
  virtual void ReleaseLock(LockLevel old_level) = 0;
  // Renews the lock held at `level`.
  virtual void NotifyLockLevel(LockLevel level) = 0;

  // Starts reading [offset, offset + amount) ahead of the reader.
  virtual void StartReadAhead(uint64_t offset, uint64_t amount) = 0;
  // Reads up to `length` bytes at `offset`; `read` receives the count. A read
  // that reaches the end of the file succeeds with a smaller count.
  // `internal` is true only for the pipeline's own re-read of a partial chunk.
  virtual void Read(uint64_t offset, void* buffer, uint64_t length, uint64_t& read,
                    bool internal) = 0;
  // Adds `length` bytes at the end of the file.
  virtual void Append(const void* data, uint64_t length) = 0;
  // Makes everything appended so far durable and commits the new size.
  virtual void Flush() = 0;
  virtual void SetSparse(const std::vector<SparseRange>& ranges) = 0;
  virtual void GetAllocInfo(int64_t start, uint64_t& count, uint64_t& block_size,
                            std::vector<uint64_t>& entries) = 0;
  virtual void GetSwapContentContext(std::vector<uint8_t>& context) = 0;
  virtual void SwapContent(const std::vector<uint8_t>& context) = 0;
};

// A file stored as blobs of one container; made by the environment's
// MakeFile. The full chunked-file model lives in file.cpp.
class RestFile : public File {
 public:
  // Removes the file from the store.
  virtual void Remove() = 0;
  // Moves the file to the blob `blob` of `container`.
  virtual void Rename(const std::string& container, const std::string& blob) = 0;
  // Ends background work that can no longer complete (the append pipeline's
  // writes and read-ahead) before the file is let go.
  virtual void AbortIncompleteOperations() {}
};

// What OpenFile returns: forwards every File operation to the real file.
// Letting go of the delegate ends the real file's unfinished background work
// first.
class FileDelegate : public File {
 public:
  explicit FileDelegate(std::shared_ptr<RestFile> file) : file_(std::move(file)) {}
  ~FileDelegate() override {
    if (file_) file_->AbortIncompleteOperations();
  }

  void GetSize(uint64_t& size) override { file_->GetSize(size); }
  void ChangeLockLevel(LockLevel old_level, LockLevel new_level) override {
    file_->ChangeLockLevel(old_level, new_level);
  }
  void ReleaseLock(LockLevel old_level) override { file_->ReleaseLock(old_level); }
  void NotifyLockLevel(LockLevel level) override { file_->NotifyLockLevel(level); }
  void StartReadAhead(uint64_t offset, uint64_t amount) override {
    file_->StartReadAhead(offset, amount);
  }
  void Read(uint64_t offset, void* buffer, uint64_t length, uint64_t& read,
            bool internal) override {
    file_->Read(offset, buffer, length, read, internal);
  }
  void Append(const void* data, uint64_t length) override { file_->Append(data, length); }
  void Flush() override { file_->Flush(); }
  void SetSparse(const std::vector<SparseRange>& ranges) override { file_->SetSparse(ranges); }
  void GetAllocInfo(int64_t start, uint64_t& count, uint64_t& block_size,
                    std::vector<uint64_t>& entries) override {
    file_->GetAllocInfo(start, count, block_size, entries);
  }
  void GetSwapContentContext(std::vector<uint8_t>& context) override {
    file_->GetSwapContentContext(context);
  }
  void SwapContent(const std::vector<uint8_t>& context) override { file_->SwapContent(context); }

  const std::shared_ptr<RestFile>& GetFile() const { return file_; }

 private:
  std::shared_ptr<RestFile> file_;
};

}  // namespace Network::Storage
