// Chunked blob files against the storage emulator: creation, loading, chunk
// naming and reads (a missing chunk reads as zeros), truncation, removal and
// rename with the recovery of every step a rename can be cut short at.
#include "core/network/storage/common/rest/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <regex>
#include <string>

#include "core/common/error_codes.h"
#include "core/network/storage/azure/client/environment.h"
#include "core/network/storage/azure/client/file.h"
#include "core/network/storage/common/rest/blob_properties.h"
#include "core/network/storage/common/rest/file_properties.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/rest/utility.h"
#include "tests/e2e/core/emulator.h"
#include "tests/support/file_environment.h"
#include "tests/support/rest_context.h"
#include "tests/support/thrown.h"

namespace {

using namespace Network::Storage;
using LytTest::Thrown;
using Metadata = std::map<std::string, std::string>;

#define SITE (::Common::ErrorSite{1, "tests/e2e", __func__, __LINE__})

using LytTest::FileEnvironment;

// Fixture: each test gets its own container, and the connection uses 4-byte chunks. A file is a
// base blob holding chunk 0 plus chunk blobs in a separate chunk container, so a few bytes are
// enough to lay out several chunks.
class EmulatorFile : public ::testing::Test {
 protected:
  void SetUp() override {
    uint32_t port = LytTest::EmulatorPort("http");
    // Without a reachable emulator the test stops here, before env_ is set. TearDown checks for
    // that.
    ASSERT_NE(port, 0u) << "emulator not running";
    auto context =
        std::const_pointer_cast<ConnectionContext>(LytTest::MakeContext("127.0.0.1", port));
    context->client_settings.chunk_size = 4;  // tiny chunks keep the layouts short
    env_ = std::make_shared<FileEnvironment>(context);
    // The process id plus a counter shared by every test in the process keeps container names
    // apart across parallel runs and successive tests. For example, pid 1234 on its second test
    // gives "file1234x1".
    static std::atomic<int> counter{0};
    container_ = "file" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    env_->CreateContainer(container_, false);
  }
  void TearDown() override {
    // The hook is cleared even when a cut rename test failed midway, so no later test inherits it.
    RestFile::SetRenameStepHookForTest(nullptr);
    if (!env_) return;
    // Each removal is wrapped in Thrown so that a container the code under test already deleted
    // does not fail teardown. Chunk containers go before the test's own container.
    for (const std::string& name : containers_) Thrown([&] { env_->RemoveContainer(name); });
    Thrown([&] { env_->RemoveContainer(container_); });
  }

  // Request paths take the "container/blob" form.
  std::string Path(const std::string& blob) const { return container_ + "/" + blob; }

  std::shared_ptr<RestFile> Open(const std::string& blob) {
    return env_->MakeFile(container_, blob, false, true);
  }

  // A chunk container of the test, removed at the end.
  std::string NewChunkContainer() {
    // Chunk containers are named after the fixture container plus a running count. For example,
    // "file1234x1-c0" then "file1234x1-c1".
    std::string name = container_ + "-c" + std::to_string(containers_.size());
    env_->CreateContainer(name, true);
    // Recorded so that TearDown removes it.
    containers_.push_back(name);
    return name;
  }

  // Writes a block blob through a raw request, outside RestFile. Tests can therefore set up any
  // state, including half-finished ones. Each metadata pair becomes a metadata header.
  void Put(const std::string& path, const std::string& data, const Metadata& metadata = {}) {
    RequestPutFromExternalBuffer put(env_->GetContext(), path, data.data(), data.size());
    put.SetServiceHeader("blob-type", "BlockBlob");
    for (const auto& [key, value] : metadata) put.SetMetadataHeader(key, value);
    put.ExecuteAndCheck(SITE);
  }

