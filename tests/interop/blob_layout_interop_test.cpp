// The library and the official JavaScript SDK on the same emulator: blobs
// the SDK writes read back exactly through the environment, files the SDK
// lays out the way this library stores them read back with their missing
// chunks as zeros, and what the library writes shows the stored layout to
// the SDK.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>

#include "core/common/error_codes.h"
#include "core/common/tracing.h"
#include "core/common/xml/xml_reader.h"
#include "core/network/storage/azure/client/environment.h"
#include "core/network/storage/common/rest/file.h"
#include "core/network/storage/common/rest/utility.h"
#include "tests/e2e/core/emulator.h"
#include "tests/interop/sdk.h"
#include "tests/support/rest_context.h"
#include "tests/support/thrown.h"

namespace {

using namespace Network::Storage;
using LytTest::JsonObject;
using LytTest::JsonQuote;
using LytTest::Sdk;
using Metadata = std::map<std::string, std::string>;

std::u16string Wide(const std::string& utf8) {
  return Utf8ToUtf16Lenient(utf8.data(), utf8.size());
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

// The chunk blob name of a chunk that starts at `offset`.
std::string ChunkName(uint64_t offset) {
  char name[17];
  snprintf(name, sizeof name, "%016llX", static_cast<unsigned long long>(offset));
  return name;
}

// Reads the whole file through the environment: open, then one read that
// asks for more than there is.
std::string ReadThroughLibrary(Environment& env, const std::u16string& path, uint64_t size) {
  std::shared_ptr<File> file = env.OpenFile(path, false);
  std::string data(size + 16, '\x55');
  uint64_t read = 0;
  file->Read(0, data.data(), data.size(), read, false);
  EXPECT_EQ(read, size);
  data.resize(read);
  return data;
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = LytTest::EmulatorPort("http");
    ASSERT_NE(port_, 0u) << "emulator not running";
    sdk_ = std::make_unique<Sdk>(port_);
    env_ = std::make_shared<Azure::Environment>(LytTest::MakeContext("127.0.0.1", port_));
  }
  void TearDown() override {
    std::vector<std::string> steps;
    for (const std::string& container : containers_)
      steps.push_back(Sdk::DeleteContainer(container));
    if (!steps.empty()) sdk_->Run(steps);
  }

  // A container name of this test, removed after it.
  std::string NewContainer(const char* stem) {
    static std::atomic<int> counter{0};
    containers_.push_back(stem + std::to_string(getpid()) + "x" + std::to_string(counter++));
    return containers_.back();
  }
  // A chunk container name: a lower-case version-4 UUID, unique to this test.
  std::string NewChunkContainer() {
    static std::atomic<int> counter{0};
    char name[40];
    snprintf(name, sizeof name, "5d6b2a10-%04x-4000-8000-%012x", counter++ & 0xffff, getpid());
    containers_.push_back(name);
    return name;
  }

  // The SDK's steps that lay out a file of `size` bytes as this library
  // stores it: the base blob with the first `chunk_size` bytes and the
  // metadata, and one blob per further chunk in a hidden chunk container,
  // except the chunks listed in `missing`. Returns the bytes a reader must
  // see (missing chunks as zeros).
  std::string LayOutChunkedFile(std::vector<std::string>& steps, const std::string& container,
                                const std::string& blob, const std::string& chunks,
                                uint64_t chunk_size, uint64_t size,
                                const std::vector<uint64_t>& missing) {
    std::string data = RandomBytes(size, static_cast<uint32_t>(size));
    steps.push_back(Sdk::CreateContainer(chunks, {{"trelviohidden", "1"}}));
    steps.push_back(sdk_->Upload(container, blob, data.substr(0, chunk_size),
                                 {{"trelviochunks", chunks},
                                  {"trelviochunksize", std::to_string(chunk_size)},
                                  {"trelviosize", std::to_string(size)},
                                  {"trelviophysicalsize", std::to_string(size)}}));
    for (uint64_t offset = chunk_size; offset < size; offset += chunk_size) {
      if (std::find(missing.begin(), missing.end(), offset) != missing.end()) {
        std::fill(data.begin() + offset, data.begin() + std::min(size, offset + chunk_size), '\0');
        continue;
      }
      steps.push_back(sdk_->Upload(chunks, ChunkName(offset), data.substr(offset, chunk_size),
                                   {{"trelvionode", container + "/" + blob}}));
    }
    return data;
  }

  // Runs a test body; a library error that escapes fails the test with its
  // full text instead of an anonymous exception.
  template <typename Body>
  void Guard(Body body) {
    Common::Error error = LytTest::Thrown(body);
    if (error.IsFailure()) ADD_FAILURE() << Common::ErrorTraceText(error);
  }

  uint32_t port_ = 0;
  std::unique_ptr<Sdk> sdk_;
  std::shared_ptr<Azure::Environment> env_;
  std::vector<std::string> containers_;
};

TEST_F(Interop, BlobsWrittenBySdkReadBackExactly) {
  Guard([&] {
    struct Case {
      std::string name;
      size_t size;
      Metadata metadata;
    } cases[] = {
        {"empty", 0, {}},
        {"ten bytes", 10, {{"color", "blue"}, {"Origin", "sdk"}}},
        {"nine-mebibytes", 9u << 20, {}},
        {"big with metadata", (9u << 20) + 3, {{"trelviohidden", "1"}}},
        {"100% sure", 10, {}},
        {"a+b=c", 10, {}},
        {"issue #5", 10, {}},
        {"why?", 10, {}},
        {"dir/sp ace/x", 10, {}},
        {"\xC3\xBC"
         "ber-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80",
         10,
         {{"k", "v"}}},
    };
    const std::string container = NewContainer("sdkread");
    std::vector<std::string> steps = {Sdk::CreateContainer(container)};
    std::map<std::string, std::string> contents;
    uint32_t seed = 1;
    for (const Case& c : cases) {
      contents[c.name] = RandomBytes(c.size, seed++);
      steps.push_back(sdk_->Upload(container, c.name, contents[c.name], c.metadata));
    }
    sdk_->Run(steps);

    Listing listing;
    env_->ListDirectory(Wide("/" + container), listing);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::u16string path = Wide("/" + container + "/" + c.name);
      DirEntry info = env_->GetFileInfo(path);
      EXPECT_EQ(info.size, static_cast<int64_t>(c.size));
      EXPECT_EQ(info.physical_size, static_cast<int64_t>(c.size));
      EXPECT_TRUE(ReadThroughLibrary(*env_, path, c.size) == contents[c.name]);

      std::string top = c.name.substr(0, c.name.find('/'));
      ASSERT_EQ(listing.count(Wide(top)), 1u);
      if (top == c.name) {
        EXPECT_EQ(listing[Wide(top)].type, DirEntry::kFile);
        EXPECT_EQ(listing[Wide(top)].size, static_cast<int64_t>(c.size));
      } else {
        EXPECT_EQ(listing[Wide(top)].type, DirEntry::kDirectory);
      }
    }
    // A directory the SDK made implicitly, through a name below it.
    env_->ListDirectory(Wide("/" + container + "/dir/sp ace"), listing);
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing.begin()->first, u"x");
  });
}

