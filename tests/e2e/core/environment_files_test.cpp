// File operations of the environment through POSIX paths against the
// storage emulator: removal with the chunk container, rename within and
// across containers and onto an existing file, the refused cases, and a
// listing that completes a rename cut short at any step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "core/common/error_codes.h"
#include "core/common/tracing.h"
#include "core/network/storage/azure/client/environment.h"
#include "core/network/storage/common/rest/blob_properties.h"
#include "core/network/storage/common/rest/file.h"
#include "core/network/storage/common/rest/request.h"
#include "tests/e2e/core/emulator.h"
#include "tests/support/rest_context.h"
#include "tests/support/thrown.h"

namespace {

using namespace Network::Storage;
using LytTest::Thrown;

// Error site built from the calling function and the current source position, for ExecuteAndCheck
// to report.
#define SITE (::Common::ErrorSite{1, "tests/e2e", __func__, __LINE__})

// Widens each byte to one UTF-16 unit, which keeps the text unchanged only for ASCII; every name
// in these tests is ASCII.
std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

class EmulatorFiles : public ::testing::Test {
 protected:
  // A zero port means the emulator's port file is missing or empty, and the test stops there; each
  // test then works in a fresh container.
  void SetUp() override {
    uint32_t port = LytTest::EmulatorPort("http");
    ASSERT_NE(port, 0u) << "emulator not running";
    context_ = LytTest::MakeContext("127.0.0.1", port);
    env_ = std::make_shared<Azure::Environment>(context_);
    container_ = NewContainer();
  }
  // The rename hook is static state, so it is cleared here as well in case a test stopped before
  // clearing it. Every recorded container, chunk containers included, is deleted with Execute
  // rather than ExecuteAndCheck, since some are already gone (RemoveFile takes its chunk container
  // along).
  void TearDown() override {
    RestFile::SetRenameStepHookForTest(nullptr);
    for (const std::string& container : containers_) {
      RequestDelete del(context_, container);
      context_->traits->MarkContainerRequest(del);
      del.Execute();
    }
  }

  // Names combine the process id and a process-wide counter, so neither tests nor parallel
  // processes share a container.
  std::string NewContainer() {
    static std::atomic<int> counter{0};
    containers_.push_back("files" + std::to_string(getpid()) + "x" + std::to_string(counter++));
    env_->CreateContainer(containers_.back(), false);
    return containers_.back();
  }
  // Uploads data as one block blob; each metadata pair becomes its own metadata header.
  void PutBlob(const std::string& path, const std::string& data,
               const std::map<std::string, std::string>& metadata = {}) {
    RequestPutFromExternalBuffer put(context_, path, data.data(), data.size());
    put.SetServiceHeader("blob-type", "BlockBlob");
    for (const auto& [key, value] : metadata) put.SetMetadataHeader(key, value);
    put.ExecuteAndCheck(SITE);
  }
  // A file of 16-byte chunks stored as this library stores it: the base blob
  // and the chunk blobs in a hidden chunk container. Returns the chunk
  // container's name.
  std::string PutChunkedFile(const std::string& container, const std::string& blob,
                             const std::string& data) {
    // The low 16 bits of a counter and the process id fill a fixed pattern; the name is recorded
    // before creation so TearDown deletes it too.
    static std::atomic<int> counter{0};
    char chunks[40];
    snprintf(chunks, sizeof chunks, "0f11e5ed-%04x-4000-8000-%012x", counter++ & 0xffff, getpid());
    containers_.push_back(chunks);
    env_->CreateContainer(chunks, true);
    // The base blob holds the first 16 bytes, and its metadata names the chunk container, the
    // chunk size and the full size. For kData's 37 bytes: base blob bytes 0-15, chunk
    // 0000000000000010 bytes 16-31, chunk 0000000000000020 bytes 32-36.
    PutBlob(container + "/" + blob, data.substr(0, 16),
            {{"trelviochunks", chunks},
             {"trelviochunksize", "16"},
             {"trelviosize", std::to_string(data.size())},
             {"trelviophysicalsize", std::to_string(data.size())}});
    for (size_t offset = 16; offset < data.size(); offset += 16) {
      char name[17];
      snprintf(name, sizeof name, "%016zX", offset);
      // Each chunk's metadata names the base blob as container/path.
      PutBlob(std::string(chunks) + "/" + name, data.substr(offset, 16),
              {{"trelvionode", container + "/" + blob}});
    }
    return chunks;
  }
  // Reads up to 256 bytes from offset 0 and trims to the count reported, which covers every file
  // written here.
  std::string Read(const std::u16string& path) {
    std::shared_ptr<File> file = env_->OpenFile(path, false);
    std::string data(256, '\0');
    uint64_t read = 0;
    file->Read(0, data.data(), data.size(), read, false);
    data.resize(read);
    return data;
  }
  std::u16string Path(const std::string& container, const std::string& rest) {
    return Wide("/" + container + "/" + rest);
  }
  // Catches an error thrown by body and reports it with its trace as a test failure, so the test
  // goes on to its later checks.
  template <typename Body>
  void Guard(Body body) {
    Common::Error error = Thrown(body);
    if (error.IsFailure()) ADD_FAILURE() << Common::ErrorTraceText(error);
  }

