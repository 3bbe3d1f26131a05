// The lock storage over a directory store: the scan at construction, the
// journal it creates and holds, records, stale locks and failure paths.
#include "core/network/storage/common/lock_storage.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/common/error_codes.h"
#include "core/include/file/dir.h"
#include "tests/support/memory_dir.h"
#include "tests/support/trace_capture.h"

LYT_SOURCE_FILE("tests/unit/network/storage/lock_storage_test");

namespace Network::Storage {
namespace {

using LockJournalFormat::NowMs;
using Ids = std::vector<std::string>;

// Lifetime in milliseconds given to every storage. The scan removes a journal whose modification
// time is older than this, as kLifetime + 60000 shows below. It also drops a record whose own
// timestamp is older, as the record stamped 2 * kLifetime back shows.
constexpr int64_t kLifetime = 600000;
// Only journals whose names begin with this prefix are looked at; a file under "AZURE-other-" is
// neither read, removed nor traced.
const std::u16string kPrefix = u"AZURE-acct-";
// Fixed GUID-shaped name parts, so tests can plant journals under names of the same form the
// storage gives its own.
const std::u16string kGuid1 = u"11111111-1111-4111-8111-111111111111";
const std::u16string kGuid2 = u"22222222-2222-4222-8222-222222222222";
const std::u16string kGuid3 = u"33333333-3333-4333-8333-333333333333";
const std::u16string kGuid4 = u"44444444-4444-4444-8444-444444444444";

// Traces and failure messages are narrow strings, so journal names are converted with the
// storage's own helper before comparing.
std::string Narrow(const std::u16string& s) {
  return LockJournalFormat::ToNarrow(s);
}

// One journal line as the storage writes it: four tab-separated fields ending in a newline, e.g.
// Record("LOCK", 5, "f", "a") gives "LOCK\t5\tf\ta\n".
std::string Record(const char* command, int64_t timestamp, const char* name, const char* id) {
  return std::string(command) + "\t" + std::to_string(timestamp) + "\t" + name + "\t" + id + "\n";
}

// Every storage is built over the /locks directory of one in-memory store, with all traces
// captured.
class LockStorageTest : public ::testing::Test {
 protected:
  // The directory has to exist before Dir() opens it.
  void SetUp() override { store_->PutDir(u"/locks"); }

  // Each call opens a new handle; callers own it.
  std::unique_ptr<rio_dir> Dir() { return std::unique_ptr<rio_dir>(store_->OpenDir(u"/locks")); }
  // The directory handle ends when Make returns. The scan of existing journals runs in the
  // constructor, so tests check its traces right after Make.
  std::unique_ptr<FileBasedLockStorage> Make() {
    std::unique_ptr<rio_dir> dir = Dir();
    return std::make_unique<FileBasedLockStorage>(*dir, kPrefix, kLifetime);
  }
  // Plants a journal and back-dates it by age_ms. The age alone decides whether the scan parses
  // the file or removes it as expired.
  void Put(const std::u16string& name, const std::string& content, int64_t age_ms) {
    store_->PutFile(u"/locks/" + name, content);
    store_->SetModificationTime(u"/locks/" + name, NowMs() - age_ms);
  }
  // The store does not stamp writes: make a journal as young as it would be.
  void Touch(const std::u16string& name) {
    store_->SetModificationTime(u"/locks/" + name, NowMs());
  }
  bool Exists(const std::u16string& name) { return store_->Exists(u"/locks/" + name); }
  std::string Content(const std::u16string& name) { return store_->Content(u"/locks/" + name); }
  // Opens `name` the way a second owner would; null while it is held.
  std::unique_ptr<rio_file> Hold(const std::u16string& name) {
    std::unique_ptr<rio_dir> dir = Dir();
    return std::unique_ptr<rio_file>(dir->OpenIO(name, false));
  }

