// Path operations of a real mount of the emulator, through the stand-in host
// and the shared library loaded with dlopen. Each test works in a container
// of its own: by default the mount's HomePath is that container, so the
// mount's root is the container; tests about the account root mount without
// a HomePath. Every container a test makes is removed afterwards through an
// administrator mount.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "host/lyt_host.h"
#include "tests/e2e/emulator_mount.h"

namespace {

using LytHost::Session;
using LytHost::StatusName;
using LytTest::EmulatorMountOptions;

constexpr uint32_t kAccessDenied = 0x00040014;

// Names and types of a listing, in the order given.
std::vector<std::pair<std::string, uint8_t>> NamesAndTypes(
    const std::vector<LytHost::DirEntry>& entries) {
  std::vector<std::pair<std::string, uint8_t>> out;
  for (const auto& entry : entries) out.emplace_back(entry.name, entry.type);
  return out;
}

bool AllZero(const lytfs_stat_t& st) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&st);
  return std::all_of(bytes, bytes + sizeof st, [](unsigned char b) { return b == 0; });
}

using LytTest::GetFile;
using LytTest::PutFile;

class MountOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(LytTest::EmulatorPort("http"), 0u) << "the emulator fixture is not running";
    ASSERT_FALSE(scratch_.path().empty());
    std::string error;
    library_ = LytHost::Library::Load(LYT_SO_PATH, &error);
    ASSERT_TRUE(library_) << error;
    container_ = Container();
    EmulatorMountOptions options;
    options.home_path = "/" + container_;
    session_ = Mount(options);
    ASSERT_TRUE(session_);
  }

  void TearDown() override {
    for (auto& session : sessions_) {
      if (session->record().handle) {
        EXPECT_EQ(Unmount(*session), LYTFS_OK);
      }
    }
    if (!library_) return;
    // The account root with administrator rights removes containers with
    // whatever they still hold.
    EmulatorMountOptions admin;
    admin.administrator = true;
    if (Session* cleanup = Mount(admin)) {
      for (const std::string& name : containers_) cleanup->Rmdir("/" + name);
      Unmount(*cleanup);
    }
  }

  // A fresh container name, removed at the end of the test.
  std::string Container() {
    containers_.push_back(LytTest::FreshContainerName("ops"));
    return containers_.back();
  }

  // A new mount of the emulator with `options`, kept (and unmounted, if the
  // test has not) by the fixture; null with a test failure when the mount
  // fails.
  Session* Mount(const EmulatorMountOptions& options) {
    return LytTest::MountConfiguration(*library_, scratch_.path(),
                                       LytTest::EmulatorConfiguration(options), sessions_);
  }

  // Unmounts; once that succeeds the record is cleared, so that nothing is
  // left for the fixture to unmount.
  static uint32_t Unmount(Session& session) {
    const uint32_t status = session.Unmount();
    if (status == LYTFS_OK) *session.mutable_record() = lytfs_mount_t{};
    return status;
  }

  std::vector<std::pair<std::string, uint8_t>> List(Session& session, const std::string& path) {
    uint32_t status = 0;
    auto entries = LytTest::ListDirectory(session, path, &status);
    EXPECT_EQ(status, LYTFS_OK) << StatusName(status) << " listing " << path;
    return NamesAndTypes(entries);
  }

  LytTest::ScratchDir scratch_;
  std::unique_ptr<LytHost::Library> library_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::vector<std::string> containers_;
  std::string container_;
  Session* session_ = nullptr;  // the mount of container_
};

TEST_F(MountOpsTest, MkdirStatAndRmdir) {
  Session& s = *session_;
  lytfs_stat_t st;
  std::memset(&st, 0x5A, sizeof st);
  EXPECT_EQ(s.Stat("/d", &st), LYTFS_ERR_NOT_FOUND);
  EXPECT_TRUE(AllZero(st)) << "a failed stat left bytes in the record";

  ASSERT_EQ(s.Mkdir("/d"), LYTFS_OK);
  ASSERT_EQ(s.Mkdir("/d/e"), LYTFS_OK);
  EXPECT_EQ(s.Stat("/d", &st), LYTFS_OK);
  EXPECT_EQ(st.blksize, 4096u);
  EXPECT_EQ(s.Stat("/d/e", &st), LYTFS_OK);
  EXPECT_EQ(s.Stat("d//e/", &st), LYTFS_OK) << "the directory resolves repeated separators";

  // A directory that still holds one is refused and kept.
  uint32_t status = s.Rmdir("/d");
  EXPECT_EQ(status, kAccessDenied) << StatusName(status);
  EXPECT_EQ(s.Stat("/d", &st), LYTFS_OK);

  EXPECT_EQ(s.Rmdir("/d/e"), LYTFS_OK);
  EXPECT_EQ(s.Stat("/d/e", &st), LYTFS_ERR_NOT_FOUND);
  EXPECT_EQ(s.Rmdir("/d"), LYTFS_OK);
  EXPECT_EQ(s.Stat("/d", &st), LYTFS_ERR_NOT_FOUND);
  EXPECT_EQ(List(s, "/"), (std::vector<std::pair<std::string, uint8_t>>{}));
}