  // A file laid out as this library lays it out: base blob plus chunk blobs
  // (chunk start offset to content) in its chunk container.
  std::string PutChunkedFile(const std::string& blob, const std::string& base,
                             const std::map<uint64_t, std::string>& chunks, uint64_t size,
                             uint64_t chunk_size = 4, Metadata extra = {}) {
    // Each chunked file gets its own fresh chunk container. The base blob's metadata names that
    // container, the chunk size, and the logical and physical size.
    std::string container = NewChunkContainer();
    Metadata metadata = {{"trelviochunks", container},
                         {"trelviochunksize", std::to_string(chunk_size)},
                         {"trelviosize", std::to_string(size)},
                         {"trelviophysicalsize", std::to_string(size)}};
    // map::insert keeps existing keys, so extra can only add keys beyond the four set above.
    metadata.insert(extra.begin(), extra.end());
    Put(Path(blob), base, metadata);
    for (const auto& [start, data] : chunks) {
      // 17 bytes hold the 16 hex digits plus the terminator.
      char name[17];
      // Chunk names are the start offset as 16 upper-case, zero-padded hex digits. For example,
      // start 12 gives "000000000000000C".
      std::snprintf(name, sizeof name, "%016llX", static_cast<unsigned long long>(start));
      // Every chunk blob names its owner, the base blob's path, in trelvionode.
      Put(container + "/" + name, data, {{"trelvionode", Path(blob)}});
    }
    return container;
  }

  BlobProperties Head(const std::string& path) {
    return RequestProperties(env_->GetContext(), path);
  }
  bool Exists(const std::string& blob) { return env_->DoesFileExist(container_, blob); }

  // The buffer is prefilled with '?' and cut to the count Read reports, so only bytes Read claims
  // to have produced remain. The default of 1000 bytes exceeds every file here, so it reads to the
  // end.
  std::string ReadAll(RestFile& file, uint64_t offset = 0, uint64_t length = 1000) {
    std::string out(length, '?');
    uint64_t read = 0;
    file.Read(offset, out.data(), length, read, false);
    out.resize(read);
    return out;
  }

