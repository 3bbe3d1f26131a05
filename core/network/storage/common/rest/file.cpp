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
      truncate_(truncate) {
  std::fprintf(stderr, "SdbmHash('%s')=%llx\n", path_.c_str(),
               static_cast<unsigned long long>(SdbmHash(path_)));
}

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
    if (retired != record.GetChunks()) RemoveChunkContainer(retired);
  }
  if (record.IsToDelete()) {
    RemoveLoaded(record, false);
    return false;
  }
  return true;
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
    std::string current = GetHeader(own, "ETag");
    record.SetETag(PutMetadata(path_, record, current.empty() ? etag : current, LYT_SITE));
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
                             const std::shared_ptr<ResponseReceiver>& receiver) {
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
    uint64_t delivered = std::min(length, ParseUnsigned(request.GetResponseHeader("content-length")));
    // A chunk shorter than the range: the rest reads as zeros.
    if (delivered < length) receiver->LeaveSpace(length - delivered);
  }
  receiver->Commit();
}

void RestFile::Read(uint64_t offset, void* buffer, uint64_t length, uint64_t& read, bool) {
  read = 0;
  if (length == 0) return;
  uint64_t size = 0;
  {
    Guard guard(properties_mutex_);
    ReadProperties();
    size = size_;
  }
  if (offset >= size) return;
  length = std::min(length, size - offset);
  char* out = static_cast<char*>(buffer);
  while (length > 0) {
    std::string blob;
    uint64_t blob_offset = 0;
    uint64_t blob_length = 0;
    GetChunkForRange(offset, length, blob, blob_offset, blob_length);
    // The file shrank since the size was taken: the read ends there.
    if (blob_length == 0) return;
    auto receiver =
        std::make_shared<ResponseToExternalBufferReceiver>(out + read, blob_length);
    ReadFromChunk(blob, blob_offset, blob_length, receiver);
    if (receiver->GetDataSize() != blob_length) Fail(Common::kErrCorrupted, LYT_SITE);
    read += blob_length;
    offset += blob_length;
    length -= blob_length;
  }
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
  }
  if (old.empty()) return;
  RemoveChunkContainer(old);
  Guard guard(properties_mutex_);
  if (properties_ && properties_->GetChunksToDelete() == old) {
    auto copy = std::make_shared<FileProperties>(*properties_);
    copy->SetChunksToDelete(std::string());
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

// --- Slots of the pipeline and the unsupported ones

void RestFile::StartReadAhead(uint64_t, uint64_t) {
  Fail(Common::kErrNotSupported, LYT_SITE);
}

void RestFile::Append(const void*, uint64_t) {
  Fail(Common::kErrNotSupported, LYT_SITE);
}

void RestFile::Flush() {
  Fail(Common::kErrNotSupported, LYT_SITE);
}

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
