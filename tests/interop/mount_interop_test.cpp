// A real mount (the shared library loaded with dlopen through the stand-in
// host) over blobs that the official JavaScript SDK lays out: listings, stat,
// reads, unlink, rename and rename_safe of files that exist without this
// library having written them, and the Administrator's view of hidden
// containers. Each test works in containers of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/lyt_host.h"
#include "tests/e2e/core/emulator.h"
#include "tests/e2e/emulator_mount.h"
#include "tests/interop/sdk.h"

namespace {

using LytHost::Session;
using LytHost::StatusName;
using LytTest::EmulatorMountOptions;
using LytTest::Sdk;
using Entries = std::vector<std::pair<std::string, uint8_t>>;

class MountInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(LytTest::EmulatorPort("http"), 0u) << "the emulator fixture is not running";
    ASSERT_FALSE(scratch_.path().empty());
    std::string error;
    library_ = LytHost::Library::Load(LYT_SO_PATH, &error);
    ASSERT_TRUE(library_) << error;
    container_ = LytTest::FreshContainerName("sdk");
    containers_.push_back(container_);
  }

  void TearDown() override {
    for (auto& session : sessions_) {
      if (session->record().handle) {
        EXPECT_EQ(session->Unmount(), LYTFS_OK);
      }
    }
    std::vector<std::string> steps;
    for (const std::string& name : containers_) steps.push_back(Sdk::DeleteContainer(name));
    sdk_.Run(steps);
  }

  // A mount kept (and unmounted at the end) by the fixture; null with a
  // test failure when the mount fails.
  Session* Mount(const EmulatorMountOptions& options) {
    return LytTest::MountConfiguration(*library_, scratch_.path(),
                                       LytTest::EmulatorConfiguration(options), sessions_);
  }

  // A mount whose root is the test's container.
  Session* MountContainer() {
    EmulatorMountOptions options;
    options.home_path = "/" + container_;
    return Mount(options);
  }

  static Entries List(Session& session, const std::string& path) {
    uint32_t status = 0;
    Entries out;
    for (const auto& entry : LytTest::ListDirectory(session, path, &status))
      out.emplace_back(entry.name, entry.type);
    EXPECT_EQ(status, LYTFS_OK) << StatusName(status) << " listing " << path;
    return out;
  }

  static uint32_t ReadAll(Session& session, const std::string& path, std::string* data) {
    return LytTest::GetFile(session, path, data);
  }

  // The blob names of the container as the SDK lists them.
  std::vector<std::string> Blobs(const std::string& container) {
    std::vector<std::string> names;
    for (const std::string& line : sdk_.Run({Sdk::Describe(container)})) {
      if (line.rfind("blob ", 0) != 0) continue;
      const size_t end = line.find('"', 6);
      names.push_back(line.substr(6, end - 6));
    }
    return names;
  }

  // Name, size and metadata (as JSON) of each blob of the container, as the
  // SDK lists them.
  struct BlobInfo {
    uint64_t size = 0;
    std::string metadata;
  };
  std::map<std::string, BlobInfo> Describe(const std::string& container) {
    std::map<std::string, BlobInfo> blobs;
    for (const std::string& line : sdk_.Run({Sdk::Describe(container)})) {
      if (line.rfind("blob \"", 0) != 0) continue;
      const size_t name_end = line.find('"', 6);
      const size_t size_end = line.find(' ', name_end + 2);
      BlobInfo info;
      info.size = std::stoull(line.substr(name_end + 2, size_end - name_end - 2));
      info.metadata = line.substr(size_end + 1);
      blobs[line.substr(6, name_end - 6)] = info;
    }
    return blobs;
  }

  // The value of a metadata entry in a JSON object of string values.
  static std::string MetadataValue(const std::string& json, const std::string& key) {
    const std::string needle = "\"" + key + "\":\"";
    const size_t at = json.find(needle);
    if (at == std::string::npos) return std::string();
    const size_t start = at + needle.size();
    return json.substr(start, json.find('"', start) - start);
  }

  static uint32_t AppendAndClose(Session& s, const std::string& path, uint32_t flags,
                                 const std::string& data) {
    uint64_t fh = 0;
    uint32_t status = s.Open(path, flags, &fh);
    if (status != LYTFS_OK) return status;
    lytfs_append_status_t appended{};
    status = s.Append(fh, data.data(), data.size(), 0, &appended);
    const uint32_t closed = s.Close(fh);
    return status != LYTFS_OK ? status : closed;
  }

  LytTest::ScratchDir scratch_;
  Sdk sdk_{LytTest::EmulatorPort("http")};
  std::unique_ptr<LytHost::Library> library_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::vector<std::string> containers_;
  std::string container_;
};

