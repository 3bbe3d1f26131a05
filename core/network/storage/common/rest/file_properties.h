// Network::Storage::FileProperties: the metadata record of one file of the
// storage, read from its base blob's properties and written back as metadata
// headers of the requests that change the blob.
//
// A record is shared by reference and not changed once shared: a file makes
// its changes on a copy and replaces its record, under its own lock, only
// after the request that wrote the copy succeeded.
#pragma once

#include <cstdint>
#include <string>

#include "core/network/storage/common/rest/blob_properties.h"

namespace Network::Storage {

class Request;

// Metadata keys of the persistent blob layout.
namespace MetadataKey {
// Base blob: the chunk container of the file.
inline constexpr const char* kChunks = "trelviochunks";
// Base blob: a chunk container no longer used, to be removed.
inline constexpr const char* kChunksToDelete = "trelviochunkstodelete";
// Base blob, source of an unfinished rename: the target path (percent-encoded).
inline constexpr const char* kCopyTo = "trelviocopyto";
// Base blob, target of an unfinished rename: the source path (percent-encoded).
inline constexpr const char* kCopyFrom = "trelviocopyfrom";
// Base blob: the rename operation the copy markers belong to.
inline constexpr const char* kOperationId = "trelviooperationid";
inline constexpr const char* kChunkSize = "trelviochunksize";
inline constexpr const char* kSize = "trelviosize";
inline constexpr const char* kPhysicalSize = "trelviophysicalsize";
// Base blob: "1" while the file is being removed.
inline constexpr const char* kToDelete = "trelviotodelete";
// Chunk blob: the path container/blob of the file it belongs to.
inline constexpr const char* kNode = "trelvionode";
// Container: "1" hides it from root listings.
inline constexpr const char* kHidden = "trelviohidden";
}  // namespace MetadataKey

// The file size recorded under `key` (kSize or kPhysicalSize). A blob without
// the entry is a plain blob whose size is its "Content-Length"; a chunked
// file (kChunks not empty) without it is damaged and throws 0x02820003
// naming the key.
uint64_t GetFileSize(const BlobProperties& properties, const std::string& key);

class FileProperties {
 public:
  // An empty record: no chunks, sizes 0, chunk size 0.
  FileProperties() = default;
  // The record of a new, empty file.
  explicit FileProperties(uint32_t chunk_size) : chunk_size_(chunk_size) {}
  // Reads the record from a properties response. Throws 0x02820003 when a
  // chunked file lacks a size entry or its chunk size, and 0x4000d when its
  // chunk size is 0 or does not fit 32 bits. The copy markers and the
  // operation id are not read back.
  explicit FileProperties(const BlobProperties& properties);

  // Adds the record's metadata headers to the request, in a fixed order:
  // chunks, chunks to delete, copy to, copy from, operation id (each only
  // when not empty), chunk size, size, physical size (always), to delete
  // (only when set).
  void WriteMetadata(Request& request) const;

  const std::string& GetChunks() const { return chunks_; }
  void SetChunks(const std::string& chunks) { chunks_ = chunks; }
  const std::string& GetChunksToDelete() const { return chunks_to_delete_; }
  void SetChunksToDelete(const std::string& name) { chunks_to_delete_ = name; }
  const std::string& GetETag() const { return etag_; }
  void SetETag(const std::string& etag) { etag_ = etag; }
  // Copy markers: narrow paths container/blob, percent-encoded when written.
  const std::string& GetCopyTo() const { return copy_to_; }
  void SetCopyTo(const std::string& path) { copy_to_ = path; }
  const std::string& GetCopyFrom() const { return copy_from_; }
  void SetCopyFrom(const std::string& path) { copy_from_ = path; }
  const std::string& GetOperationId() const { return operation_id_; }
  void SetOperationId(const std::string& id) { operation_id_ = id; }
  uint64_t GetSize() const { return size_; }
  uint64_t GetPhysicalSize() const { return physical_size_; }
  // Sets the logical and the physical size together.
  void SetSize(uint64_t size, uint64_t physical_size) {
    size_ = size;
    physical_size_ = physical_size;
  }
  // The length of the base blob's own data.
  uint64_t GetContentLength() const { return content_length_; }
  void SetContentLength(uint64_t length) { content_length_ = length; }
  uint32_t GetChunkSize() const { return chunk_size_; }
  void SetChunkSize(uint32_t chunk_size) { chunk_size_ = chunk_size; }
  bool IsToDelete() const { return to_delete_; }
  void SetToDelete(bool to_delete) { to_delete_ = to_delete; }

 private:
  std::string chunks_;
  std::string chunks_to_delete_;
  std::string etag_;
  std::string copy_to_;
  std::string copy_from_;
  std::string operation_id_;
  uint64_t size_ = 0;
  uint64_t physical_size_ = 0;
  uint64_t content_length_ = 0;
  uint32_t chunk_size_ = 0;
  bool to_delete_ = false;
};

}  // namespace Network::Storage
