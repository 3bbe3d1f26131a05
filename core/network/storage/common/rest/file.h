// Network::Storage::File: the storage file interface that the environment's
// OpenFile hands out. Files are held by shared reference.
//
// Every operation may throw a Common::Error. The virtual functions are kept
// in the order of the file interface's slots so that the classes that derive
// from it (RestFile, the Azure file, FileDelegate) line up one to one.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/site.h"
#include "core/common/unix/semaphore_unix.h"
#include "core/common/unix/mutex_unix.h"
#include "core/network/storage/common/rest/blob_properties.h"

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

class FileProperties;
class Request;
class ResponseReceiver;
class RestEnvironment;
class SequentialResponse;
class TaskGroup;
struct ConnectionContext;

// A file stored as a base blob plus chunk blobs (see file.cpp for the
// layout); made by the environment's MakeFile.
//
// Appending: bytes collect in a buffer of one chunk; each full buffer is
// written as one blob by a background task while the next one fills (at most
// MaxParallelWrites writes in flight), and the size in the metadata advances
// only when Flush (or the periodic commit) commits the written chunks.
// Reading: large sequential reads keep up to MaxParallelReads ranged GETs
// ahead of the reader.
//
// Threads: a file is shared by its open handles, the lock layer and its own
// background tasks (chunk writes, read-ahead GETs and the periodic commit,
// run on the storage task manager's workers), so every operation may run on
// several threads at once. Locks, always taken in this order: the write
// permits (a semaphore: one per chunk write in flight; taking all of them
// waits for every write), `buffer_mutex_` (the append buffer, its room and
// the asynchronous error), `properties_mutex_` (the loaded record, the size
// copies, the not-found and truncate flags; it also orders this file's
// metadata requests). `readahead_mutex_` guards the read-ahead state; it is
// taken before `properties_mutex_` and never together with
// `buffer_mutex_`. `free_mutex_` guards the free list alone. Requests for
// data (chunk reads and writes) run outside the properties lock.
class RestFile : public File, public std::enable_shared_from_this<RestFile> {
 public:
  RestFile(std::shared_ptr<RestEnvironment> environment, const std::string& container,
           const std::string& blob, bool truncate, bool recover);
  ~RestFile() override;

  // File
  void GetSize(uint64_t& size) override;
  // Blob files keep no lock state of their own: the lock layer holds it.
  void ChangeLockLevel(LockLevel, LockLevel) override {}
  void ReleaseLock(LockLevel) override {}
  void NotifyLockLevel(LockLevel) override {}
  void StartReadAhead(uint64_t offset, uint64_t amount) override;
  void Read(uint64_t offset, void* buffer, uint64_t length, uint64_t& read,
            bool internal) override;
  void Append(const void* data, uint64_t length) override;
  void Flush() override;
  // Sparse ranges are accepted and have no effect.
  void SetSparse(const std::vector<SparseRange>&) override {}
  void GetAllocInfo(int64_t start, uint64_t& count, uint64_t& block_size,
                    std::vector<uint64_t>& entries) override;
  void GetSwapContentContext(std::vector<uint8_t>& context) override;
  void SwapContent(const std::vector<uint8_t>& context) override;

  // Request shaping and service operations that depend on the service. The
  // bodies here fail with 0x4000e; a service's file replaces them.
  //
  // Makes a body-less PUT a metadata update that succeeds only while the
  // blob's ETag is `etag` (an empty ETag adds no condition).
  virtual void PrepareSetMetadata(Request& request, const std::string& blob_path,
                                  const std::string& etag);
  // Makes a body-less PUT a whole-blob write that fails when the blob exists.
  virtual void PrepareCreate(Request& request);
  // Makes a PUT an unconditional whole-blob write.
  virtual void PreparePutBlob(Request& request);
  // Removes the chunk container `container`; a non-empty path fails 0x4000e.
  virtual void RemoveChunks(const std::string& container, const std::string& path);
  // Folder for chunk containers; empty: chunk containers are top-level.
  virtual std::string GetChunkFolder() { return std::string(); }
  // Server-side copy of this file's base blob to `target_path` with
  // `record` as the target's metadata. Conditioned on `etag` when it is not
  // empty, else on the target not existing; an existing target with
  // `overwrite` has its chunk container entered as the record's chunks to
  // delete and the copy is repeated on the target's current ETag; without
  // `overwrite` it fails 0x40013. `etag` receives the written target's ETag.
  // Returns only once the copy is complete (a pending copy is waited for);
  // a failed or aborted copy throws 0x4002e.
  virtual void CopyToTarget(FileProperties& record, const std::string& target_path,
                            bool overwrite, std::string& etag);

