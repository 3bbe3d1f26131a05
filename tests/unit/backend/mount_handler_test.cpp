// The mount handler and the file objects through the real operations table,
// over an in-memory root directory.
#include "core/network/storage/backend/rio_dir/mount_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/error_codes.h"
#include "core/network/storage/backend/rio_dir/mount_manager.h"
#include "host/lyt_host.h"
#include "tests/support/eventually.h"
#include "tests/support/memory_dir.h"

namespace {

using Network::Storage::Backend::RootFactory;
using Network::Storage::Backend::StartMount;
using Network::Storage::Backend::StartUnmount;

// Worker threads of a mount's task manager.
constexpr int kMountWorkers = 32;
// A status no operation reports: "no answer yet".
constexpr uint32_t kNoStatus = 0xFFFFFFFF;

// The root the next test mount gets (set by the fixture before mounting).
RootFactory g_root_factory;

void TestMount(const lytfs_params_t*, lytfs_mount_t* mount, lytfs_callback_t cb, void* ud) {
  StartMount(g_root_factory, mount, cb, ud);
}
void TestUnmount(const lytfs_mount_t* mount, lytfs_callback_t cb, void* ud) {
  StartUnmount(mount, cb, ud);
}

// A gate a callback can wait at, so that the task it completes keeps its
// reference to the object until the test opens the gate.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void WaitOpen() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits for a number of asynchronous completions.
class Completions {
 public:
  LytHost::Completion Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++expected_;
    return [this](uint32_t status) {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses_.push_back(status);
      cv_.notify_all();
    };
  }
  std::vector<uint32_t> Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return statuses_.size() == expected_; });
    return statuses_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t expected_ = 0;
  std::vector<uint32_t> statuses_;
};

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = lyt_test::MemoryStore::Create();
    store_->PutDir(u"/c");
    store_->PutFile(u"/c/a.txt", "alpha");
    auto store = store_;
    g_root_factory = [store](std::unique_ptr<rio_dir>* root) {
      root->reset(store->OpenDir(u"/"));
      return Common::Success();
    };
    ASSERT_EQ(session_.Mount("unused.xml"), LYTFS_OK);
    ASSERT_EQ(session_.record().ops_size, 184u);
  }
  void TearDown() override {
    // Also proves that every test closed what it opened.
    EXPECT_EQ(LytHost::StatusName(session_.Unmount()), LytHost::StatusName(LYTFS_OK));
  }

  uint64_t OpenOk(const std::string& path, uint32_t flags) {
    uint64_t fh = 0;
    EXPECT_EQ(session_.Open(path, flags, &fh), LYTFS_OK) << path;
    return fh;
  }

  // Opens and, when that succeeds, closes again; the open's status.
  uint32_t OpenAndClose(const std::string& path, uint32_t flags) {
    uint64_t fh = 0;
    const uint32_t status = session_.Open(path, flags, &fh);
    if (status == LYTFS_OK) {
      EXPECT_EQ(session_.Close(fh), LYTFS_OK) << path;
    }
    return status;
  }

  std::shared_ptr<lyt_test::MemoryStore> store_;
  LytHost::Session session_{&TestMount, &TestUnmount};
};

TEST_F(MountTest, OpenFlagRules) {
  struct Case {
    const char* path;
    uint32_t flags;
    uint32_t status;
  } cases[] = {
      {"c/a.txt", 0x10, LYTFS_ERR_INVALID_USAGE},   // no access bits
      {"c/a.txt", 0x41, LYTFS_ERR_INVALID_USAGE},   // exclusive without create
      {"c/a.txt", 0x51, LYTFS_ERR_EXISTS},          // create exclusive, exists
      {"c/missing", 0x01, LYTFS_ERR_NOT_FOUND},     // no create, missing
      {"c/a.txt", 0x21, LYTFS_ERR_READ_ONLY},       // read-only truncate of an existing file
      {"c/\xC0\xAE", 0x13, LYTFS_ERR_OPEN_FAILED},  // overlong UTF-8
      {"c/new", 0x13, LYTFS_OK},                    // write-only create
      {"c/a.txt", 0x82, LYTFS_OK},                  // append mode on a store that knows it
      {"c/a.txt", 0x101, LYTFS_OK},                 // shared read
  };
  for (const Case& c : cases) {
    uint64_t fh = 0;
    EXPECT_EQ(LytHost::StatusName(session_.Open(c.path, c.flags, &fh)),
              LytHost::StatusName(c.status))
        << c.path << " flags " << c.flags;
    if (c.status == LYTFS_OK) {
      EXPECT_EQ(session_.Close(fh), LYTFS_OK);
    }
  }
  EXPECT_TRUE(store_->Exists(u"/c/new"));
  EXPECT_EQ(store_->Content(u"/c/a.txt"), "alpha");
}

