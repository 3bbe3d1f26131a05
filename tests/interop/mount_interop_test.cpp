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
    const std::string path =
        LytTest::WriteFile(scratch_.path(), "config" + std::to_string(sessions_.size()) + ".xml",
                           LytTest::EmulatorConfiguration(options));
    sessions_.push_back(std::make_unique<Session>(*library_));
    const uint32_t status = sessions_.back()->Mount(path.c_str());
    EXPECT_EQ(status, LYTFS_OK) << StatusName(status);
    return status == LYTFS_OK ? sessions_.back().get() : nullptr;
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
    data->clear();
    uint64_t fh = 0;
    uint32_t status = session.Open(path, LYTFS_O_RDONLY, &fh);
    if (status != LYTFS_OK) return status;
    std::string buffer(1 << 16, '\0');
    for (;;) {
      uint64_t count = 0;
      status = session.Read(fh, buffer.data(), buffer.size(), data->size(), &count);
      if (status != LYTFS_OK || count == 0) break;
      data->append(buffer.data(), count);
    }
    const uint32_t closed = session.Close(fh);
    return status != LYTFS_OK ? status : closed;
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

}  // namespace