  // Removes the file: its chunk container, then the base blob. A missing
  // blob throws 0x40011.
  virtual void Remove();
  // Moves the file to the blob `blob` of `container` by server-side copy of
  // the base blob (the chunk container stays where it is). Recoverable at
  // every step: see file.cpp.
  virtual void Rename(const std::string& container, const std::string& blob);
  // Ends background work that can no longer complete (the append pipeline's
  // writes and read-ahead) before the file is let go: waits for the chunk
  // writes in flight and drops what was appended but not flushed (with a
  // trace line). Appending afterwards fails with 0x4000f.
  virtual void AbortIncompleteOperations();

  // Loads the properties once, running the recovery steps when the file was
  // made with the recover flag. A missing blob sets the not-found flag and
  // throws 0x40011. Callers hold the properties lock.
  void ReadProperties();
  // Finishes what an interrupted operation left marked on this blob (a
  // removal, a retired chunk container, a rename); for listings that meet a
  // blob carrying one of the recovery keys. False when the file no longer
  // exists afterwards. Takes the properties lock.
  bool RecoverMarked();
  // True for a metadata key whose presence on a blob calls for RecoverMarked.
  static bool IsRecoveryKey(const std::string& key);

  // Creates the base blob empty; false (nothing changed) when a blob of that
  // name already exists. Fails 0x40011 when the parent directory is missing.
  bool CreateEmptyFile();
  // Empties the file; its old chunk container is recorded as to be deleted
  // in the same request and removed afterwards.
  void TruncateToZero();
  // Fails 0x40011 when the blob lies in a directory whose marker is missing.
  void EnsureBaseFolderExists();
  // Another file "container/blob" of the same environment.
  std::shared_ptr<RestFile> OpenAuxiliaryFile(const std::string& path, bool recover);
  // Removes the chunk container `name` ("container" or "container/path"); a
  // container already gone is not an error.
  void RemoveChunkContainer(const std::string& name);

  // Where the bytes [offset, offset + length) start: the blob, the offset
  // inside it and how many of them that blob holds (0 at or past the end).
  void GetChunkForRange(uint64_t offset, uint64_t length, std::string& blob_path,
                        uint64_t& blob_offset, uint64_t& blob_length);
  // The chunk blob that starts at file offset `start`; 0x4000d when the file
  // has no chunk container.
  std::string GetChunkName(uint64_t start);
  // Where a write of `length` bytes at `offset` goes and how much of it fits
  // in that blob; creates the chunk container on the first chunk.
  void GetChunkAttributesToWrite(uint64_t offset, uint64_t length, std::string& blob_path,
                                 uint64_t& write_length);
  // Sends `request` with `record` (its sizes set to size and physical_size)
  // as the blob's metadata and makes it the file's record once it succeeded.
  void ProcessRequestWithActualSize(uint64_t size, uint64_t physical_size,
                                    std::shared_ptr<FileProperties> record, Request& request);
  // Reads [offset, offset + length) of one blob into the receiver; a missing
  // chunk blob reads as zeros. `etag`, when given, receives the ETag of the
  // blob the bytes came from (empty when it does not exist).
  void ReadFromChunk(const std::string& blob_path, uint64_t offset, uint64_t length,
                     const std::shared_ptr<ResponseReceiver>& receiver,
                     std::string* etag = nullptr);
  // Adds `trelvionode` (this file's path, percent-encoded) to a chunk write.
  void SetNodeMetadata(Request& request) const;

