#include "core/network/storage/azure/client/environment.h"

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/network/storage/common/rest/blob_properties.h"
#include "core/network/storage/common/rest/connection_context.h"
#include "core/network/storage/common/rest/file_properties.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/rest/resource_enumerator.h"
#include "core/network/storage/common/rest/utility.h"

LYT_SOURCE_FILE("core/network/storage/azure/client/environment");

namespace Network::Storage::Azure {
namespace {

// A missing resource answers 404; 301 is how a redirecting endpoint answers
// for a name it does not hold.
bool IsMissing(uint32_t status) {
  return status == 404 || status == 301;
}

}  // namespace

Environment::Environment(std::shared_ptr<const ConnectionContext> context)
    : RestEnvironment(std::move(context)) {}

void Environment::CreateContainer(const std::string& container, bool hidden) {
  RequestPutNoBody request(GetContext(), container);
  GetContext()->traits->MarkContainerRequest(request);
  if (hidden) request.SetMetadataHeader(MetadataKey::kHidden, "1");
  request.ExecuteAndCheck(LYT_SITE_AT("CreateContainer", 71));
}

void Environment::RemoveContainer(const std::string& container) {
  RequestDelete request(GetContext(), container);
  GetContext()->traits->MarkContainerRequest(request);
  request.ExecuteAndCheck(LYT_SITE_AT("RemoveContainer", 60));
}

bool Environment::DoesContainerExist(const std::string& container) {
  RequestHead request(GetContext(), container);
  GetContext()->traits->MarkContainerRequest(request);
  request.Execute();
  if (!request.GetTransportError().IsFailure() && IsMissing(request.GetStatus())) return false;
  request.ThrowIfError(LYT_SITE_AT("DoesContainerExist", 108));
  return true;
}

void Environment::CreateDirectory(const std::string& container, const std::string& marker) {
  RequestPutNoBody request(GetContext(), JoinPath(container, marker));
  request.SetServiceHeader("blob-type", "BlockBlob");
  request.ExecuteAndCheck(LYT_SITE_AT("CreateDirectory", 84));
}

void Environment::RemoveDirectory(const std::string& container, const std::string& marker) {
  RequestDelete request(GetContext(), JoinPath(container, marker));
  request.ExecuteAndCheck(LYT_SITE_AT("RemoveDirectory", 77));
}

bool Environment::DoesFileExist(const std::string& container, const std::string& blob) {
  RequestHead request(GetContext(), JoinPath(container, blob));
  request.Execute();
  if (!request.GetTransportError().IsFailure() && IsMissing(request.GetStatus())) return false;
  request.ThrowIfError(LYT_SITE_AT("DoesFileExist", 120));
  return true;
}

bool Environment::IsDirectoryEmpty(const std::string& container, const std::string& prefix) {
  FileExistenceChecker checker(GetContext(), container, prefix);
  checker.Process();
  return !checker.Found();
}

void Environment::ListContainers(Listing& listing) {
  ContainerEnumerator enumerator(GetContext(), GetContext()->administrator, listing);
  enumerator.Process();
}

DirEntry Environment::GetFileInfo(const std::string& container, const std::string& blob) {
  BlobProperties properties = RequestProperties(GetContext(), JoinPath(container, blob));
  DirEntry entry;
  entry.type = DirEntry::kFile;
  entry.size = static_cast<int64_t>(GetFileSize(properties, MetadataKey::kSize));
  entry.physical_size = static_cast<int64_t>(GetFileSize(properties, MetadataKey::kPhysicalSize));
  int64_t modified = GetModificationTime(properties);
  entry.modification_time = modified > 0 ? static_cast<uint64_t>(modified) : 0;
  return entry;
}

// Blob listings and file objects belong to the chunked-file layer (a listing
// must also recover files that an interrupted removal left marked); this
// environment refuses them rather than answer without it.
void Environment::ListBlobs(Listing&, const std::string&, const std::string&) {
  Common::Error::File(Common::kErrNotSupported, LYT_SITE).Throw();
}

std::shared_ptr<RestFile> Environment::MakeFile(const std::string&, const std::string&, bool,
                                                bool) {
  Common::Error::File(Common::kErrNotSupported, LYT_SITE).Throw();
}

}  // namespace Network::Storage::Azure