TEST_F(Interop, ChunkedFileLaidOutBySdkReadsBackWithMissingChunkAsZeros) {
  Guard([&] {
    const std::string container = NewContainer("sdkchunks");
    const std::string chunks = NewChunkContainer();
    const uint64_t chunk_size = 1 << 20;
    const uint64_t size = 3 * chunk_size + 12345;  // the last chunk is short
    std::vector<std::string> steps = {Sdk::CreateContainer(container)};
    std::string expected =
        LayOutChunkedFile(steps, container, "dir/file", chunks, chunk_size, size, {2 * chunk_size});
    sdk_->Run(steps);
    const std::u16string path = Wide("/" + container + "/dir/file");

    EXPECT_TRUE(ReadThroughLibrary(*env_, path, size) == expected);

    // Reads that cross chunk boundaries, also into and out of the missing one.
    std::shared_ptr<File> file = env_->OpenFile(path, false);
    for (uint64_t offset : {chunk_size - 7, 2 * chunk_size - 5, 3 * chunk_size - 3, size - 1}) {
      std::string part(64, '\x55');
      uint64_t read = 0;
      file->Read(offset, part.data(), part.size(), read, false);
      ASSERT_EQ(read, std::min<uint64_t>(part.size(), size - offset)) << offset;
      EXPECT_TRUE(part.substr(0, read) == expected.substr(offset, read)) << offset;
    }
    uint64_t read = 1;
    char byte;
    file->Read(size, &byte, 1, read, false);
    EXPECT_EQ(read, 0u);

    // The listing shows the recorded size; the chunk container stays hidden.
    Listing listing;
    env_->ListDirectory(Wide("/" + container + "/dir"), listing);
    ASSERT_EQ(listing.count(u"file"), 1u);
    EXPECT_EQ(listing[u"file"].size, static_cast<int64_t>(size));
    env_->ListDirectory(u"/", listing);
    EXPECT_EQ(listing.count(Wide(container)), 1u);
    EXPECT_EQ(listing.count(Wide(chunks)), 0u);
  });
}

