// Signed requests against the storage emulator: containers, blobs, ranges,
// conditional metadata updates and server-side copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "core/common/error_codes.h"
#include "core/common/xml/xml.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/rest/utility.h"
#include "tests/e2e/core/emulator.h"
#include "tests/support/rest_context.h"

namespace {

using namespace Network::Storage;

// Tags each checked request with the calling test's name and line, so a failure thrown by
// ExecuteAndCheck or ThrowIfError points at the step that made it.
#define SITE (::Common::ErrorSite{1, "tests/e2e", __func__, __LINE__})

// Each test gets its own container, which SetUp creates and TearDown deletes, so blobs from one
// test are never seen by another.
class EmulatorRest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = LytTest::EmulatorPort("http");
    // If the port is zero the test stops here, context_ stays null, and TearDown returns early
    // because of it.
    ASSERT_NE(port_, 0u) << "emulator not running";
    context_ = LytTest::MakeContext("127.0.0.1", port_);
    // The counter is shared by all tests in the process; with the pid it keeps names unique across
    // tests and runs, e.g. pid 4242 and the third test give "rest4242x2".
    static std::atomic<int> counter{0};
    container_ = "rest" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    RequestPutNoBody create(context_, container_);
    context_->traits->MarkContainerRequest(create);
    create.ExecuteAndCheck(SITE);
    ASSERT_EQ(create.GetStatus(), 201u);
  }
  void TearDown() override {
    if (!context_) return;
    RequestDelete del(context_, container_);
    context_->traits->MarkContainerRequest(del);
    // Plain Execute: a failed delete in teardown is ignored and does not fail the test.
    del.Execute();
  }

  // Uploads a block blob and returns its ETag; `context` lets a test sign the upload with another
  // context, but the ETag is still read through context_'s traits.
  std::string PutBlob(const std::string& name, const std::string& data,
                      std::shared_ptr<const ConnectionContext> context = nullptr) {
    RequestPutFromExternalBuffer put(context ? context : context_, container_ + "/" + name,
                                     data.data(), data.size());
    put.SetServiceHeader("blob-type", "BlockBlob");
    put.ExecuteAndCheck(SITE);
    EXPECT_EQ(put.GetStatus(), 201u);
    return context_->traits->GetETag(put);
  }
  // An empty `range` fetches the whole blob; otherwise it is sent as an HTTP Range header whose
  // bounds are inclusive.
  std::string GetBlob(const std::string& name, const std::string& range = "") {
    auto receiver = std::make_shared<ResponseToSelfBufferReceiver>();
    RequestGet get(context_, container_ + "/" + name, receiver);
    if (!range.empty()) get.SetHeader("Range", range);
    get.ExecuteAndCheck(SITE);
    return receiver->GetText();
  }

  uint32_t port_ = 0;
  std::shared_ptr<const ConnectionContext> context_;
  std::string container_;
};

TEST_F(EmulatorRest, ListsContainersAndRefusesDuplicateContainer) {
  auto receiver = std::make_shared<ResponseToSelfBufferReceiver>();
  RequestGet list(context_, "", receiver);
  context_->traits->PrepareContainerListing(list);
  list.ExecuteAndCheck(SITE);
  EXPECT_EQ(list.GetStatus(), 200u);
  xml_document document;
  ParseResponseBody(list, document);
  const Traits& traits = *context_->traits;
  bool found = false;
  for (const auto& c : GetMandatoryTag(*document.Root(), traits.GetContainersTag()).children) {
    // The flag stays true once any listed container has this test's name.
    found = found || ToNarrow(GetMandatoryTagText(*c, traits.GetContainerNameTag())) == container_;
  }
  EXPECT_TRUE(found);

  RequestPutNoBody again(context_, container_);
  context_->traits->MarkContainerRequest(again);
  // Execute does not throw on an error status, so the 409 can be checked first and turned into an
  // error by ThrowIfError below.
  again.Execute();
  EXPECT_EQ(again.GetStatus(), 409u);
  try {
    again.ThrowIfError(SITE);
    // Reached only if ThrowIfError did not throw for the 409.
    FAIL();
  } catch (const Common::Error& error) {
    // A 409 is reported as kErrAccessDenied, with the raw HTTP status kept as the cause.
    EXPECT_EQ(error.Code(), Common::kErrAccessDenied);
    EXPECT_EQ(error.Cause().Code(), Common::kHttpStatusBase + 409);
  }
}

