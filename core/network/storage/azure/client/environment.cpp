/*
 * Carries out the storage environment's per-container primitives as single Blob service requests
 * made through the shared connection context. Containers are marked through the traits, and
 * directories are marker blobs. The existence tests turn a 404 or 301 answer into false and throw
 * any other failure. Files and file enumerators hold a shared reference obtained through Self(),
 * so the environment must be owned by a shared_ptr. While a directory is listed, a blob left
 * marked by an interrupted operation is first recovered through its file and listed only if it
 * still exists.
 */
#include "core/network/storage/azure/client/environment.h"

#include <limits>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/common/xml/xml.h"
#include "core/common/xml/xml_reader.h"
#include "core/network/storage/azure/client/file.h"
#include "core/network/storage/common/rest/blob_properties.h"
#include "core/network/storage/common/rest/connection_context.h"
#include "core/network/storage/common/rest/file_properties.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/rest/resource_enumerator.h"
#include "core/network/storage/common/rest/utility.h"

LYT_SOURCE_FILE("core/network/storage/azure/client/environment");

namespace Network::Storage::Azure {
namespace {

// A missing resource answers 404; 301 is how a redirecting endpoint answers
// for a name it does not hold.
bool IsMissing(uint32_t status) {
  return status == 404 || status == 301;
}

// Metadata keys come back as they were written; like the properties codec,
// listings find them without regard to case.
const xml_element* FindMetadata(const xml_element* metadata, const char* key) {
  // A blob with no Metadata element yields null for every key, so every metadata key is treated as
  // absent.
  if (!metadata) return nullptr;
  for (const auto& child : metadata->children) {
    // Only the child's name is lowercased, so this matches only when the key itself is lowercase;
    // for example, a child "Size" matches "size".
    if (ToLower(child->name) == key) return child.get();
  }
  return nullptr;
}

int64_t ToSigned(uint64_t value) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Clamps instead of wrapping: 2^64-1 becomes INT64_MAX rather than -1.
  return static_cast<int64_t>(value > kMax ? kMax : value);
}

}  // namespace

Environment::Environment(std::shared_ptr<const ConnectionContext> context)
    : RestEnvironment(std::move(context)) {}

void Environment::CreateContainer(const std::string& container, bool hidden) {
  RequestPutNoBody request(GetContext(), container);
  // The traits mark the request as acting on a container before any header is added or the request
  // is sent.
  GetContext()->traits->MarkContainerRequest(request);
  if (hidden) request.SetMetadataHeader(MetadataKey::kHidden, "1");
  request.ExecuteAndCheck(LYT_SITE_AT("CreateContainer", 71));
}

void Environment::RemoveContainer(const std::string& container) {
  RequestDelete request(GetContext(), container);
  GetContext()->traits->MarkContainerRequest(request);
  request.ExecuteAndCheck(LYT_SITE_AT("RemoveContainer", 60));
}

bool Environment::DoesContainerExist(const std::string& container) {
  RequestHead request(GetContext(), container);
  GetContext()->traits->MarkContainerRequest(request);
  request.Execute();
  // The transport error is checked first because only a real server answer of 404 or 301 means
  // missing. Transport failures and every other status go on to ThrowIfError.
  if (!request.GetTransportError().IsFailure() && IsMissing(request.GetStatus())) return false;
  request.ThrowIfError(LYT_SITE_AT("DoesContainerExist", 108));
  return true;
}

void Environment::CreateDirectory(const std::string& container, const std::string& marker) {
  RequestPutNoBody request(GetContext(), JoinPath(container, marker));
  // The directory marker is an empty block blob, since the request has no body.
  request.SetServiceHeader("blob-type", "BlockBlob");
  request.ExecuteAndCheck(LYT_SITE_AT("CreateDirectory", 84));
}

void Environment::RemoveDirectory(const std::string& container, const std::string& marker) {
  RequestDelete request(GetContext(), JoinPath(container, marker));
  request.ExecuteAndCheck(LYT_SITE_AT("RemoveDirectory", 77));
}

bool Environment::DoesFileExist(const std::string& container, const std::string& blob) {
  RequestHead request(GetContext(), JoinPath(container, blob));
  request.Execute();
  if (!request.GetTransportError().IsFailure() && IsMissing(request.GetStatus())) return false;
  request.ThrowIfError(LYT_SITE_AT("DoesFileExist", 120));
  return true;
}

bool Environment::IsDirectoryEmpty(const std::string& container, const std::string& prefix) {
  FileExistenceChecker checker(GetContext(), container, prefix);
  checker.Process();
  return !checker.Found();
}

void Environment::ListContainers(Listing& listing) {
  ContainerEnumerator enumerator(GetContext(), GetContext()->administrator, listing);
  enumerator.Process();
}

bool Environment::IsContainerListed(const std::string& container) {
  // The account's listing of the containers whose names start with this one
  // (usually one page, whatever the number of chunk containers).
  Listing listing;
  ContainerEnumerator enumerator(GetContext(), GetContext()->administrator, listing, container);
  enumerator.Process();
  // The prefix listing also returns longer names (asking for "data" also lists "data-1"), so only
  // an exact key match counts.
  auto found = listing.find(Utf8ToUtf16Lenient(container.data(), container.size()));
  return found != listing.end();
}