TEST_F(Interop, CreatedFileShowsItsLayoutToSdk) {
  Guard([&] {
    const std::string container = NewContainer("libcreate");
    sdk_->Run({Sdk::CreateContainer(container)});
    EXPECT_TRUE(env_->MakeFile(container, "new file", false, true)->CreateEmptyFile());

    std::vector<std::string> seen = sdk_->Run({Sdk::Describe(container)});
    std::vector<std::string> expected = {
        "container " + JsonQuote(container) + " {}",
        "blob " + JsonQuote("new file") + " 0 " +
            JsonObject({{"trelviochunksize", "4194304"},
                        {"trelviophysicalsize", "0"},
                        {"trelviosize", "0"}}),
    };
    EXPECT_EQ(seen, expected);
  });
}

TEST_F(Interop, RenamedFileShowsItsLayoutToSdk) {
  Guard([&] {
    const std::string from = NewContainer("libfrom");
    const std::string to = NewContainer("libto");
    const std::string chunks = NewChunkContainer();
    const uint64_t chunk_size = 1 << 16;
    const uint64_t size = 2 * chunk_size + 100;
    std::vector<std::string> steps = {Sdk::CreateContainer(from), Sdk::CreateContainer(to)};
    std::string expected = LayOutChunkedFile(steps, from, "a", chunks, chunk_size, size, {});
    sdk_->Run(steps);

    env_->RenameFile(Wide("/" + from + "/a"), Wide("/" + to + "/b"));

    // The source is gone; the target is the base blob with the same record
    // and no rename markers left; the chunks stay where they were.
    const Metadata record = {{"trelviochunks", chunks},
                             {"trelviochunksize", std::to_string(chunk_size)},
                             {"trelviophysicalsize", std::to_string(size)},
                             {"trelviosize", std::to_string(size)}};
    const std::string node = JsonObject({{"trelvionode", from + "/a"}});
    std::vector<std::string> seen =
        sdk_->Run({Sdk::Describe(from), Sdk::Describe(to), Sdk::Describe(chunks)});
    std::vector<std::string> layout = {
        "container " + JsonQuote(from) + " {}",
        "container " + JsonQuote(to) + " {}",
        "blob \"b\" " + std::to_string(chunk_size) + " " + JsonObject(record),
        "container " + JsonQuote(chunks) + " " + JsonObject({{"trelviohidden", "1"}}),
        "blob " + JsonQuote(ChunkName(chunk_size)) + " " + std::to_string(chunk_size) + " " + node,
        "blob " + JsonQuote(ChunkName(2 * chunk_size)) + " 100 " + node,
    };
    EXPECT_EQ(seen, layout);
    EXPECT_TRUE(ReadThroughLibrary(*env_, Wide("/" + to + "/b"), size) == expected);
  });
}

