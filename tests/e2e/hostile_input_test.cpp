// Hostile input through the stand-in host and the shared library over the
// emulator: host paths that are not UTF-8, ".." walking up from a HomePath,
// names full of characters that mean something in a URL, container names
// the service refuses, configuration files built to exhaust the reader, and
// a lock directory full of things that are not journals. Each gets a clear
// error status or the right result, and nothing outside what it names
// changes; a crash fails the test binary, and a hang is caught by the
// bounded waits below (or ctest's timeout).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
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
using Listing = std::vector<std::pair<std::string, uint8_t>>;

constexpr uint32_t kBadRequest = 0x02800000 + 400;

using LytTest::GetFile;
using LytTest::PutFile;

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(LytTest::EmulatorPort("http"), 0u) << "the emulator fixture is not running";
    ASSERT_FALSE(scratch_.path().empty());
    std::string error;
    library_ = LytHost::Library::Load(LYT_SO_PATH, &error);
    ASSERT_TRUE(library_) << error;
  }

  void TearDown() override {
    for (auto& session : sessions_) {
      if (session->record().handle) {
        EXPECT_EQ(session->Unmount(), LYTFS_OK);
      }
    }
    if (!library_ || containers_.empty()) return;
    EmulatorMountOptions admin;
    admin.administrator = true;
    Session cleanup(*library_);
    const std::string path = LytTest::WriteFile(scratch_.path(), "cleanup.xml",
                                                LytTest::EmulatorConfiguration(admin));
    if (cleanup.Mount(path.c_str()) != LYTFS_OK) return;
    for (const std::string& name : containers_) cleanup.Rmdir("/" + name);
    cleanup.Unmount();
  }

  // A fresh container name, removed at the end of the test.
  std::string Container() {
    containers_.push_back(LytTest::FreshContainerName("hostile"));
    return containers_.back();
  }

  // Mounts the configuration file at `path`, waiting at most a minute; the
  // status, or ~0 when the mount did not finish in time (the session is
  // then kept alive for good, since the library still holds its record).
  uint32_t MountFile(const std::string& path, Session** mounted = nullptr) {
    auto session = std::make_unique<Session>(*library_);
    struct Wait {
      std::mutex mutex;  // guards done and status (set on the library's thread)
      std::condition_variable changed;
      bool done = false;
      uint32_t status = ~0u;
    };
    auto wait = std::make_shared<Wait>();
    session->MountAsync(path.c_str(), [wait](uint32_t status) {
      std::lock_guard<std::mutex> lock(wait->mutex);
      wait->status = status;
      wait->done = true;
      wait->changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(wait->mutex);
    if (!wait->changed.wait_for(lock, std::chrono::seconds(60), [&] { return wait->done; })) {
      ADD_FAILURE() << "the mount of " << path << " did not finish within a minute";
      session.release();  // deliberately leaked: the mount may still complete into it
      return ~0u;
    }
    const uint32_t status = wait->status;
    if (status == LYTFS_OK) {
      if (mounted) *mounted = session.get();
      sessions_.push_back(std::move(session));
    }
    return status;
  }

  Session* Mount(const EmulatorMountOptions& options) {
    const std::string path =
        LytTest::WriteFile(scratch_.path(), "config" + std::to_string(++configs_) + ".xml",
                           LytTest::EmulatorConfiguration(options));
    Session* session = nullptr;
    const uint32_t status = MountFile(path, &session);
    EXPECT_EQ(status, LYTFS_OK) << StatusName(status);
    return session;
  }

  Session* MountHome(const std::string& home) {
    EmulatorMountOptions options;
    options.home_path = home;
    return Mount(options);
  }

  // Mounts the account root (`*root`) and "/<container>/home" (`*home`),
  // with the file "outside" (holding "keep") beside that HomePath.
  void MountHomeBesideAFile(const std::string& container, Session** root, Session** home) {
    *root = Mount({});
    ASSERT_TRUE(*root);
    ASSERT_EQ((*root)->Mkdir("/" + container), LYTFS_OK);
    ASSERT_EQ(PutFile(**root, "/" + container + "/outside", "keep"), LYTFS_OK);
    ASSERT_EQ((*root)->Mkdir("/" + container + "/home"), LYTFS_OK);
    *home = MountHome("/" + container + "/home");
    ASSERT_TRUE(*home);
  }

  Listing List(Session& session, const std::string& path) {
    uint32_t status = 0;
    Listing out;
    for (const auto& entry : LytTest::ListDirectory(session, path, &status))
      out.emplace_back(entry.name, entry.type);
    EXPECT_EQ(status, LYTFS_OK) << StatusName(status) << " listing " << path;
    std::sort(out.begin(), out.end());
    return out;
  }

  LytTest::ScratchDir scratch_;
  std::unique_ptr<LytHost::Library> library_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::vector<std::string> containers_;
  int configs_ = 0;
};

// Byte sequences that are not UTF-8 (a truncated sequence, a lone
// continuation byte, overlong forms of "." and "/", an encoded surrogate,
// bytes that never occur) are refused by every path operation, in either
// argument of a rename; none is read as the character it imitates, and the
// mount's contents stay as they were.
TEST_F(HostileInputTest, PathsThatAreNotUtf8AreRefusedByEveryPathOperation) {
  const std::string home = "/" + Container();
  Session* s = MountHome(home);
  ASSERT_TRUE(s);
  ASSERT_EQ(PutFile(*s, "/f", "kept"), LYTFS_OK);
  ASSERT_EQ(s->Mkdir("/d"), LYTFS_OK);
  const std::string bad[] = {
      "/\xC3(",          "/\x80",           "/d/\xE2\x82",       "/\xC0\xAE\xC0\xAE/f",
      "/d\xC0\xAF" "f",  "/\xED\xA0\x80",   "/\xF8\x88\x80\x80\x80", "/\xFF\xFE",
  };
  for (const std::string& path : bad) {
    SCOPED_TRACE(testing::PrintToString(path));
    lytfs_stat_t st{};
    uint64_t handle = 0;
    EXPECT_NE(s->Stat(path, &st), LYTFS_OK);
    EXPECT_NE(s->Open(path, LYTFS_O_RDWR | LYTFS_O_CREATE, &handle), LYTFS_OK);
    EXPECT_NE(s->Open(path, LYTFS_O_RDONLY, &handle), LYTFS_OK);
    EXPECT_NE(s->Opendir(path, &handle), LYTFS_OK);
    EXPECT_NE(s->Mkdir(path), LYTFS_OK);
    EXPECT_NE(s->Rename("/f", path), LYTFS_OK);
    EXPECT_NE(s->RenameSafe("/f", path), LYTFS_OK);
    EXPECT_NE(s->Rename(path, "/g"), LYTFS_OK);
    EXPECT_NE(s->Unlink(path), LYTFS_OK);
    EXPECT_NE(s->Rmdir(path), LYTFS_OK);
  }
  EXPECT_EQ(List(*s, "/"), (Listing{{"d", LYTFS_DT_DIR}, {"f", LYTFS_DT_REG}}));
  EXPECT_EQ(List(*s, "/d"), Listing{});
  std::string data;
  ASSERT_EQ(GetFile(*s, "/f", &data), LYTFS_OK);
  EXPECT_EQ(data, "kept");
}

// ".." never leads above the mount's root: at the root it names the root
// itself, so a HomePath's mount creates, renames and removes only below its
// HomePath, and what lies beside or above it stays untouched and unseen.
TEST_F(HostileInputTest, DotDotStaysInsideTheHomePath) {
  const std::string container = Container();
  Session* root = nullptr;
  Session* s = nullptr;
  ASSERT_NO_FATAL_FAILURE(MountHomeBesideAFile(container, &root, &s));

  lytfs_stat_t st{};
  EXPECT_EQ(s->Stat("/..", &st), LYTFS_OK);
  EXPECT_EQ(s->Stat("/../outside", &st), LYTFS_ERR_NOT_FOUND);
  EXPECT_EQ(s->Stat("/../../" + container + "/outside", &st), LYTFS_ERR_NOT_FOUND);
  uint64_t fh = 0;
  EXPECT_EQ(s->Open("/../outside", LYTFS_O_RDONLY, &fh), LYTFS_ERR_NOT_FOUND);
  EXPECT_EQ(s->Unlink("/../outside"), LYTFS_ERR_NOT_FOUND);

  ASSERT_EQ(s->Mkdir("/../x"), LYTFS_OK);
  ASSERT_EQ(s->Mkdir("/x/../../../y"), LYTFS_OK);
  ASSERT_EQ(PutFile(*s, "/../../../f", "in"), LYTFS_OK);
  ASSERT_EQ(PutFile(*s, "/x/../../g", "in"), LYTFS_OK);
  // A rename onto a name up there lands inside too.
  ASSERT_EQ(s->Rename("/g", "/../../outside"), LYTFS_OK);
  EXPECT_NE(s->Rmdir("/../.."), LYTFS_OK);
  EXPECT_NE(s->Rename("/..", "/z"), LYTFS_OK);

  const Listing inside = {{"f", LYTFS_DT_REG},
                          {"outside", LYTFS_DT_REG},
                          {"x", LYTFS_DT_DIR},
                          {"y", LYTFS_DT_DIR}};
  EXPECT_EQ(List(*s, "/"), inside);
  EXPECT_EQ(List(*s, "/.."), inside);
  EXPECT_EQ(List(*s, "/x/../.."), inside);
  // Seen from the account root: only the HomePath changed.
  EXPECT_EQ(List(*root, "/" + container),
            (Listing{{"home", LYTFS_DT_DIR}, {"outside", LYTFS_DT_REG}}));
  EXPECT_EQ(List(*root, "/" + container + "/home"), inside);
  std::string data;
  ASSERT_EQ(GetFile(*root, "/" + container + "/outside", &data), LYTFS_OK);
  EXPECT_EQ(data, "keep");
  ASSERT_EQ(GetFile(*root, "/" + container + "/home/outside", &data), LYTFS_OK);
  EXPECT_EQ(data, "in");
  for (const char* name : {"/x", "/y", "/f"})
    EXPECT_EQ(root->Stat(name, &st), LYTFS_ERR_NOT_FOUND) << name << " became a container";

  // A HomePath that is a container: ".." does not reach the account root.
  Session* top = MountHome("/" + container);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->Mkdir("/../" + container + "x"), LYTFS_OK);
  EXPECT_EQ(root->Stat("/" + container + "x", &st), LYTFS_ERR_NOT_FOUND);
  EXPECT_EQ(root->Stat("/" + container + "/" + container + "x", &st), LYTFS_OK);
}