TEST_F(EmulatorRest, BlobPutHeadRangeGetDelete) {
  // The slash, space and plus in the name check that the path survives encoding on the way in and
  // out.
  std::string etag = PutBlob("dir/file name+1", "0123456789");
  EXPECT_FALSE(etag.empty());

  RequestHead head(context_, container_ + "/dir/file name+1");
  head.ExecuteAndCheck(SITE);
  EXPECT_EQ(head.GetResponseHeader("content-length"), "10");
  EXPECT_EQ(context_->traits->GetETag(head), etag);

  EXPECT_EQ(GetBlob("dir/file name+1"), "0123456789");
  // "bytes=2-5" is inclusive at both ends, so four bytes come back: "2345".
  EXPECT_EQ(GetBlob("dir/file name+1", "bytes=2-5"), "2345");

  RequestDelete del(context_, container_ + "/dir/file name+1");
  del.ExecuteAndCheck(SITE);
  EXPECT_EQ(del.GetStatus(), 202u);

  RequestHead gone(context_, container_ + "/dir/file name+1");
  gone.Execute();
  EXPECT_EQ(gone.GetStatus(), 404u);
  try {
    gone.ThrowIfError(SITE);
    FAIL();
  } catch (const Common::Error& error) {
    // A 404 maps to kErrNotFound, again with the HTTP status as the cause.
    EXPECT_EQ(error.Code(), Common::kErrNotFound);
    EXPECT_EQ(error.Cause().Code(), Common::kHttpStatusBase + 404);
  }
}

TEST_F(EmulatorRest, ChunkSizedBlobRoundTripsIntoCallerBuffer) {
  // The blob is 5 MiB (5 << 20).
  std::string data(5 << 20, '\0');
  // The i / 4096 term shifts every 4 KiB block by one, so a block written at the wrong offset
  // would not match. For example, byte 4096 is (28672 + 1) truncated to 1, not 0.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  PutBlob("big", data);
  // The buffer is prefilled with 'x' so that any byte the receiver fails to write shows up in the
  // comparison.
  std::string buffer(data.size(), 'x');
  auto receiver = std::make_shared<ResponseToExternalBufferReceiver>(buffer.data(), buffer.size());
  RequestGet get(context_, container_ + "/big", receiver);
  get.ExecuteAndCheck(SITE);
  EXPECT_EQ(receiver->GetDataSize(), data.size());
  EXPECT_TRUE(buffer == data);
}

TEST_F(EmulatorRest, MissingBlobGetIsNotFound) {
  auto receiver = std::make_shared<ResponseToSelfBufferReceiver>();
  RequestGet get(context_, container_ + "/missing", receiver);
  get.Execute();
  EXPECT_EQ(get.GetStatus(), 404u);
  // The test expects the 404 body not to reach the receiver.
  EXPECT_EQ(receiver->GetDataSize(), 0u);
}

TEST_F(EmulatorRest, MetadataUpdateIsConditionalOnETag) {
  std::string etag = PutBlob("m", "data");
  RequestPutNoBody set(context_, container_ + "/m");
  set.SetQueryParameter("comp", "metadata");
  set.SetMetadataHeader("trelviosize", "4");
  // If-Match carries the current ETag, so the update succeeds and gives the blob a new ETag.
  set.SetHeader("If-Match", etag);
  set.ExecuteAndCheck(SITE);
  EXPECT_EQ(set.GetStatus(), 200u);
  std::string new_etag = context_->traits->GetETag(set);
  EXPECT_NE(new_etag, etag);

  RequestPutNoBody stale(context_, container_ + "/m");
  stale.SetQueryParameter("comp", "metadata");
  stale.SetMetadataHeader("trelviosize", "5");
  // The first ETag is stale now, so the service answers 412.
  stale.SetHeader("If-Match", etag);
  stale.Execute();
  EXPECT_EQ(stale.GetStatus(), 412u);
  try {
    stale.ThrowIfError(SITE);
    FAIL();
  } catch (const Common::Error& error) {
    // Unlike 404 and 409, a 412 is reported with the HTTP status itself as the error code.
    EXPECT_EQ(error.Code(), Common::kHttpStatusBase + 412);
    EXPECT_FALSE(error.GetMessageText().empty());
  }

  RequestHead head(context_, container_ + "/m");
  head.ExecuteAndCheck(SITE);
  // The metadata still reads "4": the refused update changed nothing.
  EXPECT_EQ(head.GetResponseHeader("x-ms-meta-trelviosize"), "4");
}

TEST_F(EmulatorRest, ServerSideCopy) {
  PutBlob("source", "copied bytes");
  RequestPutNoBody copy(context_, container_ + "/target");
  // The copy source is an absolute URL: the client's base URL, the account path, then container
  // and blob.
  copy.SetServiceHeader("copy-source", context_->http_client->GetBaseUrl() + "/devstoreaccount1/" +
                                           container_ + "/source");
  copy.ExecuteAndCheck(SITE);
  EXPECT_EQ(copy.GetStatus(), 202u);
  // The target is read right after the 202, so the copy must already be complete.
  EXPECT_EQ(GetBlob("target"), "copied bytes");
}

