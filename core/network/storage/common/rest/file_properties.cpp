/*
 * Turns a blob's properties into a file record and writes a record back as metadata headers. Size
 * and physical size come from metadata, falling back to the blob's content length only for a blob
 * without a chunks key; a chunked blob lacking them is rejected as missing metadata. The
 * constructor also checks the chunk size, which chunk offsets depend on. `WriteMetadata` sends
 * optional keys only when set but the three numeric ones every time.
 */
#include "core/network/storage/common/rest/file_properties.h"

#include <cstdint>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/common/message.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/rest/utility.h"

LYT_SOURCE_FILE("core/network/storage/common/rest/file_properties");

namespace Network::Storage {
namespace {

[[noreturn]] void ThrowMissingMetadata(const std::string& key, Common::ErrorSite site) {
  Common::Error::Content(Common::kErrMissingMetadata,
                         Common::GetMessage(Common::MessageKeys::kMissingMetadata), key.c_str(),
                         site)
      .Throw();
}

bool IsChunked(const BlobProperties& properties) {
  // A blob counts as chunked exactly when its chunks metadata value is non-empty.
  return !GetMetadata(properties, MetadataKey::kChunks).empty();
}

}  // namespace

uint64_t GetFileSize(const BlobProperties& properties, const std::string& key) {
  uint64_t value = 0;
  // Used when the key yields a number; otherwise the choice below depends on whether the blob is
  // chunked.
  if (GetNumericMetadata(properties, key, value)) return value;
  if (IsChunked(properties)) ThrowMissingMetadata(key, LYT_SITE_AT("GetFileSize", 61));
  // A plain blob written by another tool: its own length is its size.
  return GetContentLength(properties);
}

FileProperties::FileProperties(const BlobProperties& properties) {
  chunks_ = GetMetadata(properties, MetadataKey::kChunks);
  chunks_to_delete_ = GetMetadata(properties, MetadataKey::kChunksToDelete);
  etag_ = GetHeader(properties, "ETag");
  size_ = GetFileSize(properties, MetadataKey::kSize);
  physical_size_ = GetFileSize(properties, MetadataKey::kPhysicalSize);
  // Kept apart from `size_`: a chunked file's base blob length need not match its file size.
  content_length_ = Network::Storage::GetContentLength(properties);
  to_delete_ = !GetMetadata(properties, MetadataKey::kToDelete).empty();

  uint64_t chunk_size = 0;
  // When the key gives no number, `chunk_size` stays 0.
  bool has_chunk_size = GetNumericMetadata(properties, MetadataKey::kChunkSize, chunk_size);
  // Chunk offsets are computed from the chunk size, so a chunked file needs a
  // usable one; a value that does not fit is never silently truncated.
  if (!chunks_.empty() && !has_chunk_size) ThrowMissingMetadata(MetadataKey::kChunkSize, LYT_SITE);
  // An unchunked blob may carry chunk size 0; a chunked one with 0 is corrupted, and any value
  // above UINT32_MAX is corrupted regardless of chunking.
  if (chunk_size > UINT32_MAX || (!chunks_.empty() && chunk_size == 0)) {
    Common::Error::File(Common::kErrCorrupted, LYT_SITE).Throw();
  }
  chunk_size_ = static_cast<uint32_t>(chunk_size);
}

void FileProperties::WriteMetadata(Request& request) const {
  if (!chunks_.empty()) request.SetMetadataHeader(MetadataKey::kChunks, chunks_);
  if (!chunks_to_delete_.empty()) {
    request.SetMetadataHeader(MetadataKey::kChunksToDelete, chunks_to_delete_);
  }
  // Only the copy paths are percent-encoded; chunk names and the operation id go out as stored.
  if (!copy_to_.empty()) request.SetMetadataHeader(MetadataKey::kCopyTo, PercentEncode(copy_to_));
  if (!copy_from_.empty()) {
    request.SetMetadataHeader(MetadataKey::kCopyFrom, PercentEncode(copy_from_));
  }
  if (!operation_id_.empty()) request.SetMetadataHeader(MetadataKey::kOperationId, operation_id_);
  // Written even when 0, so every record sent carries all three numeric keys.
  request.SetMetadataHeader(MetadataKey::kChunkSize, std::to_string(chunk_size_));
  request.SetMetadataHeader(MetadataKey::kSize, std::to_string(size_));
  request.SetMetadataHeader(MetadataKey::kPhysicalSize, std::to_string(physical_size_));
  // The constructor treats any non-empty value of this key as set.
  if (to_delete_) request.SetMetadataHeader(MetadataKey::kToDelete, "1");
}

}  // namespace Network::Storage
