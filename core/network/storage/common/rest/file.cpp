// Chunked blob files.
//
// Layout of the file whose base blob is container c, blob b:
// - the base blob c/b holds the first bytes (its own length is the "content
//   length" d) and all of the file's metadata (file_properties.h);
// - the bytes from d on live in chunk blobs of the file's chunk container, a
//   hidden container named by a lower-case version-4 UUID (`trelviochunks`);
//   the chunk that starts at file offset s is the blob named by s as 16
//   upper-case hex digits; every chunk blob carries `trelvionode` = c/b;
// - with the chunk size e, the chunk holding offset a starts at d when
//   a < e * (d / e + 1), else at e * (a / e), and ends at e * (a / e + 1).
//   Files written here have d <= e, so the chunks are the aligned ranges;
//   the general rule serves plain blobs that grew;
// - a chunk blob that does not exist, and bytes between the stored data and
//   the logical size, read as zeros.
//
// Crash consistency: truncation names the old chunk container as to be
// deleted in the request that empties the base blob; a removal of a chunked
// file marks it to delete before its chunks go; a rename marks the source
// with its target, writes the target (a copy of the base blob that names the
// same chunk container and its source) and only then deletes the source.
// Every load with the recover flag finishes or undoes what such markers
// show, so no sequence of interrupted operations leaves two names sharing
// one chunk container.
#include "core/network/storage/common/rest/file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/network/storage/common/lock_storage.h"
#include "core/network/storage/common/rest/blob_properties.h"
#include "core/network/storage/common/rest/connection_context.h"
#include "core/network/storage/common/rest/environment.h"
#include "core/network/storage/common/rest/file_properties.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/rest/response_receiver.h"
#include "core/network/storage/common/rest/sequential_response.h"
#include "core/network/storage/common/task.h"
#include "core/common/tracing.h"
#include "core/network/storage/common/rest/utility.h"

LYT_SOURCE_FILE("core/network/storage/common/rest/file");