TEST_F(MountInteropTest, ListingStatAndReadOfBlobsTheSdkWrote) {
  const std::string big(300000, 'z');
  sdk_.Run({Sdk::CreateContainer(container_), sdk_.Upload(container_, "l/a/", ""),
            sdk_.Upload(container_, "l/a/inner", "i"), sdk_.Upload(container_, "l/c", "ccc"),
            sdk_.Upload(container_, "l/b", big)});
  Session* s = MountContainer();
  ASSERT_TRUE(s);
  EXPECT_EQ(List(*s, "/l"),
            (Entries{{"a", LYTFS_DT_DIR}, {"b", LYTFS_DT_REG}, {"c", LYTFS_DT_REG}}));
  EXPECT_EQ(List(*s, "/l/a"), (Entries{{"inner", LYTFS_DT_REG}}));

  lytfs_stat_t st{};
  ASSERT_EQ(s->Stat("/l/b", &st), LYTFS_OK);
  EXPECT_EQ(st.size, big.size());
  EXPECT_EQ(st.blksize, 4096u);
  EXPECT_NE(st.mtime, 0);
  ASSERT_EQ(s->Stat("/l/c", &st), LYTFS_OK);
  EXPECT_EQ(st.size, 3u);

  std::string data;
  ASSERT_EQ(ReadAll(*s, "/l/c", &data), LYTFS_OK);
  EXPECT_EQ(data, "ccc");
  ASSERT_EQ(ReadAll(*s, "/l/b", &data), LYTFS_OK);
  EXPECT_EQ(data, big);

  // A read-only open refuses to truncate; an exclusive create finds the file.
  uint64_t fh = 0;
  EXPECT_EQ(s->Open("/l/c", LYTFS_O_RDONLY | LYTFS_O_TRUNC, &fh), LYTFS_ERR_READ_ONLY);
  EXPECT_EQ(s->Open("/l/c", LYTFS_O_RDONLY | LYTFS_O_CREATE | LYTFS_O_EXCL, &fh), LYTFS_ERR_EXISTS);
  EXPECT_EQ(s->Open("/l/none", LYTFS_O_RDONLY, &fh), LYTFS_ERR_NOT_FOUND);
}

TEST_F(MountInteropTest, UnlinkRenameAndRenameSafeOfBlobsTheSdkWrote) {
  sdk_.Run({Sdk::CreateContainer(container_), sdk_.Upload(container_, "a", "alpha"),
            sdk_.Upload(container_, "b", "beta"), sdk_.Upload(container_, "d/", ""),
            sdk_.Upload(container_, "gone", "x")});
  Session* s = MountContainer();
  ASSERT_TRUE(s);

  EXPECT_EQ(s->Unlink("/gone"), LYTFS_OK);
  EXPECT_EQ(s->Unlink("/gone"), LYTFS_ERR_NOT_FOUND);

  // rename_safe never replaces an entry.
  EXPECT_EQ(s->RenameSafe("/a", "/b"), LYTFS_ERR_EXISTS);
  std::string data;
  ASSERT_EQ(ReadAll(*s, "/b", &data), LYTFS_OK);
  EXPECT_EQ(data, "beta");
  ASSERT_EQ(s->RenameSafe("/a", "/d/a2"), LYTFS_OK);
  ASSERT_EQ(ReadAll(*s, "/d/a2", &data), LYTFS_OK);
  EXPECT_EQ(data, "alpha");
  lytfs_stat_t st;
  EXPECT_EQ(s->Stat("/a", &st), LYTFS_ERR_NOT_FOUND);

  // rename replaces its target.
  ASSERT_EQ(s->Rename("/d/a2", "/b"), LYTFS_OK);
  ASSERT_EQ(ReadAll(*s, "/b", &data), LYTFS_OK);
  EXPECT_EQ(data, "alpha");

  // An open file is renamed neither away nor onto.
  uint64_t fh = 0;
  ASSERT_EQ(s->Open("/b", LYTFS_O_RDONLY, &fh), LYTFS_OK);
  EXPECT_EQ(s->Rename("/b", "/c"), LYTFS_ERR_FILE_OPEN);
  EXPECT_EQ(s->Unmount(), LYTFS_ERR_OBJECTS_OPEN);
  ASSERT_EQ(s->Close(fh), LYTFS_OK);
  ASSERT_EQ(s->Rename("/b", "/c"), LYTFS_OK);
  EXPECT_EQ(s->Rename("/missing", "/x"), LYTFS_ERR_NOT_FOUND);

  // What is left, as the SDK sees it.
  std::vector<std::string> blobs = Blobs(container_);
  std::sort(blobs.begin(), blobs.end());
  EXPECT_EQ(blobs, (std::vector<std::string>{"c", "d/"}));
}