TEST_F(EmulatorRest, OlderApiVersionsSignBodiesTheSameWay) {
  for (uint32_t version : {0u, 1u}) {
    auto older = LytTest::MakeContext("127.0.0.1", port_, version);
    // Each upload is signed with the older-version context; the read back uses the fixture's
    // default context.
    PutBlob("v" + std::to_string(version), "body", older);
    EXPECT_EQ(GetBlob("v" + std::to_string(version)), "body");
  }
}

TEST_F(EmulatorRest, BlobListingPagesAndReadsProperties) {
  PutBlob("d/one", "1");
  PutBlob("d/two", "22");
  {
    // No If-Match is sent, so this metadata update is unconditional.
    RequestPutNoBody hide(context_, container_ + "/d/two");
    hide.SetQueryParameter("comp", "metadata");
    hide.SetMetadataHeader("trelviohidden", "1");
    hide.ExecuteAndCheck(SITE);
  }
  PutBlob("top", "333");
  const Traits& traits = *context_->traits;
  std::vector<std::string> names, prefixes;
  std::map<std::string, uint64_t> sizes;
  std::map<std::string, bool> hidden;
  std::string marker;
  int pages = 0;
  do {
    auto receiver = std::make_shared<ResponseToSelfBufferReceiver>();
    RequestGet list(context_, container_, receiver);
    traits.MarkContainerRequest(list);
    list.SetQueryParameter("comp", "list");
    list.SetQueryParameter("include", "metadata");
    // One result per page forces paging: three blobs take three pages, each after the first asking
    // with the previous page's marker.
    list.SetQueryParameter(traits.GetMaxResultsParameterName(), "1");
    if (!marker.empty()) list.SetQueryParameter(traits.GetMarkerParameterName(), marker);
    list.ExecuteAndCheck(SITE);
    xml_document document;
    ParseResponseBody(list, document);
    for (const auto& e : GetMandatoryTag(*document.Root(), traits.GetBlobsTag()).children) {
      std::string name = ToNarrow(GetMandatoryTagText(*e, traits.GetBlobNameTag()));
      names.push_back(name);
      sizes[name] = traits.GetBlobSize(*e);
      hidden[name] = traits.IsHiddenBlob(*e);
      EXPECT_GT(traits.GetBlobLastModified(*e), 1500000000000);
    }
    marker = traits.GetNextMarker(document);
    ++pages;
  } while (!marker.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  // Names come back in lexical order, so "d/one" and "d/two" come before "top".
  EXPECT_EQ(names, (std::vector<std::string>{"d/one", "d/two", "top"}));
  EXPECT_EQ(sizes["top"], 3u);
  EXPECT_EQ(sizes["d/two"], 2u);
  EXPECT_TRUE(hidden["d/two"]);
  EXPECT_FALSE(hidden["d/one"]);

  auto receiver = std::make_shared<ResponseToSelfBufferReceiver>();
  RequestGet list(context_, container_, receiver);
  traits.MarkContainerRequest(list);
  list.SetQueryParameter("comp", "list");
  // With "/" as delimiter, "d/one" and "d/two" fold into one prefix entry "d/", while "top" stays
  // a blob entry and is skipped below.
  list.SetQueryParameter(traits.GetDelimiterParameterName(), "/");
  list.ExecuteAndCheck(SITE);
  xml_document document;
  ParseResponseBody(list, document);
  const xml_element& blobs = GetMandatoryTag(*document.Root(), traits.GetBlobsTag());
  for (const auto& e : blobs.children) {
    if (e->name == traits.GetBlobPrefixTag()) {
      prefixes.push_back(ToNarrow(GetMandatoryTagText(*e, traits.GetBlobPrefixNameTag())));
    }
  }
  EXPECT_EQ(prefixes, std::vector<std::string>{"d/"});
}

TEST_F(EmulatorRest, WrongKeyIsRefused) {
  // This context has the same account but a different key, so its signatures do not verify and the
  // service answers 403.
  auto wrong = LytTest::MakeContext("127.0.0.1", port_, 2, "/devstoreaccount1",
                                    LytTest::kDevAccount, "AAAA");
  RequestHead head(wrong, container_);
  wrong->traits->MarkContainerRequest(head);
  head.Execute();
  EXPECT_EQ(head.GetStatus(), 403u);
}

}  // namespace
