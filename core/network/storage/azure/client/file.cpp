#include "core/network/storage/azure/client/file.h"

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/network/storage/common/rest/blob_properties.h"
#include "core/network/storage/common/rest/environment.h"
#include "core/network/storage/common/rest/file_properties.h"
#include "core/network/storage/common/rest/connection_context.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/rest/utility.h"

LYT_SOURCE_FILE("core/network/storage/azure/client/file");

namespace {

// How many times a copy onto a target that keeps changing is repeated.
constexpr uint32_t kMaxCopyAttempts = 8;

}  // namespace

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

void File::CopyToTarget(FileProperties& record, const std::string& target_path, bool overwrite,
                        std::string& etag) {
  const auto& context = Context();
  const std::string source_url = JoinPath(context->http_client->GetBaseUrl(),
                                          context->account_logic->MakeResourcePath(GetPath()));
  for (uint32_t attempt = 0;; ++attempt) {
    RequestPutNoBody request(context, target_path);
    if (!etag.empty()) {
      request.SetHeader("If-Match", etag);
    } else {
      request.SetHeader("If-None-Match", "*");
    }
    request.SetServiceHeader("copy-source", PercentEncode(source_url));
    record.WriteMetadata(request);
    request.Execute();
    const uint32_t status = request.GetStatus();
    // 409: a target exists where none was expected (services answer
    // "If-None-Match: *" over a blob with 409, some with 412); 412: the
    // target changed since its ETag was read. Either way the target is looked at again, a
    // bounded number of times (a target rewritten without pause would
    // otherwise keep the rename busy for ever).
    const bool conflict = !request.GetTransportError().IsFailure() &&
                          (status == 409 || status == 412);
    if (!conflict || attempt >= kMaxCopyAttempts) {
      request.ThrowIfError(LYT_SITE_AT("CopyToTarget", 75));
      etag = context->traits->GetETag(request);
      BlobProperties copied = MakeBlobProperties(request.GetResponseHeaders(),
                                                 context->traits->GetMetadataHeaderPrefix());
      if (!AwaitCopy(target_path, copied)) {
        // The target holds no copy: it goes, with the chunk container of the
        // file it replaced (that file went with the failed copy), and the
        // rename fails before the source is touched.
        const std::string& retired = record.GetChunksToDelete();
        if (!retired.empty() && retired != record.GetChunks()) RemoveChunkContainer(retired);
        DeleteBlob(target_path, GetHeader(copied, "ETag"), LYT_SITE);
        Common::Error::File(Common::kErrCopy, LYT_SITE).Throw();
      }
      // A copy that completed later has the ETag of its final state.
      std::string final_etag = GetHeader(copied, "ETag");
      if (!final_etag.empty()) etag = final_etag;
      return;
    }
    if (!overwrite) {
      Common::Error::File(Common::kErrExists, LYT_SITE_AT("CopyToTarget", 83)).Throw();
    }
    std::optional<BlobProperties> target = TryRequestProperties(target_path);
    if (!target) {
      etag.clear();  // gone meanwhile: write it as a new blob
      continue;
    }
    // Read straight from the headers: a damaged target is replaced all the
    // same.
    const std::string chunks = GetMetadata(*target, MetadataKey::kChunks);
    const std::string retired = GetMetadata(*target, MetadataKey::kChunksToDelete);
    if (!retired.empty() && retired != chunks) RemoveChunkContainer(retired);
    etag = GetHeader(*target, "ETag");
    // The replaced file's chunks are retired with the rename, unless they
    // are this file's own (a target that already shares them must not take
    // them along).
    record.SetChunksToDelete(chunks == record.GetChunks() ? std::string() : chunks);
  }
}

}  // namespace Network::Storage::Azure