// The root describes itself, whether its listing is empty (a fresh
// container) or not (the account root), and directories show size 0.
TEST_F(MountOpsTest, StatOfTheRootAndOfDirectoriesGivesDirectoryRecords) {
  Session& s = *session_;
  lytfs_stat_t st;
  std::memset(&st, 0x5A, sizeof st);
  uint32_t status = s.Stat("/", &st);
  ASSERT_EQ(status, LYTFS_OK) << "an empty root: " << StatusName(status);
  EXPECT_EQ(st.size, 0u);
  EXPECT_EQ(st.allocated, 0u);
  EXPECT_EQ(st.blksize, 4096u);
  ASSERT_EQ(s.Mkdir("/a"), LYTFS_OK);
  ASSERT_EQ(s.Mkdir("/a/b"), LYTFS_OK);
  for (const char* path : {"/", "/a", "/a/b", "/a/..", "/a/b/../"}) {
    std::memset(&st, 0x5A, sizeof st);
    status = s.Stat(path, &st);
    ASSERT_EQ(status, LYTFS_OK) << path << ": " << StatusName(status);
    EXPECT_EQ(st.size, 0u) << path;
    EXPECT_EQ(st.allocated, 0u) << path;
  }
  EmulatorMountOptions root_options;
  Session* root = Mount(root_options);
  ASSERT_NE(root, nullptr);
  std::memset(&st, 0x5A, sizeof st);
  status = root->Stat("/", &st);
  ASSERT_EQ(status, LYTFS_OK) << "the account root: " << StatusName(status);
  EXPECT_EQ(st.size, 0u);
  ASSERT_EQ(root->Stat("/" + container_, &st), LYTFS_OK);
  EXPECT_EQ(st.size, 0u) << "a container";
}

TEST_F(MountOpsTest, ListingShowsDirectoriesInNameOrder) {
  Session& s = *session_;
  for (const char* dir : {"/l", "/l/b", "/l/a", "/l/c", "/l/a/deep"}) ASSERT_EQ(s.Mkdir(dir), 0u);
  EXPECT_EQ(List(s, "/l"), (std::vector<std::pair<std::string, uint8_t>>{
                               {"a", LYTFS_DT_DIR}, {"b", LYTFS_DT_DIR}, {"c", LYTFS_DT_DIR}}));
  EXPECT_EQ(List(s, "/l/b"), (std::vector<std::pair<std::string, uint8_t>>{}));
  EXPECT_EQ(List(s, "/"), (std::vector<std::pair<std::string, uint8_t>>{{"l", LYTFS_DT_DIR}}));

  uint32_t status = 0;
  LytTest::ListDirectory(s, "/absent", &status);
  EXPECT_EQ(status, LYTFS_ERR_NOT_FOUND) << StatusName(status);
}

TEST_F(MountOpsTest, HomePathIsCreatedAndIsTheMountsRoot) {
  // A nested HomePath: the container and both marker blobs are made by the
  // mount, and what the mount creates lands below them.
  const std::string home = Container();
  EmulatorMountOptions options;
  options.home_path = "/" + home + "/x/y";
  Session* nested = Mount(options);
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->Mkdir("/inside"), LYTFS_OK);
  EXPECT_EQ(List(*nested, "/"),
            (std::vector<std::pair<std::string, uint8_t>>{{"inside", LYTFS_DT_DIR}}));

  Session* root = Mount({});
  ASSERT_TRUE(root);
  lytfs_stat_t st;
  EXPECT_EQ(root->Stat("/" + home + "/x", &st), LYTFS_OK);
  EXPECT_EQ(List(*root, "/" + home + "/x/y"),
            (std::vector<std::pair<std::string, uint8_t>>{{"inside", LYTFS_DT_DIR}}));

  // Mounting the same HomePath again finds it in place.
  Session* again = Mount(options);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Stat("/inside", &st), LYTFS_OK);
}