TEST(HostPathDecoding, StrictUtf8) {
  struct Case {
    const char* path;
    bool ok;
    std::u16string wide;
  } cases[] = {
      {"a/b", true, u"a/b"},
      {"\xC3\xA9", true, u"\u00E9"},
      {"\xE2\x82\xAC", true, u"\u20AC"},
      {"\xF0\x9F\x98\x80", true, u"\U0001F600"},
      {"\xED\xA0\x80", true, std::u16string(1, char16_t{0xD800})},  // surrogate form accepted
      {"\xC1\xBF", false, u""},                                     // overlong two bytes
      {"\xE0\x9F\xBF", false, u""},                                 // overlong three bytes
      {"\xF0\x8F\xBF\xBF", false, u""},                             // overlong four bytes
      {"\xF4\x90\x80\x80", false, u""},                             // above U+10FFFF
      {"\x80", false, u""},                                         // stray continuation
      {"\xE2\x82", false, u""},                                     // truncated
      {"\xF8\x88\x80\x80\x80", false, u""},                         // no such lead byte
  };
  for (const Case& c : cases) {
    std::u16string out;
    EXPECT_EQ(Network::Storage::Backend::HostPathToUtf16(c.path, &out), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(out, c.wide) << c.path;
    }
  }
}

TEST_F(MountTest, RenameRefusedWhileEitherPathIsOpen) {
  uint64_t first = OpenOk("c/a.txt", 0x101);
  uint64_t second = OpenOk("c/a.txt", 0x101);
  EXPECT_NE(first, second);
  EXPECT_EQ(session_.Rename("c/a.txt", "c/b.txt"), LYTFS_ERR_FILE_OPEN);
  EXPECT_EQ(session_.Rename("c/x.txt", "c/a.txt"), LYTFS_ERR_FILE_OPEN);
  EXPECT_EQ(session_.Close(first), LYTFS_OK);
  EXPECT_EQ(session_.Rename("c/a.txt", "c/b.txt"), LYTFS_ERR_FILE_OPEN);
  EXPECT_EQ(session_.Close(second), LYTFS_OK);
  EXPECT_EQ(session_.Rename("c/a.txt", "c/b.txt"), LYTFS_OK);
  EXPECT_TRUE(store_->Exists(u"/c/b.txt"));
}

TEST_F(MountTest, RenameSafeRefusesExistingTarget) {
  store_->PutFile(u"/c/b.txt", "beta");
  EXPECT_EQ(session_.RenameSafe("c/a.txt", "c/b.txt"), LYTFS_ERR_EXISTS);
  EXPECT_EQ(store_->Content(u"/c/a.txt"), "alpha");
  EXPECT_EQ(store_->Content(u"/c/b.txt"), "beta");
  EXPECT_EQ(session_.RenameSafe("c/a.txt", "c/z.txt"), LYTFS_OK);
  EXPECT_EQ(store_->Content(u"/c/z.txt"), "alpha");
  // A plain rename leaves the existing target to the directory, which replaces it.
  EXPECT_EQ(session_.Rename("c/z.txt", "c/b.txt"), LYTFS_OK);
  EXPECT_EQ(store_->Content(u"/c/b.txt"), "alpha");
  EXPECT_FALSE(store_->Exists(u"/c/z.txt"));
}

