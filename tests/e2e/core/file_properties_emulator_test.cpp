// File metadata records against the storage emulator: read from a blob's
// properties, written with a set-metadata request conditioned on the ETag,
// and read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "core/common/error_codes.h"
#include "core/network/storage/common/rest/blob_properties.h"
#include "core/network/storage/common/rest/file_properties.h"
#include "core/network/storage/common/rest/request.h"
#include "tests/e2e/core/emulator.h"
#include "tests/support/rest_context.h"

namespace {

using namespace Network::Storage;

// Builds the error site from the calling test's name and line, so a failed ExecuteAndCheck or
// ThrowIfError points back at the statement that sent the request.
#define SITE (::Common::ErrorSite{1, "tests/e2e", __func__, __LINE__})

// Each test gets its own empty container, which SetUp creates and TearDown deletes, so blobs never
// leak between tests.
class EmulatorFileProperties : public ::testing::Test {
 protected:
  void SetUp() override {
    uint32_t port = LytTest::EmulatorPort("http");
    // A port of 0 means the emulator is not running; the failed ASSERT ends SetUp and leaves
    // context_ null.
    ASSERT_NE(port, 0u) << "emulator not running";
    context_ = LytTest::MakeContext("127.0.0.1", port);
    static std::atomic<int> counter{0};
    // The process id and a counter shared by all tests make the name unique, so parallel runs and
    // repeated tests never collide on one container.
    container_ = "props" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    RequestPutNoBody create(context_, container_);
    context_->traits->MarkContainerRequest(create);
    create.ExecuteAndCheck(SITE);
  }
  void TearDown() override {
    // SetUp may have stopped before any context existed, and then there is nothing to delete.
    if (!context_) return;
    RequestDelete del(context_, container_);
    context_->traits->MarkContainerRequest(del);
    // Execute rather than ExecuteAndCheck: a failing clean-up does not fail the test.
    del.Execute();
  }

  std::string Path(const std::string& blob) const { return container_ + "/" + blob; }

  std::string PutBlob(const std::string& blob, const std::string& data) {
    RequestPutFromExternalBuffer put(context_, Path(blob), data.data(), data.size());
    put.SetServiceHeader("blob-type", "BlockBlob");
    put.ExecuteAndCheck(SITE);
    // The ETag of the blob just written is the one that later If-Match conditions are checked
    // against.
    return context_->traits->GetETag(put);
  }

  // A metadata update that succeeds only while the blob's ETag is `etag`.
  std::unique_ptr<RequestPutNoBody> SetMetadata(const std::string& blob,
                                                const FileProperties& record,
                                                const std::string& etag) {
    // The request is returned unchecked so callers can read its status (412 when the condition
    // fails) or call ThrowIfError themselves.
    auto set = std::make_unique<RequestPutNoBody>(context_, Path(blob));
    set->SetQueryParameter("comp", "metadata");
    set->SetHeader("If-Match", etag);
    record.WriteMetadata(*set);
    set->Execute();
    return set;
  }