TEST_F(MountInteropTest, RenameAcrossContainers) {
  const std::string other = LytTest::FreshContainerName("sdk");
  containers_.push_back(other);
  sdk_.Run({Sdk::CreateContainer(container_), Sdk::CreateContainer(other),
            sdk_.Upload(container_, "f", "moving")});
  Session* root = Mount({});
  ASSERT_TRUE(root);
  ASSERT_EQ(root->Rename("/" + container_ + "/f", "/" + other + "/g"), LYTFS_OK);
  std::string data;
  ASSERT_EQ(ReadAll(*root, "/" + other + "/g", &data), LYTFS_OK);
  EXPECT_EQ(data, "moving");
  EXPECT_EQ(Blobs(container_), std::vector<std::string>{});
  // Onto a container itself it is refused.
  EXPECT_EQ(root->Rename("/" + other + "/g", "/" + container_), LYTFS_ERR_NOT_SUPPORTED);
}

TEST_F(MountInteropTest, HiddenContainersShowOnlyToAnAdministrator) {
  sdk_.Run({Sdk::CreateContainer(container_, {{"trelviohidden", "1"}})});
  auto has = [&](const Entries& entries) {
    return std::find(entries.begin(), entries.end(),
                     std::make_pair(container_, uint8_t{LYTFS_DT_DIR})) != entries.end();
  };
  Session* user = Mount({});
  ASSERT_TRUE(user);
  EXPECT_FALSE(has(List(*user, "/")));
  EmulatorMountOptions admin;
  admin.administrator = true;
  Session* root = Mount(admin);
  ASSERT_TRUE(root);
  EXPECT_TRUE(has(List(*root, "/")));
}

TEST_F(MountInteropTest, AppendsThroughTheMountLayChunksOut) {
  // With 4 MiB chunks: 3 MiB stay in the base blob; 2 MiB more fill the base
  // blob to 4 MiB and put 1 MiB into chunk 0000000000400000 of a hidden chunk
  // container; one more byte rewrites that chunk with 1 MiB + 1.
  sdk_.Run({Sdk::CreateContainer(container_)});
  EmulatorMountOptions options;
  options.home_path = "/" + container_;
  options.client_settings =
      "<FileChunkSize>0x400000</FileChunkSize><MaxParallelWrites>1</MaxParallelWrites>";
  Session* s = Mount(options);
  ASSERT_TRUE(s);
  std::string content(5 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 7);
  const uint32_t create = LYTFS_O_RDWR | LYTFS_O_CREATE;
  ASSERT_EQ(AppendAndClose(*s, "/f", create, content.substr(0, 3 << 20)), LYTFS_OK);
  auto blobs = Describe(container_);
  ASSERT_EQ(blobs.count("f"), 1u);
  EXPECT_EQ(blobs["f"].size, 3u << 20);
  EXPECT_EQ(MetadataValue(blobs["f"].metadata, "trelviochunks"), "");

  ASSERT_EQ(AppendAndClose(*s, "/f", LYTFS_O_RDWR, content.substr(3 << 20)), LYTFS_OK);
  blobs = Describe(container_);
  EXPECT_EQ(blobs["f"].size, 4u << 20);
  const std::string chunks = MetadataValue(blobs["f"].metadata, "trelviochunks");
  ASSERT_EQ(chunks.size(), 36u) << blobs["f"].metadata;
  containers_.push_back(chunks);
  auto chunk_blobs = Describe(chunks);
  ASSERT_EQ(chunk_blobs.size(), 1u);
  EXPECT_EQ(chunk_blobs["0000000000400000"].size, 1u << 20);
  // The chunk container is hidden: only an administrator lists it.
  Session* user = Mount({});
  ASSERT_TRUE(user);
  for (const auto& entry : List(*user, "/")) EXPECT_NE(entry.first, chunks);

  std::string data;
  ASSERT_EQ(ReadAll(*s, "/f", &data), LYTFS_OK);
  EXPECT_TRUE(data == content);
  ASSERT_EQ(AppendAndClose(*s, "/f", LYTFS_O_WRONLY, "!"), LYTFS_OK);
  chunk_blobs = Describe(chunks);
  EXPECT_EQ(chunk_blobs["0000000000400000"].size, (1u << 20) + 1);
  lytfs_stat_t st{};
  ASSERT_EQ(s->Stat("/f", &st), LYTFS_OK);
  EXPECT_EQ(st.size, content.size() + 1);

  // Unlink takes the chunk container along.
  ASSERT_EQ(s->Unlink("/f"), LYTFS_OK);
  const std::vector<std::string> lines = sdk_.Run({Sdk::Describe(chunks)});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "container \"" + chunks + "\" missing");
}

}  // namespace
