/*
 * Runs paged XML listings of the storage service and interprets their items. For each page,
 * Process builds a GET with a fresh buffer receiver and lets the subclass add its parameters
 * through PrepareListRequest. It then adds the test page size and the continuation marker and
 * hands each child of the collection element to ProcessItem. This repeats until an item returns 1
 * or no marker follows. Parameter names, tags, hidden tests and marker extraction all come from
 * the connection's traits. Container listings fill a Listing with directories, and blob listings
 * dispatch to OnBlob and OnBlobPrefix, which the two checkers use to stop at the first entry that
 * answers them.
 */
#include "core/network/storage/common/rest/resource_enumerator.h"

#include <atomic>

#include "core/common/error_codes.h"
#include "core/common/xml/xml.h"
#include "core/network/storage/common/rest/connection_context.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/rest/utility.h"

LYT_SOURCE_FILE("core/network/storage/common/rest/resource_enumerator");

namespace Network::Storage {
namespace {

// Written by tests between listings, read by every listing request.
std::atomic<uint32_t> g_page_size_for_test{0};

}  // namespace

void SetListPageSizeForTest(uint32_t size) {
  g_page_size_for_test.store(size);
}

ResourceEnumerator::ResourceEnumerator(std::shared_ptr<const ConnectionContext> context,
                                       std::string resource)
    : context_(std::move(context)), resource_(std::move(resource)) {}

void ResourceEnumerator::PrepareListRequest(Request& request) {
  context_->traits->PrepareContainerListing(request);
}

std::string ResourceEnumerator::GetNextMarker(const xml_document& page) {
  return context_->traits->GetNextMarker(page);
}

void ResourceEnumerator::Process() {
  std::string marker;
  // The marker starts empty, so the first request asks for the first page.
  do {
    // Each page gets its own request and receiver, so the receiver holds only this page's body.
    auto receiver = std::make_shared<ResponseToSelfBufferReceiver>();
    RequestGet request(context_, resource_, receiver);
    PrepareListRequest(request);
    const char* max_results = context_->traits->GetMaxResultsParameterName();
    // The test page size never overrides a page size the listing set itself, as the checkers do
    // with 2 and 1.
    if (uint32_t size = g_page_size_for_test.load();
        size != 0 && request.GetQueryParameters().count(max_results) == 0) {
      request.SetQueryParameter(max_results, std::to_string(size));
    }
    if (!marker.empty()) {
      // Added after PrepareListRequest, and sent on every page after the first.
      request.SetQueryParameter(context_->traits->GetMarkerParameterName(), marker);
    }
    // A failed page throws here and ends the listing. Items from earlier pages have already been
    // processed.
    request.ExecuteAndCheck(LYT_SITE_AT("Process", 39));
    xml_document page;
    ParseResponseBody(request, page);
    const xml_element* collection = page.Root();
    // GetMandatoryTag fails the listing when the page lacks the collection. A null name takes the
    // items from the root element itself.
    if (const char* name = GetCollectionName()) collection = &GetMandatoryTag(*collection, name);
    for (const auto& item : collection->children) {
      // A return of 1 ends the whole listing at once, skipping the rest of this page and any later
      // pages.
      if (ProcessItem(*item) == 1) return;
    }
    std::string next = GetNextMarker(page);
    // A service that hands back the marker it was given would make the loop
    // ask for the same page for ever.
    if (!next.empty() && next == marker) {
      Common::Error::File(Common::kErrBadXmlResponse, LYT_SITE).Throw();
    }
    marker = std::move(next);
  } while (!marker.empty());
}

ContainerEnumerator::ContainerEnumerator(std::shared_ptr<const ConnectionContext> context,
                                         bool include_hidden, Listing& listing,
                                         std::string prefix)
    : ResourceEnumerator(std::move(context), std::string()),
      include_hidden_(include_hidden),
      listing_(listing),
      prefix_(std::move(prefix)) {}

void ContainerEnumerator::PrepareListRequest(Request& request) {
  if (!prefix_.empty())
    request.SetQueryParameter(context_->traits->GetPrefixParameterName(), prefix_);
  ResourceEnumerator::PrepareListRequest(request);
}

const char* ContainerEnumerator::GetCollectionName() const {
  return context_->traits->GetContainersTag();
}

int ContainerEnumerator::ProcessItem(const xml_element& item) {
  const Traits& traits = *context_->traits;
  // Children other than container entries are ignored.
  if (item.name != traits.GetContainerTag()) return 0;
  // A hidden container is skipped unless hidden ones were asked for, and the traits decide what
  // counts as hidden.
  if (!include_hidden_ && traits.IsHiddenBlob(item)) return 0;
  // The container name becomes a directory entry. A name seen twice sets the same entry again.
  listing_[GetMandatoryTagText(item, traits.GetContainerNameTag())].type = DirEntry::kDirectory;
  return 0;
}

BlobEnumerator::BlobEnumerator(std::shared_ptr<const ConnectionContext> context,
                               const std::string& container, std::string prefix,
                               std::string delimiter)
    : ResourceEnumerator(std::move(context), container),
      prefix_(std::move(prefix)),
      delimiter_(std::move(delimiter)) {}

void BlobEnumerator::PrepareListRequest(Request& request) {
  const Traits& traits = *context_->traits;
  traits.MarkContainerRequest(request);
  if (!delimiter_.empty())
    request.SetQueryParameter(traits.GetDelimiterParameterName(), delimiter_);
  if (!prefix_.empty()) request.SetQueryParameter(traits.GetPrefixParameterName(), prefix_);
  ResourceEnumerator::PrepareListRequest(request);
}

const char* BlobEnumerator::GetCollectionName() const {
  return context_->traits->GetBlobsTag();
}

int BlobEnumerator::ProcessItem(const xml_element& item) {
  const Traits& traits = *context_->traits;
  // Blob entries and delimiter prefixes go to their hooks, and anything else on the page is
  // ignored.
  if (item.name == traits.GetBlobTag()) return OnBlob(item);
  if (item.name == traits.GetBlobPrefixTag()) return OnBlobPrefix(item);
  return 0;
}

FileExistenceChecker::FileExistenceChecker(std::shared_ptr<const ConnectionContext> context,
                                           const std::string& container, std::string prefix)
    : BlobEnumerator(std::move(context), container, std::move(prefix), "/") {}

void FileExistenceChecker::PrepareListRequest(Request& request) {
  // Two results leave room for the marker blob plus one other entry. The empty next marker keeps
  // the check to this single page.
  request.SetQueryParameter(context_->traits->GetMaxResultsParameterName(), "2");
  BlobEnumerator::PrepareListRequest(request);
}

int FileExistenceChecker::OnBlob(const xml_element& blob) {
  // The blob named exactly as the prefix is the directory's own marker and does not count. If the
  // page holds that blob and then another one, the second sets found_.
  if (ToNarrow(GetMandatoryTagText(blob, context_->traits->GetBlobNameTag())) == prefix_) return 0;
  found_ = true;
  return 1;
}

// Any sub-prefix means something is stored below the directory.
int FileExistenceChecker::OnBlobPrefix(const xml_element&) {
  found_ = true;
  return 1;
}

PrefixChecker::PrefixChecker(std::shared_ptr<const ConnectionContext> context,
                             const std::string& container, std::string prefix)
    : BlobEnumerator(std::move(context), container, std::move(prefix), "/") {}

void PrefixChecker::PrepareListRequest(Request& request) {
  // One item per page. When a page comes back empty with a marker, the loop still asks for the
  // next page.
  request.SetQueryParameter(context_->traits->GetMaxResultsParameterName(), "1");
  BlobEnumerator::PrepareListRequest(request);
}

// Any blob counts here, the marker blob included.
int PrefixChecker::OnBlob(const xml_element&) {
  found_ = true;
  return 1;
}

int PrefixChecker::OnBlobPrefix(const xml_element&) {
  found_ = true;
  return 1;
}

}  // namespace Network::Storage
