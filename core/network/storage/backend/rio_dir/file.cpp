/*
 * Serves file handles: a file object that maps the host's read, write, append, size, truncate,
 * lock, sync, padding, sparse and allocation requests onto one random-access file. The handle's
 * open flags decide which view an operation may use: GetRIFile gives the input view and GetROFile
 * the output view. Each operation runs its steps on the file and then returns the failure the file
 * recorded, so errors travel through the file rather than through each step's return value. Append
 * also tracks how much of the file has been flushed, starting from the size Init records when
 * MakeLytFile creates the object.
 */
#include "core/network/storage/backend/rio_dir/file.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/common/error_codes.h"
#include "core/include/file/ioctl.h"

LYT_SOURCE_FILE("core/network/storage/backend/rio_dir/file");

namespace Network::Storage::Backend {

namespace {

// The file object of a file handle. Only run steps of its queue call the
// operations (one at a time), except the Sync of a close, which runs after
// the handle has left the mount's table; so the file needs no lock here.
class LytFile final : public FileObject {
 public:
  LytFile(std::unique_ptr<raccess_file> file, uint32_t flags,
          std::weak_ptr<TaskManager> task_manager)
      : FileObject(std::make_shared<TaskQueue>(std::move(task_manager),
                                               std::numeric_limits<uint64_t>::max())),
        file_(std::move(file)),
        flags_(flags) {}

  // Records the file's size as the flushed size.
  Common::Error Init() {
    // Init runs before the object is handed out, so the first Append measures growth from the size
    // at open.
    flushed_size_ = file_->GetSize();
    return file_->TakeLastError();
  }

  Common::Error Read(void* buffer, uint64_t size, uint64_t offset, uint64_t* count) override;
  Common::Error Append(const void* data, uint64_t size, uint8_t flag,
                       lytfs_append_status_t* status) override;
  Common::Error Pad(uint64_t* value) override;
  Common::Error Sync() override;
  Common::Error Size(uint64_t* size) override;
  Common::Error Write(const void* data, uint64_t size, uint64_t offset, uint64_t* count) override;
  Common::Error Truncate(uint64_t size) override;
  Common::Error Lock(uint32_t mode) override;
  Common::Error Sparse(const uint64_t* values, uint64_t count) override;
  Common::Error GetAllocInfo(lytfs_alloc_status_t* status) override;

 private:
  uint32_t Access() const { return flags_ & kAccessMask; }
  // The input view; refused for write-only handles.
  Common::Error GetRIFile(ri_file** out);
  // The output view; refused for read-only handles.
  Common::Error GetROFile(ro_file** out);
  Common::Error Taken() { return file_->TakeLastError(); }