// A lookup that fails with anything but "not found" says nothing about the
// entry: the call fails with that failure and changes nothing (an open with
// create must not empty the file, rename_safe must not replace it).
TEST_F(MountTest, FailedExistenceCheckFailsTheCallAndKeepsTheEntry) {
  const uint32_t kUnavailable = Common::kHttpStatusBase + 503;
  const Common::Error unavailable(kUnavailable, {0, "test", "lookup", 1});
  struct Lookup {
    const char* operation;
    const char16_t* path;
  } lookups[] = {
      {"OpenDir", u"/c"},            // the parent directory
      {"GetIterator", u"/c/a.txt"},  // no iterator
      {"Entry", u"/c/a.txt"},        // an iterator that holds the failure
  };
  struct Call {
    const char* what;
    std::function<uint32_t()> call;
  } calls[] = {
      {"open create", [&] { return OpenAndClose("c/a.txt", 0x12); }},
      {"open create exclusive", [&] { return OpenAndClose("c/a.txt", 0x52); }},
      {"open create read-only", [&] { return OpenAndClose("c/a.txt", 0x11); }},
      {"rename_safe onto it", [&] { return session_.RenameSafe("c/b.txt", "c/a.txt"); }},
  };
  for (const Lookup& lookup : lookups) {
    for (const Call& c : calls) {
      store_->PutFile(u"/c/a.txt", "alpha");
      store_->PutFile(u"/c/b.txt", "beta");
      store_->InjectFailure(lookup.operation, unavailable, lookup.path);
      EXPECT_EQ(LytHost::StatusName(c.call()), LytHost::StatusName(kUnavailable))
          << c.what << " / " << lookup.operation;
      EXPECT_EQ(store_->Content(u"/c/a.txt"), "alpha") << c.what << " / " << lookup.operation;
      EXPECT_EQ(store_->Content(u"/c/b.txt"), "beta") << c.what << " / " << lookup.operation;
    }
  }
  // "Not found" in either form still means absent: the file is created.
  store_->InjectFailure(
      "GetIterator", Common::Error(Common::kHostNotFound, {0, "test", "lookup", 1}), u"/c/new.txt");
  EXPECT_EQ(OpenAndClose("c/new.txt", 0x52), LYTFS_OK);
  EXPECT_TRUE(store_->Exists(u"/c/new.txt"));
}

TEST_F(MountTest, CloseOfBusyHandleIsRefusedAndLeavesItOpen) {
  uint64_t fh = OpenOk("c/a.txt", 0x1);
  // Hold every worker of the mount in a callback, so that the read below
  // stays queued on its handle.
  Gate gate;
  Completions blockers;
  std::vector<lytfs_stat_t> stats(kMountWorkers);
  for (auto& st : stats) {
    auto finish = blockers.Add();
    session_.StatAsync("c/a.txt", &st, [&gate, finish](uint32_t status) {
      gate.WaitOpen();
      finish(status);
    });
  }
  char buffer[8];
  uint64_t count = 0;
  Completions read_done;
  session_.ReadAsync(fh, buffer, sizeof buffer, 0, &count, read_done.Add());
  auto& handler = *static_cast<Network::Storage::Backend::MountHandler*>(session_.record().handle);
  EXPECT_EQ(Common::ToHostStatus(handler.Close(fh)), LYTFS_ERR_BUSY);
  gate.Open();
  blockers.Wait();
  EXPECT_EQ(read_done.Wait(), std::vector<uint32_t>{LYTFS_OK});
  EXPECT_EQ(count, 5u);
  // Still open; once its callback has run the handle is idle again.
  EXPECT_EQ(session_.Close(fh), LYTFS_OK);
  EXPECT_EQ(session_.Close(fh), LYTFS_ERR_INVALID_HANDLE);
}

// A close issued right after appends, reads and syncs, without waiting for
// their callbacks: refused while any of them is queued or running; once it
// succeeds, its final sync must come after everything they did to the file
// (the thread-sanitizer build checks that ordering).
TEST_F(MountTest, CloseRightAfterQueuedOperations) {
  constexpr int kRounds = 20;
  constexpr int kOperations = 8;
  const char data[] = "0123456789";
  for (int round = 0; round < kRounds; ++round) {
    uint64_t fh = OpenOk("c/close-race", 0x32);  // emptied at every open
    std::vector<lytfs_append_status_t> appends(kOperations);
    std::vector<char> buffers(kOperations * 4);
    std::vector<uint64_t> counts(kOperations);
    Completions done;
    for (int i = 0; i < kOperations; ++i) {
      session_.AppendAsync(fh, data, sizeof data - 1, 0, &appends[i], done.Add());
      session_.ReadAsync(fh, &buffers[i * 4], 4, i, &counts[i], done.Add());
      session_.SyncAsync(fh, done.Add());
    }
    uint32_t status;
    while ((status = session_.Close(fh)) == LYTFS_ERR_BUSY) {
    }
    EXPECT_EQ(LytHost::StatusName(status), LytHost::StatusName(LYTFS_OK));
    for (uint32_t s : done.Wait()) EXPECT_EQ(s, LYTFS_OK);
  }
  EXPECT_EQ(store_->Content(u"/c/close-race").size(), (sizeof data - 1) * kOperations);
}

