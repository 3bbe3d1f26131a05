// The Azure environment: the per-container primitives of the storage
// environment as Blob service requests (containers, directory marker blobs,
// existence tests, listings, file objects).
#pragma once

#include <memory>
#include <string>

#include "core/network/storage/common/rest/environment.h"

namespace Network::Storage::Azure {

// Keeps no state beyond the connection context, so its primitives run on
// many worker threads at once. Always held by shared reference: files take
// one from the weak self reference.
class Environment : public Network::Storage::RestEnvironment,
                    public std::enable_shared_from_this<Environment> {
 public:
  explicit Environment(std::shared_ptr<const ConnectionContext> context);

  using RestEnvironment::CreateDirectory;
  using RestEnvironment::GetFileInfo;
  using RestEnvironment::RemoveDirectory;

  void CreateContainer(const std::string& container, bool hidden) override;
  void RemoveContainer(const std::string& container) override;
  std::shared_ptr<RestFile> MakeFile(const std::string& container, const std::string& blob,
                                     bool truncate, bool recover) override;
  void CreateDirectory(const std::string& container, const std::string& marker) override;
  void RemoveDirectory(const std::string& container, const std::string& marker) override;
  bool IsDirectoryEmpty(const std::string& container, const std::string& prefix) override;
  void ListContainers(Listing& listing) override;
  void ListBlobs(Listing& listing, const std::string& container,
                 const std::string& prefix) override;
  DirEntry GetFileInfo(const std::string& container, const std::string& blob) override;
  bool DoesContainerExist(const std::string& container) override;
  bool DoesFileExist(const std::string& container, const std::string& blob) override;
};

}  // namespace Network::Storage::Azure