  bool IsNotFound();
  const std::string& GetPath() const { return path_; }
  const std::string& GetContainer() const { return container_; }
  const std::shared_ptr<RestEnvironment>& GetEnvironment() const { return environment_; }
  // The loaded record, null until loaded (taken under the properties lock).
  std::shared_ptr<const FileProperties> GetProperties();
  // The chunk size new files get: FileChunkSize rounded up to a power of two,
  // 4 MiB when 0.
  uint32_t GetDefaultChunkSize() const;

  // Whether the file is still to be emptied before its first write, and the
  // end of that (for the append pipeline).
  bool IsTruncatePending();
  void ClearTruncate();

  // Steps of Rename, for tests that cut a rename short.
  enum class RenameStep { kSourceMarked = 1, kTargetWritten = 2, kSourceRemoved = 3 };
  // Called after each rename step; a hook that answers true stops the
  // rename there as a crash would (it throws 0x4000f and cleans nothing
  // up). Null removes the hook.
  static void SetRenameStepHookForTest(bool (*hook)(RenameStep step));
  // Replaces the wait between polls of a pending copy (milliseconds), for
  // tests; null restores the real sleep.
  static void SetCopyPollSleeperForTest(void (*sleeper)(uint32_t milliseconds));

 protected:
  // For test doubles that replace every operation; such a file has no
  // environment and must not reach the base operations.
  RestFile();

  // The properties lock, for the service's file and the pipeline.
  Common::RecursiveMutex& PropertiesMutex() { return properties_mutex_; }
  const std::shared_ptr<const ConnectionContext>& Context() const;

  // Sends `record` as the metadata of the blob at `path`, conditioned on
  // `etag`; returns the blob's new ETag.
  std::string PutMetadata(const std::string& path, const FileProperties& record,
                          const std::string& etag, const Common::ErrorSite& site);
  // Deletes a blob, conditioned on `etag` when it is not empty; false when
  // it did not exist.
  bool DeleteBlob(const std::string& path, const std::string& etag,
                  const Common::ErrorSite& site);
  std::optional<BlobProperties> TryRequestProperties(const std::string& path);
  // Waits while the properties of the blob at `path` show a pending
  // server-side copy (polling them); true when the copy completed (or there
  // was none), false when it failed or was aborted. Throws 0x4002e when it
  // is still pending after the wait limit.
  bool AwaitCopy(const std::string& path, BlobProperties& properties);
  // Removes the chunk container of `record`, then the base blob. A blob
  // already gone is an error only with `must_exist`.
  void RemoveLoaded(const FileProperties& record, bool must_exist);

 private:
  // The recovery steps of a freshly loaded record; false when the file no
  // longer exists afterwards.
  bool Recover(const BlobProperties& blob, FileProperties& record);
  bool RecoverRename(const BlobProperties& blob, FileProperties& record);
  // Stores `record` (whose retired chunk container was just removed and
  // cleared from it) as the blob's metadata, conditioned on the record's
  // ETag, and takes the new ETag; a changed blob is left as it is.
  void ForgetRetiredChunks(FileProperties& record);
  // After a write conditioned on the record's ETag failed with `error`:
  // throws "the file does not exist" (with `error` beneath it) when the blob
  // was removed meanwhile; returns otherwise.
  void FailIfRemoved(const Common::Error& error);
  void StopAfter(RenameStep step);
  void SetProperties(std::shared_ptr<FileProperties> record);
  void DropProperties();