// Names with blanks, "%" (also followed by hex digits, as if already
// encoded), "+", "?", "#", "=", "&", other punctuation and non-ASCII letters
// are kept byte for byte: a file of that name is created, listed, stat'ed,
// read back and renamed to another such name, in the root and in a
// directory whose own name is just as awkward. A backslash, which the
// service would take for a separator, is refused and leaves nothing behind.
TEST_F(HostileInputTest, AwkwardNamesRoundTripThroughBlobNames) {
  Session* s = MountHome("/" + Container());
  ASSERT_TRUE(s);
  const std::vector<std::string> names = {
      "a b",      "100%",       "%41",          "%2e%2e",          "a+b",
      "q?x=1",    "h#x",        "e=mc&x=y",     "~$'(),;@!*[]",    "\xC3\xA4\xC3\xB6",
      "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80 x", ".hidden", "a..b",
  };
  const std::string dir = "/d ?#%+\xC3\xA9";
  ASSERT_EQ(s->Mkdir(dir), LYTFS_OK);
  for (const std::string& parent : {std::string(), dir}) {
    SCOPED_TRACE("in '" + parent + "'");
    Listing expected;
    for (const std::string& name : names) {
      ASSERT_EQ(PutFile(*s, parent + "/" + name, "<" + name + ">"), LYTFS_OK) << name;
      expected.emplace_back(name, LYTFS_DT_REG);
    }
    if (parent.empty()) expected.emplace_back(dir.substr(1), LYTFS_DT_DIR);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(List(*s, parent.empty() ? "/" : parent), expected);
    Listing renamed;
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const std::string path = parent + "/" + name;
      lytfs_stat_t st{};
      ASSERT_EQ(s->Stat(path, &st), LYTFS_OK);
      EXPECT_EQ(st.size, name.size() + 2);
      std::string data;
      ASSERT_EQ(GetFile(*s, path, &data), LYTFS_OK);
      EXPECT_EQ(data, "<" + name + ">");
      const std::string target = parent + "/#%20" + name + "?";
      ASSERT_EQ(s->Rename(path, target), LYTFS_OK);
      EXPECT_EQ(s->Stat(path, &st), LYTFS_ERR_NOT_FOUND);
      ASSERT_EQ(GetFile(*s, target, &data), LYTFS_OK);
      EXPECT_EQ(data, "<" + name + ">");
      renamed.emplace_back("#%20" + name + "?", LYTFS_DT_REG);
    }
    if (parent.empty()) renamed.emplace_back(dir.substr(1), LYTFS_DT_DIR);
    std::sort(renamed.begin(), renamed.end());
    EXPECT_EQ(List(*s, parent.empty() ? "/" : parent), renamed);
  }

  const Listing before = List(*s, "/");
  for (const char* path : {"/a\\b", "/\\", "/d\\..\\x", "/a\nb", "/a\tb", "/a\x01", "/\x7f", "/a\rb"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(PutFile(*s, path, "x"), LYTFS_OK);
    EXPECT_NE(s->Mkdir(path), LYTFS_OK);
    EXPECT_NE(s->Rename("/#%20a b?", path), LYTFS_OK);
    lytfs_stat_t st{};
    EXPECT_NE(s->Stat(path, &st), LYTFS_OK);
  }
  EXPECT_EQ(List(*s, "/"), before);
}