TEST_F(MountOpsTest, AccountRootListsContainersAndMkdirMakesOne) {
  Session* root = Mount({});
  ASSERT_TRUE(root);
  const std::string fresh = Container();
  ASSERT_EQ(root->Mkdir("/" + fresh), LYTFS_OK);
  auto names = List(*root, "/");
  EXPECT_NE(std::find(names.begin(), names.end(), std::make_pair(fresh, uint8_t{LYTFS_DT_DIR})),
            names.end());
  EXPECT_NE(
      std::find(names.begin(), names.end(), std::make_pair(container_, uint8_t{LYTFS_DT_DIR})),
      names.end());
  lytfs_stat_t st;
  EXPECT_EQ(root->Stat("/" + fresh, &st), LYTFS_OK);
  // A container cannot be renamed, nor can anything be renamed onto one.
  EXPECT_EQ(root->Rename("/" + fresh, "/" + fresh + "x"), LYTFS_ERR_NOT_SUPPORTED);
  // The empty container goes with rmdir even without administrator rights.
  EXPECT_EQ(root->Rmdir("/" + fresh), LYTFS_OK);
  EXPECT_EQ(root->Stat("/" + fresh, &st), LYTFS_ERR_NOT_FOUND);
}

TEST_F(MountOpsTest, OnlyAnAdministratorRemovesAContainerThatIsNotEmpty) {
  ASSERT_EQ(session_->Mkdir("/keep"), LYTFS_OK);
  Session* user = Mount({});
  ASSERT_TRUE(user);
  uint32_t status = user->Rmdir("/" + container_);
  EXPECT_EQ(status, kAccessDenied) << StatusName(status);
  lytfs_stat_t st;
  EXPECT_EQ(user->Stat("/" + container_ + "/keep", &st), LYTFS_OK);

  EmulatorMountOptions admin;
  admin.administrator = true;
  Session* root = Mount(admin);
  ASSERT_TRUE(root);
  // Below a container the rule holds for administrators too.
  status = root->Mkdir("/" + container_ + "/keep/sub");
  ASSERT_EQ(status, LYTFS_OK);
  status = root->Rmdir("/" + container_ + "/keep");
  EXPECT_EQ(status, kAccessDenied) << StatusName(status);
  EXPECT_EQ(root->Rmdir("/" + container_), LYTFS_OK);
  EXPECT_EQ(root->Stat("/" + container_, &st), LYTFS_ERR_NOT_FOUND);
}

TEST_F(MountOpsTest, UnmountIsRefusedWhileADirectoryIsOpen) {
  Session& s = *session_;
  ASSERT_EQ(s.Mkdir("/d"), LYTFS_OK);
  uint64_t dh = 0;
  ASSERT_EQ(s.Opendir("/d", &dh), LYTFS_OK);
  EXPECT_EQ(Unmount(s), LYTFS_ERR_OBJECTS_OPEN);
  // The mount stays usable.
  lytfs_stat_t st;
  EXPECT_EQ(s.Stat("/d", &st), LYTFS_OK);
  EXPECT_EQ(s.Closedir(dh), LYTFS_OK);
  EXPECT_EQ(Unmount(s), LYTFS_OK);
}

