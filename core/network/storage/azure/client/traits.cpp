/*
 * Supplies the Blob service's side of the generic REST code: the query parameters that make a
 * request a container listing or a container operation, the header that carries the ETag, and the
 * values read from one "Blob" element of a listing. The element readers return zero, false or
 * empty for missing elements instead of failing, so a sparse listing entry still gives a record.
 */
#include "core/network/storage/azure/client/traits.h"

#include "core/common/xml/xml.h"
#include "core/network/storage/common/rest/file_properties.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/rest/utility.h"

namespace Network::Storage::Azure {
namespace {

// Looks one level down, under the blob's "Properties" child, and returns null when either element
// is missing.
const xml_element* Property(const xml_element& blob, const char* name) {
  const xml_element* properties = blob.FindChild("Properties");
  return properties ? properties->FindChild(name) : nullptr;
}

}  // namespace

void Traits::PrepareContainerListing(Request& request) const {
  request.SetQueryParameter("comp", "list");
  request.SetQueryParameter("include", "metadata");
}

void Traits::MarkContainerRequest(Request& request) const {
  request.SetQueryParameter("restype", "container");
}

std::string Traits::GetETag(const Request& request) const {
  return request.GetResponseHeader("etag");
}

bool Traits::IsHiddenBlob(const xml_element& blob) const {
  const xml_element* metadata = blob.FindChild("Metadata");
  // A blob with no "Metadata" element is never hidden.
  if (!metadata) return false;
  // Metadata keys come back as their writer spelled them; like every other
  // metadata lookup, the marker is found without regard to case.
  for (const auto& child : metadata->children) {
    if (ToLower(child->name) == MetadataKey::kHidden) return true;
  }
  return false;
}

uint64_t Traits::GetBlobSize(const xml_element& blob) const {
  const xml_element* length = Property(blob, "Content-Length");
  // A missing "Content-Length" reads as size 0. Otherwise its text goes through ParseUnsigned.
  return length ? ParseUnsigned(GetElementText(*length)) : 0;
}

int64_t Traits::GetBlobLastModified(const xml_element& blob) const {
  const xml_element* modified = Property(blob, "Last-Modified");
  // A missing "Last-Modified" reads as 0 rather than failing the listing.
  return modified ? ParseRfc1123ToMilliseconds(GetElementText(*modified)) : 0;
}

std::string Traits::GetNextMarker(const xml_document& listing) const {
  const xml_element* root = listing.Root();
  const xml_element* marker = root ? root->FindChild("NextMarker") : nullptr;
  // Empty when the document has no root or no "NextMarker" element.
  return marker ? ToNarrow(GetElementText(*marker)) : std::string();
}

}  // namespace Network::Storage::Azure
