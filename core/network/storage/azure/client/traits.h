// The Blob service's vocabulary for the generic REST code.
#pragma once

#include "core/network/storage/common/rest/connection_context.h"

namespace Network::Storage::Azure {

// Stateless; shared by every thread of a mount.
class Traits : public Network::Storage::Traits {
 public:
  void PrepareContainerListing(Request& request) const override;
  void MarkContainerRequest(Request& request) const override;
  std::string GetETag(const Request& request) const override;
  // The ETag is read from the response headers of the request passed in, so the traits object
  // keeps no state of its own.
  bool IsHiddenBlob(const xml_element& blob) const override;
  uint64_t GetBlobSize(const xml_element& blob) const override;
  int64_t GetBlobLastModified(const xml_element& blob) const override;
  // The query parameter that carries a listing's continuation marker, the value GetNextMarker
  // reads back from the response.
  const char* GetMarkerParameterName() const override { return "marker"; }
  std::string GetNextMarker(const xml_document& listing) const override;
  // Element names of a container listing: the list, each entry in it, and the entry's name.
  const char* GetContainersTag() const override { return "Containers"; }
  const char* GetContainerTag() const override { return "Container"; }
  const char* GetContainerNameTag() const override { return "Name"; }
  const char* GetPrefixParameterName() const override { return "prefix"; }
  const char* GetDelimiterParameterName() const override { return "delimiter"; }
  const char* GetMaxResultsParameterName() const override { return "maxresults"; }
  // Blob listings use "Blobs" and "Blob" for entries and "BlobPrefix" for the groups a delimiter
  // forms. Both kinds carry their name in a "Name" child.
  const char* GetBlobsTag() const override { return "Blobs"; }
  const char* GetBlobTag() const override { return "Blob"; }
  const char* GetBlobNameTag() const override { return "Name"; }
  const char* GetBlobPrefixNameTag() const override { return "Name"; }
  const char* GetBlobPrefixTag() const override { return "BlobPrefix"; }
  // Service headers carry this prefix, and the metadata prefix extends it, so a metadata key k
  // travels as the header "x-ms-meta-k".
  const char* GetServiceHeaderPrefix() const override { return "x-ms-"; }
  const char* GetMetadataHeaderPrefix() const override { return "x-ms-meta-"; }
};

}  // namespace Network::Storage::Azure