TEST_F(MountTest, CloseAndCloseDirCheckTheKind) {
  uint64_t fh = OpenOk("c/a.txt", 0x1);
  uint64_t dh = 0;
  ASSERT_EQ(session_.Opendir("c", &dh), LYTFS_OK);
  EXPECT_EQ(session_.Close(dh), LYTFS_ERR_INVALID_USAGE);
  EXPECT_EQ(session_.Closedir(fh), LYTFS_ERR_INVALID_USAGE);
  EXPECT_EQ(session_.Closedir(dh), LYTFS_OK);
  EXPECT_EQ(session_.Close(fh), LYTFS_OK);
}

TEST_F(MountTest, ObjectOperationsCheckHandleKindAndAccessMode) {
  uint64_t read_only = OpenOk("c/a.txt", 0x1);
  uint64_t write_only = OpenOk("c/w.txt", 0x13);
  uint64_t dh = 0;
  ASSERT_EQ(session_.Opendir("c", &dh), LYTFS_OK);
  char buffer[4] = {};
  uint64_t count = 99;
  lytfs_append_status_t append{};
  std::vector<unsigned char> listing(LYTFS_READDIR_MIN_BUFFER);
  lytfs_readdir_status_t readdir{listing.data(), listing.size()};
  struct Case {
    const char* what;
    std::function<uint32_t()> call;
    uint32_t status;
  } cases[] = {
      {"read write-only", [&] { return session_.Read(write_only, buffer, 4, 0, &count); },
       LYTFS_ERR_ACCESS_MODE},
      {"write read-only", [&] { return session_.Write(read_only, buffer, 4, 0, &count); },
       LYTFS_ERR_READ_ONLY},
      {"append read-only", [&] { return session_.Append(read_only, "x", 1, 0, &append); },
       LYTFS_ERR_READ_ONLY},
      {"truncate read-only", [&] { return session_.Truncate(read_only, 0); }, LYTFS_ERR_READ_ONLY},
      {"lock 2 read-only", [&] { return session_.Lock(read_only, 2); }, LYTFS_ERR_READ_ONLY},
      {"lock 1 write-only", [&] { return session_.Lock(write_only, 1); }, LYTFS_ERR_ACCESS_MODE},
      {"lock 3", [&] { return session_.Lock(read_only, 3); }, LYTFS_ERR_INVALID_USAGE},
      {"sync read-only", [&] { return session_.Sync(read_only); }, LYTFS_OK},
      {"unlock read-only", [&] { return session_.Lock(read_only, 0); }, LYTFS_OK},
      {"read directory", [&] { return session_.Read(dh, buffer, 4, 0, &count); },
       LYTFS_ERR_INVALID_USAGE},
      {"readdir file", [&] { return session_.Readdir(read_only, &readdir); },
       LYTFS_ERR_INVALID_USAGE},
      {"read unknown handle", [&] { return session_.Read(12345, buffer, 4, 0, &count); },
       LYTFS_ERR_INVALID_HANDLE},
      {"close unknown handle", [&] { return session_.Close(12345); }, LYTFS_ERR_INVALID_HANDLE},
      {"clone", [&] { return session_.Clone("c/a.txt", "c/copy"); }, LYTFS_ERR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LytHost::StatusName(c.call()), LytHost::StatusName(c.status)) << c.what;
  }
  EXPECT_FALSE(store_->Exists(u"/c/copy"));
  EXPECT_EQ(store_->Content(u"/c/a.txt"), "alpha");
  EXPECT_EQ(session_.Close(read_only), LYTFS_OK);
  EXPECT_EQ(session_.Close(write_only), LYTFS_OK);
  EXPECT_EQ(session_.Closedir(dh), LYTFS_OK);
}

TEST_F(MountTest, PadIsNotSupportedAndWritesZero) {
  uint64_t fh = OpenOk("c/a.txt", 0x2);
  uint64_t value = 77;
  EXPECT_EQ(session_.Pad(fh, &value), LYTFS_ERR_NOT_SUPPORTED);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(session_.Close(fh), LYTFS_OK);
}

