/*
 * Lists one directory of a container through the blob enumerator with "/" as the delimiter, so
 * blobs directly inside it and the sub-directory prefixes one level down come back separately.
 * Both callbacks set `found_`; only `OnBlobPrefix` adds an entry here, as a directory, naming it
 * with `GetEntryName` against the UTF-16 prefix computed once in the constructor. `Process` runs
 * the base listing and only then judges, from `found_`, whether the directory exists.
 */
#include "core/network/storage/common/rest/file_enumerator.h"

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/common/xml/xml.h"
#include "core/common/xml/xml_reader.h"
#include "core/network/storage/common/rest/connection_context.h"
#include "core/network/storage/common/rest/utility.h"

LYT_SOURCE_FILE("core/network/storage/common/rest/file_enumerator");

namespace Network::Storage {

FileEnumerator::FileEnumerator(std::shared_ptr<const ConnectionContext> context, Listing& listing,
                               const std::string& container, std::string prefix)
    : BlobEnumerator(std::move(context), container, std::move(prefix), "/"),
      listing_(listing),
      wide_prefix_(Utf8ToUtf16Lenient(prefix_.data(), prefix_.size())) {}

void FileEnumerator::Process() {
  BlobEnumerator::Process();
  // An empty prefix is the container itself, which lists as empty rather than missing.
  if (!found_ && !prefix_.empty()) {
    Common::Error::File(Common::kErrNotFound, LYT_SITE_AT("Process", 32)).Throw();
  }
}

int FileEnumerator::OnBlob(const xml_element&) {
  found_ = true;
  return 0;
}

int FileEnumerator::OnBlobPrefix(const xml_element& prefix) {
  found_ = true;
  std::u16string name = GetMandatoryTagText(prefix, context_->traits->GetBlobPrefixNameTag());
  std::u16string entry;
  // `operator[]` adds the entry when it is absent and sets the type on one already present.
  if (GetEntryName(name, true, entry)) listing_[entry].type = DirEntry::kDirectory;
  return 0;
}

bool FileEnumerator::GetEntryName(const std::u16string& name, bool trailing,
                                  std::u16string& entry) const {
  // With prefix "d/", the marker "d/" is refused here, and "d/e/" with `trailing` gives length 4 -
  // 2 - 1 = 1, the entry "e"; "d//" ends with length 0 and an empty entry.
  if (name.size() <= wide_prefix_.size()) return false;
  if (name.compare(0, wide_prefix_.size(), wide_prefix_) != 0) return false;
  size_t length = name.size() - wide_prefix_.size();
  // A service listing with delimiter "/" names sub-directories with their
  // trailing "/"; anything else that would put a "/" into an entry name (or
  // leave it empty, as "d//" would) names nothing this directory can show.
  if (trailing && name.back() == u'/') --length;
  entry.assign(name, wide_prefix_.size(), length);
  return !entry.empty() && entry.find(u'/') == std::u16string::npos;
}

}  // namespace Network::Storage