TEST_F(MountOpsTest, MountsMadeTogetherWorkAndOutliveEachOther) {
  // Several mounts started at once, each making its own HomePath; the
  // storage's background task manager is shared by them while any is up.
  constexpr int kMounts = 4;
  std::vector<std::string> homes;
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<std::string> paths;
  for (int i = 0; i < kMounts; ++i) {
    homes.push_back(Container());
    EmulatorMountOptions options;
    options.home_path = "/" + homes.back() + "/h";
    paths.push_back(LytTest::WriteFile(scratch_.path(), "together" + std::to_string(i) + ".xml",
                                       LytTest::EmulatorConfiguration(options)));
    sessions.push_back(std::make_unique<Session>(*library_));
  }
  std::mutex mutex;
  std::condition_variable done;
  std::vector<uint32_t> statuses(kMounts, ~0u);
  for (int i = 0; i < kMounts; ++i) {
    sessions[i]->MountAsync(paths[i].c_str(), [&, i](uint32_t status) {
      std::lock_guard<std::mutex> lock(mutex);
      statuses[i] = status;
      done.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] {
      return std::none_of(statuses.begin(), statuses.end(), [](uint32_t s) { return s == ~0u; });
    });
  }
  for (int i = 0; i < kMounts; ++i) {
    EXPECT_EQ(statuses[i], LYTFS_OK) << i;
    if (statuses[i] != LYTFS_OK) continue;
    sessions_.push_back(std::move(sessions[i]));  // unmounted by the fixture if left
  }
  ASSERT_EQ(sessions_.size(), 1u + kMounts);
  // Unmount all but the last; the last keeps working.
  for (int i = 1; i < kMounts; ++i) EXPECT_EQ(Unmount(*sessions_[i]), LYTFS_OK);
  Session& last = *sessions_[kMounts];
  ASSERT_EQ(last.Mkdir("/d"), LYTFS_OK);
  EXPECT_EQ(List(last, "/"), (std::vector<std::pair<std::string, uint8_t>>{{"d", LYTFS_DT_DIR}}));
  EXPECT_EQ(Unmount(last), LYTFS_OK);
  // And a mount made after all of them were gone works too.
  EmulatorMountOptions options;
  options.home_path = "/" + homes[0] + "/h";
  Session* later = Mount(options);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Mkdir("/e"), LYTFS_OK);
}

TEST_F(MountOpsTest, RenamingTheRootOrADirectoryMarkerIsRefused) {
  Session& s = *session_;
  ASSERT_EQ(s.Mkdir("/d"), LYTFS_OK);
  EXPECT_EQ(s.Rename("/", "/x"), LYTFS_ERR_NOT_SUPPORTED);
  const uint32_t status = s.Rename("/d", "/d");
  EXPECT_EQ(status, 0x00040009u) << StatusName(status);
  lytfs_stat_t st;
  EXPECT_EQ(s.Stat("/d", &st), LYTFS_OK);
}

TEST_F(MountOpsTest, PathsThatAreNotUtf8FailWithTheirOperationsCodes) {
  Session& s = *session_;
  const std::string bad = "/\xC3(";
  lytfs_stat_t st;
  EXPECT_EQ(s.Stat(bad, &st), LYTFS_ERR_NOT_FOUND);
  EXPECT_EQ(s.Mkdir(bad), 0x0004000au);
  EXPECT_EQ(s.Rmdir(bad), 0x00040008u);
  EXPECT_EQ(s.Unlink(bad), 0x00040008u);
  EXPECT_EQ(List(s, "/"), (std::vector<std::pair<std::string, uint8_t>>{}));
}

// ---- Files

// Files: the same fixture, its own group.
class MountFilesTest : public MountOpsTest {};

TEST_F(MountFilesTest, FileAppendSyncReadAndStat) {
  Session& s = *session_;
  uint64_t fh = 0;
  ASSERT_EQ(s.Open("/f", LYTFS_O_RDWR | LYTFS_O_CREATE, &fh), LYTFS_OK);
  lytfs_append_status_t appended{};
  ASSERT_EQ(s.Append(fh, "hello ", 6, 0, &appended), LYTFS_OK);
  EXPECT_EQ(appended.written, 6u);
  ASSERT_EQ(s.Append(fh, "world", 5, 0, &appended), LYTFS_OK);
  // Bytes appended but not yet committed are read back from the buffer.
  char buffer[32] = {};
  uint64_t count = 0;
  ASSERT_EQ(s.Read(fh, buffer, sizeof buffer, 0, &count), LYTFS_OK);
  EXPECT_EQ(std::string(buffer, count), "hello world");
  ASSERT_EQ(s.Sync(fh), LYTFS_OK);
  lytfs_stat_t st{};
  ASSERT_EQ(s.Fstat(fh, &st), LYTFS_OK);
  EXPECT_EQ(st.size, 11u);
  // The file is append-only.
  EXPECT_NE(s.Write(fh, "X", 1, 0, &count), LYTFS_OK);
  EXPECT_NE(s.Truncate(fh, 0), LYTFS_OK);
  ASSERT_EQ(s.Close(fh), LYTFS_OK);

  ASSERT_EQ(s.Stat("/f", &st), LYTFS_OK);
  EXPECT_EQ(st.size, 11u);
  std::string data;
  ASSERT_EQ(GetFile(s, "/f", &data, 4), LYTFS_OK);
  EXPECT_EQ(data, "hello world");
  ASSERT_EQ(s.Open("/f", LYTFS_O_RDONLY, &fh), LYTFS_OK);
  ASSERT_EQ(s.Read(fh, buffer, sizeof buffer, 6, &count), LYTFS_OK);
  EXPECT_EQ(std::string(buffer, count), "world");
  ASSERT_EQ(s.Read(fh, buffer, sizeof buffer, 11, &count), LYTFS_OK);
  EXPECT_EQ(count, 0u) << "a read at the end gives nothing";
  ASSERT_EQ(s.Close(fh), LYTFS_OK);
}

