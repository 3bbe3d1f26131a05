// The Azure file: the chunked blob file with the Blob service's requests for
// metadata updates, creation, whole-blob writes, chunk container removal and
// the server-side copy that rename relies on.
#pragma once

#include <memory>
#include <string>

#include "core/network/storage/common/rest/file.h"

namespace Network::Storage::Azure {

// Keeps nothing beyond the base; see RestFile for the threads.
class File : public Network::Storage::RestFile {
 public:
  File(std::shared_ptr<RestEnvironment> environment, const std::string& container,
       const std::string& blob, bool truncate, bool recover);
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  void PrepareSetMetadata(Request& request, const std::string& blob_path,
                          const std::string& etag) override;
  void PrepareCreate(Request& request) override;
  void PreparePutBlob(Request& request) override;
  void RemoveChunks(const std::string& container, const std::string& path) override;
  void CopyToTarget(FileProperties& record, const std::string& target_path, bool overwrite,
                    std::string& etag) override;
};

}  // namespace Network::Storage::Azure