TEST_F(MountTest, AppendReportsFlushedSizeUntilThresholdIsCrossed) {
  uint64_t fh = OpenOk("c/a.txt", 0x2);
  lytfs_append_status_t status{};
  // Null data extends the file.
  ASSERT_EQ(session_.Append(fh, nullptr, 100, 0, &status), LYTFS_OK);
  EXPECT_EQ(status.written, 100u);
  EXPECT_EQ(status.flushed_size, 5u);
  EXPECT_EQ(store_->Content(u"/c/a.txt").size(), 105u);
  // 105 + 8388507 = 5 + 8388602: still not more than 0x7FFFFF beyond 5.
  ASSERT_EQ(session_.Append(fh, nullptr, 8388507, 0, &status), LYTFS_OK);
  EXPECT_EQ(status.flushed_size, 5u);
  // One byte with data crosses it (grown by 0x800000): flushed, new size reported.
  ASSERT_EQ(session_.Append(fh, "z", 1, 0, &status), LYTFS_OK);
  EXPECT_EQ(status.written, 1u);
  EXPECT_EQ(status.flushed_size, 5u + 0x800000u);
  ASSERT_EQ(session_.Append(fh, "y", 1, 0, &status), LYTFS_OK);
  EXPECT_EQ(status.flushed_size, 5u + 0x800000u);
  EXPECT_EQ(session_.Close(fh), LYTFS_OK);
}

TEST_F(MountTest, OperationsOnOneHandleRunInIssueOrder) {
  uint64_t fh = OpenOk("c/order", 0x13);
  constexpr int kCount = 300;
  std::vector<char> bytes(kCount);
  std::vector<lytfs_append_status_t> statuses(kCount);
  Completions done;
  for (int i = 0; i < kCount; ++i) {
    bytes[i] = static_cast<char>('A' + i % 26);
    session_.AppendAsync(fh, &bytes[i], 1, 0, &statuses[i], done.Add());
  }
  for (uint32_t status : done.Wait()) EXPECT_EQ(status, LYTFS_OK);
  EXPECT_EQ(store_->Content(u"/c/order"), std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(session_.Close(fh), LYTFS_OK);
}

// Names whose records fill `sizes` bytes each (12 bytes of record plus the name).
void PutEntries(lyt_test::MemoryStore& store, const std::vector<size_t>& sizes) {
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string name = std::to_string(1000 + i);
    name.resize(sizes[i] - 12, 'n');
    store.PutFile(u"/d/" + std::u16string(name.begin(), name.end()), "");
  }
}

TEST_F(MountTest, ReaddirBufferSizesAndEndRecord) {
  store_->PutDir(u"/d");
  store_->PutDir(u"/e");
  // 63 records of 1024 bytes and one of 1035: 5 bytes are left, too few for
  // the end record, which then comes alone with the next call.
  std::vector<size_t> sizes(63, 1024);
  sizes.push_back(1035);
  PutEntries(*store_, sizes);
  store_->PutDir(u"/e/sub");
  store_->PutFile(u"/e/\u00E9t\u00E9", "");

  std::vector<unsigned char> buffer(LYTFS_READDIR_MIN_BUFFER);
  uint64_t dh = 0;
  ASSERT_EQ(session_.Opendir("d", &dh), LYTFS_OK);
  lytfs_readdir_status_t status{buffer.data(), LYTFS_READDIR_MIN_BUFFER - 1};
  EXPECT_EQ(session_.Readdir(dh, &status), LYTFS_ERR_READDIR_BUFFER);
  status = {buffer.data(), LYTFS_READDIR_MIN_BUFFER};
  ASSERT_EQ(session_.Readdir(dh, &status), LYTFS_OK);
  EXPECT_EQ(status.size, 65547u);
  std::vector<LytHost::DirEntry> entries;
  bool end = false;
  ASSERT_TRUE(LytHost::ParseDirEntries(buffer.data(), status.size, &entries, &end));
  EXPECT_EQ(entries.size(), 64u);
  EXPECT_FALSE(end);
  status = {buffer.data(), LYTFS_READDIR_MIN_BUFFER};
  ASSERT_EQ(session_.Readdir(dh, &status), LYTFS_OK);
  EXPECT_EQ(status.size, 10u);
  status = {buffer.data(), LYTFS_READDIR_MIN_BUFFER};
  EXPECT_EQ(session_.Readdir(dh, &status), LYTFS_ERR_READDIR_END);
  EXPECT_EQ(session_.Closedir(dh), LYTFS_OK);

  // Types and UTF-8 names, with the end record in the same answer.
  ASSERT_EQ(session_.Opendir("e", &dh), LYTFS_OK);
  status = {buffer.data(), LYTFS_READDIR_MIN_BUFFER};
  ASSERT_EQ(session_.Readdir(dh, &status), LYTFS_OK);
  entries.clear();
  ASSERT_TRUE(LytHost::ParseDirEntries(buffer.data(), status.size, &entries, &end));
  EXPECT_TRUE(end);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    if (e.name == "sub") {
      EXPECT_EQ(e.type, LYTFS_DT_DIR);
    } else {
      EXPECT_EQ(e.name, "\xC3\xA9t\xC3\xA9");
      EXPECT_EQ(e.type, LYTFS_DT_REG);
    }
  }
  EXPECT_EQ(session_.Closedir(dh), LYTFS_OK);
}