TEST_F(MountFilesTest, OpenFlagsAgainstExistingAndMissingFiles) {
  Session& s = *session_;
  ASSERT_EQ(PutFile(s, "/f", "data"), LYTFS_OK);
  uint64_t fh = 0;
  EXPECT_EQ(s.Open("/f", LYTFS_O_RDONLY | LYTFS_O_CREATE | LYTFS_O_EXCL, &fh), LYTFS_ERR_EXISTS);
  EXPECT_EQ(s.Open("/missing", LYTFS_O_RDONLY, &fh), LYTFS_ERR_NOT_FOUND);
  EXPECT_EQ(s.Open("/f", LYTFS_O_RDONLY | LYTFS_O_TRUNC, &fh), LYTFS_ERR_READ_ONLY);
  EXPECT_EQ(s.Open("/f", LYTFS_O_CREATE, &fh), LYTFS_ERR_INVALID_USAGE);
  std::string data;
  ASSERT_EQ(GetFile(s, "/f", &data), LYTFS_OK);
  EXPECT_EQ(data, "data") << "refused opens changed the file";

  // Truncate empties an existing file before the open returns.
  ASSERT_EQ(s.Open("/f", LYTFS_O_WRONLY | LYTFS_O_TRUNC, &fh), LYTFS_OK);
  lytfs_stat_t st{};
  EXPECT_EQ(s.Stat("/f", &st), LYTFS_OK);
  EXPECT_EQ(st.size, 0u);
  ASSERT_EQ(s.Close(fh), LYTFS_OK);
  // A write-only create of a missing file makes it.
  ASSERT_EQ(s.Open("/new", LYTFS_O_WRONLY | LYTFS_O_CREATE, &fh), LYTFS_OK);
  ASSERT_EQ(s.Close(fh), LYTFS_OK);
  EXPECT_EQ(s.Stat("/new", &st), LYTFS_OK);
}

TEST_F(MountFilesTest, ListingOfADirectoryWithFilesAndASubdirectory) {
  Session& s = *session_;
  ASSERT_EQ(s.Mkdir("/l"), LYTFS_OK);
  ASSERT_EQ(s.Mkdir("/l/a"), LYTFS_OK);
  ASSERT_EQ(PutFile(s, "/l/c", "ccc"), LYTFS_OK);
  ASSERT_EQ(PutFile(s, "/l/b", "bb"), LYTFS_OK);
  ASSERT_EQ(PutFile(s, "/l/a/inner", "x"), LYTFS_OK);
  EXPECT_EQ(List(s, "/l"), (std::vector<std::pair<std::string, uint8_t>>{
                               {"a", LYTFS_DT_DIR}, {"b", LYTFS_DT_REG}, {"c", LYTFS_DT_REG}}));
  lytfs_stat_t st{};
  ASSERT_EQ(s.Stat("/l/b", &st), LYTFS_OK);
  EXPECT_EQ(st.size, 2u);
  ASSERT_EQ(s.Stat("/l/c", &st), LYTFS_OK);
  EXPECT_EQ(st.size, 3u);
  EXPECT_NE(st.mtime, 0);
}