  // Shared, so directory handles, held files and injected failures all see the same nodes.
  std::shared_ptr<lyt_test::MemoryStore> store_ = lyt_test::MemoryStore::Create();
  lyt_test::TraceCapture traces_;
};

TEST_F(LockStorageTest, ScanReadsYoungRemovesExpiredAndSkipsLiveAndForeign) {
  const int64_t now = NowMs();
  const std::u16string live = kPrefix + kGuid1 + u".lockstorage";
  const std::u16string young = kPrefix + kGuid2 + u".lockstorage";
  const std::u16string young_other_ending = kPrefix + kGuid3 + u".old";
  const std::u16string expired = kPrefix + kGuid4 + u".lockstorage";
  const std::u16string foreign = u"AZURE-other-" + kGuid1 + u".lockstorage";
  // The planted journal is opened here and kept open in owner, so the scan cannot open it. It must
  // be neither parsed nor removed.
  Put(live, Record("LOCK", now, "f", "live"), 0);
  std::unique_ptr<rio_file> owner = Hold(live);
  ASSERT_TRUE(owner);
  // A young file whose records differ. "too-old" carries a timestamp 2 * kLifetime back and is
  // dropped although the file is young. "c" is unlocked by the next file. Only "a" and "d"
  // survive.
  Put(young,
      Record("LOCK", now, "f", "a") + Record("LOCK", now - 2 * kLifetime, "f", "too-old") +
          Record("LOCK", now, "g", "c") + Record("LOCK", now, "h", "d"),
      1000);
  // A different ending is still parsed, as the trace check below shows. Its UNLOCK cancels the "g"
  // lock read from the other journal even though the record is stamped 1. The file is 60 s younger
  // than the lifetime.
  Put(young_other_ending, Record("UNLOCK", 1, "g", "c"), kLifetime - 60000);
  // Expired by the file's age alone, although its record is fresh.
  Put(expired, Record("LOCK", now, "f", "expired"), kLifetime + 60000);
  Put(foreign, Record("LOCK", now, "f", "foreign"), kLifetime + 60000);
  Put(u"notes.txt", "text", kLifetime + 60000);

  std::unique_ptr<FileBasedLockStorage> storage = Make();

  EXPECT_EQ(traces_.Count("Unable to open file '" + Narrow(live) + "': Error: 0x00040014"), 1);
  EXPECT_TRUE(Exists(live));
  EXPECT_EQ(traces_.Count("Parsing lock storage '" + Narrow(young) + "'"), 1);
  EXPECT_EQ(traces_.Count("Parsing lock storage '" + Narrow(young_other_ending) + "'"), 1);
  EXPECT_TRUE(Exists(young));  // read journals stay
  EXPECT_EQ(traces_.Count("Removing expired file '" + Narrow(expired) + "'"), 1);
  EXPECT_FALSE(Exists(expired));
  EXPECT_TRUE(Exists(foreign));
  // Foreign names must not even appear in traces.
  EXPECT_EQ(traces_.Count("AZURE-other-"), 0);
  EXPECT_TRUE(Exists(u"notes.txt"));

  // TakeStaleLocks hands ids back once and then forgets them, as the repeat call shows.
  EXPECT_EQ(storage->TakeStaleLocks("f"), Ids{"a"});
  EXPECT_EQ(storage->TakeStaleLocks("f"), Ids{});  // forgotten
  EXPECT_EQ(storage->TakeStaleLocks("g"), Ids{});  // unlocked in another journal
  EXPECT_EQ(storage->TakeStaleLocks("h"), Ids{"d"});
  EXPECT_EQ(storage->TakeStaleLocks("unknown"), Ids{});
}

TEST_F(LockStorageTest, OwnJournalIsNamedHeldAndKeptAfterDestruction) {
  std::unique_ptr<FileBasedLockStorage> storage = Make();
  const std::u16string name = storage->JournalName();
  // Prefix, then an upper-case version-4 GUID whose fourth group begins with 8, 9, A or B, then
  // ".lockstorage".
  const std::regex pattern(
      "AZURE-acct-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"
      "\\.lockstorage");
  EXPECT_TRUE(std::regex_match(Narrow(name), pattern)) << Narrow(name);
  EXPECT_EQ(traces_.Count("Creating lock storage in file '" + Narrow(name) + "'"), 1);
  // While the storage lives, its journal cannot be opened by another owner.
  EXPECT_FALSE(Hold(name));  // held for the life of the storage

  // A second storage in the same directory skips the first one's journal.
  std::unique_ptr<FileBasedLockStorage> second = Make();
  EXPECT_NE(second->JournalName(), name);
  EXPECT_EQ(traces_.Count("Unable to open file '" + Narrow(name) + "'"), 1);

  // Destroying the storage keeps the journal on disk but lets go of it, so it can be opened again.
  storage.reset();
  EXPECT_TRUE(Exists(name));
  EXPECT_TRUE(Hold(name));
}

TEST_F(LockStorageTest, RecordsReadBackInTheNextStorage) {
  std::u16string name;
  {
    std::unique_ptr<FileBasedLockStorage> storage = Make();
    name = storage->JournalName();
    // before and after bracket the three calls, so the first record's stamp must fall between
    // them.
    const int64_t before = NowMs();
    ASSERT_FALSE(storage->RecordLock("dir/file", "id-1").IsFailure());
    ASSERT_FALSE(storage->RecordLock("dir/file", "id-2").IsFailure());
    ASSERT_FALSE(storage->RecordUnlock("dir/file", "id-1").IsFailure());
    const int64_t after = NowMs();
    const std::string content = Content(name);
    std::smatch m;
    // Records are appended in call order; an unlock is a new line, and the earlier LOCK line
    // stays.
    ASSERT_TRUE(std::regex_match(content, m,
                                 std::regex("LOCK\t([0-9]+)\tdir/file\tid-1\n"
                                            "LOCK\t[0-9]+\tdir/file\tid-2\n"
                                            "UNLOCK\t[0-9]+\tdir/file\tid-1\n")))
        << content;
    const int64_t stamp = std::stoll(m[1]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);

    // Records that would not read back as written are refused and not written.
    EXPECT_EQ(storage->RecordLock(std::string(5000, 'n'), "x").Code(), Common::kErrWrite);
    EXPECT_EQ(storage->RecordLock("a\tb", "x").Code(), Common::kErrInvalidUsage);
    EXPECT_EQ(Content(name), content);
  }
  // Marks the journal young so the next scan parses it instead of removing it.
  Touch(name);
  std::unique_ptr<FileBasedLockStorage> next = Make();
  // id-1 was unlocked, so only id-2 is stale.
  EXPECT_EQ(next->TakeStaleLocks("dir/file"), Ids{"id-2"});
}

TEST_F(LockStorageTest, TornLastRecordIsIgnored) {
  const int64_t now = NowMs();
  Put(kPrefix + kGuid2 + u".lockstorage",
      Record("LOCK", now, "f", "whole") + "LOCK\t" + std::to_string(now) + "\tf\ttorn", 0);
  std::unique_ptr<FileBasedLockStorage> storage = Make();
  EXPECT_EQ(storage->TakeStaleLocks("f"), Ids{"whole"});
}

TEST_F(LockStorageTest, WriteFailuresAreReturnedAndPartialRecordsUndone) {
  std::unique_ptr<FileBasedLockStorage> storage = Make();
  ASSERT_FALSE(storage->RecordLock("f", "first").IsFailure());
  const std::string before = Content(storage->JournalName());

  // Every Write on the store now fails with kErrDiskFull.
  store_->InjectFailure("Write", Common::Error::File(Common::kErrDiskFull, LYT_SITE));
  Common::Error e = storage->RecordLock("f", "second");
  EXPECT_EQ(e.Code(), Common::kErrDiskFull);
  EXPECT_EQ(traces_.Count("Failed to store record in lock journal: Error: 0x00040004"), 1);
  // The partly written record was taken back out, leaving the bytes exactly as before.
  EXPECT_EQ(Content(storage->JournalName()), before);

  // The journal is usable again afterwards.
  ASSERT_FALSE(storage->RecordLock("f", "third").IsFailure());
  const std::u16string name = storage->JournalName();
  storage.reset();
  Touch(name);
  // After the journal is reopened, "second" is absent and the records on both sides of the failure
  // are intact.
  EXPECT_EQ(Make()->TakeStaleLocks("f"), (Ids{"first", "third"}));
}

TEST_F(LockStorageTest, FatalFailuresThrowWithTheirTrace) {
  struct Case {
    const char* operation;
    uint32_t code;
    const char* trace;
  };
  // Each injected operation makes construction throw a Common::Error with that code, after tracing
  // its own message.
  const Case cases[] = {
      {"GetIterator", Common::kErrRead,
       "Unable to get iterator over lock directory: Error: 0x00040001"},
      {"CreateIO", Common::kErrAccessDenied, "Failed to create lock storage: Error: 0x00040014"},
      {"LockExclusive", Common::kErrAccessDenied,
       "Unable to obtain exclusive lock on lock storage: Error: 0x00040014"},
  };
  for (const Case& c : cases) {
    traces_.Clear();
    store_->InjectFailure(c.operation, Common::Error::File(c.code, LYT_SITE));
    try {
      // Make is expected to throw, so reaching the next line is a failure.
      Make();
      ADD_FAILURE() << c.operation << ": no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), c.code) << c.operation;
    }
    EXPECT_EQ(traces_.Count(c.trace), 1) << c.operation;
  }
  // A storage whose journal could not be locked left no held journal behind.
  for (const auto& [path, node] : store_->nodes) EXPECT_EQ(node->writers, 0) << Narrow(path);
}

TEST_F(LockStorageTest, CandidateFailuresSkipTheEntry) {
  // by_path limits the injection to the journal's path. age places the journal before or past the
  // lifetime, which picks the read path or the removal path.
  struct Case {
    const char* operation;
    bool by_path;
    int64_t age;
    const char* trace;
    bool kept;
  };
  const Case cases[] = {
      {"LockShared", false, 0, "Unable to lock file '%s': Error: 0x00040014", true},
      {"GetIterator", true, 0, "Unable to obtain iterator for file '%s': Error: 0x00040014", true},
      {"Remove", true, kLifetime + 60000, "Failed to remove expired file '%s': Error: 0x00040014",
       true},
  };
  const std::u16string name = kPrefix + kGuid2 + u".lockstorage";
  for (const Case& c : cases) {
    traces_.Clear();
    // Planted again each round, since the removal case may take it away.
    Put(name, Record("LOCK", NowMs(), "f", "a"), c.age);
    store_->InjectFailure(c.operation, Common::Error::File(Common::kErrAccessDenied, LYT_SITE),
                          c.by_path ? u"/locks/" + name : u"");
    std::unique_ptr<FileBasedLockStorage> storage = Make();
    std::string trace = c.trace;
    trace.replace(trace.find("%s"), 2, Narrow(name));
    EXPECT_EQ(traces_.Count(trace), 1) << c.operation;
    // Each skipped candidate adds ", skipping" to its trace, exactly once here.
    EXPECT_EQ(traces_.Count(", skipping"), 1) << c.operation;
    EXPECT_EQ(Exists(name), c.kept) << c.operation;
    // A skipped journal is never parsed, so its lock on "f" is not reported.
    EXPECT_EQ(storage->TakeStaleLocks("f"), Ids{}) << c.operation;
    EXPECT_EQ(traces_.Count("Parsing lock storage"), 0) << c.operation;
  }
}

TEST_F(LockStorageTest, ReleaseFailureAtDestructionIsTraced) {
  std::unique_ptr<FileBasedLockStorage> storage = Make();
  // The failing Unlock runs in the destructor; it is traced and does not throw out of reset.
  store_->InjectFailure("Unlock", Common::Error::File(Common::kErrAccessDenied, LYT_SITE));
  storage.reset();
  EXPECT_EQ(traces_.Count("Unable to release exclusive lock on lock storage: Error: 0x00040014"),
            1);
}

TEST_F(LockStorageTest, CreatorReturnsASharedStorage) {
  // The creator takes ownership of the directory handle and returns the storage through the
  // LockStorage interface.
  std::shared_ptr<LockStorage> storage = CreateFileBasedLockStorage(Dir(), kPrefix, kLifetime);
  ASSERT_TRUE(storage);
  EXPECT_FALSE(storage->RecordLock("f", "a").IsFailure());
}

}  // namespace
}  // namespace Network::Storage
