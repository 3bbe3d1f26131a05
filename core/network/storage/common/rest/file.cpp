#include "core/network/storage/common/rest/file.h"

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/network/storage/common/rest/environment.h"
#include "core/network/storage/common/rest/file_properties.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/rest/utility.h"

LYT_SOURCE_FILE("core/network/storage/common/rest/file");

namespace Network::Storage {
namespace {

[[noreturn]] void Fail(uint32_t code, const Common::ErrorSite& site) {
  Common::Error::File(code, site).Throw();
}

}  // namespace

RestFile::RestFile(std::shared_ptr<RestEnvironment> environment, const std::string& container,
                   const std::string& blob, bool truncate, bool recover)
    : environment_(std::move(environment)),
      container_(container),
      path_(JoinPath(container, blob)),
      recover_(recover),
      truncate_(truncate) {}

RestFile::~RestFile() = default;

void RestFile::GetSize(uint64_t&) { Fail(Common::kErrNotSupported, LYT_SITE); }
void RestFile::StartReadAhead(uint64_t, uint64_t) { Fail(Common::kErrNotSupported, LYT_SITE); }
void RestFile::Read(uint64_t, void*, uint64_t, uint64_t&, bool) {
  Fail(Common::kErrNotSupported, LYT_SITE);
}
void RestFile::Append(const void*, uint64_t) { Fail(Common::kErrNotSupported, LYT_SITE); }
void RestFile::Flush() { Fail(Common::kErrNotSupported, LYT_SITE); }
void RestFile::GetAllocInfo(int64_t, uint64_t&, uint64_t&, std::vector<uint64_t>&) {
  Fail(Common::kErrNotSupported, LYT_SITE_AT("GetAllocInfo", 1251));
}
void RestFile::GetSwapContentContext(std::vector<uint8_t>&) {
  Fail(Common::kErrNotSupported, LYT_SITE_AT("GetSwapContentContext", 889));
}
void RestFile::SwapContent(const std::vector<uint8_t>&) {
  Fail(Common::kErrNotSupported, LYT_SITE_AT("SwapContent", 894));
}
void RestFile::PrepareSetMetadata(Request&, const std::string&, const std::string&) {
  Fail(Common::kErrNotSupported, LYT_SITE);
}
void RestFile::PrepareCreate(Request&) { Fail(Common::kErrNotSupported, LYT_SITE); }
void RestFile::PreparePutBlob(Request&) { Fail(Common::kErrNotSupported, LYT_SITE); }
void RestFile::RemoveChunks(const std::string&, const std::string&) {
  Fail(Common::kErrNotSupported, LYT_SITE);
}
void RestFile::CopyToTarget(FileProperties&, const std::string&, bool, std::string&) {
  Fail(Common::kErrNotSupported, LYT_SITE);
}
void RestFile::Remove() { Fail(Common::kErrNotSupported, LYT_SITE); }
void RestFile::Rename(const std::string&, const std::string&) {
  Fail(Common::kErrNotSupported, LYT_SITE);
}
void RestFile::ReadProperties() { Fail(Common::kErrNotSupported, LYT_SITE); }
bool RestFile::RecoverMarked() { Fail(Common::kErrNotSupported, LYT_SITE); }
bool RestFile::IsRecoveryKey(const std::string&) { return false; }
bool RestFile::CreateEmptyFile() { Fail(Common::kErrNotSupported, LYT_SITE); }
void RestFile::TruncateToZero() { Fail(Common::kErrNotSupported, LYT_SITE); }
void RestFile::EnsureBaseFolderExists() { Fail(Common::kErrNotSupported, LYT_SITE); }
std::shared_ptr<RestFile> RestFile::OpenAuxiliaryFile(const std::string&, bool) {
  Fail(Common::kErrNotSupported, LYT_SITE);
}
void RestFile::RemoveChunkContainer(const std::string&) { Fail(Common::kErrNotSupported, LYT_SITE); }
void RestFile::GetChunkForRange(uint64_t, uint64_t, std::string&, uint64_t&, uint64_t&) {
  Fail(Common::kErrNotSupported, LYT_SITE);
}
std::string RestFile::GetChunkName(uint64_t) { Fail(Common::kErrNotSupported, LYT_SITE); }
void RestFile::GetChunkAttributesToWrite(uint64_t, uint64_t, std::string&, uint64_t&) {
  Fail(Common::kErrNotSupported, LYT_SITE);
}
void RestFile::ProcessRequestWithActualSize(uint64_t, uint64_t, std::shared_ptr<FileProperties>,
                                            Request&) {
  Fail(Common::kErrNotSupported, LYT_SITE);
}
void RestFile::ReadFromChunk(const std::string&, uint64_t, uint64_t, ResponseReceiver&) {
  Fail(Common::kErrNotSupported, LYT_SITE);
}
bool RestFile::IsNotFound() {
  std::lock_guard<Common::RecursiveMutex> guard(properties_mutex_);
  return not_found_;
}
std::shared_ptr<const FileProperties> RestFile::GetProperties() {
  std::lock_guard<Common::RecursiveMutex> guard(properties_mutex_);
  return properties_;
}
uint32_t RestFile::GetDefaultChunkSize() const { return 0x400000; }
void RestFile::SetRenameStepHookForTest(void (*)(RenameStep)) {}
void RestFile::SetCopyPollSleeperForTest(void (*)(uint32_t)) {}
void RestFile::LoadAndRecover() {}
bool RestFile::RecoverRename(std::shared_ptr<FileProperties>&) { return false; }
void RestFile::SetProperties(std::shared_ptr<FileProperties> record) { properties_ = record; }
void RestFile::DropProperties() { properties_.reset(); }

}  // namespace Network::Storage