// Names are kept byte for byte through the service's listing: leading,
// trailing and repeated spaces, and a name of spaces only, list and stat
// under exactly the name they were written with, in the root and below.
TEST_F(MountFilesTest, NamesWithSpacesRoundTripThroughListingAndStat) {
  Session& s = *session_;
  const std::vector<std::string> names = {" lead", "a  b", "x ", "  ", "  two   gaps  "};
  ASSERT_EQ(s.Mkdir("/ d  "), LYTFS_OK);
  for (const std::string& dir : {std::string(), std::string("/ d  ")}) {
    SCOPED_TRACE("directory '" + dir + "'");
    std::vector<std::pair<std::string, uint8_t>> expected;
    for (const std::string& name : names) {
      ASSERT_EQ(PutFile(s, dir + "/" + name, name + "!"), LYTFS_OK) << "'" << name << "'";
      expected.emplace_back(name, LYTFS_DT_REG);
    }
    if (dir.empty()) expected.emplace_back(" d  ", LYTFS_DT_DIR);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(List(s, dir.empty() ? "/" : dir), expected);
    for (const std::string& name : names) {
      lytfs_stat_t st{};
      ASSERT_EQ(s.Stat(dir + "/" + name, &st), LYTFS_OK) << "'" << name << "'";
      EXPECT_EQ(st.size, name.size() + 1) << "'" << name << "'";
      std::string data;
      ASSERT_EQ(GetFile(s, dir + "/" + name, &data), LYTFS_OK);
      EXPECT_EQ(data, name + "!");
    }
  }
  // A directory whose only file is named " " is not empty: the emptiness
  // check must not take that blob ("e/ ") for the directory's own marker.
  ASSERT_EQ(s.Mkdir("/e"), LYTFS_OK);
  ASSERT_EQ(PutFile(s, "/e/ ", "kept"), LYTFS_OK);
  EXPECT_NE(s.Rmdir("/e"), LYTFS_OK);
  std::string data;
  EXPECT_EQ(GetFile(s, "/e/ ", &data), LYTFS_OK);
  EXPECT_EQ(data, "kept");
}

// mkdir needs an existing parent directory and a free name: a missing
// parent is not found, a file or directory of that name exists already, and
// neither refusal leaves anything behind.
TEST_F(MountFilesTest, MkdirChecksTheParentAndAnExistingEntry) {
  Session& s = *session_;
  ASSERT_EQ(s.Mkdir("/d"), LYTFS_OK);
  ASSERT_EQ(PutFile(s, "/f", "data"), LYTFS_OK);
  struct Case {
    const char* path;
    uint32_t status;
  } cases[] = {
      {"/nope/x", LYTFS_ERR_NOT_FOUND}, {"/d/nope/x", LYTFS_ERR_NOT_FOUND},
      {"/f/x", LYTFS_ERR_NOT_FOUND},    {"/d", LYTFS_ERR_EXISTS},
      {"/d/", LYTFS_ERR_EXISTS},        {"/f", LYTFS_ERR_EXISTS},
  };
  for (const Case& c : cases) {
    const uint32_t status = s.Mkdir(c.path);
    EXPECT_EQ(status, c.status) << c.path << ": " << StatusName(status);
  }
  lytfs_stat_t st{};
  EXPECT_EQ(s.Stat("/nope", &st), LYTFS_ERR_NOT_FOUND);
  EXPECT_EQ(s.Stat("/nope/x", &st), LYTFS_ERR_NOT_FOUND);
  EXPECT_EQ(List(s, "/"), (std::vector<std::pair<std::string, uint8_t>>{{"d", LYTFS_DT_DIR},
                                                                        {"f", LYTFS_DT_REG}}));
  std::string data;
  ASSERT_EQ(GetFile(s, "/f", &data), LYTFS_OK);
  EXPECT_EQ(data, "data");
  ASSERT_EQ(s.Mkdir("/d/sub"), LYTFS_OK);
  // An existing container, seen from the account root.
  EmulatorMountOptions root_options;
  Session* root = Mount(root_options);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Mkdir("/" + container_), LYTFS_ERR_EXISTS);
}

TEST_F(MountFilesTest, UnlinkRemovesFilesOnly) {
  Session& s = *session_;
  ASSERT_EQ(PutFile(s, "/f", "data"), LYTFS_OK);
  ASSERT_EQ(s.Mkdir("/d"), LYTFS_OK);
  EXPECT_EQ(s.Unlink("/f"), LYTFS_OK);
  lytfs_stat_t st;
  EXPECT_EQ(s.Stat("/f", &st), LYTFS_ERR_NOT_FOUND);
  EXPECT_EQ(s.Unlink("/f"), LYTFS_ERR_NOT_FOUND);
  EXPECT_NE(s.Unlink("/"), LYTFS_OK);
  EXPECT_EQ(s.Stat("/d", &st), LYTFS_OK);
}