  std::shared_ptr<const ConnectionContext> context_;
  std::string container_;
};

TEST_F(EmulatorFileProperties, MetadataRoundTripIsConditionalOnETag) {
  std::string first_etag = PutBlob("file", "hello");

  // A blob written by another tool reads as a plain file of its own length.
  FileProperties plain(RequestProperties(context_, Path("file")));
  // A blob without metadata reports its body length of 5 as size, physical size and content
  // length, with no chunk size and no chunk container.
  EXPECT_EQ(plain.GetSize(), 5u);
  EXPECT_EQ(plain.GetPhysicalSize(), 5u);
  EXPECT_EQ(plain.GetContentLength(), 5u);
  EXPECT_EQ(plain.GetChunkSize(), 0u);
  EXPECT_EQ(plain.GetChunks(), "");
  EXPECT_EQ(plain.GetETag(), first_etag);

  // The copy keeps plain's ETag, which is the condition passed to SetMetadata below.
  FileProperties record = plain;
  record.SetChunks("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  record.SetChunkSize(4);
  // The logical size 9 and physical size 10 are metadata only; the body stays 5 bytes, as
  // GetContentLength shows after the read-back.
  record.SetSize(9, 10);
  record.SetCopyFrom("other/a b");
  auto set = SetMetadata("file", record, plain.GetETag());
  set->ThrowIfError(SITE);
  std::string second_etag = context_->traits->GetETag(*set);
  // A metadata write gives the blob a new ETag, which later makes first_etag stale.
  ASSERT_NE(second_etag, first_etag);

  BlobProperties props = RequestProperties(context_, Path("file"));
  FileProperties back(props);
  EXPECT_EQ(back.GetChunks(), "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  EXPECT_EQ(back.GetChunkSize(), 4u);
  EXPECT_EQ(back.GetSize(), 9u);
  EXPECT_EQ(back.GetPhysicalSize(), 10u);
  EXPECT_EQ(back.GetContentLength(), 5u);
  EXPECT_EQ(back.GetETag(), second_etag);
  EXPECT_FALSE(back.IsToDelete());
  EXPECT_EQ(back.GetCopyFrom(), "");
  // The copy source is stored percent-encoded ("a b" becomes "a%20b"), while the record read back
  // reports an empty copy source.
  EXPECT_EQ(GetMetadata(props, MetadataKey::kCopyFrom), "other/a%20b");
  EXPECT_GT(GetModificationTime(props), 1500000000000);

  // An update made with the ETag seen before the last change is refused and
  // changes nothing.
  FileProperties stale = back;
  stale.SetSize(1, 1);
  auto refused = SetMetadata("file", stale, first_etag);
  // The service answers 412 because first_etag no longer matches, and the size stays 9.
  EXPECT_EQ(refused->GetStatus(), 412u);
  EXPECT_THROW(refused->ThrowIfError(SITE), Common::Error);
  EXPECT_EQ(FileProperties(RequestProperties(context_, Path("file"))).GetSize(), 9u);

  // Dropping the chunk container in a new update removes that entry.
  FileProperties emptied(back);
  emptied.SetChunks("");
  // The old chunk container moves into the to-delete entry and the chunks entry becomes empty.
  emptied.SetChunksToDelete(back.GetChunks());
  emptied.SetSize(0, 0);
  emptied.SetToDelete(true);
  SetMetadata("file", emptied, back.GetETag())->ThrowIfError(SITE);
  FileProperties last(RequestProperties(context_, Path("file")));
  EXPECT_EQ(last.GetChunks(), "");
  EXPECT_EQ(last.GetChunksToDelete(), "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  EXPECT_EQ(last.GetSize(), 0u);
  EXPECT_TRUE(last.IsToDelete());
}

TEST_F(EmulatorFileProperties, ChunkedBlobWithoutSizeIsDamaged) {
  std::string etag = PutBlob("damaged", "abc");
  RequestPutNoBody set(context_, Path("damaged"));
  set.SetQueryParameter("comp", "metadata");
  set.SetHeader("If-Match", etag);
  set.SetMetadataHeader(MetadataKey::kChunks, "c");
  // Metadata names keep the case they were written in.
  set.SetHeader("x-ms-meta-TrelvioPhysicalSize", "3");
  set.ExecuteAndCheck(SITE);

  BlobProperties props = RequestProperties(context_, Path("damaged"));
  // The physical size is found under the mixed-case name it was written with.
  EXPECT_EQ(GetFileSize(props, MetadataKey::kPhysicalSize), 3u);
  try {
    // A blob with chunks but no recorded size fails with kErrMissingMetadata, naming the missing
    // "trelviosize" key.
    GetFileSize(props, MetadataKey::kSize);
    FAIL() << "no error thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), Common::kErrMissingMetadata);
    EXPECT_STREQ(error.GetTextParam("content"), "trelviosize");
  }
}

TEST_F(EmulatorFileProperties, MissingBlobIsNotFound) {
  try {
    // A properties request for a blob that does not exist ends as kErrNotFound.
    RequestProperties(context_, Path("absent"));
    FAIL() << "no error thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), Common::kErrNotFound);
  }
}

}  // namespace