  std::unique_ptr<raccess_file> file_;
  const uint32_t flags_;
  uint64_t flushed_size_ = 0;
};

Common::Error LytFile::GetRIFile(ri_file** out) {
  *out = Access() == kAccessWrite ? nullptr : dynamic_cast<ri_file*>(file_.get());
  if (!*out) return Common::Error(Common::kHostAccessMode, LYT_SITE_AT("GetRIFile", 273));
  return Common::Success();
}

Common::Error LytFile::GetROFile(ro_file** out) {
  *out = Access() == kAccessRead ? nullptr : dynamic_cast<ro_file*>(file_.get());
  if (!*out) return Common::Error::File(Common::kErrReadOnly, LYT_SITE_AT("GetROFile", 280));
  return Common::Success();
}

Common::Error LytFile::Read(void* buffer, uint64_t size, uint64_t offset, uint64_t* count) {
  *count = 0;
  ri_file* in;
  if (Common::Error error = GetRIFile(&in); error.IsFailure()) return error;
  size_t moved = 0;
  // Seek and Read record any failure on the file. Taken returns that failure, and the count still
  // reports the bytes moved.
  in->Seek(offset);
  in->Read(buffer, size, &moved);
  *count = moved;
  return Taken();
}

Common::Error LytFile::Write(const void* data, uint64_t size, uint64_t offset, uint64_t* count) {
  *count = 0;
  ro_file* out;
  if (Common::Error error = GetROFile(&out); error.IsFailure()) return error;
  size_t moved = 0;
  out->Seek(offset);
  out->Write(data, size, &moved);
  *count = moved;
  return Taken();
}

Common::Error LytFile::Append(const void* data, uint64_t size, uint8_t /*flag*/,
                              lytfs_append_status_t* status) {
  ro_file* out;
  if (Common::Error error = GetROFile(&out); error.IsFailure()) return error;
  // Append always lands at the current end, wherever earlier calls left the position. A failed
  // seek returns before anything is written.
  uint64_t end = out->SeekEnd(0);
  if (out->Failed()) return Taken();
  uint64_t written = 0;
  if (data) {
    size_t moved = 0;
    out->Write(data, size, &moved);
    written = moved;
  } else {
    // Null data extends the file by `size` bytes.
    out->Truncate(end + size);
    // A failed extension reports 0 bytes written.
    written = out->Failed() ? 0 : size;
  }
  status->written = written;
  // The caller sees the flushed size as it was before this append. It is updated below only if a
  // flush happens.
  status->flushed_size = flushed_size_;
  if (out->Failed()) return Taken();
  // A short write with no recorded failure is reported as a full disk.
  if (written < size) return Common::Error::File(Common::kErrDiskFull, LYT_SITE_AT("Append", 125));
  // Growth since the last flush is computed unsigned and then read as signed. A file shrunk below
  // the recorded size therefore gives a negative value and never triggers a flush.
  if (static_cast<int64_t>(out->GetSize() - flushed_size_) > kAppendFlushThreshold) {
    out->Flush();
    uint64_t flushed = out->GetSize();
    // A failed flush or size query leaves the recorded size as it was (the
    // sticky failure would otherwise record 0).
    if (!out->Failed()) {
      flushed_size_ = flushed;
      status->flushed_size = flushed;
    }
  }
  return Taken();
}

Common::Error LytFile::Sync() {
  // A read-only handle has nothing to flush and succeeds without touching the file.
  if (Access() == kAccessRead) return Common::Success();
  ro_file* out;
  if (Common::Error error = GetROFile(&out); error.IsFailure()) return error;
  out->Flush();
  return Taken();
}

Common::Error LytFile::Size(uint64_t* size) {
  *size = file_->GetSize();
  return Taken();
}

Common::Error LytFile::Truncate(uint64_t size) {
  ro_file* out;
  if (Common::Error error = GetROFile(&out); error.IsFailure()) return error;
  out->Truncate(size);
  return Taken();
}

Common::Error LytFile::Pad(uint64_t* value) {
  // The host's value is 0 whatever the file answers.
  *value = 0;
  pad_ioctl request;
  // The ioctl's answer is not used; only its failure is returned, through Taken.
  file_->IOCTL(&request);
  return Taken();
}

Common::Error LytFile::Lock(uint32_t mode) {
  // Locks cover the single byte at offset 0. A shared lock needs the input view, an exclusive lock
  // needs the output view, and unlocking needs neither.
  switch (mode) {
    case LYTFS_LOCK_UNLOCK:
      file_->Unlock(0, 1);
      break;
    case LYTFS_LOCK_SHARED: {
      ri_file* in;
      if (Common::Error error = GetRIFile(&in); error.IsFailure()) return error;
      in->LockShared(0, 1, true);
      break;
    }
    case LYTFS_LOCK_EXCLUSIVE: {
      ro_file* out;
      if (Common::Error error = GetROFile(&out); error.IsFailure()) return error;
      out->LockExclusive(0, 1, true);
      break;
    }
    default:
      return Common::Error::File(Common::kErrInvalidUsage, LYT_SITE_AT("Lock", 223));
  }
  return Taken();
}

Common::Error LytFile::Sparse(const uint64_t* values, uint64_t count) {
  // Ends are clamped to the largest int64_t, so a range ending at UINT64_MAX is sent with length
  // INT64_MAX minus its start.
  constexpr uint64_t kMaxEnd = std::numeric_limits<int64_t>::max();
  // Values come as start and end pairs, so an odd count is malformed.
  if (count % 2 != 0) {
    return Common::Error::File(Common::kErrInvalidUsage, LYT_SITE_AT("Sparse", 229));
  }
  // Every range is checked before any is sent.
  for (uint64_t i = 0; i < count; i += 2) {
    // A range must be non-empty after clamping: (10, 5) and (10, 10) are refused, and so is any
    // start at or above INT64_MAX.
    if (values[i] >= std::min(values[i + 1], kMaxEnd)) {
      return Common::Error::File(Common::kErrInvalidUsage, LYT_SITE_AT("Sparse", 235));
    }
  }
  for (uint64_t i = 0; i < count; i += 2) {
    sparse_ioctl request;
    request.offset = values[i];
    request.length = std::min(values[i + 1], kMaxEnd) - values[i];
    file_->IOCTL(&request);
    // A failing range stops the rest. Ranges already sent stay applied.
    if (file_->Failed()) return Taken();
  }
  return Common::Success();
}

Common::Error LytFile::GetAllocInfo(lytfs_alloc_status_t* status) {
  alloc_info_ioctl request;
  request.start = status->offset;
  file_->IOCTL(&request);
  if (file_->Failed()) return Taken();
  // n is the file's own entry count, reported as the total even when entries are merged below.
  const uint64_t n = request.count;
  uint64_t block_size = request.block_size;
  std::vector<uint64_t>& entries = request.entries;
  // The host takes 16 bytes of description per entry at most: when the file
  // reports more entries than that, consecutive runs are merged into larger
  // blocks. A block size of 0 describes nothing to merge into and is kept.
  const unsigned __int128 wanted = static_cast<unsigned __int128>(n) * 16;
  // Example: 100 entries of 512-byte blocks want 1600 bytes, more than 512. Blocks grow to 2048
  // (1600 rounded up to a multiple of 512), and each 4 consecutive entries are summed into one,
  // leaving 25. The 128-bit product keeps a huge n from overflowing.
  if (block_size != 0 && wanted > block_size && block_size <= uint64_t{INT64_MAX}) {
    const unsigned __int128 merged_size = (wanted + block_size - 1) / block_size * block_size;
    const uint64_t group = static_cast<uint64_t>(merged_size / block_size);
    std::vector<uint64_t> merged;
    merged.reserve(entries.size() / group + 1);
    // The last group is shorter when the entry count is not a multiple of the group size.
    for (size_t i = 0; i < entries.size(); i += group) {
      uint64_t sum = 0;
      for (size_t j = i; j < entries.size() && j < i + group; ++j) sum += entries[j];
      merged.push_back(sum);
    }
    entries.swap(merged);
    block_size = static_cast<uint64_t>(merged_size);
  }
  status->total = n;
  status->block_size = block_size;
  status->offset = request.start;
  // status->count comes in as the room in status->entries and goes out as the number of entries
  // copied.
  status->count = std::min<uint64_t>(entries.size(), status->count);
  std::copy_n(entries.begin(), status->count, status->entries);
  return Common::Success();
}

}  // namespace

Common::Error MakeLytFile(std::unique_ptr<raccess_file> file, uint32_t flags,
                          std::weak_ptr<TaskManager> task_manager,
                          std::shared_ptr<FileObject>* object) {
  auto lyt_file = std::make_shared<LytFile>(std::move(file), flags, std::move(task_manager));
  // On failure the new object is dropped and *object is left unchanged.
  if (Common::Error error = lyt_file->Init(); error.IsFailure()) return error;
  *object = std::move(lyt_file);
  return Common::Success();
}

}  // namespace Network::Storage::Backend