TEST_F(Interop, TruncatedFileShowsItsLayoutToSdk) {
  Guard([&] {
    const std::string container = NewContainer("libtrunc");
    const std::string chunks = NewChunkContainer();
    const uint64_t chunk_size = 1 << 16;
    std::vector<std::string> steps = {Sdk::CreateContainer(container)};
    LayOutChunkedFile(steps, container, "t", chunks, chunk_size, 3 * chunk_size, {});
    sdk_->Run(steps);

    env_->MakeFile(container, "t", false, true)->TruncateToZero();

    std::vector<std::string> seen = sdk_->Run({Sdk::Describe(container), Sdk::Describe(chunks)});
    std::vector<std::string> expected = {
        "container " + JsonQuote(container) + " {}",
        // The emptied base blob named the retired chunk container in the
        // same request; once the container is removed, the metadata stops
        // naming it.
        "blob \"t\" 0 " + JsonObject({{"trelviochunksize", std::to_string(chunk_size)},
                                      {"trelviophysicalsize", "0"},
                                      {"trelviosize", "0"}}),
        "container " + JsonQuote(chunks) + " missing",
    };
    EXPECT_EQ(seen, expected);
  });
}

TEST_F(Interop, AppendedFileShowsItsLayoutToSdk) {
  Guard([&] {
    // 3 MiB, then 2 MiB more, with the default 4 MiB chunks: the base blob is
    // full and one chunk blob of 1 MiB lies in a hidden chunk container.
    const std::string container = NewContainer("libappend");
    sdk_->Run({Sdk::CreateContainer(container)});
    const std::u16string path = Wide("/" + container + "/grown");
    const std::string data = RandomBytes(5u << 20, 77);
    std::shared_ptr<File> file = env_->OpenFile(path, false);
    file->Append(data.data(), 3u << 20);
    file->Flush();
    file->Append(data.data() + (3u << 20), 2u << 20);
    file->Flush();
    file.reset();

    std::vector<std::string> seen = sdk_->Run({Sdk::Describe(container)});
    ASSERT_EQ(seen.size(), 2u);
    // The chunk container's name is the file's to choose: read it back from
    // the base blob's line, then check the container.
    const std::string prefix = "blob \"grown\" 4194304 {\"trelviochunks\":\"";
    ASSERT_EQ(seen[1].compare(0, prefix.size(), prefix), 0) << seen[1];
    const std::string chunks = seen[1].substr(prefix.size(), 36);
    containers_.push_back(chunks);
    EXPECT_EQ(seen[1], prefix + chunks + "\"," +
                           "\"trelviochunksize\":\"4194304\",\"trelviophysicalsize\":\"5242880\"," +
                           "\"trelviosize\":\"5242880\"}");
    std::vector<std::string> chunk_layout = sdk_->Run({Sdk::Describe(chunks)});
    std::vector<std::string> expected = {
        "container " + JsonQuote(chunks) + " " + JsonObject({{"trelviohidden", "1"}}),
        "blob \"0000000000400000\" 1048576 " + JsonObject({{"trelvionode", container + "/grown"}}),
    };
    EXPECT_EQ(chunk_layout, expected);

    // The SDK reads the bytes where the layout puts them.
    std::string base = sdk_->Download(container, "grown");
    std::string chunk = sdk_->Download(chunks, "0000000000400000");
    EXPECT_TRUE(base == data.substr(0, 4u << 20));
    EXPECT_TRUE(chunk == data.substr(4u << 20));
    EXPECT_TRUE(ReadThroughLibrary(*env_, path, data.size()) == data);
  });
}

}  // namespace