namespace Network::Storage {
namespace {

using Guard = std::lock_guard<Common::RecursiveMutex>;

[[noreturn]] void Fail(uint32_t code, const Common::ErrorSite& site) {
  Common::Error::File(code, site).Throw();
}

void RealSleep(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::atomic<void (*)(uint32_t)> g_copy_sleeper{&RealSleep};
std::atomic<bool (*)(RestFile::RenameStep)> g_rename_hook{nullptr};

// How long a pending server-side copy is waited for, and the longest pause
// between two looks at it.
constexpr uint64_t kCopyWaitLimitMs = 300000;
constexpr uint32_t kCopyPollMaxMs = 5000;

// When the periodic commit finds chunk writes in flight, it looks again
// after this long instead of waiting for them on a worker thread.
constexpr int64_t kCommitRetryMs = 100;

constexpr uint32_t kPreconditionFailed = Common::kHttpStatusBase + 412;

uint64_t SdbmHash(const std::string& text) {
  uint64_t hash = 0;
  for (unsigned char c : text) hash = hash * 65599 + c;
  return hash;
}

// A random version-4 UUID, upper-case.
std::string NewUuid() {
  std::string id;
  if (!LockJournalFormat::MakeGuid(id)) Fail(Common::kErrCreate, LYT_SITE);
  return id;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes PercentEncode; a "%" not followed by two hex digits stays as it is.
std::string PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = HexValue(text[i + 1]);
      int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// "container/path" gives "container" and "path"; no "/" gives the whole name
// and an empty path.
void SplitAtFirstSlash(const std::string& name, std::string& first, std::string& rest) {
  size_t slash = name.find('/');
  if (slash == std::string::npos) {
    first = name;
    rest.clear();
  } else {
    first = name.substr(0, slash);
    rest = name.substr(slash + 1);
  }
}

// The end of the chunk that holds offset a (chunk size e > 0), saturated at
// the largest offset instead of wrapping.
uint64_t ChunkEnd(uint64_t a, uint64_t e) {
  uint64_t start = a / e * e;
  return start > UINT64_MAX - e ? UINT64_MAX : start + e;
}

// The rename markers of a blob, as written by Rename.
struct RenameMarkers {
  std::string copy_to;
  std::string copy_from;
  std::string operation_id;
  bool Any() const { return !copy_to.empty() || !copy_from.empty(); }
};

// Whether a record read back from the service is the one that was sent (its
// ETag aside).
bool SameRecord(const FileProperties& sent, const FileProperties& found) {
  return sent.GetSize() == found.GetSize() &&
         sent.GetPhysicalSize() == found.GetPhysicalSize() &&
         sent.GetContentLength() == found.GetContentLength() &&
         sent.GetChunkSize() == found.GetChunkSize() && sent.GetChunks() == found.GetChunks() &&
         sent.GetChunksToDelete() == found.GetChunksToDelete() &&
         sent.IsToDelete() == found.IsToDelete() && sent.GetCopyTo() == found.GetCopyTo() &&
         sent.GetCopyFrom() == found.GetCopyFrom() &&
         sent.GetOperationId() == found.GetOperationId();
}

RenameMarkers ReadRenameMarkers(const BlobProperties& properties) {
  RenameMarkers markers;
  markers.copy_to = PercentDecode(GetMetadata(properties, MetadataKey::kCopyTo));
  markers.copy_from = PercentDecode(GetMetadata(properties, MetadataKey::kCopyFrom));
  markers.operation_id = GetMetadata(properties, MetadataKey::kOperationId);
  return markers;
}

}  // namespace

RestFile::RestFile(std::shared_ptr<RestEnvironment> environment, const std::string& container,
                   const std::string& blob, bool truncate, bool recover)
    : environment_(std::move(environment)),
      container_(container),
      path_(JoinPath(container, blob)),
      recover_(recover),
      truncate_(truncate),
      max_parallel_writes_(Context()->client_settings.parallel_writes),
      max_parallel_reads_(Context()->client_settings.parallel_reads),
      write_permits_(std::make_unique<Common::Semaphore>(max_parallel_writes_)) {
  std::fprintf(stderr, "SdbmHash('%s')=%llx\n", path_.c_str(),
               static_cast<unsigned long long>(SdbmHash(path_)));
}

RestFile::RestFile() = default;

RestFile::~RestFile() = default;

void RestFile::SetRenameStepHookForTest(bool (*hook)(RenameStep)) {
  g_rename_hook = hook;
}

void RestFile::SetCopyPollSleeperForTest(void (*sleeper)(uint32_t)) {
  g_copy_sleeper = sleeper ? sleeper : &RealSleep;
}

const std::shared_ptr<const ConnectionContext>& RestFile::Context() const {
  return environment_->GetContext();
}

uint32_t RestFile::GetDefaultChunkSize() const {
  uint64_t configured = Context()->client_settings.chunk_size;
  if (configured == 0) return 0x400000;
  // The largest power of two of 32 bits caps what the setting can ask for.
  return static_cast<uint32_t>(std::min<uint64_t>(RoundUpToPowerOfTwo(configured), 0x80000000u));
}

// --- Properties

void RestFile::SetProperties(std::shared_ptr<FileProperties> record) {
  Guard guard(properties_mutex_);
  size_ = record->GetSize();
  physical_size_ = record->GetPhysicalSize();
  chunk_size_ = record->GetChunkSize();
  properties_ = std::move(record);
}

void RestFile::DropProperties() {
  Guard guard(properties_mutex_);
  properties_.reset();
}

std::shared_ptr<const FileProperties> RestFile::GetProperties() {
  Guard guard(properties_mutex_);
  return properties_;
}

bool RestFile::IsNotFound() {
  Guard guard(properties_mutex_);
  return not_found_;
}

void RestFile::AssumeAbsent() {
  Guard guard(properties_mutex_);
  if (!properties_) not_found_ = true;
}

void RestFile::ReadProperties() {
  Guard guard(properties_mutex_);
  if (properties_) return;
  for (int attempt = 0;; ++attempt) {
    BlobProperties blob;
    try {
      blob = RequestProperties(Context(), path_);
    } catch (const Common::Error& error) {
      if (error.Code() == Common::kErrNotFound) not_found_ = true;
      throw;
    }
    not_found_ = false;
    auto record = std::make_shared<FileProperties>(blob);
    if (recover_) {
      bool exists = true;
      try {
        exists = Recover(blob, *record);
      } catch (const Common::Error& error) {
        // A blob of the recovery changed while it was being recovered
        // (another recovery of the same files ran at the same time): look
        // again at what is there now.
        if (error.Code() == kPreconditionFailed && attempt < 2) continue;
        throw;
      }
      if (!exists) {
        not_found_ = true;
        Fail(Common::kErrNotFound, LYT_SITE_AT("ReadProperties", 129));
      }
    }
    SetProperties(std::move(record));
    return;
  }
}

bool RestFile::Recover(const BlobProperties& blob, FileProperties& record) {
  // Rename markers first: the source of a finished rename must lose only its
  // base blob, never the chunks it shares with the target.
  RenameMarkers markers = ReadRenameMarkers(blob);
  if (markers.Any() && !RecoverRename(blob, record)) return false;

  std::string retired = record.GetChunksToDelete();
  if (!retired.empty()) {
    record.SetChunksToDelete(std::string());
    // A record that names its own chunks as retired is damaged; its data
    // stays.
    if (retired != record.GetChunks()) {
      RemoveChunkContainer(retired);
      if (!record.IsToDelete()) ForgetRetiredChunks(record);
    }
  }
  if (record.IsToDelete()) {
    RemoveLoaded(record, false);
    return false;
  }
  return true;
}

void RestFile::ForgetRetiredChunks(FileProperties& record) {
  // The old container is gone: the stored metadata stops naming it, so that
  // later loads and listings do not repeat the removal. The write is
  // conditioned on the ETag the record was read with; a blob changed in the
  // meantime keeps what its writer stored (a later load clears it then).
  try {
    record.SetETag(PutMetadata(path_, record, record.GetETag(), LYT_SITE));
  } catch (const Common::Error& error) {
    if (error.Code() != kPreconditionFailed) throw;
  }
}

bool RestFile::RecoverMarked() {
  Guard guard(properties_mutex_);
  try {
    ReadProperties();
  } catch (const Common::Error& error) {
    if (error.Code() == Common::kErrNotFound) return false;
    throw;
  }
  return true;
}

bool RestFile::IsRecoveryKey(const std::string& key) {
  std::string lower = ToLower(key);
  return lower == MetadataKey::kToDelete || lower == MetadataKey::kChunksToDelete ||
         lower == MetadataKey::kCopyTo || lower == MetadataKey::kCopyFrom;
}

// --- Requests shared by the operations below

std::string RestFile::PutMetadata(const std::string& path, const FileProperties& record,
                                  const std::string& etag, const Common::ErrorSite& site) {
  RequestPutNoBody request(Context(), path);
  PrepareSetMetadata(request, path, etag);
  record.WriteMetadata(request);
  request.ExecuteAndCheck(site);
  return Context()->traits->GetETag(request);
}

bool RestFile::DeleteBlob(const std::string& path, const std::string& etag,
                          const Common::ErrorSite& site) {
  RequestDelete request(Context(), path);
  if (!etag.empty()) request.SetHeader("If-Match", etag);
  request.Execute();
  if (!request.GetTransportError().IsFailure() && request.GetStatus() == 404) return false;
  request.ThrowIfError(site);
  return true;
}

std::optional<BlobProperties> RestFile::TryRequestProperties(const std::string& path) {
  try {
    return RequestProperties(Context(), path);
  } catch (const Common::Error& error) {
    if (error.Code() == Common::kErrNotFound) return std::nullopt;
    throw;
  }
}

bool RestFile::AwaitCopy(const std::string& path, BlobProperties& properties) {
  const std::string header = std::string(Context()->traits->GetServiceHeaderPrefix()) + "copy-status";
  uint64_t waited = 0;
  uint32_t pause = 100;
  for (;;) {
    std::string status = ToLower(GetHeader(properties, header));
    // No status: the blob was not written by a copy, or by one that the
    // service finished at once.
    if (status.empty() || status == "success") return true;
    if (status != "pending") return false;  // "failed", "aborted"
    if (waited >= kCopyWaitLimitMs) Fail(Common::kErrCopy, LYT_SITE);
    g_copy_sleeper.load()(pause);
    waited += pause;
    pause = std::min(pause * 2, kCopyPollMaxMs);
    properties = RequestProperties(Context(), path);
  }
}

// --- Rename recovery

bool RestFile::RecoverRename(const BlobProperties& blob, FileProperties& record) {
  RenameMarkers markers = ReadRenameMarkers(blob);
  const std::string etag = record.GetETag();

  if (!markers.copy_from.empty()) {
    // This blob is the target of a rename: it was written by the copy.
    BlobProperties own = blob;
    bool complete = AwaitCopy(path_, own);
    // A copy that was still pending when loaded has its final length and
    // ETag now.
    if (complete) record = FileProperties(own);
    std::optional<BlobProperties> source = TryRequestProperties(markers.copy_from);
    bool source_marked = false;
    if (source) {
      RenameMarkers theirs = ReadRenameMarkers(*source);
      source_marked = theirs.copy_to == path_ && !markers.operation_id.empty() &&
                      theirs.operation_id == markers.operation_id;
    }
    if (!complete) {
      // The copy never produced this file: drop it and take the marks off
      // the source, which stays as it was. The file this target replaced is
      // gone with the failed copy; its retired chunks go too.
      if (source_marked) {
        FileProperties source_record(*source);
        PutMetadata(markers.copy_from, source_record, source_record.GetETag(), LYT_SITE);
      }
      const std::string& retired = record.GetChunksToDelete();
      if (!retired.empty() && retired != record.GetChunks()) RemoveChunkContainer(retired);
      DeleteBlob(path_, GetHeader(own, "ETag"), LYT_SITE);
      return false;
    }
    // The copy is whole: the rename finishes by removing the source's base
    // blob (its chunks are this file's now).
    if (source_marked) DeleteBlob(markers.copy_from, GetHeader(*source, "ETag"), LYT_SITE);
    record.SetETag(PutMetadata(path_, record, record.GetETag(), LYT_SITE));
    return true;
  }

  // This blob is the source of a rename: was its target written?
  std::optional<BlobProperties> target = TryRequestProperties(markers.copy_to);
  if (target) {
    RenameMarkers theirs = ReadRenameMarkers(*target);
    bool ours = theirs.copy_from == path_ && !markers.operation_id.empty() &&
                theirs.operation_id == markers.operation_id;
    if (ours) {
      BlobProperties copied = *target;
      if (AwaitCopy(markers.copy_to, copied)) {
        // Written: finish the rename. Only this base blob goes; the chunks
        // belong to the target, whose markers are cleared as well.
        DeleteBlob(path_, etag, LYT_SITE);
        FileProperties target_record(copied);
        try {
          PutMetadata(markers.copy_to, target_record, GetHeader(copied, "ETag"), LYT_SITE);
        } catch (const Common::Error& error) {
          // Changed meanwhile: the target's own recovery clears its markers
          // (this source is gone either way).
          if (error.Code() != kPreconditionFailed) throw;
        }
        return false;
      }
      // The copy failed: remove the broken target; this file stays.
      FileProperties target_record(copied);
      const std::string& retired = target_record.GetChunksToDelete();
      if (!retired.empty() && retired != target_record.GetChunks()) RemoveChunkContainer(retired);
      DeleteBlob(markers.copy_to, GetHeader(copied, "ETag"), LYT_SITE);
    }
  }
  // Not written: the rename is undone by taking the marks off this file.
  record.SetETag(PutMetadata(path_, record, etag, LYT_SITE));
  return true;
}

// --- Size and reads

void RestFile::GetSize(uint64_t& size) {
  Guard guard(properties_mutex_);
  ReadProperties();
  size = size_;
}

void RestFile::GetChunkForRange(uint64_t offset, uint64_t length, std::string& blob_path,
                                uint64_t& blob_offset, uint64_t& blob_length) {
  Guard guard(properties_mutex_);
  ReadProperties();
  blob_path.clear();
  blob_offset = 0;
  blob_length = 0;
  const uint64_t d = properties_->GetContentLength();
  const uint64_t e = chunk_size_;
  const uint64_t z = size_;
  if (offset >= z) return;
  const uint64_t end = offset + std::min(length, z - offset);
  if (offset < d) {
    blob_path = path_;
    blob_offset = offset;
    blob_length = std::min(d, end) - offset;
    return;
  }
  // Bytes past the base blob need a chunk size to be found at all.
  if (e == 0) Fail(Common::kErrCorrupted, LYT_SITE);
  const uint64_t first_chunk_end = ChunkEnd(d, e);
  const uint64_t start = offset < first_chunk_end ? d : offset / e * e;
  blob_path = GetChunkName(start);
  blob_offset = offset - start;
  blob_length = std::min(end, ChunkEnd(offset, e)) - offset;
}

std::string RestFile::GetChunkName(uint64_t start) {
  Guard guard(properties_mutex_);
  if (!properties_ || properties_->GetChunks().empty()) {
    Fail(Common::kErrCorrupted, LYT_SITE_AT("GetChunkName", 509));
  }
  char name[17];
  std::snprintf(name, sizeof name, "%016llX", static_cast<unsigned long long>(start));
  return properties_->GetChunks() + "/" + name;
}

void RestFile::ReadFromChunk(const std::string& blob_path, uint64_t offset, uint64_t length,
                             const std::shared_ptr<ResponseReceiver>& receiver,
                             std::string* etag) {
  if (etag) etag->clear();
  RequestGet request(Context(), blob_path, receiver);
  request.SetHeader("Range", "bytes=" + std::to_string(offset) + "-" +
                                 std::to_string(offset + length - 1));
  request.Execute();
  const uint32_t status = request.GetStatus();
  const bool answered = status != 0;
  if (answered && blob_path != path_ && (status == 404 || status == 416)) {
    // The chunk blob does not exist (404), or ends before the range (416):
    // those bytes read as zeros. Nothing of the error answer is data.
    receiver->DiscardAttempt();
    receiver->LeaveSpace(length);
  } else {
    // A missing base blob is a file that went away, not zeros.
    request.ThrowIfError(LYT_SITE_AT("ReadFromChunk", 366));
    // A service that ignores the range would hand out the blob's first
    // bytes as those of the range.
    if (status != 206 && offset != 0) Fail(Common::kErrCorrupted, LYT_SITE);
    if (etag) *etag = Context()->traits->GetETag(request);
    // A chunk shorter than the range: the rest reads as zeros. (Without a
    // length the answer is taken as whole; a reader that counts what it got
    // still finds a short one.)
    const std::string announced = request.GetResponseHeader("content-length");
    const uint64_t delivered =
        announced.empty() ? length : std::min(length, ParseUnsigned(announced));
    if (delivered < length) receiver->LeaveSpace(length - delivered);
  }
  receiver->Commit();
}

// --- Writes of the layout

void RestFile::GetChunkAttributesToWrite(uint64_t offset, uint64_t length, std::string& blob_path,
                                         uint64_t& write_length) {
  Guard guard(properties_mutex_);
  ReadProperties();
  const uint64_t d = properties_->GetContentLength();
  const uint64_t e = chunk_size_;
  if (offset == 0) {
    if (e < d) Fail(Common::kErrNotSupported, LYT_SITE_AT("GetChunkAttributesToWrite", 528));
    blob_path = path_;
    write_length = std::min(length, e);
    return;
  }
  if (offset < d) Fail(Common::kErrNotSupported, LYT_SITE_AT("GetChunkAttributesToWrite", 540));
  if (e == 0 || (offset != d && offset % e != 0)) {
    Fail(Common::kErrNotSupported, LYT_SITE_AT("GetChunkAttributesToWrite", 546));
  }
  write_length = std::min(length, ChunkEnd(offset, e) - offset);
  if (properties_->GetChunks().empty()) {
    std::string folder = environment_->GetAuxiliaryFolder();
    if (folder.empty()) folder = GetChunkFolder();
    std::string name = ToLower(NewUuid());
    if (folder.empty()) {
      environment_->CreateContainer(name, true);
    } else {
      name = JoinPath(folder, name);
    }
    auto record = std::make_shared<FileProperties>(*properties_);
    record->SetChunks(name);
    SetProperties(std::move(record));
  }
  blob_path = GetChunkName(offset);
}

void RestFile::SetNodeMetadata(Request& request) const {
  // A path may hold bytes a header value cannot carry; nothing reads the
  // value back, so its encoded form is all that is stored.
  request.SetMetadataHeader(MetadataKey::kNode, PercentEncode(path_));
}

void RestFile::ProcessRequestWithActualSize(uint64_t size, uint64_t physical_size,
                                            std::shared_ptr<FileProperties> record,
                                            Request& request) {
  Guard guard(properties_mutex_);
  record->SetSize(size, physical_size);
  record->WriteMetadata(request);
  request.ExecuteAndCheck(LYT_SITE_AT("ProcessRequestWithActualSize", 801));
  record->SetETag(Context()->traits->GetETag(request));
  // The file's sizes follow the record only once the service has it.
  SetProperties(std::move(record));
}

void RestFile::EnsureBaseFolderExists() {
  std::string container;
  std::string blob;
  SplitAtFirstSlash(path_, container, blob);
  size_t slash = blob.rfind('/');
  if (slash == std::string::npos) return;
  if (!environment_->DoesFileExist(container, blob.substr(0, slash + 1))) {
    Fail(Common::kErrNotFound, LYT_SITE_AT("EnsureBaseFolderExists", 1274));
  }
}

bool RestFile::CreateEmptyFile() {
  Guard guard(properties_mutex_);
  EnsureBaseFolderExists();
  RequestPutNoBody request(Context(), path_);
  PrepareCreate(request);
  auto record = std::make_shared<FileProperties>(GetDefaultChunkSize());
  record->WriteMetadata(request);
  request.Execute();
  const uint32_t status = request.GetStatus();
  if (!request.GetTransportError().IsFailure()) {
    if (status == 200 || status == 201) {
      record->SetETag(Context()->traits->GetETag(request));
      SetProperties(std::move(record));
      not_found_ = false;
      truncate_ = false;
      return true;
    }
    // Someone else's blob is there: the service answers a create over it
    // with 409, and with 412 where the condition is checked as such.
    if (status == 409 || status == 412) return false;
  }
  request.ThrowIfError(LYT_SITE_AT("CreateEmptyFile", 215));
  Fail(Common::kErrCreate, LYT_SITE);  // a 1xx answer: neither created nor refused
}

void RestFile::TruncateToZero() {
  RequestPutNoBody request(Context(), path_);
  PreparePutBlob(request);
  std::string old;
  {
    Guard guard(properties_mutex_);
    ReadProperties();
    if (size_ == 0) return;
    old = properties_->GetChunks();
    auto copy = std::make_shared<FileProperties>(*properties_);
    if (!old.empty()) {
      copy->SetChunks(std::string());
      copy->SetChunksToDelete(old);
    }
    copy->SetContentLength(0);
    ProcessRequestWithActualSize(0, 0, std::move(copy), request);
    chunk_etags_.clear();  // the chunks they named are retired
  }
  if (old.empty()) return;
  RemoveChunkContainer(old);
  Guard guard(properties_mutex_);
  if (properties_ && properties_->GetChunksToDelete() == old) {
    auto copy = std::make_shared<FileProperties>(*properties_);
    copy->SetChunksToDelete(std::string());
    ForgetRetiredChunks(*copy);
    SetProperties(std::move(copy));
  }
}

bool RestFile::IsTruncatePending() {
  Guard guard(properties_mutex_);
  return truncate_;
}

void RestFile::ClearTruncate() {
  Guard guard(properties_mutex_);
  truncate_ = false;
}

// --- The append pipeline

TaskGroup* RestFile::Tasks() {
  std::lock_guard<Common::RecursiveMutex> guard(tasks_mutex_);
  if (!tasks_) {
    std::shared_ptr<TaskManager> manager = environment_->GetTaskManager();
    if (manager) tasks_ = std::make_unique<TaskGroup>(std::move(manager));
  }
  return tasks_.get();
}

void RestFile::TakeAllPermits() {
  for (uint32_t i = 0; i < max_parallel_writes_; ++i) write_permits_->Wait();
}

void RestFile::GiveAllPermits() {
  if (max_parallel_writes_ > 0) write_permits_->Signal(max_parallel_writes_);
}

std::shared_ptr<RestFile::ChunkBuffer> RestFile::TakeFreeBuffer() {
  {
    Guard guard(free_mutex_);
    if (!free_buffers_.empty()) {
      std::shared_ptr<ChunkBuffer> buffer = std::move(free_buffers_.back());
      free_buffers_.pop_back();
      buffer->data.clear();
      return buffer;
    }
  }
  auto buffer = std::make_shared<ChunkBuffer>();
  Guard guard(properties_mutex_);
  buffer->data.reserve(chunk_size_);
  return buffer;
}

void RestFile::EnsureAppendStream() {
  Guard buffer_guard(buffer_mutex_);
  if (async_error_.IsFailure()) async_error_.Throw();
  if (aborted_) Fail(Common::kErrCanceled, LYT_SITE);
  if (buffer_) return;
  Guard guard(properties_mutex_);
  // A lookup of this open that found nothing (the open of a file to be
  // created looks first) is not sent again: the create below is conditioned
  // on the blob's absence, and loads a blob that appeared meanwhile.
  if (!not_found_) {
    try {
      ReadProperties();
    } catch (const Common::Error& error) {
      if (error.Code() != Common::kErrNotFound) throw;
    }
  }
  if (!properties_) {
    if (!CreateEmptyFile()) {
      // Someone else created the blob meanwhile: go on with its record.
      ReadProperties();
      if (truncate_) {
        TruncateToZero();
        truncate_ = false;
      }
    }
  } else if (truncate_) {
    TruncateToZero();
    truncate_ = false;
  }
  CreateAppendStream();
}

void RestFile::CreateAppendStream() {
  Guard buffer_guard(buffer_mutex_);
  Guard guard(properties_mutex_);
  uint64_t e = chunk_size_;
  const uint64_t z = size_;
  const uint64_t d = properties_->GetContentLength();
  if (e == 0) {
    // A blob made elsewhere, or never written: the chunk size is fixed now,
    // large enough for the data already there to stay chunk 0.
    e = std::max<uint64_t>(GetDefaultChunkSize(), z <= 1 ? 1 : RoundUpToPowerOfTwo(z));
    e = std::min<uint64_t>(e, 0x80000000u);
    auto record = std::make_shared<FileProperties>(*properties_);
    record->SetChunkSize(static_cast<uint32_t>(e));
    SetProperties(std::move(record));
  }
  // Where the chunk that the next byte goes to starts: aligned chunks, but
  // after a base blob longer than a chunk the first one starts at its end.
  uint64_t start = z / e * e;
  if (d > e) {
    if (z < d) Fail(Common::kErrNotSupported, LYT_SITE);
    start = z < ChunkEnd(d, e) ? d : z / e * e;
  }
  auto buffer = std::make_shared<ChunkBuffer>();
  buffer->data.reserve(e);
  buffer->base = start;
  room_ = ChunkEnd(start, e) - start;
  if (z > start) {
    // The last chunk is partial: it is written again whole, so its bytes are
    // read back into the buffer first.
    const uint64_t partial = z - start;
    buffer->data.resize(partial);
    uint64_t got = 0;
    if (start > 0 && start >= d) {
      // A chunk blob: its rewrite replaces exactly the blob read here, so
      // its ETag is kept (none when it does not exist: it reads as zeros
      // and is written as a new blob).
      std::string etag;
      auto receiver = std::make_shared<ResponseToExternalBufferReceiver>(buffer->data.data(),
                                                                         partial);
      ReadFromChunk(GetChunkName(start), 0, partial, receiver, &etag);
      got = receiver->GetDataSize();
      if (!etag.empty()) chunk_etags_[start] = etag;
    } else {
      ReadEntry(start, buffer->data.data(), partial, got, true);
    }
    if (got < partial) Fail(Common::kErrCorrupted, LYT_SITE_AT("CreateAppendStream", 740));
  }
  buffer_ = std::move(buffer);
  SchedulePeriodicCommit();
}

void RestFile::SchedulePeriodicCommit(int64_t delay_ms) {
  const uint64_t period = environment_->GetFlushPeriod();
  TaskGroup* tasks = Tasks();
  if (period == 0 || !tasks) return;
  if (delay_ms < 0) delay_ms = static_cast<int64_t>(std::min<uint64_t>(period, INT64_MAX));
  std::weak_ptr<RestFile> weak = weak_from_this();
  tasks->Schedule(
      [weak] {
        if (std::shared_ptr<RestFile> self = weak.lock()) self->PeriodicCommit();
      },
      delay_ms);
}

bool RestFile::TryTakeAllPermits() {
  for (uint32_t taken = 0; taken < max_parallel_writes_; ++taken) {
    if (!write_permits_->Wait(0)) {
      if (taken > 0) write_permits_->Signal(taken);
      return false;
    }
  }
  return true;
}

void RestFile::PeriodicCommit() {
  // Never waits for the writes in flight here: they are tasks of the same
  // workers, and periodic commits of many files waiting for them could hold
  // every worker.
  if (!TryTakeAllPermits()) {
    Guard buffer_guard(buffer_mutex_);
    if (!aborted_) SchedulePeriodicCommit(kCommitRetryMs);
    return;
  }
  {
    Guard buffer_guard(buffer_mutex_);
    if (!async_error_.IsFailure() && buffer_ && !aborted_) {
      try {
        Guard guard(properties_mutex_);
        // The chunks already written are committed, not the bytes still in
        // the buffer. A buffer that re-read a partial last chunk starts
        // below the committed size; committing its base would cut the file.
        if (buffer_->base > size_) {
          CommitSize(buffer_->base, buffer_->base + physical_size_ - size_);
        }
        SchedulePeriodicCommit();
      } catch (const Common::Error& error) {
        async_error_ = error;
      }
    }
  }
  GiveAllPermits();
}

void RestFile::Append(const void* data, uint64_t length) {
  EnsureAppendStream();
  const char* in = static_cast<const char*>(data);
  while (length > 0) {
    bool full = false;
    {
      Guard buffer_guard(buffer_mutex_);
      if (!buffer_) Fail(Common::kErrCanceled, LYT_SITE);
      ChunkBuffer& buffer = *buffer_;
      const uint64_t used = buffer.data.size();
      if (used >= room_) {
        full = true;
      } else {
        const uint64_t k = std::min(length, room_ - used);
        buffer.data.insert(buffer.data.end(), in, in + k);
        in += k;
        length -= k;
      }
    }
    if (full) SubmitBuffer();
  }
}

void RestFile::SubmitBuffer() {
  const bool parallel = max_parallel_writes_ > 0 && Tasks();
  if (max_parallel_writes_ > 0) write_permits_->Wait();
  bool give_back = max_parallel_writes_ > 0;
  try {
    Guard buffer_guard(buffer_mutex_);
    if (buffer_ && buffer_->data.size() >= room_) {
      const uint64_t base = buffer_->base;
      const uint64_t length = buffer_->data.size();
      if (parallel) {
        std::shared_ptr<ChunkBuffer> full = std::move(buffer_);
        buffer_ = TakeFreeBuffer();
        std::shared_ptr<RestFile> self = shared_from_this();
        give_back = false;  // the write task gives the permit back
        Tasks()->Schedule(
            [self, full, base, length] {
              try {
                self->WriteChunk(base, full->data.data(), length);
              } catch (const Common::Error& error) {
                Guard guard(self->buffer_mutex_);
                self->async_error_ = error;
              } catch (...) {
                Guard guard(self->buffer_mutex_);
                self->async_error_ = Common::Error::File(Common::kErrWrite, LYT_SITE);
              }
              {
                Guard guard(self->free_mutex_);
                self->free_buffers_.push_back(full);
              }
              self->write_permits_->Signal();
            },
            0);
      } else {
        WriteChunk(base, buffer_->data.data(), length);
      }
      buffer_->data.clear();
      buffer_->base = base + length;
      Guard guard(properties_mutex_);
      room_ = chunk_size_;
    }
  } catch (...) {
    if (give_back) write_permits_->Signal();
    throw;
  }
  if (give_back) write_permits_->Signal();
}

void RestFile::WriteChunk(uint64_t offset, const char* data, uint64_t length) {
  const unsigned long long hash = SdbmHash(path_);
  const unsigned long long end = offset + length;
  std::fprintf(stderr, "%llx %llx\n", hash, end);
  try {
    std::string blob;
    uint64_t fits = 0;
    GetChunkAttributesToWrite(offset, length, blob, fits);
    // A buffer never spans two blobs; one that would is not written at all
    // rather than cut.
    if (fits != length) Fail(Common::kErrNotSupported, LYT_SITE);
    if (blob != path_) {
      WriteChunkBlob(offset, blob, data, length);
    } else {
      RequestPutFromExternalBuffer request(Context(), blob, data, length);
      PreparePutBlob(request);
      // The base blob carries the metadata: writing it sets the sizes too.
      // The write replaces the blob this file loaded or wrote last, and no
      // other: conditioned on its ETag, it cannot bring back a file removed
      // (or replaced) while it was open.
      Guard guard(properties_mutex_);
      auto record = std::make_shared<FileProperties>(*properties_);
      record->SetContentLength(length);
      if (!record->GetETag().empty()) request.SetHeader("If-Match", record->GetETag());
      try {
        ProcessRequestWithActualSize(length, length, record, request);
      } catch (const Common::Error& error) {
        // Refused on a retry: the attempt whose answer was lost may be what
        // changed the ETag.
        std::string etag;
        if (!LandedEarlier(request, error, *record, data, length, etag)) {
          FailIfRemoved(error);
          throw;
        }
        record->SetETag(etag);
        SetProperties(std::move(record));
      }
    }
  } catch (const Common::Error& error) {
    std::fprintf(stderr, "%llx %llx %x\n", hash, end, error.Code());
    throw;
  } catch (...) {
    std::fprintf(stderr, "%llx %llx ?\n", hash, end);
    throw;
  }
}

// Chunk blobs are written so that a writer never replaces a chunk that
// another writer may have committed, or may be about to commit:
// - a chunk this writer has not written or read before goes with
//   "If-None-Match: *" (it must not exist yet);
// - a chunk it wrote at a flush, or re-read when the append stream was made,
//   goes with "If-Match" on the ETag of that write or read;
// - when the condition fails, a retried request may have found its own
//   earlier attempt, whose answer was lost: the blob holding exactly the bytes
//   sent means the write is done;
// - otherwise the chunk is someone else's, lying past the committed size
//   this writer loaded: left behind by a writer that died before its commit,
//   or written by one still at work. It may be replaced only once no other
//   writer can commit any more: FenceOtherWriters rewrites the base blob's
//   metadata on the loaded ETag, which fails when anyone committed since (the
//   chunk may be committed data then, and this write fails) and else makes
//   every other writer's later commit fail. The chunk is then replaced on
//   its own current ETag, so that a writer who fenced after this one is not
//   overwritten in turn.
void RestFile::WriteChunkBlob(uint64_t offset, const std::string& blob, const char* data,
                              uint64_t length) {
  std::string expected;  // empty: the chunk is believed not to exist
  uint64_t chunk_room = 0;
  {
    Guard guard(properties_mutex_);
    auto it = chunk_etags_.find(offset);
    if (it != chunk_etags_.end()) expected = it->second;
    chunk_room = chunk_size_ ? ChunkEnd(offset, chunk_size_) - offset : length;
  }
  std::string written;
  for (uint32_t takeover = 0;; ++takeover) {
    RequestPutFromExternalBuffer request(Context(), blob, data, length);
    PreparePutBlob(request);
    SetNodeMetadata(request);
    if (expected.empty()) {
      request.SetHeader("If-None-Match", "*");
    } else {
      request.SetHeader("If-Match", expected);
    }
    request.Execute();
    const uint32_t status = request.GetStatus();
    const bool answered = !request.GetTransportError().IsFailure();
    if (answered && status >= 200 && status < 300) {
      written = Context()->traits->GetETag(request);
      break;
    }
    // A blob in the way answers "If-None-Match: *" with 409 (or 412), a
    // changed blob answers "If-Match" with 412.
    const bool conflict = answered && (status == 409 || status == 412);
    if (!conflict) request.ThrowIfError(LYT_SITE_AT("WriteChunk", 873));
    BlobProperties found;
    if (request.GetAttempts() > 1 && HoldsWhatWasSent(blob, data, length, found)) {
      written = GetHeader(found, "ETag");
      break;
    }
    if (takeover >= 2) request.ThrowIfError(LYT_SITE_AT("WriteChunk", 873));
    std::optional<BlobProperties> current = TryRequestProperties(blob);
    FenceOtherWriters();
    expected = current ? GetHeader(*current, "ETag") : std::string();
  }
  Guard guard(properties_mutex_);
  // A full chunk is never written again by this writer; a partial one is
  // filled and rewritten on the ETag it has now.
  if (length < chunk_room && !written.empty()) {
    chunk_etags_[offset] = written;
  } else {
    chunk_etags_.erase(offset);
  }
}

bool RestFile::HoldsWhatWasSent(const std::string& blob, const char* data, uint64_t length,
                                BlobProperties& found) {
  auto receiver = std::make_shared<ResponseToSelfBufferReceiver>();
  RequestGet request(Context(), blob, receiver);
  request.Execute();
  if (request.GetTransportError().IsFailure() || request.GetStatus() != 200) return false;
  if (receiver->GetDataSize() != length ||
      (length > 0 && std::memcmp(receiver->GetData(), data, length) != 0)) {
    return false;
  }
  found = MakeBlobProperties(request.GetResponseHeaders(),
                             Context()->traits->GetMetadataHeaderPrefix());
  return !GetHeader(found, "ETag").empty();
}

bool RestFile::LandedEarlier(const Request& request, const Common::Error& error,
                             const FileProperties& sent, const char* data, uint64_t length,
                             std::string& etag) {
  if (error.Code() != kPreconditionFailed || request.GetAttempts() < 2) return false;
  BlobProperties found;
  if (data) {
    if (!HoldsWhatWasSent(path_, data, length, found)) return false;
  } else {
    std::optional<BlobProperties> head = TryRequestProperties(path_);
    if (!head) return false;
    found = *head;
  }
  try {
    if (!SameRecord(sent, FileProperties(found))) return false;
  } catch (const Common::Error&) {
    return false;  // damaged metadata is not what was sent
  }
  etag = GetHeader(found, "ETag");
  return !etag.empty();
}

void RestFile::FenceOtherWriters() {
  Guard guard(properties_mutex_);
  ReadProperties();
  // Without an ETag nothing can be conditioned: no takeover then.
  if (properties_->GetETag().empty()) {
    Common::Error::Description(kPreconditionFailed, "HTTP status code: 412", LYT_SITE).Throw();
  }
  RequestPutNoBody request(Context(), path_);
  PrepareSetMetadata(request, path_, properties_->GetETag());
  try {
    ProcessRequestWithActualSize(size_, physical_size_,
                                 std::make_shared<FileProperties>(*properties_), request);
  } catch (const Common::Error& error) {
    FailIfRemoved(error);
    throw;
  }
}

void RestFile::Flush() {
  EnsureAppendStream();
  // A full buffer goes out as a write task of its own before the barrier, so
  // that it runs alongside the writes already in flight rather than after
  // them; the barrier then waits for all of them, and the commit follows.
  if (max_parallel_writes_ > 0) {
    bool full;
    {
      Guard buffer_guard(buffer_mutex_);
      full = buffer_ && !async_error_.IsFailure() && buffer_->data.size() >= room_;
    }
    if (full) SubmitBuffer();
  }
  TakeAllPermits();
  {
    Guard buffer_guard(buffer_mutex_);
    try {
      FlushBuffer();
    } catch (const Common::Error& error) {
      if (!async_error_.IsFailure()) async_error_ = error;
    }
  }
  GiveAllPermits();
  Guard buffer_guard(buffer_mutex_);
  if (async_error_.IsFailure()) async_error_.Throw();
}

void RestFile::FlushBuffer() {
  Guard buffer_guard(buffer_mutex_);
  if (async_error_.IsFailure()) async_error_.Throw();
  if (!buffer_) return;
  Guard guard(properties_mutex_);
  const uint64_t base = buffer_->base;
  const uint64_t length = buffer_->data.size();
  const uint64_t z = size_;
  const uint64_t p = physical_size_;
  if (z >= base + length) return;
  if (length > 0) {
    WriteChunk(base, buffer_->data.data(), length);
    // A full buffer is done with: the next append starts the next chunk
    // instead of sending this one again.
    if (length >= room_) {
      buffer_->data.clear();
      buffer_->base = base + length;
      room_ = chunk_size_;
    }
  }
  CommitSize(base + length, base + length + p - z);
}

void RestFile::CommitSize(uint64_t size, uint64_t physical_size) {
  Guard guard(properties_mutex_);
  ReadProperties();
  if (size == size_ && physical_size == physical_size_) return;
  RequestPutNoBody request(Context(), path_);
  PrepareSetMetadata(request, path_, properties_->GetETag());
  auto record = std::make_shared<FileProperties>(*properties_);
  try {
    ProcessRequestWithActualSize(size, physical_size, record, request);
  } catch (const Common::Error& error) {
    // Refused on a retry: the attempt whose answer was lost may be what
    // changed the ETag.
    std::string etag;
    if (!LandedEarlier(request, error, *record, nullptr, 0, etag)) {
      FailIfRemoved(error);
      throw;
    }
    record->SetETag(etag);
    SetProperties(std::move(record));
  }
}

void RestFile::FailIfRemoved(const Common::Error& error) {
  // A conditioned write to a blob that is gone answers "not found" or
  // "condition not met"; a blob that is still there was changed by another
  // writer, and that failure stands as it is.
  if (error.Code() != Common::kErrNotFound && error.Code() != kPreconditionFailed) return;
  if (TryRequestProperties(path_)) return;
  Common::Error::File(Common::kErrNotFound, LYT_SITE).AddCause(error).Throw();
}

void RestFile::AbortIncompleteOperations() {
  {
    Guard guard(readahead_mutex_);
    CancelReadAhead();
  }
  {
    Guard buffer_guard(buffer_mutex_);
    if (aborted_) return;
    aborted_ = true;
  }
  // Waits for the writes in flight; the permits stay taken, so nothing can
  // be submitted any more.
  TakeAllPermits();
  {
    Guard guard(tasks_mutex_);
    if (tasks_) tasks_->CancelAll();
  }
  Guard buffer_guard(buffer_mutex_);
  Guard guard(properties_mutex_);
  if (buffer_ && buffer_->base + buffer_->data.size() > size_) {
    Common::Trace(LYT_SITE_AT("AbortIncompleteOperations", 89),
                  "There is unflushed data for file %s\n", path_.c_str());
  }
  buffer_.reset();
  chunk_etags_.clear();
}

// --- Reads

void RestFile::Read(uint64_t offset, void* buffer, uint64_t length, uint64_t& read,
                    bool internal) {
  read = 0;
  // A range that would run past the largest offset ends there.
  length = std::min(length, UINT64_MAX - offset);
  if (length == 0) return;
  char* out = static_cast<char*>(buffer);
  uint64_t committed = 0;
  bool buffered = false;
  {
    Guard buffer_guard(buffer_mutex_);
    Guard guard(properties_mutex_);
    ReadProperties();
    buffered = buffer_ != nullptr;
    committed = size_;
  }
  if (buffered && offset + length > committed) {
    // Past the committed size: what the writes in flight and the buffer
    // hold. Bytes written but not committed are never read from blobs.
    TakeAllPermits();
    GiveAllPermits();
    {
      Guard buffer_guard(buffer_mutex_);
      Guard guard(properties_mutex_);
      committed = size_;
    }
    if (offset < committed) {
      ReadEntry(offset, out, std::min(length, committed - offset), read, internal);
    }
    if (read < length) {
      Guard buffer_guard(buffer_mutex_);
      if (buffer_) {
        const uint64_t from = offset + read;
        const uint64_t end = std::min(offset + length, buffer_->base + buffer_->data.size());
        if (from >= buffer_->base && from < end) {
          std::copy(buffer_->data.begin() + static_cast<ptrdiff_t>(from - buffer_->base),
                    buffer_->data.begin() + static_cast<ptrdiff_t>(end - buffer_->base),
                    out + read);
          read += end - from;
        }
      }
    }
    return;
  }
  if (offset >= committed) return;
  ReadEntry(offset, out, std::min(length, committed - offset), read, internal);
}

uint32_t RestFile::ReadAheadChunkSize() {
  Guard guard(properties_mutex_);
  return chunk_size_ ? chunk_size_ : GetDefaultChunkSize();
}

void RestFile::ReadEntry(uint64_t offset, char* buffer, uint64_t length, uint64_t& read,
                         bool internal) {
  if (length == 0) return;
  const uint64_t e = ReadAheadChunkSize();
  if (!internal) {
    Guard guard(readahead_mutex_);
    // Back-to-back reads form a run; a run of at least an eighth of a chunk
    // counts as one large read, so readers that ask for small pieces in
    // order (a FUSE mount reads 128 to 256 KiB at a time) get read-ahead too.
    if (offset != sequential_end_) sequential_start_ = offset;
    sequential_end_ = offset + length;
    // The window reaches MaxParallelReads chunks beyond the read, so a
    // sequential reader keeps that many GETs in flight (one chunk would
    // allow about two, whatever the setting).
    if (sequential_end_ - sequential_start_ >= e / 8 && readahead_amount_ == 0)
      StartReadAhead(offset, e * std::max<uint64_t>(1, max_parallel_reads_));
    if (readahead_amount_ != 0) {
      if (ServeFromReadAhead(offset, buffer, length, read)) return;
      CancelReadAhead();
    }
  }
  ReadDirect(offset, buffer, length);
  read += length;
}

void RestFile::ReadDirect(uint64_t offset, char* buffer, uint64_t length) {
  while (length > 0) {
    std::string blob;
    uint64_t blob_offset = 0;
    uint64_t blob_length = 0;
    GetChunkForRange(offset, length, blob, blob_offset, blob_length);
    // The caller clamped the range to the size, so every segment holds
    // bytes; none means the record changed under the read.
    if (blob_length == 0) Fail(Common::kErrCorrupted, LYT_SITE);
    auto receiver = std::make_shared<ResponseToExternalBufferReceiver>(buffer, blob_length);
    ReadFromChunk(blob, blob_offset, blob_length, receiver);
    if (receiver->GetDataSize() != blob_length) Fail(Common::kErrCorrupted, LYT_SITE);
    buffer += blob_length;
    offset += blob_length;
    length -= blob_length;
  }
}

void RestFile::StartReadAhead(uint64_t offset, uint64_t amount) {
  Guard guard(readahead_mutex_);
  CancelReadAhead();
  if (max_parallel_reads_ == 0 || !Tasks()) return;
  readahead_cursor_ = offset;
  prefetch_position_ = offset;
  readahead_amount_ = amount;
}

void RestFile::CancelReadAhead() {
  Guard guard(readahead_mutex_);
  readahead_amount_ = 0;
  // The GETs of dropped responses still run to their end.
  readahead_queue_.clear();
}

std::shared_ptr<SequentialResponse> RestFile::StartRead(uint64_t offset, uint64_t length,
                                                        uint64_t& segment) {
  std::string blob;
  uint64_t blob_offset = 0;
  GetChunkForRange(offset, length, blob, blob_offset, segment);
  if (segment == 0) return nullptr;
  std::shared_ptr<BodyBlockPool> blocks;
  {
    Guard guard(readahead_mutex_);
    if (!body_blocks_) {
      body_blocks_ = std::make_shared<BodyBlockPool>(
          static_cast<size_t>(ReadAheadChunkSize() / BodyBlockPool::kBlockSize + 1));
    }
    blocks = body_blocks_;
  }
  auto response = std::make_shared<SequentialResponse>(segment, std::move(blocks));
  std::shared_ptr<RestFile> self = shared_from_this();
  const uint64_t count = segment;
  Tasks()->Schedule(
      [self, blob, blob_offset, count, response] {
        Common::Error result;
        try {
          self->ReadFromChunk(blob, blob_offset, count, response);
        } catch (const Common::Error& error) {
          result = error;
        } catch (...) {
          result = Common::Error::File(Common::kErrRead, LYT_SITE);
        }
        response->Finish(result);
      },
      0);
  return response;
}

bool RestFile::ServeFromReadAhead(uint64_t& offset, char*& buffer, uint64_t& length,
                                  uint64_t& read) {
  Guard guard(readahead_mutex_);
  if (readahead_amount_ == 0 || offset != readahead_cursor_) return false;
  if (length == 0) return true;
  const uint64_t e = ReadAheadChunkSize();
  uint64_t committed = 0;
  {
    Guard properties_guard(properties_mutex_);
    committed = size_;
  }
  for (;;) {
    const uint64_t reach = readahead_cursor_ + readahead_amount_;
    const uint64_t window = std::min(committed, reach < readahead_cursor_ ? UINT64_MAX
                                                                           : ChunkEnd(reach - 1, e));
    while (prefetch_position_ < window && readahead_queue_.size() < max_parallel_reads_) {
      uint64_t segment = 0;
      auto response = StartRead(prefetch_position_, window - prefetch_position_, segment);
      if (!response) break;
      readahead_queue_.push_back({std::move(response), segment});
      prefetch_position_ += segment;
    }
    if (readahead_queue_.empty()) return false;
    PendingRead& front = readahead_queue_.front();
    const uint64_t asked = std::min(length, front.remaining);
    const uint64_t copied = front.response->AppendBuffer(buffer, static_cast<size_t>(asked));
    if (front.response->GetError().IsFailure()) {
      readahead_queue_.pop_front();
      return false;
    }
    readahead_cursor_ += copied;
    offset += copied;
    buffer += copied;
    read += copied;
    length -= copied;
    front.remaining -= copied;
    if (front.remaining == 0) {
      readahead_queue_.pop_front();
    } else if (copied < asked) {
      // Finished short of what it promised.
      readahead_queue_.pop_front();
      return false;
    }
    if (length == 0) return true;
  }
}

// --- Removal and rename

void RestFile::RemoveChunkContainer(const std::string& name) {
  std::string container;
  std::string path;
  SplitAtFirstSlash(name, container, path);
  try {
    RemoveChunks(container, path);
  } catch (const Common::Error& error) {
    if (error.Code() != Common::kErrNotFound) throw;
  }
}

void RestFile::RemoveLoaded(const FileProperties& record, bool must_exist) {
  if (!record.GetChunks().empty()) RemoveChunkContainer(record.GetChunks());
  RequestDelete request(Context(), path_);
  request.Execute();
  if (must_exist || request.GetTransportError().IsFailure() || request.GetStatus() != 404) {
    request.ThrowIfError(LYT_SITE_AT("Remove", 912));
  }
}

void RestFile::Remove() {
  Guard guard(properties_mutex_);
  ReadProperties();
  std::shared_ptr<FileProperties> record = properties_;
  if (!record->GetChunks().empty()) {
    // Marked first: a removal cut short after its chunks are gone then ends
    // in the removal on the next load, not in a file that reads zeros.
    FileProperties marked(*record);
    marked.SetToDelete(true);
    PutMetadata(path_, marked, record->GetETag(), LYT_SITE);
  }
  DropProperties();
  RemoveLoaded(*record, true);
}

std::shared_ptr<RestFile> RestFile::OpenAuxiliaryFile(const std::string& path, bool recover) {
  if (path.find('/') == std::string::npos) {
    Fail(Common::kErrNotFound, LYT_SITE_AT("OpenAuxiliaryFile", 985));
  }
  std::string container;
  std::string blob;
  SplitAtFirstSlash(path, container, blob);
  return environment_->MakeFile(container, blob, false, recover);
}

void RestFile::StopAfter(RenameStep step) {
  bool (*hook)(RenameStep) = g_rename_hook.load();
  if (hook && hook(step)) Fail(Common::kErrCanceled, LYT_SITE);
}

void RestFile::Rename(const std::string& container, const std::string& blob) {
  const std::string target = JoinPath(container, blob);
  Guard guard(properties_mutex_);
  ReadProperties();
  if (target == path_) return;
  const std::string operation = NewUuid();

  // 1. The source names its target, conditioned on what was loaded: from
  //    here on a load of either name finishes or undoes the rename.
  FileProperties marked(*properties_);
  marked.SetCopyTo(target);
  marked.SetOperationId(operation);
  const std::string source_etag = PutMetadata(path_, marked, properties_->GetETag(), LYT_SITE);
  FileProperties copy(*properties_);
  copy.SetETag(source_etag);
  DropProperties();
  StopAfter(RenameStep::kSourceMarked);

  bool stopped = false;
  try {
    // 2. The target becomes a copy of the base blob that names the same
    //    chunk container and its source.
    copy.SetCopyFrom(path_);
    copy.SetOperationId(operation);
    copy.SetChunksToDelete(std::string());
    std::string target_etag;
    CopyToTarget(copy, target, true, target_etag);
    stopped = true;
    StopAfter(RenameStep::kTargetWritten);
    stopped = false;

    // 3. The source's base blob goes; its chunks are the target's now.
    DeleteBlob(path_, std::string(), LYT_SITE_AT("Rename", 948));
    stopped = true;
    StopAfter(RenameStep::kSourceRemoved);
    stopped = false;

    // 4. The target drops its markers and the chunk container of the file
    //    it replaced.
    const std::string retired = copy.GetChunksToDelete();
    if (!retired.empty() && retired != copy.GetChunks()) RemoveChunkContainer(retired);
    copy.SetChunksToDelete(std::string());
    copy.SetCopyFrom(std::string());
    copy.SetOperationId(std::string());
    PutMetadata(target, copy, target_etag, LYT_SITE_AT("Rename", 964));
  } catch (const Common::Error&) {
    if (stopped) throw;
    // Whatever went wrong, the markers tell what happened: a load of the
    // source finishes the rename when the target was written, else it
    // takes the marks off the source. A source that is gone afterwards
    // means the rename is complete.
    try {
      ReadProperties();
    } catch (const Common::Error& error) {
      if (error.Code() == Common::kErrNotFound) return;
    }
    throw;
  }
}

// --- Unsupported slots

void RestFile::GetAllocInfo(int64_t, uint64_t&, uint64_t&, std::vector<uint64_t>&) {
  Fail(Common::kErrNotSupported, LYT_SITE_AT("GetAllocInfo", 1251));
}

void RestFile::GetSwapContentContext(std::vector<uint8_t>&) {
  Fail(Common::kErrNotSupported, LYT_SITE_AT("GetSwapContentContext", 889));
}

void RestFile::SwapContent(const std::vector<uint8_t>&) {
  Fail(Common::kErrNotSupported, LYT_SITE_AT("SwapContent", 894));
}

// A RestFile without a service behind it cannot shape requests.
void RestFile::PrepareSetMetadata(Request&, const std::string&, const std::string&) {
  Fail(Common::kErrNotSupported, LYT_SITE);
}

void RestFile::PrepareCreate(Request&) {
  Fail(Common::kErrNotSupported, LYT_SITE);
}

void RestFile::PreparePutBlob(Request&) {
  Fail(Common::kErrNotSupported, LYT_SITE);
}

void RestFile::RemoveChunks(const std::string&, const std::string&) {
  Fail(Common::kErrNotSupported, LYT_SITE);
}

void RestFile::CopyToTarget(FileProperties&, const std::string&, bool, std::string&) {
  Fail(Common::kErrNotSupported, LYT_SITE);
}

}  // namespace Network::Storage
