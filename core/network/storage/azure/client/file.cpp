#include "core/network/storage/azure/client/file.h"

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/network/storage/common/rest/environment.h"
#include "core/network/storage/common/rest/file_properties.h"
#include "core/network/storage/common/rest/request.h"

LYT_SOURCE_FILE("core/network/storage/azure/client/file");

namespace Network::Storage::Azure {

File::File(std::shared_ptr<RestEnvironment> environment, const std::string& container,
           const std::string& blob, bool truncate, bool recover)
    : RestFile(std::move(environment), container, blob, truncate, recover) {}

void File::PreparePutBlob(Request& request) {
  request.SetServiceHeader("blob-type", "BlockBlob");
}

void File::PrepareCreate(Request& request) {
  PreparePutBlob(request);
  request.SetHeader("If-None-Match", "*");
}

void File::PrepareSetMetadata(Request& request, const std::string&, const std::string& etag) {
  request.SetQueryParameter("comp", "metadata");
  request.SetHeader("If-Match", etag);
}

void File::RemoveChunks(const std::string& container, const std::string& path) {
  if (!path.empty()) {
    Common::Error::File(Common::kErrNotSupported, LYT_SITE_AT("RemoveChunks", 47)).Throw();
  }
  GetEnvironment()->RemoveContainer(container);
}

void File::CopyToTarget(FileProperties&, const std::string&, bool, std::string&) {
  Common::Error::File(Common::kErrNotSupported, LYT_SITE).Throw();
}

}  // namespace Network::Storage::Azure
