// The listing of one directory of a container: blobs directly inside it and
// its sub-directories (the prefixes one "/" further down), as entries of a
// listing map. Built, run once and dropped by one thread.
#pragma once

#include <memory>
#include <string>

#include "core/network/storage/common/rest/environment.h"
#include "core/network/storage/common/rest/resource_enumerator.h"

namespace Network::Storage {

class FileEnumerator : public BlobEnumerator {
 public:
  // `prefix` is the directory's path inside the container followed by "/",
  // or empty for the container itself. Entries are added to `listing`.
  FileEnumerator(std::shared_ptr<const ConnectionContext> context, Listing& listing,
                 const std::string& container, std::string prefix);

  // Runs the listing. A directory that has neither its marker blob nor any
  // entry does not exist: 0x40011. An empty container lists as empty.
  void Process() override;

 protected:
  // Records that something was listed; the service's enumerator makes the
  // file entries.
  int OnBlob(const xml_element& blob) override;
  // A sub-directory: an entry of type directory.
  int OnBlobPrefix(const xml_element& prefix) override;

  // The entry name of a listed name: the part after the prefix. False for
  // names that make no entry of this directory: the directory's own marker,
  // a name outside the prefix, and a name that is empty or holds a "/" once
  // the prefix and `trailing` (a trailing "/" of a sub-directory) are gone.
  bool GetEntryName(const std::u16string& name, bool trailing, std::u16string& entry) const;

  Listing& listing_;
  std::u16string wide_prefix_;
  bool found_ = false;
};

}  // namespace Network::Storage
