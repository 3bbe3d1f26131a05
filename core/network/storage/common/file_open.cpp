#include "core/network/storage/common/file_open.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "core/common/error_codes.h"
#include "core/include/file/ioctl.h"
#include "core/network/storage/common/file_append.h"
#include "core/network/storage/common/rest/file.h"
#include "core/network/storage/common/task.h"

LYT_SOURCE_FILE("core/network/storage/common/file_open");

namespace Network::Storage {
namespace {

// An asynchronous read moves data in pieces of at most this many bytes.
constexpr uint64_t kReadAsyncPiece = 0x200000;

Common::Error FileError(uint32_t code, const Common::ErrorSite& site) {
  return Common::Error::File(code, site);
}

Common::Error OutOfMemory() {
  return Common::Error::File(Common::kErrNoMemory, LYT_SITE);
}

// Runs an "REAS" request: reads [offset, offset + length) piece by piece
// with one buffer, hands each piece to OnData and ends with OnComplete.
// Runs on a detached pool thread; holds the file while it runs.
void ReadAsync(const std::shared_ptr<ReadOnlyFile>& file, read_async_ioctl::callback* target,
               uint64_t offset, uint64_t length) {
  Common::Error outcome;
  try {
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(length, kReadAsyncPiece)));
    while (length > 0) {
      const uint64_t want = std::min<uint64_t>(length, buffer.size());
      uint64_t got = 0;
      file->Read(buffer.data(), offset, want, got, true);
      got = std::min(got, want);
      if (got == 0) break;
      target->OnData(offset, buffer.data(), static_cast<size_t>(got));
      offset += got;
      length -= got;
    }
  } catch (const Common::Error& error) {
    outcome = error;
  } catch (const std::bad_alloc&) {
    outcome = OutOfMemory();
  }
  target->OnComplete(outcome);
}

// The position-keeping front of an open: an input file (RIFile) or the base
// of a read-write file (RIOFile). Used by one thread at a time, like every
// file object; only the shared file behind it is touched by other threads.
template <class Interface>
class FrontFile : public Interface, public pread_file {
 public:
  explicit FrontFile(std::shared_ptr<ReadOnlyFile> file) : file_(std::move(file)) {}

  void Read(void* buffer, size_t size, size_t* bytes_read) override {
    if (bytes_read) *bytes_read = 0;
    if (this->Failed()) return;
    if (!buffer && size) {
      this->SetLastError(FileError(Common::kErrInvalidUsage, LYT_SITE));
      return;
    }
    uint64_t read = 0;
    try {
      file_->Read(buffer, position_, size, read, false);
    } catch (const Common::Error& error) {
      this->SetLastError(error);
    }
    read = std::min<uint64_t>(read, size);
    position_ += read;
    if (bytes_read) *bytes_read = static_cast<size_t>(read);
  }

  uint64_t Seek(uint64_t position) override {
    if (this->Failed()) return 0;
    position_ = position;
    return position_;
  }

  uint64_t SeekCurrent(int64_t delta) override {
    if (this->Failed()) return 0;
    position_ += static_cast<uint64_t>(delta);
    return position_;
  }

  uint64_t SeekEnd(int64_t delta) override {
    if (this->Failed()) return 0;
    const uint64_t size = GetSize();
    if (this->Failed()) return 0;
    position_ = size + static_cast<uint64_t>(delta);
    return position_;
  }

  uint64_t GetSize() override {
    if (this->Failed()) return 0;
    try {
      return file_->GetSize();
    } catch (const Common::Error& error) {
      this->SetLastError(error);
    }
    return 0;
  }

  // Storage files are held for the whole open; a waiting lock on a range
  // cannot be given.
  void LockShared(uint64_t, uint64_t, bool wait) override {
    if (this->Failed()) return;
    if (wait) {
      this->SetLastError(FileError(Common::kErrNotSupported, LYT_SITE_AT("LockShared", 144)));
      return;
    }
    Run([&] { file_->SetNormalLevel(); });
  }

  void Unlock(uint64_t, uint64_t) override {
    if (this->Failed()) return;
    Run([&] { file_->SetUnknownLevel(); });
  }

  Common::Error Pread(void* buffer, uint64_t offset, size_t size, size_t* bytes_read) override {
    if (bytes_read) *bytes_read = 0;
    if (!buffer && size) return FileError(Common::kErrInvalidUsage, LYT_SITE);
    uint64_t read = 0;
    Common::Error outcome;
    try {
      file_->Read(buffer, offset, size, read, true);
    } catch (const Common::Error& error) {
      outcome = error;
    }
    if (bytes_read) *bytes_read = static_cast<size_t>(std::min<uint64_t>(read, size));
    return outcome;
  }