// Container names the service refuses (upper case, too short or too long,
// characters or hyphens it does not allow): the service's "400 Bad Request"
// as the status of mkdir, create and a mount whose HomePath names one, "not
// found" for stat, a failure for listing; nothing is created.
TEST_F(HostileInputTest, ContainerNamesTheServiceRefusesFailCleanly) {
  Session* root = Mount({});
  ASSERT_TRUE(root);
  const std::string names[] = {"UPPER", "Mixed1", "ab", "a", "a--b", "-ab", "ab-", "a_b", "a.b",
                               std::string(64, 'a')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    uint32_t status = root->Mkdir("/" + name);
    EXPECT_EQ(status, kBadRequest) << StatusName(status);
    status = PutFile(*root, "/" + name + "/f", "x");
    EXPECT_EQ(status, kBadRequest) << StatusName(status);
    EXPECT_NE(root->Mkdir("/" + name + "/d"), LYTFS_OK);
    lytfs_stat_t st{};
    EXPECT_EQ(root->Stat("/" + name, &st), LYTFS_ERR_NOT_FOUND);
    EXPECT_NE(root->Stat("/" + name + "/f", &st), LYTFS_OK);
    LytTest::ListDirectory(*root, "/" + name, &status);
    EXPECT_NE(status, LYTFS_OK);

    const std::string config = LytTest::WriteFile(
        scratch_.path(), "home.xml", [&] {
          EmulatorMountOptions options;
          options.home_path = "/" + name + "/h";
          return LytTest::EmulatorConfiguration(options);
        }());
    status = MountFile(config);
    EXPECT_EQ(status, kBadRequest) << StatusName(status);
  }
  // The listing of the account root may have grown by other tests'
  // containers, but holds none of these.
  for (const auto& [name, type] : List(*root, "/")) {
    EXPECT_EQ(std::find(std::begin(names), std::end(names), name), std::end(names)) << name;
  }
}