TEST_F(MountTest, ReaddirOfEmptyDirectoryGivesOnlyTheEndRecord) {
  store_->PutDir(u"/empty");
  std::vector<unsigned char> buffer(LYTFS_READDIR_MIN_BUFFER, 0xEE);
  uint64_t dh = 0;
  ASSERT_EQ(session_.Opendir("empty", &dh), LYTFS_OK);
  lytfs_readdir_status_t status{buffer.data(), buffer.size()};
  ASSERT_EQ(session_.Readdir(dh, &status), LYTFS_OK);
  EXPECT_EQ(status.size, 10u);
  EXPECT_EQ(buffer[8], 0);
  EXPECT_EQ(buffer[9], 0);
  EXPECT_EQ(buffer[0], 0xEE);  // the end record's id is not written
  status = {buffer.data(), buffer.size()};
  EXPECT_EQ(session_.Readdir(dh, &status), LYTFS_ERR_READDIR_END);
  EXPECT_EQ(session_.Closedir(dh), LYTFS_OK);
}

TEST_F(MountTest, SwapCopiesContentAndExchangesPaths) {
  store_->PutFile(u"/c/b.txt", "a longer beta content");
  uint64_t first = OpenOk("c/a.txt", 0x1);
  // The second handle does not hold its file, so that the swap can rewrite it.
  uint64_t second = OpenOk("c/b.txt", 0x101);
  lytfs_stat_t a{}, b{};
  ASSERT_EQ(session_.Stat("c/a.txt", &a), LYTFS_OK);
  ASSERT_EQ(session_.Stat("c/b.txt", &b), LYTFS_OK);
  ASSERT_NE(a.ino, b.ino);

  EXPECT_EQ(session_.Swap(first, first), LYTFS_ERR_INVALID_USAGE);
  uint64_t dh = 0;
  ASSERT_EQ(session_.Opendir("c", &dh), LYTFS_OK);
  EXPECT_EQ(session_.Swap(first, dh), LYTFS_ERR_INVALID_USAGE);
  EXPECT_EQ(session_.Swap(first, 4242), LYTFS_ERR_INVALID_HANDLE);
  ASSERT_EQ(session_.Closedir(dh), LYTFS_OK);

  ASSERT_EQ(session_.Swap(first, second), LYTFS_OK);
  EXPECT_EQ(store_->Content(u"/c/b.txt"), "alpha");
  EXPECT_EQ(store_->Content(u"/c/a.txt"), "alpha");
  // The first handle now stands for the second path.
  lytfs_stat_t st{};
  ASSERT_EQ(session_.Fstat(first, &st), LYTFS_OK);
  EXPECT_EQ(st.ino, b.ino);
  ASSERT_EQ(session_.Fstat(second, &st), LYTFS_OK);
  EXPECT_EQ(st.ino, a.ino);
  EXPECT_EQ(session_.Close(first), LYTFS_OK);
  EXPECT_EQ(session_.Close(second), LYTFS_OK);
}

TEST_F(MountTest, StatAndUnlinkOfMissingEntries) {
  lytfs_stat_t st;
  std::memset(&st, 0xFF, sizeof st);
  EXPECT_EQ(session_.Stat("c/missing", &st), LYTFS_ERR_NOT_FOUND);
  std::vector<unsigned char> zero(sizeof st, 0);
  EXPECT_EQ(std::memcmp(&st, zero.data(), sizeof st), 0);
  // The directory's own failure (0x40011), not a success or a made-up code.
  EXPECT_EQ(session_.Unlink("c/missing"), LYTFS_ERR_NOT_FOUND);
  ASSERT_EQ(session_.Stat("c/a.txt", &st), LYTFS_OK);
  EXPECT_EQ(st.size, 5u);
  EXPECT_EQ(st.blksize, 4096u);
  EXPECT_EQ(session_.Mkdir("c/sub"), LYTFS_OK);
  EXPECT_TRUE(store_->IsDir(u"/c/sub"));
  EXPECT_EQ(session_.Rmdir("c/sub"), LYTFS_OK);
  EXPECT_EQ(session_.Unlink("c/a.txt"), LYTFS_OK);
  EXPECT_FALSE(store_->Exists(u"/c/a.txt"));
}

