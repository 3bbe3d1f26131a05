// The file metadata codec: records read from properties headers, the rules
// for plain and chunked blobs, the headers a record writes, and the HEAD
// request that fetches the properties.
#include "core/network/storage/common/rest/file_properties.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error_codes.h"
#include "core/network/storage/common/rest/blob_properties.h"
#include "core/network/storage/common/rest/request.h"
#include "tests/support/loopback_server.h"
#include "tests/support/rest_context.h"

namespace {

using namespace Network::Storage;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Metadata header prefix used both when properties are built and when written headers are
// filtered; every lookup key in these tests is the part after it.
constexpr const char* kPrefix = "x-ms-meta-";

// Builds the header map from ordered pairs, so a later pair with the same name overwrites an
// earlier one. The prefix tells the properties which headers are metadata.
BlobProperties Props(const Headers& headers) {
  Network::Http::HeaderMap map;
  for (const auto& [name, value] : headers) map[name] = value;
  return MakeBlobProperties(map, kPrefix);
}

// The expected record, or the code (and for 0x02820003 the missing key).
struct Expected {
  // Every field defaults to zero or empty, so a case names only what differs; the "no headers at
  // all" case expects all of these defaults.
  uint64_t size = 0, physical = 0, content_length = 0;
  uint32_t chunk_size = 0;
  std::string chunks = {}, chunks_to_delete = {}, etag = {};
  bool to_delete = false;
  // Zero means the constructor must not throw; any other value is the code the catch block must
  // see.
  uint32_t error = 0;
  // Checked only when non-empty, against the error's "content" text parameter.
  std::string missing_key = {};
};

// Traced cases: " 8 bytes" reads 8, "abc" reads 0 and "  64k" reads 64. Twenty nines exceed the
// largest uint64 value, so reading stops after nineteen digits. A chunk size of 4294967296 is one
// past the uint32 range and is rejected as corrupted, as is a chunk size of 0 when a chunks entry
// is present.
TEST(FileProperties, ReadsRecordsFromHeaderSets) {
  struct Case {
    const char* name;
    Headers headers;
    Expected expected;
  } cases[] = {
      {"plain blob: its length is its size",
       {{"Content-Length", "5"}, {"ETag", "\"0x1\""}},
       {.size = 5, .physical = 5, .content_length = 5, .etag = "\"0x1\""}},
      {"no headers at all", {}, {}},
      {"chunked file",
       {{"content-length", "4194304"},
        {"etag", "\"0x8D\""},
        {"x-ms-meta-trelviochunks", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
        {"x-ms-meta-trelviochunkstodelete", "old-chunks"},
        {"x-ms-meta-trelviochunksize", "4194304"},
        {"x-ms-meta-trelviosize", "5242880"},
        {"x-ms-meta-trelviophysicalsize", "5242881"},
        {"x-ms-meta-trelviotodelete", "1"}},
       {.size = 5242880,
        .physical = 5242881,
        .content_length = 4194304,
        .chunk_size = 4194304,
        .chunks = "1b4e28ba-2fa1-41d2-883f-0016d3cca427",
        .chunks_to_delete = "old-chunks",
        .etag = "\"0x8D\"",
        .to_delete = true}},
      {"mixed-case names are found by their lower-case keys",
       {{"Content-Length", "3"},
        {"X-Ms-Meta-TrelvioChunks", "c"},
        {"X-Ms-Meta-TrelvioSize", "70"},
        {"X-MS-META-TRELVIOPHYSICALSIZE", "71"},
        {"x-Ms-meta-trelvioChunkSize", "16"}},
       {.size = 70, .physical = 71, .content_length = 3, .chunk_size = 16, .chunks = "c"}},
      {"size entries win over the length of a plain blob",
       {{"Content-Length", "9"}, {"x-ms-meta-trelviosize", "4"}},
       {.size = 4, .physical = 9, .content_length = 9}},
      {"numbers keep their leading digits",
       {{"Content-Length", " 8 bytes"},
        {"x-ms-meta-trelviosize", "12abc"},
        {"x-ms-meta-trelviophysicalsize", "abc"},
        {"x-ms-meta-trelviochunksize", "  64k"}},
       {.size = 12, .physical = 0, .content_length = 8, .chunk_size = 64}},
      {"an overflowing number stops before the digit that overflows",
       {{"x-ms-meta-trelviosize", "99999999999999999999"}},
       {.size = 9999999999999999999u}},
      {"empty to-delete marker is not set",
       {{"x-ms-meta-trelviotodelete", ""}, {"Content-Length", "1"}},
       {.size = 1, .physical = 1, .content_length = 1}},
      {"copy markers are not read back",
       {{"x-ms-meta-trelviocopyto", "c/target"},
        {"x-ms-meta-trelviocopyfrom", "c/source"},
        {"x-ms-meta-trelviooperationid", "1B4E28BA-2FA1-41D2-883F-0016D3CCA427"}},
       {}},
      {"chunked file without its size",
       {{"x-ms-meta-trelviochunks", "c"},
        {"x-ms-meta-trelviochunksize", "16"},
        {"x-ms-meta-trelviophysicalsize", "1"}},
       {.error = Common::kErrMissingMetadata, .missing_key = "trelviosize"}},
      {"chunked file without its physical size",
       {{"x-ms-meta-trelviochunks", "c"},
        {"x-ms-meta-trelviochunksize", "16"},
        {"x-ms-meta-trelviosize", "1"}},
       {.error = Common::kErrMissingMetadata, .missing_key = "trelviophysicalsize"}},
      {"chunked file without its chunk size",
       {{"x-ms-meta-trelviochunks", "c"},
        {"x-ms-meta-trelviosize", "1"},
        {"x-ms-meta-trelviophysicalsize", "1"}},
       {.error = Common::kErrMissingMetadata, .missing_key = "trelviochunksize"}},
      {"chunked file with chunk size 0",
       {{"x-ms-meta-trelviochunks", "c"},
        {"x-ms-meta-trelviochunksize", "0"},
        {"x-ms-meta-trelviosize", "1"},
        {"x-ms-meta-trelviophysicalsize", "1"}},
       {.error = Common::kErrCorrupted}},
      {"chunk size beyond 32 bits",
       {{"x-ms-meta-trelviochunksize", "4294967296"}},
       {.error = Common::kErrCorrupted}},
  };
  // Each case gets a fresh record. Without a Content-Length header the physical size and content
  // length stay 0, as the overflow case shows.
  for (const Case& c : cases) {
    // Puts the case name into any failure message raised inside this iteration.
    SCOPED_TRACE(c.name);
    const Expected& e = c.expected;
    try {
      // Construction is where missing or corrupt metadata throws, so none of the getters below run
      // for an error case.
      FileProperties record(Props(c.headers));
      // ASSERT leaves the whole test function, so a case that should have failed but did not also
      // skips the remaining cases.
      ASSERT_EQ(e.error, 0u) << "no error thrown";
      EXPECT_EQ(record.GetSize(), e.size);
      EXPECT_EQ(record.GetPhysicalSize(), e.physical);
      EXPECT_EQ(record.GetContentLength(), e.content_length);
      EXPECT_EQ(record.GetChunkSize(), e.chunk_size);
      EXPECT_EQ(record.GetChunks(), e.chunks);
      EXPECT_EQ(record.GetChunksToDelete(), e.chunks_to_delete);
      EXPECT_EQ(record.GetETag(), e.etag);
      EXPECT_EQ(record.IsToDelete(), e.to_delete);
      // Copy targets, copy sources and operation ids are never read back from headers, so every
      // case expects them empty, including the case that supplies them.
      EXPECT_EQ(record.GetCopyTo(), "");
      EXPECT_EQ(record.GetCopyFrom(), "");
      EXPECT_EQ(record.GetOperationId(), "");
    } catch (const Common::Error& error) {
      // Reached only when construction throws; a success case that throws fails here because its
      // expected code is 0.
      EXPECT_EQ(error.Code(), e.error);
      if (!e.missing_key.empty()) {
        EXPECT_STREQ(error.GetTextParam("content"), e.missing_key.c_str());
      }
    }
  }
}

// A non-empty chunks entry makes the blob chunked, so its size must come from metadata and
// Content-Length is not used as a fallback.
TEST(FileProperties, MissingSizeOfChunkedFileNamesItsSiteAndMessage) {
  BlobProperties props = Props({{"Content-Length", "5"}, {"x-ms-meta-trelviochunks", "c"}});
  try {
    GetFileSize(props, MetadataKey::kSize);
    FAIL() << "no error thrown";
  } catch (const Common::Error& error) {
    // The literal is the same missing-metadata code that the table names by constant.
    EXPECT_EQ(error.Code(), 0x02820003u);
    EXPECT_EQ(error.GetMessageText(), u"Mandatory network storage file metadata is absent.");
    EXPECT_STREQ(error.GetTextParam("content"), "trelviosize");
    // The recorded site is pinned to file, method and line, so moving that throw inside
    // GetFileSize changes what this expects.
    EXPECT_STREQ(error.Site().file, "core/network/storage/common/rest/file_properties");
    EXPECT_STREQ(error.Site().method, "GetFileSize");
    EXPECT_EQ(error.Site().line, 61u);
  }
  // An empty chunk container name is a plain blob.
  EXPECT_EQ(GetFileSize(Props({{"Content-Length", "5"}, {"x-ms-meta-trelviochunks", ""}}),
                        MetadataKey::kSize),
            5u);
}

// Header and metadata lookups ignore case, and metadata is looked up by its name without the
// prefix.
TEST(BlobProperties, LookupsAndModificationTime) {
  BlobProperties props = Props({{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"},
                                {"X-Ms-Meta-Answer", "42 apples"},
                                {"X-Ms-Meta-Empty", ""}});
  // Parsed from the Last-Modified header and returned as an integer.
  EXPECT_EQ(GetModificationTime(props), 1445412480000);
  EXPECT_EQ(GetHeader(props, "LAST-MODIFIED"), "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(GetMetadata(props, "ANSWER"), "42 apples");
  uint64_t value = 7;
  // "42 apples" yields 42: only the leading digits count, and the lookup still reports success.
  EXPECT_TRUE(GetNumericMetadata(props, "answer", value));
  EXPECT_EQ(value, 42u);
  // A present but empty entry also reports success and sets the value to 0.
  EXPECT_TRUE(GetNumericMetadata(props, "empty", value));
  EXPECT_EQ(value, 0u);
  value = 7;
  // An absent entry reports failure and leaves the caller's value untouched, so 7 survives.
  EXPECT_FALSE(GetNumericMetadata(props, "absent", value));
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(GetHeader(props, "absent"), "");

  // A missing or unparseable Last-Modified header yields 0 rather than an error.
  EXPECT_EQ(GetModificationTime(Props({})), 0);
  EXPECT_EQ(GetModificationTime(Props({{"Last-Modified", "yesterday"}})), 0);
}

class FilePropertiesWrite : public ::testing::Test {
 protected:
  // The metadata headers a record puts on a request (nothing is sent).
  std::map<std::string, std::string> Written(const FileProperties& record) {
    // The request is only built to collect headers and is never executed, which is why the
    // context's port does not matter.
    RequestPutNoBody request(context_, "c/b");
    record.WriteMetadata(request);
    std::map<std::string, std::string> meta;
    for (const auto& [name, value] : request.Headers()) {
      // rfind at position 0 is a starts-with test and is case-sensitive, so only headers written
      // with this exact lower-case prefix are kept, with the prefix stripped.
      if (name.rfind(kPrefix, 0) == 0) meta[name.substr(std::string(kPrefix).size())] = value;
    }
    return meta;
  }
  std::shared_ptr<const ConnectionContext> context_ = LytTest::MakeContext("127.0.0.1", 1);
};

TEST_F(FilePropertiesWrite, WritesOnlyTheEntriesThatApply) {
  // 0x400000 is 4194304. A fresh record writes only chunk size, size and physical size; empty
  // strings and a false to-delete flag are left out.
  FileProperties fresh(0x400000);
  EXPECT_EQ(Written(fresh), (std::map<std::string, std::string>{{"trelviochunksize", "4194304"},
                                                                {"trelviosize", "0"},
                                                                {"trelviophysicalsize", "0"}}));

  // Copy paths are percent-encoded while slashes and dots stay as they are: a space becomes %20,
  // "%" becomes %25 and the two UTF-8 bytes become %C3%A9. Chunk names and the operation id are
  // written unchanged.
  FileProperties full(16);
  full.SetChunks("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  full.SetChunksToDelete("old");
  full.SetCopyTo("cont/dir/new name%.txt");
  full.SetCopyFrom("cont/caf\xc3\xa9");
  full.SetOperationId("1B4E28BA-2FA1-41D2-883F-0016D3CCA427");
  // The largest uint64 value is written in full decimal, and the physical size is kept separately
  // from the size.
  full.SetSize(18446744073709551615u, 5);
  full.SetToDelete(true);
  // The ETag is set to show that it never appears among the written metadata.
  full.SetETag("\"etag is never written\"");
  EXPECT_EQ(Written(full), (std::map<std::string, std::string>{
                               {"trelviochunks", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
                               {"trelviochunkstodelete", "old"},
                               {"trelviocopyto", "cont/dir/new%20name%25.txt"},
                               {"trelviocopyfrom", "cont/caf%C3%A9"},
                               {"trelviooperationid", "1B4E28BA-2FA1-41D2-883F-0016D3CCA427"},
                               {"trelviochunksize", "16"},
                               {"trelviosize", "18446744073709551615"},
                               {"trelviophysicalsize", "5"},
                               {"trelviotodelete", "1"}}));
}

// Sizes beyond 32 bits must survive the text round trip.
TEST_F(FilePropertiesWrite, RecordSurvivesAWriteAndReadBack) {
  FileProperties record(0x10000);
  record.SetChunks("chunks-a");
  record.SetChunksToDelete("chunks-b");
  record.SetSize(0x123456789, 0x123456790);
  record.SetToDelete(true);
  record.SetCopyTo("c/x");

  Network::Http::HeaderMap response;
  // Written() stripped the prefix, so it is added back to form response header names.
  for (const auto& [key, value] : Written(record)) response[kPrefix + key] = value;
  response["ETag"] = "\"0x5\"";
  response["Content-Length"] = "65536";
  FileProperties back(MakeBlobProperties(response, kPrefix));
  EXPECT_EQ(back.GetChunks(), "chunks-a");
  EXPECT_EQ(back.GetChunksToDelete(), "chunks-b");
  EXPECT_EQ(back.GetSize(), 0x123456789u);
  EXPECT_EQ(back.GetPhysicalSize(), 0x123456790u);
  EXPECT_EQ(back.GetChunkSize(), 0x10000u);
  EXPECT_EQ(back.GetContentLength(), 65536u);
  EXPECT_EQ(back.GetETag(), "\"0x5\"");
  EXPECT_TRUE(back.IsToDelete());
  // The copy target was written but is never read back, so it is empty after the round trip.
  EXPECT_EQ(back.GetCopyTo(), "");
}

TEST(BlobPropertiesRequest, HeadResponseBecomesProperties) {
  // The first response answers the first request and the 404 answers the second, in script order.
  LytTest::ScriptedResponse ok;
  ok.headers = {{"ETag", "\"0xAB\""},
                {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"},
                {"X-Ms-Meta-TrelvioSize", "10"}};
  ok.announced_length = 5;  // a HEAD response announces the length only
  LytTest::ScriptedResponse missing;
  missing.status = 404;
  LytTest::LoopbackServer server({ok, missing});
  auto context = LytTest::MakeContext("127.0.0.1", server.Port());

  // The blank in the path is sent as %20, as the target check below shows.
  BlobProperties props = RequestProperties(context, "cont/dir/file one");
  // RequestProperties records the prefix it read metadata under.
  EXPECT_EQ(props.metadata_prefix, "x-ms-meta-");
  EXPECT_EQ(GetHeader(props, "etag"), "\"0xAB\"");
  // The size comes from metadata, which wins over the announced length.
  EXPECT_EQ(GetFileSize(props, MetadataKey::kSize), 10u);
  // With no physical size entry and no chunks, the physical size falls back to the announced
  // length of 5.
  EXPECT_EQ(GetFileSize(props, MetadataKey::kPhysicalSize), 5u);
  EXPECT_EQ(GetModificationTime(props), 1445412480000);

  try {
    // The 404 surfaces as the storage not-found code, not a raw HTTP code.
    RequestProperties(context, "cont/gone");
    FAIL() << "no error thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), Common::kErrNotFound);
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "HEAD");
  // The target gains an account segment before the container path.
  EXPECT_EQ(requests[0].target, "/devstoreaccount1/cont/dir/file%20one");
  EXPECT_EQ(requests[1].target, "/devstoreaccount1/cont/gone");
}

}  // namespace
