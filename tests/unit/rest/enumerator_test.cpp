// Listing pages the emulator cannot produce, from a scripted loopback server:
// broken pages, a service that repeats its marker, and an emptiness test
// whose first page carries a marker. Well-formed paging is checked against
// the emulator (tests/e2e/core/listing_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/error_codes.h"
#include "core/network/storage/azure/client/environment.h"
#include "core/network/storage/common/rest/file_enumerator.h"
#include "core/network/storage/common/rest/resource_enumerator.h"
#include "tests/support/loopback_server.h"
#include "tests/support/rest_context.h"
#include "tests/support/thrown.h"

namespace {

using namespace Network::Storage;
using LytTest::LoopbackServer;
using LytTest::ScriptedResponse;
using LytTest::Thrown;

ScriptedResponse Page(const std::string& items, const std::string& next_marker = "") {
  ScriptedResponse page;
  page.headers = {{"Content-Type", "application/xml"}};
  page.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs>" + items +
              "</Blobs><NextMarker>" + next_marker + "</NextMarker></EnumerationResults>";
  return page;
}

std::string Blob(const std::string& name) {
  return "<Blob><Name>" + name + "</Name><Properties><Content-Length>1</Content-Length>" +
         "</Properties></Blob>";
}

TEST(ListingPages, BrokenPageFailsTheListing) {
  struct Case {
    const char* name;
    ScriptedResponse second;
    uint32_t code;
  } cases[] = {
      {"cut off",
       {200, {}, "<EnumerationResults><Blobs><Blob><Name>d/b", 0},
       Common::kErrBadXmlResponse},
      {"not xml", {200, {}, "Internal failure, try again", 0}, Common::kErrBadXmlResponse},
      {"no collection", {200, {}, "<EnumerationResults/>", 0}, Common::kErrMissingTag},
      {"blob without name", Page("<Blob><Properties/></Blob>"), Common::kErrMissingTag},
      {"prefix without name", Page("<BlobPrefix/>"), Common::kErrMissingTag},
  };
  for (const Case& c : cases) {
    LoopbackServer server({Page(Blob("d/a"), "page2"), c.second});
    auto environment =
        std::make_shared<Azure::Environment>(LytTest::MakeContext("127.0.0.1", server.Port()));
    Listing listing;
    EXPECT_EQ(Thrown([&] { environment->ListDirectory(u"/c/d", listing); }).Code(), c.code)
        << c.name;
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u) << c.name;
    EXPECT_NE(requests[1].target.find("marker=page2"), std::string::npos) << c.name;
  }
}

TEST(ListingPages, RepeatedMarkerEndsTheListingWithAnError) {
  // A service that answers every page with the same marker would otherwise
  // be asked for that page for ever.
  LoopbackServer server({Page(Blob("d/a"), "same"), Page(Blob("d/b"), "same")});
  Listing listing;
  FileEnumerator enumerator(LytTest::MakeContext("127.0.0.1", server.Port()), listing, "c", "d/");
  EXPECT_EQ(Thrown([&] { enumerator.Process(); }).Code(), Common::kErrBadXmlResponse);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(ListingPages, EmptinessTestReadsOnePageOfTwo) {
  // Only the marker on the first page, and a marker for more: the directory
  // counts as empty after one request.
  LoopbackServer server({Page(Blob("d/"), "more"), Page(Blob("d/x"))});
  FileExistenceChecker checker(LytTest::MakeContext("127.0.0.1", server.Port()), "c", "d/");
  checker.Process();
  EXPECT_FALSE(checker.Found());
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  for (const char* parameter :
       {"maxresults=2", "prefix=d", "delimiter=", "restype=container", "comp=list"}) {
    EXPECT_NE(requests[0].target.find(parameter), std::string::npos) << parameter;
  }
  EXPECT_EQ(requests[0].target.find("marker="), std::string::npos);
}

TEST(ListingPages, PageSizeHookLeavesTheEmptinessTestAlone) {
  SetListPageSizeForTest(7);
  LoopbackServer server({Page(Blob("d/") + Blob("d/x"))});
  auto context = LytTest::MakeContext("127.0.0.1", server.Port());
  FileExistenceChecker checker(context, "c", "d/");
  checker.Process();
  EXPECT_TRUE(checker.Found());
  Listing listing;
  FileEnumerator enumerator(context, listing, "c", "d/");
  enumerator.Process();
  SetListPageSizeForTest(0);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].target.find("maxresults=2"), std::string::npos);
  EXPECT_NE(requests[1].target.find("maxresults=7"), std::string::npos);
}

TEST(ListingPages, NamesOutsideTheDirectoryMakeNoEntries) {
  // A prefix listing names only what lies below the prefix, one level deep;
  // whatever else a server sends must not become an entry with a "/" in it
  // or without a name.
  LoopbackServer server({Page(Blob("d/") + Blob("d/a") + Blob("e/b") + Blob("d/x/y") +
                              "<BlobPrefix><Name>d//</Name></BlobPrefix>" +
                              "<BlobPrefix><Name>d/s/</Name></BlobPrefix>" +
                              "<BlobPrefix><Name>d/s/t/</Name></BlobPrefix>")});
  Listing listing;
  FileEnumerator enumerator(LytTest::MakeContext("127.0.0.1", server.Port()), listing, "c", "d/");
  enumerator.Process();
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing.begin()->first, u"s");
  EXPECT_EQ(listing.begin()->second.type, DirEntry::kDirectory);
}

TEST(ListingPages, MarkedBlobIsRecoveredBeforeItIsListed) {
  // d/a carries a retired chunk container; its recovery load finds the blob
  // gone (someone removed it after the page was made), so it is not listed.
  // A server failure during the recovery fails the listing.
  const std::string marked =
      "<Blob><Name>d/a</Name><Properties><Content-Length>3</Content-Length></Properties>"
      "<Metadata><TrelvioChunksToDelete>old</TrelvioChunksToDelete></Metadata></Blob>";
  ScriptedResponse gone;
  gone.status = 404;
  ScriptedResponse failing;
  failing.status = 500;
  struct Case {
    const char* name;
    ScriptedResponse recovery;
    uint32_t code;
  } cases[] = {
      {"gone", gone, 0},
      {"server failure", failing, Common::kHttpStatusBase + 500},
  };
  for (const Case& c : cases) {
    LoopbackServer server({Page(marked + Blob("d/b")), c.recovery});
    auto environment =
        std::make_shared<Azure::Environment>(LytTest::MakeContext("127.0.0.1", server.Port()));
    Listing listing;
    EXPECT_EQ(Thrown([&] { environment->ListDirectory(u"/c/d", listing); }).Code(), c.code)
        << c.name;
    auto requests = server.Requests();
    ASSERT_GE(requests.size(), 2u) << c.name;
    EXPECT_EQ(requests[1].method, "HEAD") << c.name;
    EXPECT_EQ(requests[1].target, "/devstoreaccount1/c/d/a") << c.name;
    if (c.code == 0) {
      ASSERT_EQ(listing.size(), 1u);
      EXPECT_EQ(listing.count(u"b"), 1u);
      EXPECT_EQ(listing[u"b"].type, DirEntry::kFile);
    }
  }
}

}  // namespace