// A file unlinked while open stays removed: the open's next sync fails
// with not-found instead of writing the file back.
TEST_F(MountFilesTest, SyncAfterUnlinkOfAnOpenFileDoesNotRecreateIt) {
  Session& s = *session_;
  uint64_t fh = 0;
  ASSERT_EQ(s.Open("/f", LYTFS_O_RDWR | LYTFS_O_CREATE, &fh), LYTFS_OK);
  lytfs_append_status_t appended{};
  ASSERT_EQ(s.Append(fh, "abc", 3, 0, &appended), LYTFS_OK);
  ASSERT_EQ(s.Sync(fh), LYTFS_OK);
  ASSERT_EQ(s.Unlink("/f"), LYTFS_OK);
  ASSERT_EQ(s.Append(fh, "def", 3, 0, &appended), LYTFS_OK);
  const uint32_t status = s.Sync(fh);
  EXPECT_EQ(status, LYTFS_ERR_NOT_FOUND) << StatusName(status);
  s.Close(fh);  // whatever the close reports, the file stays gone
  lytfs_stat_t st{};
  EXPECT_EQ(s.Stat("/f", &st), LYTFS_ERR_NOT_FOUND);
  EXPECT_EQ(List(s, "/"), (std::vector<std::pair<std::string, uint8_t>>{}));
}

TEST_F(MountFilesTest, RenameAndRenameSafe) {
  Session& s = *session_;
  ASSERT_EQ(PutFile(s, "/a", "alpha"), LYTFS_OK);
  ASSERT_EQ(PutFile(s, "/b", "beta"), LYTFS_OK);
  ASSERT_EQ(s.Mkdir("/d"), LYTFS_OK);

  // rename_safe never replaces an entry.
  EXPECT_EQ(s.RenameSafe("/a", "/b"), LYTFS_ERR_EXISTS);
  std::string data;
  ASSERT_EQ(GetFile(s, "/b", &data), LYTFS_OK);
  EXPECT_EQ(data, "beta");
  ASSERT_EQ(GetFile(s, "/a", &data), LYTFS_OK);
  EXPECT_EQ(data, "alpha");

  ASSERT_EQ(s.RenameSafe("/a", "/d/a2"), LYTFS_OK);
  lytfs_stat_t st;
  EXPECT_EQ(s.Stat("/a", &st), LYTFS_ERR_NOT_FOUND);
  ASSERT_EQ(GetFile(s, "/d/a2", &data), LYTFS_OK);
  EXPECT_EQ(data, "alpha");

  // rename replaces the target.
  ASSERT_EQ(s.Rename("/d/a2", "/b"), LYTFS_OK);
  ASSERT_EQ(GetFile(s, "/b", &data), LYTFS_OK);
  EXPECT_EQ(data, "alpha");
  EXPECT_EQ(s.Stat("/d/a2", &st), LYTFS_ERR_NOT_FOUND);

  // An open file is renamed neither away nor onto.
  uint64_t fh = 0;
  ASSERT_EQ(s.Open("/b", LYTFS_O_RDONLY, &fh), LYTFS_OK);
  EXPECT_EQ(s.Rename("/b", "/c"), LYTFS_ERR_FILE_OPEN);
  ASSERT_EQ(PutFile(s, "/e", "e"), LYTFS_OK);
  EXPECT_EQ(s.RenameSafe("/e", "/b"), LYTFS_ERR_FILE_OPEN);
  ASSERT_EQ(s.Close(fh), LYTFS_OK);
  EXPECT_EQ(s.Rename("/b", "/c"), LYTFS_OK);
  EXPECT_EQ(s.Rename("/missing", "/x"), LYTFS_ERR_NOT_FOUND);
}

TEST_F(MountFilesTest, RenameAcrossContainers) {
  Session* root = Mount({});
  ASSERT_TRUE(root);
  const std::string other = Container();
  ASSERT_EQ(root->Mkdir("/" + other), LYTFS_OK);
  ASSERT_EQ(PutFile(*session_, "/f", "moving"), LYTFS_OK);
  ASSERT_EQ(root->Rename("/" + container_ + "/f", "/" + other + "/g"), LYTFS_OK);
  std::string data;
  ASSERT_EQ(GetFile(*root, "/" + other + "/g", &data), LYTFS_OK);
  EXPECT_EQ(data, "moving");
  lytfs_stat_t st;
  EXPECT_EQ(session_->Stat("/f", &st), LYTFS_ERR_NOT_FOUND);
  // Onto a container itself it is refused.
  EXPECT_EQ(root->Rename("/" + other + "/g", "/" + other + "x"), LYTFS_ERR_NOT_SUPPORTED);
}

