// Blob properties: the headers of a blob's properties (HEAD) response, with
// the connection's metadata header prefix, and the lookups that read the
// standard headers and the metadata entries out of them.
//
// A BlobProperties value is built once and then only read; copies may be
// read by any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/network/http/client.h"

namespace Network::Storage {

struct ConnectionContext;

struct BlobProperties {
  // Lower-case header name to value.
  Network::Http::HeaderMap headers;
  // The service's metadata header prefix ("x-ms-meta-").
  std::string metadata_prefix;
};

// Builds properties from any header set; names are lower-cased.
BlobProperties MakeBlobProperties(const Network::Http::HeaderMap& headers,
                                  const std::string& metadata_prefix);

// Sends a HEAD request for the blob at "container/blob" and returns its
// response headers. A missing blob throws 0x40011; other failures throw as
// the request reports them.
BlobProperties RequestProperties(const std::shared_ptr<const ConnectionContext>& context,
                                 const std::string& blob_path);

// The header's value, empty when absent. Names compare without regard to case.
std::string GetHeader(const BlobProperties& properties, const std::string& name);
bool HasHeader(const BlobProperties& properties, const std::string& name);
// The metadata entry's value (prefix + key), empty when absent.
std::string GetMetadata(const BlobProperties& properties, const std::string& key);
bool HasMetadata(const BlobProperties& properties, const std::string& key);
// True when the entry is present; `value` gets its leading decimal digits
// (0 when there are none). Unparsable text never fails.
bool GetNumericMetadata(const BlobProperties& properties, const std::string& key, uint64_t& value);
// "Content-Length" as a number, 0 when absent.
uint64_t GetContentLength(const BlobProperties& properties);
// "Last-Modified" in milliseconds since 1970-01-01 UTC; 0 when absent or
// unreadable.
int64_t GetModificationTime(const BlobProperties& properties);

}  // namespace Network::Storage