TEST_F(MountTest, UnmountIsRefusedWhileAHandleIsOpen) {
  uint64_t fh = OpenOk("c/a.txt", 0x1);
  EXPECT_EQ(session_.Unmount(), LYTFS_ERR_OBJECTS_OPEN);
  // The mount is still usable.
  lytfs_stat_t st{};
  EXPECT_EQ(session_.Fstat(fh, &st), LYTFS_OK);
  EXPECT_EQ(st.size, 5u);
  EXPECT_EQ(session_.Close(fh), LYTFS_OK);
  // TearDown's unmount now succeeds.
}

// Holds every worker of the mount in a callback until the gate opens, so that
// tasks queued meanwhile stay queued.
void HoldAllWorkers(LytHost::Session& session, Gate& gate, Completions& blockers,
                    std::vector<lytfs_stat_t>& stats) {
  stats.resize(kMountWorkers);
  for (auto& st : stats) {
    auto finish = blockers.Add();
    session.StatAsync("c/a.txt", &st, [&gate, finish](uint32_t status) {
      gate.WaitOpen();
      finish(status);
    });
  }
}

// Waits for a status that arrives on another thread; gives up after about
// five seconds (a hang would otherwise end the whole test run).
bool WaitForStatus(std::atomic<uint32_t>& status) {
  return lyt_test::Eventually([&] { return status.load() != kNoStatus; });
}

// An open or opendir that is queued when the unmount starts would register a
// handle after the unmount has decided: the unmount refuses instead.
TEST_F(MountTest, UnmountIsRefusedWhileAnOpenIsQueued) {
  Gate gate;
  Completions blockers;
  std::vector<lytfs_stat_t> stats;
  HoldAllWorkers(session_, gate, blockers, stats);
  uint64_t fh = 0, dh = 0;
  Completions opened;
  session_.OpenAsync("c/a.txt", 0x1, &fh, opened.Add());
  session_.OpendirAsync("c", &dh, opened.Add());
  std::atomic<uint32_t> unmounted{kNoStatus};
  session_.UnmountAsync([&](uint32_t status) { unmounted = status; });
  const bool answered = WaitForStatus(unmounted);
  gate.Open();
  blockers.Wait();
  EXPECT_EQ(opened.Wait(), (std::vector<uint32_t>{LYTFS_OK, LYTFS_OK}));
  ASSERT_TRUE(answered || WaitForStatus(unmounted));
  ASSERT_EQ(LytHost::StatusName(unmounted), LytHost::StatusName(LYTFS_ERR_OBJECTS_OPEN));
  // The mount is intact and the handles work.
  lytfs_stat_t st{};
  EXPECT_EQ(session_.Fstat(fh, &st), LYTFS_OK);
  EXPECT_EQ(st.size, 5u);
  EXPECT_EQ(session_.Close(fh), LYTFS_OK);
  EXPECT_EQ(session_.Closedir(dh), LYTFS_OK);
}

// Once the unmount has decided (its first step, taken here directly), an open
// or opendir fails and makes no handle; the unmount then goes on.
TEST_F(MountTest, OpenAfterTheUnmountBeganFails) {
  auto& handler = *static_cast<Network::Storage::Backend::MountHandler*>(session_.record().handle);
  ASSERT_TRUE(handler.BeginUnmount());
  uint64_t fh = 0, dh = 0;
  EXPECT_EQ(session_.Open("c/a.txt", 0x1, &fh), LYTFS_ERR_CANCELED);
  EXPECT_EQ(session_.Open("c/created", 0x13, &fh), LYTFS_ERR_CANCELED);
  EXPECT_EQ(session_.Opendir("c", &dh), LYTFS_ERR_CANCELED);
  EXPECT_FALSE(store_->Exists(u"/c/created"));
  EXPECT_FALSE(handler.HasOpenObjects());
  // TearDown's unmount completes it.
}