// Configuration files built against the reader: nesting far deeper than any
// configuration, a file past the size limit, endless input, a directory,
// binary noise. Each fails the mount with the configuration status, promptly.
TEST_F(HostileInputTest, HostileConfigurationsFailTheMount) {
  const std::string valid = LytTest::EmulatorConfiguration({});
  const std::string head = "<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>";
  std::string deep = head;
  for (int i = 0; i < 100000; ++i) deep += "<x>";
  for (int i = 0; i < 100000; ++i) deep += "</x>";
  deep += "</AzureSettings>";
  // More elements and attributes than the reader's node budget.
  std::string wide = head + "<UserSettings>";
  for (int i = 0; i < 600000; ++i) wide += "<e a='1'/>";
  wide += "</UserSettings></AzureSettings>";
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"deep", LytTest::WriteFile(scratch_.path(), "deep.xml", deep)},
      {"oversized comment",
       LytTest::WriteFile(scratch_.path(), "big.xml",
                          "<!--" + std::string((64u << 20) + 16, '-').replace(0, 1, " ") +
                              " -->" + valid)},
      {"oversized text", LytTest::WriteFile(scratch_.path(), "text.xml",
                                            head + "<ApiVersion>" +
                                                std::string((64u << 20) + 16, 'v') +
                                                "</ApiVersion></AzureSettings>")},
      {"too many nodes", LytTest::WriteFile(scratch_.path(), "wide.xml", wide)},
      {"endless", "/dev/zero"},
      {"directory", scratch_.path()},
      {"binary", LytTest::WriteFile(scratch_.path(), "noise.xml",
                                    std::string("\x00\x01\x02\xff\x40\x56\x02", 7) +
                                        std::string(5000, '\x9f'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t status = MountFile(c.path);
    EXPECT_EQ(status, LYTFS_ERR_CONFIGURATION) << StatusName(status);
  }

  // HomePaths that would leave their container or cannot be a path: the
  // mount fails without creating anything; text that is not UTF-8 fails
  // as a configuration error.
  const std::string container = Container();
  struct Home {
    std::string path;
    uint32_t status;
  } homes[] = {
      {"/" + container + "/../" + container + "x", 0x00040029},
      {"/" + container + "/a/../..", 0x00040029},
      {"/" + container + "/./a", 0x00040029},
      {container + "/relative", 0x00040029},
      {"/" + container + "/a\\b", 0x00040029},
      {"/" + container + "/\xFF\xFE", LYTFS_ERR_CONFIGURATION},
      {"/" + container + "/\xC0\xAE\xC0\xAE", LYTFS_ERR_CONFIGURATION},
  };
  for (const Home& h : homes) {
    SCOPED_TRACE(testing::PrintToString(h.path));
    EmulatorMountOptions options;
    options.home_path = h.path;
    const uint32_t status = MountFile(
        LytTest::WriteFile(scratch_.path(), "home.xml", LytTest::EmulatorConfiguration(options)));
    EXPECT_EQ(status, h.status) << StatusName(status);
  }
  Session* root = Mount({});
  ASSERT_TRUE(root);
  lytfs_stat_t st{};
  EXPECT_EQ(root->Stat("/" + container, &st), LYTFS_ERR_NOT_FOUND);
  EXPECT_EQ(root->Stat("/" + container + "x", &st), LYTFS_ERR_NOT_FOUND);
}

// A lock directory that holds, under journal names, things that are not
// journals of this library: binary noise, a line without end, malformed
// records, a directory, links to nothing and to endless input, a pipe with
// no writer. The mount skips what it cannot read, keeps its own journal
// there, and works; the garbage is left alone.
TEST_F(HostileInputTest, LockDirectoryWithGarbageJournals) {
  const std::string locks = scratch_.path() + "/locks";
  ASSERT_EQ(::mkdir(locks.c_str(), 0755), 0);
  int n = 0;
  auto journal = [&] {
    char guid[64];
    std::snprintf(guid, sizeof guid, "%08X-0000-4000-8000-%012X", 0xABCD0000u + n, 0x123456 + n);
    ++n;
    return locks + "/AZURE-" + guid + ".lockstorage";
  };
  auto write = [&](const std::string& bytes) {
    const std::string path = journal();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  std::string noise(1 << 20, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  write(noise);
  write(std::string(8 << 20, 'L'));  // one line, no end
  write("LOCK\n\nUNLOCK\t1\nLOCK\t99999999999999999999999\tf\tid\nLOCK\t1\t\t\n"
        "LOCK\t0x\tf\tid\nLOCK\t-5\tf\tid\nUNLOCK\t1\tnever\tlocked\n\t\t\t\t\n" +
        std::string(5000, '\t') + "\n" + std::string("LOCK\t1\tf\0x\tid\n", 14) +
        "LOCK\t1\tf\tid");
  ASSERT_EQ(::mkdir(journal().c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/nonexistent/lyt", journal().c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", journal().c_str()), 0);
  const std::string pipe = journal();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const std::string unreadable = write("LOCK\t1\tf\tid\n");
  ::chmod(unreadable.c_str(), 0);

  EmulatorMountOptions options;
  options.home_path = "/" + Container();
  options.lock_directory = locks;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Session* s = Mount(options);
    ASSERT_TRUE(s);
    ASSERT_EQ(PutFile(*s, "/f" + std::to_string(round), "data"), LYTFS_OK);
    std::string data;
    EXPECT_EQ(GetFile(*s, "/f" + std::to_string(round), &data), LYTFS_OK);
    EXPECT_EQ(data, "data");
    EXPECT_EQ(s->Unmount(), LYTFS_OK);
    *s->mutable_record() = lytfs_mount_t{};
  }
  struct stat st {};
  EXPECT_EQ(::lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(::stat(unreadable.c_str(), &st), 0);
}

// A file renamed onto the mount's root (however the path spells it) or onto
// a directory would take the place of a directory marker, which is the
// HomePath's own marker in the case of the root: the directory would vanish
// and the file with it. Such a rename is refused, and both stay as they were.
TEST_F(HostileInputTest, RenameOntoTheRootOrADirectoryIsRefused) {
  const std::string container = Container();
  Session* root = Mount({});
  ASSERT_TRUE(root);
  ASSERT_EQ(root->Mkdir("/" + container), LYTFS_OK);
  ASSERT_EQ(root->Mkdir("/" + container + "/home"), LYTFS_OK);
  Session* s = MountHome("/" + container + "/home");
  ASSERT_TRUE(s);
  ASSERT_EQ(PutFile(*s, "/r", "moving"), LYTFS_OK);
  ASSERT_EQ(s->Mkdir("/d"), LYTFS_OK);
  ASSERT_EQ(PutFile(*s, "/d/inner", "inner"), LYTFS_OK);
  ASSERT_EQ(s->Mkdir("/e"), LYTFS_OK);
  // The root is no file name; a directory's name is taken.
  struct Case {
    const char* target;
    uint32_t status;
  } cases[] = {
      {"/", LYTFS_ERR_NOT_SUPPORTED},  {"..", LYTFS_ERR_NOT_SUPPORTED},
      {"/..", LYTFS_ERR_NOT_SUPPORTED}, {"/d/..", LYTFS_ERR_NOT_SUPPORTED},
      {"//", LYTFS_ERR_NOT_SUPPORTED},  {"/d", LYTFS_ERR_EXISTS},
      {"/d/", LYTFS_ERR_EXISTS},        {"/e", LYTFS_ERR_EXISTS},
      {"/e/", LYTFS_ERR_EXISTS},        {"/d/../e", LYTFS_ERR_EXISTS},
  };
  for (const Case& c : cases) {
    const char* target = c.target;
    SCOPED_TRACE(target);
    lytfs_stat_t st{};
    if (s->Stat("/r", &st) != LYTFS_OK) {
      ADD_FAILURE() << "the file was lost";
      ASSERT_EQ(PutFile(*s, "/r", "moving"), LYTFS_OK);
    }
    uint32_t status = s->Rename("/r", target);
    EXPECT_EQ(status, c.status) << StatusName(status);
    status = s->RenameSafe("/r", target);
    EXPECT_EQ(status, LYTFS_ERR_EXISTS) << StatusName(status);
    // Nor does a new file take a directory's name.
    uint64_t fh = 0;
    status = s->Open(target, LYTFS_O_RDWR | LYTFS_O_CREATE, &fh);
    EXPECT_EQ(status, LYTFS_ERR_OPEN_FAILED) << StatusName(status);
    if (status == LYTFS_OK) s->Close(fh);
  }
  // A rename needs an existing directory as the target's parent, as mkdir
  // does: under a file or a missing directory it would make a file and a
  // directory of one name.
  ASSERT_EQ(PutFile(*s, "/f", "file"), LYTFS_OK);
  for (const char* target : {"/f/sub", "/missing/sub", "/r/sub"}) {
    SCOPED_TRACE(target);
    const uint32_t status = s->Rename("/r", target);
    EXPECT_EQ(status, LYTFS_ERR_NOT_FOUND) << StatusName(status);
  }
  ASSERT_EQ(s->Unlink("/f"), LYTFS_OK);
  EXPECT_EQ(List(*s, "/"), (Listing{{"d", LYTFS_DT_DIR}, {"e", LYTFS_DT_DIR}, {"r", LYTFS_DT_REG}}));
  EXPECT_EQ(List(*s, "/d"), (Listing{{"inner", LYTFS_DT_REG}}));
  EXPECT_EQ(List(*s, "/e"), Listing{});
  EXPECT_EQ(List(*root, "/" + container), (Listing{{"home", LYTFS_DT_DIR}}));
  std::string data;
  ASSERT_EQ(GetFile(*s, "/r", &data), LYTFS_OK);
  EXPECT_EQ(data, "moving");
}

// Paths assembled at random from separators, dots, backslashes, characters
// that mean something in a URL and bytes of broken UTF-8, sent through every
// path operation of a HomePath's mount: each call ends with a status, and
// nothing beside the HomePath changes.
TEST_F(HostileInputTest, RandomPathsStayInsideTheHomePath) {
  const std::string container = Container();
  Session* root = nullptr;
  Session* s = nullptr;
  ASSERT_NO_FATAL_FAILURE(MountHomeBesideAFile(container, &root, &s));
  ASSERT_EQ(PutFile(*s, "/r", "moving"), LYTFS_OK);

  const char* pieces[] = {"/",  "/",  "..", ".",  "\\", "%",    "%2e", "?",  "#",
                          " ",  "+",  "a",  "b",  "\xC3", "\xA4", "\xFF", "//", "../"};
  std::mt19937 random(20261212);
  for (int round = 0; round < 150; ++round) {
    std::string path;
    const int length = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < length; ++i) path += pieces[random() % std::size(pieces)];
    SCOPED_TRACE(testing::PrintToString(path));
    lytfs_stat_t st{};
    uint64_t dh = 0;
    s->Stat(path, &st);
    if (s->Opendir(path, &dh) == LYTFS_OK) {
      EXPECT_EQ(s->Closedir(dh), LYTFS_OK);
    }
    s->Mkdir(path);
    PutFile(*s, path, "x");
    if (s->Rename("/r", path) == LYTFS_OK) {
      EXPECT_EQ(s->Rename(path, "/r"), LYTFS_OK);
    }
    s->Unlink(path);
    s->Rmdir(path);
  }
  EXPECT_EQ(List(*root, "/" + container),
            (Listing{{"home", LYTFS_DT_DIR}, {"outside", LYTFS_DT_REG}}));
  std::string data;
  ASSERT_EQ(GetFile(*root, "/" + container + "/outside", &data), LYTFS_OK);
  EXPECT_EQ(data, "keep");
  ASSERT_EQ(GetFile(*s, "/r", &data), LYTFS_OK);
  EXPECT_EQ(data, "moving");
}

// Paths far longer than any the service takes, in one name of a megabyte or
// in hundreds of segments below directories that do not exist, and an empty
// path: a failure status (or, for the empty path, the root), never a crash,
// and nothing is created.
TEST_F(HostileInputTest, OverlongPathsFailCleanly) {
  Session* s = MountHome("/" + Container());
  ASSERT_TRUE(s);
  std::string segments;
  for (int i = 0; i < 300; ++i) segments += "/s";
  struct Case {
    std::string path;
    uint32_t status;  // 0: any failure
  } cases[] = {
      {"/" + std::string(1 << 20, 'n'), 0},
      {segments, LYTFS_ERR_NOT_FOUND},
      {"/d" + std::string(100000, '/') + "x", LYTFS_ERR_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.size());
    lytfs_stat_t st{};
    for (uint32_t status : {PutFile(*s, c.path, "x"), s->Mkdir(c.path), s->Stat(c.path, &st)}) {
      if (c.status)
        EXPECT_EQ(status, c.status) << StatusName(status);
      else
        EXPECT_NE(status, LYTFS_OK);
    }
  }
  lytfs_stat_t st{};
  EXPECT_EQ(s->Stat("", &st), LYTFS_OK);
  EXPECT_EQ(List(*s, "/"), Listing{});
}

}  // namespace