bool Environment::HasEntriesBelow(const std::string& container, const std::string& prefix) {
  PrefixChecker checker(GetContext(), container, prefix);
  checker.Process();
  return checker.Found();
}

DirEntry Environment::GetFileInfo(const std::string& container, const std::string& blob) {
  BlobProperties properties = RequestProperties(GetContext(), JoinPath(container, blob));
  DirEntry entry;
  entry.type = DirEntry::kFile;
  entry.size = static_cast<int64_t>(GetFileSize(properties, MetadataKey::kSize));
  entry.physical_size = static_cast<int64_t>(GetFileSize(properties, MetadataKey::kPhysicalSize));
  int64_t modified = GetModificationTime(properties);
  // A modification time of zero or less is shown as 0.
  entry.modification_time = modified > 0 ? static_cast<uint64_t>(modified) : 0;
  return entry;
}

std::shared_ptr<Environment> Environment::Self() {
  std::shared_ptr<Environment> self = weak_from_this().lock();
  // Throws when no shared_ptr owns the environment, for example one made on the stack or one
  // already being destroyed.
  if (!self) Common::Error::File(Common::kErrInvalidUsage, LYT_SITE).Throw();
  return self;
}

void Environment::ListBlobs(Listing& listing, const std::string& container,
                            const std::string& prefix) {
  FileEnumerator enumerator(Self(), listing, container, prefix);
  enumerator.Process();
}

std::shared_ptr<RestFile> Environment::MakeFile(const std::string& container,
                                                const std::string& blob, bool truncate,
                                                bool recover) {
  return std::make_shared<File>(Self(), container, blob, truncate, recover);
}

FileEnumerator::FileEnumerator(std::shared_ptr<Environment> environment, Listing& listing,
                               const std::string& container, const std::string& prefix)
    : Network::Storage::FileEnumerator(environment->GetContext(), listing, container, prefix),
      environment_(std::move(environment)) {}

int FileEnumerator::OnBlob(const xml_element& blob) {
  const Traits& traits = *context_->traits;
  std::u16string name = GetMandatoryTagText(blob, traits.GetBlobNameTag());
  std::u16string entry_name;
  // When GetEntryName rejects the name, no entry is made, but the blob still reaches the base
  // OnBlob below.
  if (GetEntryName(name, false, entry_name)) {
    const xml_element* metadata = blob.FindChild("Metadata");
    bool marked = false;
    if (metadata) {
      for (const auto& child : metadata->children) {
        // Any one recovery key is enough to mark the blob; the loop does not stop at the first.
        if (RestFile::IsRecoveryKey(ToLower(child->name))) marked = true;
      }
    }
    // A blob being removed is gone once its recovery ran, whatever it
    // answered.
    const xml_element* to_delete = FindMetadata(metadata, MetadataKey::kToDelete);
    // An unmarked blob is listed without any request. Recover runs only for a marked blob, and
    // such a blob is listed only if its file still exists and it has no non-empty to-delete value.
    // For example, a marked blob with to-delete "1" is not listed even when Recover returns true.
    bool listed = !marked || (Recover(name) && !(to_delete && !to_delete->GetText().empty()));
    if (listed) {
      // operator[] creates the entry or overwrites one already stored under that name.
      DirEntry& entry = listing_[entry_name];
      entry.type = DirEntry::kFile;
      int64_t modified = traits.GetBlobLastModified(blob);
      entry.modification_time = modified > 0 ? static_cast<uint64_t>(modified) : 0;
      uint64_t length = traits.GetBlobSize(blob);
      // The sizes follow the rules of the file information (GetFileSize):
      // the recorded size wins; a chunked file without one shows 0 (it is
      // damaged, but the listing goes on); a plain blob has its length.
      const xml_element* size = FindMetadata(metadata, MetadataKey::kSize);
      const xml_element* chunks = FindMetadata(metadata, MetadataKey::kChunks);
      if (size) {
        // A recorded size above INT64_MAX is clamped instead of turning negative.
        entry.size = ToSigned(ParseUnsigned(size->GetText()));
      } else if (chunks && !chunks->GetText().empty()) {
        entry.size = 0;
      } else {
        entry.size = ToSigned(length);
      }
      const xml_element* physical = FindMetadata(metadata, MetadataKey::kPhysicalSize);
      // Without a recorded physical size, the blob's listed length is used.
      entry.physical_size = ToSigned(physical ? ParseUnsigned(physical->GetText()) : length);
    }
  }
  // Every blob reaches the base handler whether or not it was listed, and its return value is
  // passed back unchanged.
  return Network::Storage::FileEnumerator::OnBlob(blob);
}

bool FileEnumerator::Recover(const std::u16string& name) {
  try {
    // The file is opened without truncation and in recovery mode, by the blob's narrow name in
    // this container.
    return environment_->MakeFile(resource_, ToNarrow(name), false, true)->RecoverMarked();
  } catch (const Common::Error& error) {
    // Gone meanwhile: not listed. Busy (someone else is changing the blob):
    // listed as it is; the next listing or open finishes the recovery.
    if (error.Code() == Common::kErrNotFound) return false;
    if (error.Code() == Common::kErrAccessDenied) return true;
    // Any other error leaves the listing unfinished.
    throw;
  }
}

}  // namespace Network::Storage::Azure