TEST_F(MountFilesTest, UnmountIsRefusedWhileAFileIsOpen) {
  Session& s = *session_;
  uint64_t fh = 0;
  ASSERT_EQ(s.Open("/f", LYTFS_O_RDWR | LYTFS_O_CREATE, &fh), LYTFS_OK);
  lytfs_append_status_t appended{};
  ASSERT_EQ(s.Append(fh, "abc", 3, 0, &appended), LYTFS_OK);
  EXPECT_EQ(Unmount(s), LYTFS_ERR_OBJECTS_OPEN);
  // The refused unmount lost nothing: the file stays open and usable.
  ASSERT_EQ(s.Append(fh, "def", 3, 0, &appended), LYTFS_OK);
  ASSERT_EQ(s.Close(fh), LYTFS_OK);
  ASSERT_EQ(Unmount(s), LYTFS_OK);

  EmulatorMountOptions options;
  options.home_path = "/" + container_;
  Session* again = Mount(options);
  ASSERT_TRUE(again);
  std::string data;
  ASSERT_EQ(GetFile(*again, "/f", &data), LYTFS_OK);
  EXPECT_EQ(data, "abcdef");
}

TEST_F(MountFilesTest, RandomContentSurvivesAppendsReadsAndARemount) {
  // Random bytes appended in pieces of varied sizes (1 byte up to a few
  // chunks) read back identical, through pieces that straddle chunk
  // boundaries, with read-ahead on and off, and again after a remount.
  struct Case {
    const char* settings;
    size_t size;
  } cases[] = {
      {"<FileChunkSize>0x100000</FileChunkSize><MaxParallelWrites>4</MaxParallelWrites>"
       "<MaxParallelReads>4</MaxParallelReads><KeepConnections>1</KeepConnections>",
       200u << 20},
      {"<FileChunkSize>0x400000</FileChunkSize><MaxParallelWrites>1</MaxParallelWrites>"
       "<MaxParallelReads>0</MaxParallelReads>",
       40u << 20},
  };
  std::mt19937_64 random(20261212);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    EmulatorMountOptions options;
    options.home_path = "/" + container_;
    options.client_settings = c.settings;
    Session* s = Mount(options);
    ASSERT_TRUE(s);
    std::string content(c.size, '\0');
    for (size_t i = 0; i < content.size(); i += 8) {
      const uint64_t word = random();
      std::memcpy(&content[i], &word, std::min<size_t>(8, content.size() - i));
    }
    const std::string path = "/random" + std::to_string(index++);
    uint64_t fh = 0;
    ASSERT_EQ(s->Open(path, LYTFS_O_RDWR | LYTFS_O_CREATE, &fh), LYTFS_OK);
    const size_t pieces[] = {1, 4095, 65536, 1 << 20, 3 << 20, 777777, 12, 5 << 20};
    size_t done = 0;
    for (size_t turn = 0; done < content.size(); ++turn) {
      const size_t size = std::min(pieces[turn % std::size(pieces)], content.size() - done);
      lytfs_append_status_t appended{};
      ASSERT_EQ(s->Append(fh, content.data() + done, size, 0, &appended), LYTFS_OK) << done;
      ASSERT_EQ(appended.written, size);
      done += size;
    }
    ASSERT_EQ(s->Close(fh), LYTFS_OK);
    lytfs_stat_t st{};
    ASSERT_EQ(s->Stat(path, &st), LYTFS_OK);
    EXPECT_EQ(st.size, content.size());
    std::string data;
    ASSERT_EQ(GetFile(*s, path, &data, (1 << 20) + 17), LYTFS_OK);
    EXPECT_TRUE(data == content) << "read back " << data.size() << " bytes, differing";
    ASSERT_EQ(Unmount(*s), LYTFS_OK);

    Session* again = Mount(options);
    ASSERT_TRUE(again);
    ASSERT_EQ(GetFile(*again, path, &data, 300001), LYTFS_OK);
    EXPECT_TRUE(data == content) << "after the remount: " << data.size() << " bytes, differing";
    // Removing the file takes its chunks along (and frees the emulator's memory).
    EXPECT_EQ(again->Unlink(path), LYTFS_OK);
    lytfs_stat_t gone{};
    EXPECT_EQ(again->Stat(path, &gone), LYTFS_ERR_NOT_FOUND);
  }
}

}  // namespace
