// Network::Storage::ReadAppendFile: the shared object behind a read-write
// open of a storage file. Data goes only to the end of the file; the first
// failure of an append, a flush or a sparse step breaks the open for good
// (the sticky error). Sparse ranges are collected and handed to the storage
// file at the next flush under an exclusive lock; the content exchange of
// two files runs in two steps (see Swap).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/unix/mutex_unix.h"
#include "core/network/storage/common/file_open.h"
#include "core/network/storage/common/rest/file.h"

namespace Network::Storage {

class ReadAppendFile : public ReadOnlyFile {
 public:
  // Steps of the content exchange.
  static constexpr uint32_t kSwapFirstStep = 4660;
  static constexpr uint32_t kSwapSecondStep = 4661;
  // Sends the exchange's next step (step, context) back to the other file;
  // throws what the other file failed with.
  using SwapReply = std::function<void(uint32_t step, const std::vector<uint8_t>& context)>;

  // With `truncate` the cached size starts at 0 (the first flush creates or
  // empties the blob).
  ReadAppendFile(const std::shared_ptr<Environment>& environment, const std::u16string& path,
                 bool truncate, bool absent = false);

  virtual LockLevel SetExclusiveLevel();

  // Appends at the end; `written` receives `length` on success. Throws the
  // sticky error, or the failure that becomes it.
  void Append(const void* data, uint64_t length, uint64_t& written);
  // Makes the appended data durable, then applies the collected sparse ranges.
  void Flush();
  // Collects [start, end) for the next flush; an empty range is ignored.
  void AddSparseRange(uint64_t start, uint64_t end);
  // One step of the exchange: the first (with an empty context) produces this
  // file's context and hands it on through `reply`; the second takes the
  // other file's content. Both flush first and hold the exclusive level.
  void Swap(uint32_t step, const std::vector<uint8_t>& context, const SwapReply& reply);

  // For tests: the ranges still waiting for a flush.
  std::vector<SparseRange> PendingSparseRanges();

 private:
  void FlushLocked();
  void ApplySparse();
  [[noreturn]] void Break(const Common::Error& error);

  // Recursive: Swap holds it while it flushes. Serialises Append, Flush,
  // AddSparseRange, ApplySparse and Swap of this open; reads do not take it.
  Common::RecursiveMutex mutex_;
  Common::Error sticky_error_;         // first failure; later calls throw a copy
  std::vector<SparseRange> sparse_;    // in the order given
};

// Opens a read-write file: without `share` it is held at LOCK_SHARED for the
// life of the open; with `truncate` the blob is created or emptied before
// this returns. Throws (0x40011 for a missing file without `truncate`).
std::shared_ptr<ReadAppendFile> OpenReadAppendFile(const std::shared_ptr<Environment>& environment,
                                                   const std::u16string& path, bool share,
                                                   bool truncate, bool absent = false);

}  // namespace Network::Storage