  // The append pipeline.
  struct ChunkBuffer {
    std::vector<char> data;
    uint64_t base = 0;  // file offset of data[0]
  };
  void EnsureAppendStream();
  void CreateAppendStream();
  void SubmitBuffer();
  void WriteChunk(uint64_t offset, const char* data, uint64_t length);
  // Writes one chunk blob, conditioned so that it replaces only what this
  // writer wrote or read there itself (see file.cpp).
  void WriteChunkBlob(uint64_t offset, const std::string& blob, const char* data,
                      uint64_t length);
  // True when the blob at `blob` holds exactly `length` bytes equal to
  // `data`; `found` receives its properties (with its ETag) then.
  bool HoldsWhatWasSent(const std::string& blob, const char* data, uint64_t length,
                        BlobProperties& found);
  // For a conditional write of the base blob that failed with `error`: true
  // when it was refused (412) on a retry and the blob holds what was sent
  // (the record, and `data` unless null), so an earlier attempt whose answer
  // was lost did the write. `etag` receives the blob's ETag then.
  bool LandedEarlier(const Request& request, const Common::Error& error,
                     const FileProperties& sent, const char* data, uint64_t length,
                     std::string& etag);
  // Rewrites the base blob's metadata as it is, conditioned on the loaded
  // ETag: fails (412) when anyone committed since, and makes every other
  // writer's pending commit fail from now on.
  void FenceOtherWriters();
  void FlushBuffer();
  void CommitSize(uint64_t size, uint64_t physical_size);
  void PeriodicCommit();
  // Posts the periodic commit after `delay_ms`, or after the flush period
  // when negative.
  void SchedulePeriodicCommit(int64_t delay_ms = -1);
  std::shared_ptr<ChunkBuffer> TakeFreeBuffer();
  void TakeAllPermits();
  // Takes every write permit only if none is in use; false (holding none)
  // otherwise.
  bool TryTakeAllPermits();
  void GiveAllPermits();
  TaskGroup* Tasks();
  // The read paths.
  void ReadEntry(uint64_t offset, char* buffer, uint64_t length, uint64_t& read, bool internal);
  void ReadDirect(uint64_t offset, char* buffer, uint64_t length);
  bool ServeFromReadAhead(uint64_t& offset, char*& buffer, uint64_t& length, uint64_t& read);
  void CancelReadAhead();
  std::shared_ptr<SequentialResponse> StartRead(uint64_t offset, uint64_t length,
                                                uint64_t& segment);
  uint32_t ReadAheadChunkSize();

  std::shared_ptr<RestEnvironment> environment_;
  std::string container_;
  std::string path_;  // container/blob: the base blob
  bool recover_ = false;

  Common::RecursiveMutex properties_mutex_;
  // Guarded by properties_mutex_.
  std::shared_ptr<FileProperties> properties_;
  uint64_t size_ = 0;
  uint64_t physical_size_ = 0;
  uint32_t chunk_size_ = 0;
  bool not_found_ = false;
  bool truncate_ = false;
  // The ETags of the chunk blobs this writer will write again (a partial
  // last chunk that it wrote at a flush or re-read for appending), by file
  // offset; a rewrite is conditioned on it. Guarded by properties_mutex_.
  std::map<uint64_t, std::string> chunk_etags_;

  uint32_t max_parallel_writes_ = 0;
  uint32_t max_parallel_reads_ = 0;
  std::unique_ptr<Common::Semaphore> write_permits_;

  Common::RecursiveMutex buffer_mutex_;
  // Guarded by buffer_mutex_.
  std::shared_ptr<ChunkBuffer> buffer_;
  uint64_t room_ = 0;  // buffer length at which the buffer is full
  Common::Error async_error_;
  bool aborted_ = false;

  Common::RecursiveMutex free_mutex_;
  std::vector<std::shared_ptr<ChunkBuffer>> free_buffers_;  // guarded by free_mutex_

  struct PendingRead {
    std::shared_ptr<SequentialResponse> response;
    uint64_t remaining = 0;
  };
  Common::RecursiveMutex readahead_mutex_;
  // Guarded by readahead_mutex_.
  uint64_t readahead_cursor_ = 0;
  uint64_t prefetch_position_ = 0;
  uint64_t readahead_amount_ = 0;  // 0: read-ahead off
  // The run of back-to-back reads the last read belongs to: [start, end).
  uint64_t sequential_start_ = 0;
  uint64_t sequential_end_ = 0;
  std::deque<PendingRead> readahead_queue_;

  // Made on first use; null without a task manager (writes are then done
  // synchronously and nothing is read ahead). Declared last: its tasks use
  // the members above.
  Common::RecursiveMutex tasks_mutex_;
  std::unique_ptr<TaskGroup> tasks_;  // guarded by tasks_mutex_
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
