/*
 * Turns a blob's HEAD response headers into a BlobProperties value keyed by lower-cased names,
 * then answers header and metadata lookups from it. RequestProperties sends the request and builds
 * the value with the connection's metadata prefix. Every getter lower-cases the name it is given,
 * so lookups ignore case. Metadata keys are looked up as that stored prefix plus the key.
 */
#include "core/network/storage/common/rest/blob_properties.h"

#include "core/common/error.h"
#include "core/network/storage/common/rest/connection_context.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/rest/utility.h"

LYT_SOURCE_FILE("core/network/storage/common/rest/blob_properties");

namespace Network::Storage {

BlobProperties MakeBlobProperties(const Network::Http::HeaderMap& headers,
                                  const std::string& metadata_prefix) {
  BlobProperties properties;
  // When two headers differ only in case, the one met later in iteration overwrites the earlier.
  for (const auto& [name, value] : headers) properties.headers[ToLower(name)] = value;
  properties.metadata_prefix = metadata_prefix;
  return properties;
}

BlobProperties RequestProperties(const std::shared_ptr<const ConnectionContext>& context,
                                 const std::string& blob_path) {
  RequestHead request(context, blob_path);
  // The headers are read only after this call has checked the response.
  request.ExecuteAndCheck(LYT_SITE_AT("RequestProperties", 24));
  return MakeBlobProperties(request.GetResponseHeaders(),
                            context->traits->GetMetadataHeaderPrefix());
}

bool HasHeader(const BlobProperties& properties, const std::string& name) {
  return properties.headers.find(ToLower(name)) != properties.headers.end();
}

std::string GetHeader(const BlobProperties& properties, const std::string& name) {
  auto it = properties.headers.find(ToLower(name));
  return it == properties.headers.end() ? std::string() : it->second;
}

bool HasMetadata(const BlobProperties& properties, const std::string& key) {
  return HasHeader(properties, properties.metadata_prefix + key);
}

std::string GetMetadata(const BlobProperties& properties, const std::string& key) {
  return GetHeader(properties, properties.metadata_prefix + key);
}

bool GetNumericMetadata(const BlobProperties& properties, const std::string& key, uint64_t& value) {
  if (!HasMetadata(properties, key)) return false;
  // Presence alone decides the result: "42kb" gives 42 and "abc" gives 0, and both return true.
  value = ParseUnsigned(GetMetadata(properties, key));
  return true;
}

uint64_t GetContentLength(const BlobProperties& properties) {
  return ParseUnsigned(GetHeader(properties, "Content-Length"));
}

int64_t GetModificationTime(const BlobProperties& properties) {
  std::string text = GetHeader(properties, "Last-Modified");
  // An absent header yields 0 here without calling the date parser.
  if (text.empty()) return 0;
  // The date is ASCII; each byte becomes one UTF-16 unit.
  return ParseRfc1123ToMilliseconds(std::u16string(text.begin(), text.end()));
}

}  // namespace Network::Storage