  std::shared_ptr<FileEnvironment> env_;
  std::string container_;
  std::vector<std::string> containers_;
};

TEST_F(EmulatorFile, CreateWritesTheRecordAndFindsAnExistingBlob) {
  auto file = Open("new");
  // Loading a missing blob throws not found, and the file afterwards reports IsNotFound.
  EXPECT_EQ(Thrown([&] { uint64_t size; file->GetSize(size); }).Code(), Common::kErrNotFound);
  EXPECT_TRUE(file->IsNotFound());
  ASSERT_TRUE(file->CreateEmptyFile());
  EXPECT_FALSE(file->IsNotFound());
  BlobProperties head = Head(Path("new"));
  EXPECT_EQ(GetHeader(head, "Content-Length"), "0");
  // The chunk size recorded at creation comes from the client settings (4).
  EXPECT_EQ(GetMetadata(head, "trelviochunksize"), "4");
  EXPECT_EQ(GetMetadata(head, "trelviosize"), "0");
  EXPECT_EQ(GetMetadata(head, "trelviophysicalsize"), "0");
  // No chunk container exists until the first chunk write needs one.
  EXPECT_FALSE(HasMetadata(head, "trelviochunks"));
  // After creating, the file holds the ETag the service returned for what it stored.
  EXPECT_EQ(file->GetProperties()->GetETag(), GetHeader(head, "ETag"));

  // A second creator finds the blob there (the service answers 409) and
  // changes nothing; loading then gives the existing record.
  Put(Path("taken"), "12345");
  auto other = Open("taken");
  EXPECT_FALSE(other->CreateEmptyFile());
  uint64_t size = 0;
  other->GetSize(size);
  // A plain blob with no size metadata takes its size from its content length.
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(GetHeader(Head(Path("taken")), "Content-Length"), "5");

  // Inside a directory whose marker blob is missing: not found.
  Common::Error error = Thrown([&] { Open("nodir/f")->CreateEmptyFile(); });
  EXPECT_EQ(error.Code(), Common::kErrNotFound);
  // The error site names the method that threw. Here that is the directory check, not the blob
  // creation.
  EXPECT_STREQ(error.Site().method, "EnsureBaseFolderExists");
  env_->CreateDirectory(container_, "dir/");
  EXPECT_TRUE(Open("dir/f")->CreateEmptyFile());
}

TEST_F(EmulatorFile, PlainBlobReadsAsAFileWithoutChunks) {
  Put(Path("plain"), "0123456789");
  auto file = Open("plain");
  uint64_t size = 0;
  file->GetSize(size);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(ReadAll(*file), "0123456789");
  EXPECT_EQ(ReadAll(*file, 3, 4), "3456");
  // Reads at or past the end yield zero bytes rather than an error.
  EXPECT_EQ(ReadAll(*file, 10, 5), "");
  EXPECT_EQ(ReadAll(*file, 11, 5), "");
  EXPECT_EQ(ReadAll(*file, 0, 0), "");
  // A plain blob has no chunk container.
  EXPECT_TRUE(file->GetProperties()->GetChunks().empty());
}

TEST_F(EmulatorFile, ChunksAreFoundByNameAndAMissingOneReadsAsZeros) {
  // Base blob = chunk 0; chunk 8 missing; the last chunk is short of the
  // size, its missing tail reads as zeros too.
  std::string chunks = PutChunkedFile("f", "AAAA", {{4, "BBBB"}, {12, "CC"}}, 16);
  auto file = Open("f");
  EXPECT_EQ(ReadAll(*file), std::string("AAAABBBB\0\0\0\0CC\0\0", 16));
  // Offset 3, length 3: one "A" from the base blob, then "BB" from the chunk at 4.
  EXPECT_EQ(ReadAll(*file, 3, 3), "ABB");
  // Offset 7, length 6: "B" from the chunk at 4, four zeros for the missing chunk at 8, then "C"
  // at 12.
  EXPECT_EQ(ReadAll(*file, 7, 6), std::string("B\0\0\0\0C", 6));
  // A read past the end is clipped at size 16, leaving only byte 15, which is zero because the
  // last chunk holds just 2 bytes.
  EXPECT_EQ(ReadAll(*file, 15, 10), std::string("\0", 1));

  EXPECT_EQ(file->GetChunkName(0x400000), chunks + "/0000000000400000");
  std::string blob;
  uint64_t offset = 0, length = 0;
  // Offset 5 falls in the chunk starting at 4. The offset inside it is 5 - 4 = 1, and the length
  // is capped at that chunk's end: 8 - 5 = 3.
  file->GetChunkForRange(5, 100, blob, offset, length);
  EXPECT_EQ(blob, chunks + "/0000000000000004");
  EXPECT_EQ(offset, 1u);
  EXPECT_EQ(length, 3u);
  file->GetChunkForRange(1, 2, blob, offset, length);
  // Bytes in the first chunk map to the base blob itself.
  EXPECT_EQ(blob, Path("f"));
  EXPECT_EQ(length, 2u);
  file->GetChunkForRange(16, 2, blob, offset, length);
  // At the file size (16) no bytes map to any chunk.
  EXPECT_EQ(length, 0u);

  // A record without a chunk container has no chunk names.
  Put(Path("plain"), "x");
  // Without trelviochunks metadata no chunk name can be formed, and the record counts as
  // corrupted.
  EXPECT_EQ(Thrown([&] { Open("plain")->GetChunkName(4); }).Code(), Common::kErrCorrupted);
}

TEST_F(EmulatorFile, PlainBlobThatGrewFollowsTheGeneralChunkRule) {
  // A 10-byte plain blob grown with 4-byte chunks: the first chunk runs from
  // 10 to the next boundary (12), then aligned chunks follow.
  std::string chunks = NewChunkContainer();
  Put(Path("grown"), "0123456789",
      {{"trelviochunks", chunks},
       {"trelviochunksize", "4"},
       {"trelviosize", "17"},
       {"trelviophysicalsize", "17"}});
  // Chunk names are the hex of their start offsets: 10 → A, 12 → C, 16 → 10.
  Put(chunks + "/000000000000000A", "ab");
  Put(chunks + "/000000000000000C", "cdef");
  Put(chunks + "/0000000000000010", "g");
  EXPECT_EQ(ReadAll(*Open("grown")), "0123456789abcdefg");
  // Offset 11, length 3: "b" from the chunk at 10 (inner offset 1), then "cd" from the chunk at
  // 12.
  EXPECT_EQ(ReadAll(*Open("grown"), 11, 3), "bcd");
}

TEST_F(EmulatorFile, FirstChunkWriteMakesAHiddenChunkContainer) {
  ASSERT_TRUE(Open("w")->CreateEmptyFile());
  // Overwrites the new record with a 4-byte base blob whose metadata names no chunk container.
  Put(Path("w"), "ABCD",
      {{"trelviochunksize", "4"}, {"trelviosize", "4"}, {"trelviophysicalsize", "4"}});
  auto file = Open("w");
  std::string blob;
  uint64_t length = 0;
  file->GetChunkAttributesToWrite(0, 9, blob, length);
  EXPECT_EQ(blob, Path("w"));
  // A write at 0 targets the base blob and is capped at one chunk: min(9, 4) = 4.
  EXPECT_EQ(length, 4u);
  // Writes must start on a chunk boundary. 2 and 6 are not multiples of 4, so both are refused.
  EXPECT_EQ(Thrown([&] { file->GetChunkAttributesToWrite(2, 1, blob, length); }).Code(),
            Common::kErrNotSupported);
  EXPECT_EQ(Thrown([&] { file->GetChunkAttributesToWrite(6, 1, blob, length); }).Code(),
            Common::kErrNotSupported);

  file->GetChunkAttributesToWrite(4, 9, blob, length);
  EXPECT_EQ(length, 4u);
  std::string chunks = file->GetProperties()->GetChunks();
  // Registered so that TearDown removes the container the library just made.
  containers_.push_back(chunks);
  // The new container name takes the lower-case random (version 4) UUID form.
  EXPECT_TRUE(std::regex_match(
      chunks, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << chunks;
  EXPECT_EQ(blob, chunks + "/0000000000000004");
  RequestHead head(env_->GetContext(), chunks);
  // Turns the HEAD into a container-level request, so the container's own metadata comes back.
  env_->GetContext()->traits->MarkContainerRequest(head);
  head.ExecuteAndCheck(SITE);
  EXPECT_EQ(head.GetResponseHeader("x-ms-meta-trelviohidden"), "1");
  // The same container serves the following chunks.
  file->GetChunkAttributesToWrite(8, 2, blob, length);
  EXPECT_EQ(blob, chunks + "/0000000000000008");
  // Two bytes fit inside the chunk at 8, so the length stays as requested.
  EXPECT_EQ(length, 2u);
}

TEST_F(EmulatorFile, NodeOfAChunkIsStoredInAFormTheServiceTakes) {
  // A path with a space, "%" and non-ASCII bytes is no valid header value
  // as it stands; its encoded form is.
  auto file = Open("dir name/caf\xc3\xa9 100%");
  RequestPutFromExternalBuffer put(env_->GetContext(), Path("chunk"), "x", 1);
  // The put first gets the headers the file adds to a blob put. SetNodeMetadata then adds the
  // owner's path.
  file->PreparePutBlob(put);
  file->SetNodeMetadata(put);
  put.ExecuteAndCheck(SITE);
  EXPECT_EQ(GetMetadata(Head(Path("chunk")), "trelvionode"),
            PercentEncode(Path("dir name/caf\xc3\xa9 100%")));
}

TEST_F(EmulatorFile, TruncationRetiresTheChunkContainer) {
  // A 6-byte file: 4 bytes in the base blob, 2 in the chunk at 4.
  std::string chunks = PutChunkedFile("t", "AAAA", {{4, "BB"}}, 6);
  auto file = Open("t");
  file->TruncateToZero();
  BlobProperties head = Head(Path("t"));
  EXPECT_EQ(GetHeader(head, "Content-Length"), "0");
  EXPECT_EQ(GetMetadata(head, "trelviosize"), "0");
  EXPECT_FALSE(HasMetadata(head, "trelviochunks"));
  // The request that emptied the blob named the old container as retired;
  // once it is gone, the stored metadata stops naming it, so no later load
  // repeats the removal.
  EXPECT_FALSE(HasMetadata(head, "trelviochunkstodelete"));
  EXPECT_FALSE(env_->DoesContainerExist(chunks));
  EXPECT_EQ(file->GetProperties()->GetETag(), GetHeader(head, "ETag"))
      << "the file goes on with the ETag of what is stored";
  // Size starts nonzero, so the check proves GetSize wrote 0.
  uint64_t size = 1;
  file->GetSize(size);
  EXPECT_EQ(size, 0u);

  // Truncating an empty file sends nothing.
  std::string etag = GetHeader(Head(Path("t")), "ETag");
  Open("t")->TruncateToZero();
  // An unchanged ETag shows that no write reached the blob.
  EXPECT_EQ(GetHeader(Head(Path("t")), "ETag"), etag);
}

TEST_F(EmulatorFile, LoadRemovesARetiredChunkContainer) {
  // Truncated, but the old container survived (the truncation was cut
  // short before removing it).
  std::string retired = NewChunkContainer();
  Put(retired + "/0000000000000004", "old");
  // The base blob names the retired container under trelviochunkstodelete and has no live chunk
  // container.
  Put(Path("t"), "",
      {{"trelviochunkstodelete", retired},
       {"trelviochunksize", "4"},
       {"trelviosize", "0"},
       {"trelviophysicalsize", "0"}});
  auto file = Open("t");
  uint64_t size = 1;
  file->GetSize(size);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(env_->DoesContainerExist(retired));
  // After loading, the in-memory properties no longer list a retired container either.
  EXPECT_TRUE(file->GetProperties()->GetChunksToDelete().empty());
  EXPECT_TRUE(Exists("t"));
  BlobProperties head = Head(Path("t"));
  EXPECT_FALSE(HasMetadata(head, "trelviochunkstodelete")) << "the repair is stored";
  EXPECT_EQ(GetMetadata(head, "trelviochunksize"), "4");
  EXPECT_EQ(GetMetadata(head, "trelviosize"), "0");
  EXPECT_EQ(file->GetProperties()->GetETag(), GetHeader(head, "ETag"));
}

TEST_F(EmulatorFile, FileMarkedToDeleteDisappearsOnLoad) {
  // The extra trelviotodelete key marks a file whose removal was left unfinished. Loading
  // completes it.
  std::string chunks = PutChunkedFile("gone", "AAAA", {{4, "B"}}, 5, 4, {{"trelviotodelete", "1"}});
  auto file = Open("gone");
  Common::Error error = Thrown([&] { uint64_t size; file->GetSize(size); });
  EXPECT_EQ(error.Code(), Common::kErrNotFound);
  EXPECT_STREQ(error.Site().method, "ReadProperties");
  EXPECT_EQ(error.Site().line, 129u);
  EXPECT_FALSE(Exists("gone"));
  EXPECT_FALSE(env_->DoesContainerExist(chunks));
  // Once the file is gone there is no marked state to recover, so RecoverMarked returns false.
  EXPECT_FALSE(Open("gone")->RecoverMarked());
}

TEST_F(EmulatorFile, RemoveTakesChunksAndBaseBlob) {
  std::string chunks = PutChunkedFile("r", "AAAA", {{4, "B"}}, 5);
  Open("r")->Remove();
  EXPECT_FALSE(Exists("r"));
  EXPECT_FALSE(env_->DoesContainerExist(chunks));
  // A second removal finds nothing and throws not found.
  EXPECT_EQ(Thrown([&] { Open("r")->Remove(); }).Code(), Common::kErrNotFound);

  Put(Path("plain"), "x");
  // A blob without a chunk container is removed as a base blob alone.
  Open("plain")->Remove();
  EXPECT_FALSE(Exists("plain"));
}

TEST_F(EmulatorFile, RenameMovesTheBaseBlobAndKeepsTheChunks) {
  std::string chunks = PutChunkedFile("a", "AAAA", {{4, "BB"}}, 6);
  // The target directory's marker blob is created first, like the marker directory files need when
  // created.
  env_->CreateDirectory(container_, "d/");
  Open("a")->Rename(container_, "d/b");
  EXPECT_FALSE(Exists("a"));
  auto moved = Open("d/b");
  EXPECT_EQ(ReadAll(*moved), "AAAABB");
  // The renamed record still names the source's chunk container, so the chunks stay where they
  // were.
  EXPECT_EQ(moved->GetProperties()->GetChunks(), chunks);
  BlobProperties head = Head(Path("d/b"));
  // These keys track a rename in progress. A completed rename leaves none of them behind.
  for (const char* key : {"trelviocopyfrom", "trelviocopyto", "trelviooperationid"}) {
    EXPECT_FALSE(HasMetadata(head, key)) << key;
  }

  // Onto itself: nothing happens.
  std::string etag = GetHeader(head, "ETag");
  Open("d/b")->Rename(container_, "d/b");
  EXPECT_EQ(GetHeader(Head(Path("d/b")), "ETag"), etag);

  // Across containers.
  std::string other = NewChunkContainer();
  Open("d/b")->Rename(other, "x");
  EXPECT_EQ(ReadAll(*env_->MakeFile(other, "x", false, true)), "AAAABB");
  EXPECT_FALSE(Exists("d/b"));

  // A missing source.
  EXPECT_EQ(Thrown([&] { Open("none")->Rename(container_, "y"); }).Code(), Common::kErrNotFound);
}

TEST_F(EmulatorFile, RenameOntoAnExistingFileRemovesItsChunkContainer) {
  std::string kept = PutChunkedFile("src", "SSSS", {{4, "s"}}, 5);
  std::string replaced = PutChunkedFile("dst", "DDDD", {{4, "dd"}}, 6);
  Open("src")->Rename(container_, "dst");
  EXPECT_FALSE(Exists("src"));
  EXPECT_EQ(ReadAll(*Open("dst")), "SSSSs");
  // The overwritten target's chunks are removed with it, while the source's container is kept for
  // the renamed file.
  EXPECT_FALSE(env_->DoesContainerExist(replaced));
  EXPECT_TRUE(env_->DoesContainerExist(kept));
  EXPECT_FALSE(HasMetadata(Head(Path("dst")), "trelviochunkstodelete"));
}

// --- A rename cut short after each of its steps.

RestFile::RenameStep g_stop_step;
// The hook is a plain function pointer with no context, so the step to stop at lives in a global.
// A true result makes Rename abort with kErrCanceled.
bool StopAtStep(RestFile::RenameStep step) {
  return step == g_stop_step;
}

// Parameters are a rename step to stop after and an Action on one of the two names.
class EmulatorRenameCut
    : public EmulatorFile,
      public ::testing::WithParamInterface<std::tuple<RestFile::RenameStep, int>> {};

// What is done with the two names after the cut.
enum Action { kOpenSource, kOpenTarget, kRemoveSource, kRemoveTarget, kRecoverSource, kRecoverTarget };

TEST_P(EmulatorRenameCut, NextUseOfEitherNameLeavesOneFile) {
  auto [step, action] = GetParam();
  // Source "s" holds 8 bytes and target "t" holds 7. Each has its own chunk container, so it can
  // be seen which data survives.
  std::string chunks = PutChunkedFile("s", "DATA", {{4, "MORE"}}, 8);
  std::string replaced = PutChunkedFile("t", "OLD!", {{4, "old"}}, 7);
  g_stop_step = step;
  RestFile::SetRenameStepHookForTest(&StopAtStep);
  EXPECT_EQ(Thrown([&] { Open("s")->Rename(container_, "t"); }).Code(), Common::kErrCanceled);
  // The hook is cleared right away so that the recovery calls below run to completion.
  RestFile::SetRenameStepHookForTest(nullptr);

  // Only a cut right after marking the source leaves the target unwritten. After kTargetWritten or
  // kSourceRemoved the target already holds the source's record.
  const bool written = step != RestFile::RenameStep::kSourceMarked;
  Common::Error error;
  switch (action) {
    case kOpenSource:
      error = Thrown([&] { uint64_t size; Open("s")->GetSize(size); });
      // Code 0 means Thrown caught nothing: the source still loads when the target was never
      // written.
      EXPECT_EQ(error.Code(), written ? Common::kErrNotFound : 0u);
      break;
    case kOpenTarget:
      EXPECT_EQ(ReadAll(*Open("t")), written ? "DATAMORE" : std::string("OLD!old"));
      break;
    case kRemoveSource:
      error = Thrown([&] { Open("s")->Remove(); });
      EXPECT_EQ(error.Code(), written ? Common::kErrNotFound : 0u);
      break;
    case kRemoveTarget:
      Open("t")->Remove();
      break;
    case kRecoverSource:
      // The source recovers only when the cut left the target unwritten.
      EXPECT_EQ(Open("s")->RecoverMarked(), !written);
      break;
    case kRecoverTarget:
      // The target reports a recovery at each of the three steps.
      EXPECT_TRUE(Open("t")->RecoverMarked());
      break;
  }

  // Then the other name is used as well, and the state is checked: one name
  // holds the data, or none when it was removed; nobody shares chunks.
  Thrown([&] { Open("s")->RecoverMarked(); });
  Thrown([&] { Open("t")->RecoverMarked(); });
  const bool source = Exists("s");
  const bool target = Exists("t");
  // Removing the marked source before the copy takes the source and its chunks, and leaves the old
  // target as it was.
  if (action == kRemoveSource && !written) {
    EXPECT_FALSE(source);
    EXPECT_FALSE(env_->DoesContainerExist(chunks));
    EXPECT_TRUE(target);  // the file that was to be replaced stays
    EXPECT_EQ(ReadAll(*Open("t")), "OLD!old");
  } else if (action == kRemoveTarget && written) {
    EXPECT_FALSE(source);
    EXPECT_FALSE(target);
    EXPECT_FALSE(env_->DoesContainerExist(chunks));
  } else if (action == kRemoveTarget) {
    // The old target was removed; the rename never happened.
    EXPECT_FALSE(target);
    EXPECT_TRUE(source);
    EXPECT_EQ(ReadAll(*Open("s")), "DATAMORE");
  } else if (written) {
    EXPECT_FALSE(source);
    ASSERT_TRUE(target);
    EXPECT_EQ(ReadAll(*Open("t")), "DATAMORE");
    EXPECT_TRUE(env_->DoesContainerExist(chunks));
    EXPECT_FALSE(env_->DoesContainerExist(replaced));
  } else {
    ASSERT_TRUE(source);
    EXPECT_EQ(ReadAll(*Open("s")), "DATAMORE");
    EXPECT_EQ(ReadAll(*Open("t")), "OLD!old");
  }
  for (const char* name : {"s", "t"}) {
    if (!Exists(name)) continue;
    BlobProperties head = Head(Path(name));
    // Whichever names survive carry none of the rename bookkeeping keys.
    for (const char* key : {"trelviocopyfrom", "trelviocopyto", "trelviooperationid"}) {
      EXPECT_FALSE(HasMetadata(head, key)) << name << " " << key;
    }
  }
}

TEST_F(EmulatorFile, RenameMarkersOfUnusualNamesLeadBackToTheirFiles) {
  // Names with spaces, "%", "+", "#", "?" and non-ASCII bytes, which the rename markers must store
  // and decode back to the same paths.
  const std::string source = "dir a/s p%25 +#?";
  const std::string target = "caf\xc3\xa9 100%";
  env_->CreateDirectory(container_, "dir a/");
  std::string chunks = PutChunkedFile(source, "DATA", {{4, "MORE"}}, 8);
  g_stop_step = RestFile::RenameStep::kTargetWritten;
  RestFile::SetRenameStepHookForTest(&StopAtStep);
  EXPECT_EQ(Thrown([&] { Open(source)->Rename(container_, target); }).Code(),
            Common::kErrCanceled);
  RestFile::SetRenameStepHookForTest(nullptr);
  // Recovery from the target finds the source by the name its markers stored and removes it, so
  // only the target remains.
  EXPECT_TRUE(Open(target)->RecoverMarked());
  EXPECT_FALSE(Exists(source));
  EXPECT_EQ(ReadAll(*Open(target)), "DATAMORE");
  EXPECT_TRUE(env_->DoesContainerExist(chunks));
}

std::string CaseName(const ::testing::TestParamInfo<EmulatorRenameCut::ParamType>& info) {
  static const char* const kSteps[] = {"", "AfterMark", "AfterCopy", "AfterSourceDeleted"};
  static const char* const kActions[] = {"OpenSource",   "OpenTarget",    "RemoveSource",
                                         "RemoveTarget", "RecoverSource", "RecoverTarget"};
  // The step enum's integer value indexes kSteps. For example, a step whose value is 2 with
  // kRemoveTarget (3) gives "AfterCopyRemoveTarget".
  return std::string(kSteps[static_cast<int>(std::get<0>(info.param))]) +
         kActions[std::get<1>(info.param)];
}

// Three steps times six actions make 18 cases, each named by CaseName.
INSTANTIATE_TEST_SUITE_P(
    EachStep, EmulatorRenameCut,
    ::testing::Combine(::testing::Values(RestFile::RenameStep::kSourceMarked,
                                         RestFile::RenameStep::kTargetWritten,
                                         RestFile::RenameStep::kSourceRemoved),
                       ::testing::Values(kOpenSource, kOpenTarget, kRemoveSource, kRemoveTarget,
                                         kRecoverSource, kRecoverTarget)),
    CaseName);

}  // namespace