  std::shared_ptr<const ConnectionContext> context_;
  std::shared_ptr<Azure::Environment> env_;
  std::string container_;
  std::vector<std::string> containers_;
};

const std::string kData = "0123456789abcdefFEDCBA9876543210-tail";

TEST_F(EmulatorFiles, RemoveFileTakesItsChunksAlong) {
  Guard([&] {
    std::string chunks = PutChunkedFile(container_, "d/f", kData);
    env_->RemoveFile(Path(container_, "d/f"));
    EXPECT_FALSE(env_->DoesFileExist(container_, "d/f"));
    EXPECT_FALSE(env_->DoesContainerExist(chunks));
  });
  // A second removal of the same path finds nothing.
  EXPECT_EQ(Thrown([&] { env_->RemoveFile(Path(container_, "d/f")); }).Code(),
            Common::kErrNotFound);
  // A bare container path is refused as not found, and the container itself stays.
  Common::Error error = Thrown([&] { env_->RemoveFile(Wide("/" + container_)); });
  EXPECT_EQ(error.Code(), Common::kErrNotFound);
  EXPECT_EQ(error.Site().line, 108u);
  EXPECT_TRUE(env_->DoesContainerExist(container_));
}

TEST_F(EmulatorFiles, RenameWithinAndAcrossContainers) {
  Guard([&] {
    std::string other = NewContainer();
    std::string chunks = PutChunkedFile(container_, "a", kData);
    env_->RenameFile(Path(container_, "a"), Path(container_, "b"));
    env_->RenameFile(Path(container_, "b"), Path(other, "c"));

    Listing listing;
    env_->ListDirectory(Wide("/" + container_), listing);
    EXPECT_TRUE(listing.empty());
    env_->ListDirectory(Wide("/" + other), listing);
    ASSERT_EQ(listing.count(u"c"), 1u);
    EXPECT_EQ(listing[u"c"].size, static_cast<int64_t>(kData.size()));
    EXPECT_EQ(Read(Path(other, "c")), kData);
    // Renames move only the base blob: the same chunk container still exists and the read of c
    // returns all 37 bytes.
    EXPECT_TRUE(env_->DoesContainerExist(chunks));
  });

  // A container or the root as source, or a container as target: each is refused as not supported,
  // from the site recorded with it.
  struct Case {
    std::u16string from, to;
    uint32_t line;
  } refused[] = {
      {Wide("/" + container_), Path(container_, "x"), 123},  // a container
      {Path(container_, "c"), Wide("/" + container_), 132},  // onto a container
      {u"/", Path(container_, "x"), 123},
  };
  for (const Case& c : refused) {
    Common::Error error = Thrown([&] { env_->RenameFile(c.from, c.to); });
    EXPECT_EQ(error.Code(), Common::kErrNotSupported) << c.line;
    EXPECT_EQ(error.Site().line, c.line);
  }
}

TEST_F(EmulatorFiles, RenameOntoAFileReplacesItAndItsChunks) {
  Guard([&] {
    std::string kept = PutChunkedFile(container_, "new", kData);
    std::string replaced = PutChunkedFile(container_, "old", "replaced-data-0123456789abcdef");
    env_->RenameFile(Path(container_, "new"), Path(container_, "old"));
    // The replaced file's chunk container is deleted; the renamed file keeps its own.
    EXPECT_FALSE(env_->DoesContainerExist(replaced));
    EXPECT_TRUE(env_->DoesContainerExist(kept));
    EXPECT_FALSE(env_->DoesFileExist(container_, "new"));
    EXPECT_EQ(Read(Path(container_, "old")), kData);
  });
}

TEST_F(EmulatorFiles, DriveSizeIsNotAvailable) {
  uint64_t total = 0, free = 0, available = 0;
  // Drive size is not offered; the error must come from GetDriveSize at a fixed site.
  Common::Error error = Thrown([&] { env_->GetDriveSize(total, free, available); });
  EXPECT_EQ(error.Code(), Common::kErrNotSupported);
  EXPECT_STREQ(error.Site().method, "GetDriveSize");
  EXPECT_EQ(error.Site().line, 207u);
}

TEST_F(EmulatorFiles, OpenedFileIsReadLazily) {
  // Opening sends nothing: a missing file fails only when it is used.
  std::shared_ptr<File> file;
  Guard([&] { file = env_->OpenFile(Path(container_, "missing"), false); });
  ASSERT_TRUE(file);
  uint64_t size = 0;
  EXPECT_EQ(Thrown([&] { file->GetSize(size); }).Code(), Common::kErrNotFound);
  // A container path, unlike a missing file, fails at open.
  Common::Error error = Thrown([&] { env_->OpenFile(Wide("/" + container_), false); });
  EXPECT_EQ(error.Code(), Common::kErrNotFound);
  EXPECT_EQ(error.Site().line, 147u);
}

// A listing of the directory that holds both names finishes a rename that
// stopped after any of its steps: exactly one name is left, without rename
// markers, and it reads the whole file including its chunks.
TEST_F(EmulatorFiles, ListingCompletesARenameCutShort) {
  using Step = RestFile::RenameStep;
  // Each case cuts the rename right after one step: src survives when only the source was marked,
  // dst once the target was written.
  struct Case {
    Step step;
    const char* survivor;
  } cases[] = {
      {Step::kSourceMarked, "src"},
      {Step::kTargetWritten, "dst"},
      {Step::kSourceRemoved, "dst"},
  };
  // Static because the hook lambda captures nothing; atomic so the hook reads the value the test
  // stores without a data race.
  static std::atomic<Step> stop_at{Step::kSourceMarked};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    std::string dir = "d" + std::to_string(static_cast<int>(c.step));
    Guard([&] {
      std::string chunks = PutChunkedFile(container_, dir + "/src", kData);
      stop_at = c.step;
      // The hook returns true at the chosen step, and RenameFile then fails with canceled.
      RestFile::SetRenameStepHookForTest([](Step step) { return step == stop_at.load(); });
      Common::Error cut = Thrown([&] {
        env_->RenameFile(Path(container_, dir + "/src"), Path(container_, dir + "/dst"));
      });
      // Cleared before the listing, so the listing runs with no hook set.
      RestFile::SetRenameStepHookForTest(nullptr);
      EXPECT_EQ(cut.Code(), Common::kErrCanceled);

      Listing listing;
      env_->ListDirectory(Path(container_, dir), listing);
      ASSERT_EQ(listing.size(), 1u);
      EXPECT_EQ(listing.begin()->first, Wide(c.survivor));
      EXPECT_EQ(listing.begin()->second.size, static_cast<int64_t>(kData.size()));

      // The other name must be gone, and the survivor must carry none of the three rename metadata
      // markers.
      std::string other = std::string(c.survivor) == "src" ? "dst" : "src";
      EXPECT_FALSE(env_->DoesFileExist(container_, dir + "/" + other));
      BlobProperties properties =
          RequestProperties(context_, container_ + "/" + dir + "/" + c.survivor);
      for (const char* marker : {"trelviocopyto", "trelviocopyfrom", "trelviooperationid"}) {
        EXPECT_EQ(GetMetadata(properties, marker), "") << marker;
      }
      // The chunk container outlives the cut rename, and the survivor reads the whole file through
      // it.
      EXPECT_TRUE(env_->DoesContainerExist(chunks));
      EXPECT_EQ(Read(Path(container_, dir + "/" + c.survivor)), kData);

      // A second listing finds nothing left to do.
      env_->ListDirectory(Path(container_, dir), listing);
      EXPECT_EQ(listing.size(), 1u);
    });
  }
}

}  // namespace
