/*
 * Implements ReadAppendFile on top of ReadOnlyFile. Append, Flush and Swap run under the open's
 * recursive mutex and first rethrow any stored failure. Each new failure goes through Break, which
 * keeps it as the sticky error and throws it. Flush sends the storage file's flush, then applies
 * the collected sparse ranges while holding a temporary exclusive lock. Swap flushes, takes the
 * exclusive level, then either hands this file's context to the other file or takes the other
 * file's content, and finally drops the cached size.
 */
#include "core/network/storage/common/file_append.h"

#include <mutex>
#include <utility>

#include "core/common/error_codes.h"

LYT_SOURCE_FILE("core/network/storage/common/file_append");

namespace Network::Storage {
namespace {

using Lock = std::lock_guard<Common::RecursiveMutex>;

}  // namespace

ReadAppendFile::ReadAppendFile(const std::shared_ptr<Environment>& environment,
                               const std::u16string& path, bool truncate, bool absent)
    : ReadOnlyFile(environment, path, truncate, absent) {
  if (truncate) SetCachedSize(0);
}

LockLevel ReadAppendFile::SetExclusiveLevel() {
  return SetLockLevel(LOCK_EXCLUSIVE);
}

// Both Append and FlushLocked check sticky_error_ before doing any work, so every call after this
// one throws a copy of this error.
void ReadAppendFile::Break(const Common::Error& error) {
  sticky_error_ = error;
  error.Throw();
}

void ReadAppendFile::Append(const void* data, uint64_t length, uint64_t& written) {
  Lock lock(mutex_);
  if (sticky_error_.IsFailure()) sticky_error_.Throw();
  try {
    // The size is read before the append so that the new cached size is the old size plus
    // `length`, for example 100 + 20 = 120; if the append throws, the cached size stays as it was.
    const uint64_t size = GetSize();
    GetFile()->Append(data, length);
    written = length;
    SetCachedSize(size + length);
  } catch (const Common::Error& error) {
    Break(error);
  }
}

void ReadAppendFile::Flush() {
  Lock lock(mutex_);
  FlushLocked();
}

// The caller must hold mutex_; Swap calls this while already holding it.
void ReadAppendFile::FlushLocked() {
  if (sticky_error_.IsFailure()) sticky_error_.Throw();
  try {
    GetFile()->Flush();
  } catch (const Common::Error& error) {
    Break(error);
  }
  // Reached only when the flush succeeded, because Break always throws.
  ApplySparse();
}

void ReadAppendFile::AddSparseRange(uint64_t start, uint64_t end) {
  if (start == end) return;
  Lock lock(mutex_);
  // Stored as a start and a length: [10, 30) becomes {10, 20}.
  sparse_.push_back(SparseRange{start, end - start});
}

std::vector<SparseRange> ReadAppendFile::PendingSparseRanges() {
  Lock lock(mutex_);
  return sparse_;
}

// Hands the collected ranges to the storage file while this open holds the
// file exclusively; the level it had before returns afterwards. A refusal
// breaks the open and keeps the ranges.
void ReadAppendFile::ApplySparse() {
  if (sparse_.empty()) return;
  // The destructor of `held` restores the previous level when this function returns, including
  // when Break throws.
  std::shared_ptr<LockObj> held = AcquireExclusiveLock(*this);
  try {
    GetFile()->SetSparse(sparse_);
  } catch (const Common::Error& cause) {
    Common::Error error = Common::Error::File(Common::kErrWrite, LYT_SITE_AT("ApplySparse", 97));
    error.AddCause(cause);
    Break(error);
  }
  sparse_.clear();
}

void ReadAppendFile::Swap(uint32_t step, const std::vector<uint8_t>& context,
                          const SwapReply& reply) {
  // Only the two step values are accepted, and a first step must not carry a context.
  if (step != kSwapFirstStep && step != kSwapSecondStep)
    Common::Error::File(Common::kErrNotSupported, LYT_SITE_AT("Swap", 121)).Throw();
  if (step == kSwapFirstStep && !context.empty())
    Common::Error::File(Common::kErrNotSupported, LYT_SITE_AT("Swap", 123)).Throw();
  Lock lock(mutex_);
  // Flushing first puts the appended data and the pending sparse ranges into the blob before its
  // content is exchanged.
  FlushLocked();
  {
    std::shared_ptr<LockObj> held = AcquireExclusiveLock(*this);
    if (step == kSwapFirstStep) {
      std::vector<uint8_t> own;
      GetFile()->GetSwapContentContext(own);
      // The reply runs while the mutex and the exclusive level are still held; if the other file
      // throws, the error propagates and ForgetSize is skipped.
      reply(kSwapSecondStep, own);
    } else {
      GetFile()->SwapContent(context);
    }
  }
  // The content may now differ, so the cached size can no longer be trusted.
  ForgetSize();
}

std::shared_ptr<ReadAppendFile> OpenReadAppendFile(const std::shared_ptr<Environment>& environment,
                                                   const std::u16string& path, bool share,
                                                   bool truncate, bool absent) {
  auto file = std::make_shared<ReadAppendFile>(environment, path, truncate, absent);
  if (!share) file->SetLockLevel(LOCK_SHARED);
  if (truncate) file->Flush();
  return file;
}

}  // namespace Network::Storage
