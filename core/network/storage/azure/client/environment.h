// The Azure environment: the per-container primitives of the storage
// environment as Blob service requests (containers, directory marker blobs,
// existence tests, listings, file objects).
#pragma once

#include <memory>
#include <string>

#include "core/network/storage/common/rest/environment.h"
#include "core/network/storage/common/rest/file_enumerator.h"

namespace Network::Storage::Azure {

// Keeps no state beyond the connection context, so its primitives run on
// many worker threads at once. Always held by shared reference: files and
// listings take one from the weak self reference.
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
  bool IsContainerListed(const std::string& container) override;
  bool HasEntriesBelow(const std::string& container, const std::string& prefix) override;

 private:
  // A shared reference to this environment; 0x4001f when nothing holds it
  // by shared reference (a file must not outlive its environment).
  std::shared_ptr<Environment> Self();
};

// The listing of one directory as the Blob service gives it: each listed blob
// becomes a regular file with the sizes and time of the listing (no request
// per file). A blob that an interrupted operation left marked (a removal, a
// retired chunk container, a rename) is first brought to a consistent state
// through its file; one that no longer exists afterwards is not listed.
class FileEnumerator : public Network::Storage::FileEnumerator {
 public:
  FileEnumerator(std::shared_ptr<Environment> environment, Listing& listing,
                 const std::string& container, const std::string& prefix);

 protected:
  int OnBlob(const xml_element& blob) override;

 private:
  // Runs the recovery of a marked blob; false when the file is gone.
  bool Recover(const std::u16string& name);

  std::shared_ptr<Environment> environment_;
};

}  // namespace Network::Storage::Azure