  void IOCTL(ioctl_request* request) override {
    if (this->Failed()) return;
    if (!request) {
      this->SetLastError(FileError(Common::kErrInvalidUsage, LYT_SITE));
      return;
    }
    switch (request->Tag()) {
      case kIoctlPread:
        static_cast<pread_ioctl*>(request)->file = this;
        return;
      case kIoctlAllocInfo:
        AllocInfo(*static_cast<alloc_info_ioctl*>(request));
        return;
      case kIoctlReadAsync:
        StartReadAsync(*static_cast<read_async_ioctl*>(request));
        return;
      case kIoctlAdvise: {
        auto& advice = *static_cast<advise_ioctl*>(request);
        if (advice.offset >= 0 && advice.length >= 1 && advice.advice == 1)
          Run([&] {
            file_->GetFile()->StartReadAhead(static_cast<uint64_t>(advice.offset),
                                             static_cast<uint64_t>(advice.length));
          });
        return;
      }
      default:
        file_object::IOCTL(request);
    }
  }

 protected:
  // Runs a step that may throw; its failure becomes the last error.
  template <class Body>
  bool Run(Body&& body) {
    try {
      body();
      return true;
    } catch (const Common::Error& error) {
      this->SetLastError(error);
    } catch (const std::bad_alloc&) {
      this->SetLastError(OutOfMemory());
    }
    return false;
  }

  std::shared_ptr<ReadOnlyFile> file_;
  uint64_t position_ = 0;

 private:
  void AllocInfo(alloc_info_ioctl& request) {
    request.entries.clear();
    if (request.start < 0) {
      this->SetLastError(FileError(Common::kErrInvalidUsage, LYT_SITE_AT("IOCTL", 229)));
      return;
    }
    Run([&] {
      file_->GetFile()->GetAllocInfo(request.start, request.count, request.block_size,
                                     request.entries);
      // The next query starts after the blocks described. A store that
      // reports no block size leaves the start where it was.
      if (request.block_size == 0) return;
      const uint64_t start = static_cast<uint64_t>(request.start);
      const uint64_t next =
          start - start % request.block_size + request.block_size * request.entries.size();
      request.start = static_cast<int64_t>(std::min<uint64_t>(next, INT64_MAX));
    });
  }

  void StartReadAsync(read_async_ioctl& request) {
    if (!request.target || request.offset < 0 || request.length < 0) {
      this->SetLastError(FileError(Common::kErrInvalidUsage, LYT_SITE));
      return;
    }
    Run([&] {
      RunDetached([file = file_, target = request.target,
                   offset = static_cast<uint64_t>(request.offset),
                   length = static_cast<uint64_t>(request.length)] {
        ReadAsync(file, target, offset, length);
      });
    });
  }
};

using RIFile = FrontFile<ri_file>;

class RIOFile : public FrontFile<rio_file> {
 public:
  explicit RIOFile(std::shared_ptr<ReadAppendFile> file)
      : FrontFile<rio_file>(file), append_(std::move(file)) {}

  // Writing is append-only: the position must be the end of the file.
  void Write(const void* data, size_t size, size_t* bytes_written) override {
    if (bytes_written) *bytes_written = 0;
    if (Failed()) return;
    if (!data && size) {
      SetLastError(FileError(Common::kErrInvalidUsage, LYT_SITE));
      return;
    }
    uint64_t written = 0;
    Run([&] {
      if (position_ != append_->GetSize())
        FileError(Common::kErrWrite, LYT_SITE_AT("Write", 351)).Throw();
      append_->Append(data, size, written);
    });
    position_ += written;
    if (bytes_written) *bytes_written = static_cast<size_t>(written);
  }

  void Flush() override {
    if (Failed()) return;
    Run([&] { append_->Flush(); });
  }

  void Truncate(uint64_t) override {
    if (Failed()) return;
    SetLastError(FileError(Common::kErrNotSupported, LYT_SITE_AT("Truncate", 384)));
  }

  void LockExclusive(uint64_t, uint64_t, bool wait) override {
    if (Failed()) return;
    if (wait) {
      SetLastError(FileError(Common::kErrNotSupported, LYT_SITE_AT("LockExclusive", 393)));
      return;
    }
    Run([&] { append_->SetExclusiveLevel(); });
  }