// Unmount and open issued together, in whichever order they meet: never
// both succeed.
TEST_F(MountTest, UnmountAndOpenIssuedTogether) {
  Gate gate;
  Completions blockers;
  std::vector<lytfs_stat_t> stats;
  HoldAllWorkers(session_, gate, blockers, stats);
  std::atomic<uint32_t> unmounted{kNoStatus}, opened{kNoStatus};
  uint64_t fh = 0;
  session_.UnmountAsync([&](uint32_t status) { unmounted = status; });
  session_.OpenAsync("c/a.txt", 0x1, &fh, [&](uint32_t status) { opened = status; });
  // One of the two answers while the workers are held: a refused unmount or
  // a failed open. The other follows once they are free.
  lyt_test::Eventually([&] { return unmounted.load() != kNoStatus || opened.load() != kNoStatus; });
  gate.Open();
  blockers.Wait();
  ASSERT_TRUE(WaitForStatus(unmounted));
  ASSERT_TRUE(WaitForStatus(opened));
  if (unmounted == LYTFS_OK) {
    EXPECT_NE(opened.load(), LYTFS_OK);
    ASSERT_EQ(session_.Mount("unused.xml"), LYTFS_OK);  // for TearDown
  } else {
    EXPECT_EQ(LytHost::StatusName(unmounted), LytHost::StatusName(LYTFS_ERR_OBJECTS_OPEN));
    EXPECT_EQ(opened.load(), LYTFS_OK);
    EXPECT_EQ(session_.Close(fh), LYTFS_OK);
  }
}

TEST(MountProcedure, FailureReachesTheCallbackAndLeavesTheRecord) {
  const Common::Error not_found = Common::Error::File(Common::kErrNotFound, {0, "test", "root", 1});
  struct Case {
    const char* what;
    RootFactory factory;
    uint32_t status;
  } cases[] = {
      {"returned error", [&](std::unique_ptr<rio_dir>*) { return not_found; }, LYTFS_ERR_NOT_FOUND},
      {"thrown error", [&](std::unique_ptr<rio_dir>*) -> Common::Error { not_found.Throw(); },
       LYTFS_ERR_NOT_FOUND},
      {"no root", [](std::unique_ptr<rio_dir>*) { return Common::Success(); },
       LYTFS_ERR_OPEN_FAILED},
      // Anything else that escapes the mount still ends in the callback.
      {"std::exception",
       [](std::unique_ptr<rio_dir>*) -> Common::Error { throw std::runtime_error("broken"); },
       LYTFS_ERR_OPEN_FAILED},
      {"bad_alloc", [](std::unique_ptr<rio_dir>*) -> Common::Error { throw std::bad_alloc(); },
       Common::kErrOutOfMemory},
  };
  for (const Case& c : cases) {
    g_root_factory = c.factory;
    LytHost::Session session(&TestMount, &TestUnmount);
    std::memset(session.mutable_record(), 0x5A, sizeof(lytfs_mount_t));
    EXPECT_EQ(LytHost::StatusName(session.Mount("x")), LytHost::StatusName(c.status)) << c.what;
    std::vector<unsigned char> expected(sizeof(lytfs_mount_t), 0x5A);
    EXPECT_EQ(std::memcmp(&session.record(), expected.data(), expected.size()), 0) << c.what;
  }
}

// Set on the host's calling thread while it is inside an entry point.
thread_local bool t_inside_host_call = false;

struct Report {
  std::atomic<uint32_t> status{kNoStatus};
  std::atomic<bool> inside{false};
  static void Callback(void* user_data, uint32_t status) {
    auto* self = static_cast<Report*>(user_data);
    self->inside = t_inside_host_call;
    self->status = status;
  }
};

// A call refused at once still reaches its callback from another thread, not
// from inside the host's own call.
TEST(MountProcedure, RefusalsAreReportedOutsideTheHostsCall) {
  struct Case {
    const char* what;
    std::function<void(Report*)> call;
  } cases[] = {
      {"mount without a record",
       [](Report* r) { StartMount(g_root_factory, nullptr, &Report::Callback, r); }},
      {"unmount without a record", [](Report* r) { StartUnmount(nullptr, &Report::Callback, r); }},
      {"unmount of an empty record",
       [](Report* r) {
         static const lytfs_mount_t empty{};
         StartUnmount(&empty, &Report::Callback, r);
       }},
  };
  for (const Case& c : cases) {
    Report report;
    t_inside_host_call = true;
    c.call(&report);
    t_inside_host_call = false;
    ASSERT_TRUE(WaitForStatus(report.status)) << c.what;
    EXPECT_EQ(LytHost::StatusName(report.status), LytHost::StatusName(LYTFS_ERR_INVALID_USAGE))
        << c.what;
    EXPECT_FALSE(report.inside) << c.what;
  }
}

}  // namespace