  void IOCTL(ioctl_request* request) override {
    if (Failed()) return;
    if (!request) {
      SetLastError(FileError(Common::kErrInvalidUsage, LYT_SITE));
      return;
    }
    switch (request->Tag()) {
      case kIoctlSparse: {
        auto& range = *static_cast<sparse_ioctl*>(request);
        if (range.length > UINT64_MAX - range.offset) {
          SetLastError(FileError(Common::kErrInvalidUsage, LYT_SITE));
          return;
        }
        Run([&] { append_->AddSparseRange(range.offset, range.offset + range.length); });
        return;
      }
      case kIoctlSwap:
        SwapWith(static_cast<swap_ioctl*>(request)->other);
        return;
      case kIoctlSwapStep:
        SwapStep(*static_cast<swap_step_ioctl*>(request));
        return;
      default:
        FrontFile<rio_file>::IOCTL(request);
    }
  }

 private:
  // "SFDT": asks the other file for its first step; the other file answers
  // with the second step, which lands in SwapStep here. The whole exchange
  // runs on the caller's thread and uses the other open as well, so the
  // caller must own both opens for its duration (like every file object,
  // they are used by one thread at a time).
  void SwapWith(rio_file* other) {
    if (!other) {
      SetLastError(FileError(Common::kErrInvalidUsage, LYT_SITE));
      return;
    }
    // The other open is broken: nothing is exchanged, and the caller learns
    // why instead of seeing success.
    if (other->Failed()) {
      SetLastError(other->LastError());
      return;
    }
    swap_step_ioctl step;
    step.sender = this;
    step.step = swap_step_ioctl::kFirstStep;
    other->IOCTL(&step);
    if (other->Failed()) SetLastError(other->TakeLastError());
  }

  // "SFDM": one step of the exchange, sent by the other file.
  void SwapStep(swap_step_ioctl& request) {
    rio_file* sender = request.sender;
    if (!sender) {
      SetLastError(FileError(Common::kErrInvalidUsage, LYT_SITE));
      return;
    }
    const bool done = Run([&] {
      append_->Swap(request.step, request.context,
                    [this, sender](uint32_t step, const std::vector<uint8_t>& context) {
                      swap_step_ioctl reply;
                      reply.sender = this;
                      reply.context = context;
                      reply.step = step;
                      sender->IOCTL(&reply);
                      if (sender->Failed()) sender->TakeLastError().Throw();
                    });
    });
    if (done) Seek(0);
  }

  std::shared_ptr<ReadAppendFile> append_;
};

}  // namespace

// ---- FileBase

FileBase::FileBase(const std::shared_ptr<Environment>& environment, const std::u16string& path,
                   bool truncate, bool absent)
    : LockableFile(environment, path, truncate) {
  if (absent && truncate) {
    GetFile()->AssumeAbsent();
    SetCachedSize(0);
    return;
  }
  try {
    GetSize();
  } catch (const Common::Error& error) {
    // A file about to be created has nothing to load.
    if (error.Code() != Common::kErrNotFound || !truncate) throw;
    SetCachedSize(0);
  }
}

FileBase::~FileBase() = default;

uint64_t FileBase::GetSize() {
  std::lock_guard<std::mutex> lock(size_mutex_);
  if (!size_known_) {
    uint64_t size = 0;
    GetFile()->GetSize(size);
    size_ = size;
    size_known_ = true;
  }
  return size_;
}

void FileBase::SetCachedSize(uint64_t size) {
  std::lock_guard<std::mutex> lock(size_mutex_);
  size_ = size;
  size_known_ = true;
}

void FileBase::ForgetSize() {
  std::lock_guard<std::mutex> lock(size_mutex_);
  size_known_ = false;
}

// ---- ReadOnlyFile

ReadOnlyFile::ReadOnlyFile(const std::shared_ptr<Environment>& environment,
                           const std::u16string& path, bool truncate, bool absent)
    : FileBase(environment, path, truncate, absent) {}

void ReadOnlyFile::Read(void* buffer, uint64_t offset, uint64_t length, uint64_t& read,
                        bool no_read_ahead) {
  GetFile()->Read(offset, buffer, length, read, no_read_ahead);
}

LockLevel ReadOnlyFile::SetNormalLevel() {
  return SetLockLevel(LOCK_NORMAL);
}

LockLevel ReadOnlyFile::SetUnknownLevel() {
  return SetLockLevel(LOCK_UNKNOWN);
}

std::shared_ptr<ReadOnlyFile> OpenReadOnlyFile(const std::shared_ptr<Environment>& environment,
                                               const std::u16string& path, bool share) {
  auto file = std::make_shared<ReadOnlyFile>(environment, path, false);
  if (!share) file->SetNormalLevel();
  return file;
}

ri_file* MakeInputFile(std::shared_ptr<ReadOnlyFile> file) {
  return new RIFile(std::move(file));
}

rio_file* MakeReadWriteFile(std::shared_ptr<ReadAppendFile> file) {
  return new RIOFile(std::move(file));
}

}  // namespace Network::Storage
