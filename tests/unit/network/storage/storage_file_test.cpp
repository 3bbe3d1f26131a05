// The storage file objects over an in-memory environment: opening with lock
// levels and truncation, append-only writes, the sticky error, sparse ranges
// at flush, the content exchange and the IOCTL argument rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/error_codes.h"
#include "core/include/file/ioctl.h"
#include "core/network/storage/common/dir.h"
#include "core/network/storage/common/file_append.h"
#include "core/network/storage/common/file_open.h"
#include "tests/support/memory_storage.h"

namespace Network::Storage {
namespace {

using lyt_test::MemoryStorage;
using lyt_test::StorageError;

// Fixture giving each test a fresh MemoryStorage that holds only the directory "/c", with a
// PosixDir over it. The lock log, the append and flush counters and any injected failure from one
// test never carry over into the next.
class StorageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage = std::make_shared<MemoryStorage>();
    storage->PutDir(u"/c");
    dir = std::make_unique<PosixDir>(storage, u"/c");
  }
  // Wraps the raw pointer at once so the open ends at scope exit, which is where the lock log
  // gains its "release" entry. On failure the message carries the directory's last error code, or
  // 0 when the directory has not failed.
  std::unique_ptr<rio_file> OpenIO(const std::u16string& name, bool share = false) {
    std::unique_ptr<rio_file> file(dir->OpenIO(name, share));
    EXPECT_TRUE(file) << (dir->Failed() ? dir->LastError().Code() : 0);
    return file;
  }
  // Unlike OpenIO, reports no error code when the create fails. The tests rely on Create leaving
  // an empty blob in the store before it returns.
  std::unique_ptr<rio_file> Create(const std::u16string& name, bool share = false) {
    std::unique_ptr<rio_file> file(dir->CreateIO(name, share, nullptr));
    EXPECT_TRUE(file);
    return file;
  }
  // Expects the whole buffer written on a healthy open and 0 written on a failed one. The same
  // helper therefore serves writes that are meant to fail, as after a refused sparse range.
  static void Write(rio_file* file, const std::string& data) {
    size_t written = 0;
    file->Write(data.data(), data.size(), &written);
    EXPECT_EQ(written, file->Failed() ? 0u : data.size());
  }
  // Returns a copy of the store's lock log, one text entry per call such as "change 3->0" or
  // "release 0". Tests compare whole sequences, so both order and count matter.
  std::vector<std::string> LockCalls() { return storage->GetStats().lock_calls; }

  std::shared_ptr<MemoryStorage> storage;
  std::unique_ptr<PosixDir> dir;
};

// A missing name fails both the read-write and the read-only open with not found and no file
// object. Creating replaces any existing content at once rather than at the first flush.
TEST_F(StorageFileTest, OpeningMissingExistingAndTruncatedFiles) {
  EXPECT_EQ(dir->OpenIO(u"missing", false), nullptr);
  EXPECT_EQ(dir->LastError().Code(), Common::kErrNotFound);
  EXPECT_EQ(dir->OpenI(u"missing", false), nullptr);
  EXPECT_EQ(dir->LastError().Code(), Common::kErrNotFound);

  // Create makes the (empty) blob before it returns.
  auto created = Create(u"new");
  EXPECT_TRUE(storage->HasFile(u"/c/new"));
  EXPECT_EQ(created->GetSize(), 0u);

  // Create of an existing file empties it at once.
  storage->PutFile(u"/c/full", "old content");
  auto emptied = Create(u"full");
  EXPECT_EQ(storage->Content(u"/c/full"), "");
  EXPECT_EQ(emptied->GetSize(), 0u);
}

// A non-shared read open moves the level from 3 to 0 and a read-write one from 3 to 1, each
// released when the object is destroyed. Shared opens add no entries, which is why the log still
// has four after two of them.
TEST_F(StorageFileTest, OpensHoldTheFileUnlessShared) {
  storage->PutFile(u"/c/f", "abc");
  {
    std::unique_ptr<ri_file> in(dir->OpenI(u"f", false));
    ASSERT_TRUE(in);
    EXPECT_EQ(LockCalls(), (std::vector<std::string>{"change 3->0"}));
  }
  EXPECT_EQ(LockCalls().back(), "release 0");
  { auto io = OpenIO(u"f"); }
  EXPECT_EQ(LockCalls(), (std::vector<std::string>{"change 3->0", "release 0", "change 3->1",
                                                   "release 1"}));
  { auto shared = OpenIO(u"f", true); }
  // Kept open to the end of the test. A shared hold does not stop the later non-shared open from
  // reaching the lock hook, and that hook's injected failure is what fails the open.
  std::unique_ptr<ri_file> shared_in(dir->OpenI(u"f", true));
  EXPECT_EQ(LockCalls().size(), 4u);

  // A failing lock hook fails the open.
  storage->Inject("ChangeLockLevel", StorageError(Common::kErrLockFailed));
  EXPECT_EQ(dir->OpenIO(u"f", false), nullptr);
  EXPECT_EQ(dir->LastError().Code(), Common::kErrLockFailed);
}

// A shared open holds no lock until asked. Waiting requests are refused as not supported, each
// from its own site. Non-waiting ones change the whole-file level whatever the range (offset 5, or
// length 0 for the exclusive one), so the log reads 3->0, 0->2 and then a release at level 2.
TEST_F(StorageFileTest, LocksWithoutWaitingSetTheLevelWaitingOnesAreRefused) {
  storage->PutFile(u"/c/f", "abc");
  auto file = OpenIO(u"f", true);
  file->LockShared(0, 1, true);
  EXPECT_EQ(file->LastError().Code(), Common::kErrNotSupported);
  EXPECT_EQ(file->LastError().Site().line, 144u);
  // The error has to be taken before the next call, since a pending error stops further operations
  // (see AFailedReadIsStickyUntilTaken).
  file->TakeLastError();
  file->LockExclusive(0, 1, true);
  EXPECT_EQ(file->LastError().Site().line, 393u);
  file->TakeLastError();
  file->LockShared(5, 1, false);
  EXPECT_EQ(LockCalls(), (std::vector<std::string>{"change 3->0"}));
  file->LockExclusive(0, 0, false);
  file->Unlock(0, 1);
  EXPECT_FALSE(file->Failed());
  EXPECT_EQ(LockCalls(),
            (std::vector<std::string>{"change 3->0", "change 0->2", "release 2"}));
}

// A fresh open sits at position 0 of a 3-byte file, so the first write would overwrite and is
// refused with a write error from the Write site. Only after SeekEnd do writes append, and they
// stay buffered until Flush.
TEST_F(StorageFileTest, WritingIsAppendOnly) {
  storage->PutFile(u"/c/f", "abc");
  auto file = OpenIO(u"f");
  // Starts at 7 so the test sees the refused call reset the count to 0 rather than leave it
  // untouched.
  size_t written = 7;
  file->Write("x", 1, &written);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(file->LastError().Code(), Common::kErrWrite);
  EXPECT_EQ(file->LastError().Site().line, 351u);
  EXPECT_STREQ(file->LastError().Site().method, "Write");
  file->TakeLastError();

  // SeekEnd(0) lands at the stored size, 3 for "abc".
  EXPECT_EQ(file->SeekEnd(0), 3u);
  // No data behind a non-zero size: refused before anything is appended.
  file->Write(nullptr, 5, &written);
  EXPECT_EQ(file->TakeLastError().Code(), Common::kErrInvalidUsage);
  EXPECT_EQ(storage->GetStats().append_calls, 0);
  Write(file.get(), "de");
  Write(file.get(), "f");
  // Size and position count buffered bytes: 3 stored plus 2 plus 1 gives 6, while the store still
  // holds only "abc".
  EXPECT_EQ(file->GetSize(), 6u);
  EXPECT_EQ(file->SeekCurrent(0), 6u);
  EXPECT_EQ(storage->Content(u"/c/f"), "abc");  // nothing durable before the flush
  file->Flush();
  EXPECT_FALSE(file->Failed());
  EXPECT_EQ(storage->Content(u"/c/f"), "abcdef");

  // The read asks for 16 bytes and gets the 6 that exist, leaving the position at the end.
  file->Rewind();
  char buffer[16] = {};
  size_t read = 0;
  file->Read(buffer, sizeof buffer, &read);
  EXPECT_EQ(std::string(buffer, read), "abcdef");
  EXPECT_EQ(file->SeekCurrent(0), 6u);

  // Truncate is refused as not supported even to length 0.
  // ExchangeWithABrokenFileReportsItsFailure expects the same site from a refused Truncate.
  file->Truncate(0);
  EXPECT_EQ(file->LastError().Code(), Common::kErrNotSupported);
  EXPECT_EQ(file->LastError().Site().line, 384u);
}

// After a failed flush the open stays broken. Later writes write nothing and later flushes fail,
// both with errors sharing the top of the first. Neither reaches the store, as the unchanged
// append and flush counts show.
TEST_F(StorageFileTest, AFailedFlushBreaksTheOpenForGood) {
  auto file = Create(u"f");
  Write(file.get(), "abc");
  // Injected into the store file's Flush. The later checks only compare errors against this one,
  // so its value carries no meaning here.
  storage->Inject("Flush", StorageError(0x02800000 + 412));
  file->Flush();
  ASSERT_EQ(file->LastError().Code(), 0x02800000u + 412);
  const Common::Error first = file->TakeLastError();
  // Captured after the failure; equal counts at the end prove that the Write and Flush below never
  // called the store.
  const int appends = storage->GetStats().append_calls;
  const int flushes = storage->GetStats().flush_calls;
  // Starts at 9 so the reset to 0 is visible.
  size_t written = 9;
  file->Write("x", 1, &written);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(file->LastError().SharesTopWith(first));
  file->TakeLastError();
  file->Flush();
  EXPECT_TRUE(file->LastError().SharesTopWith(first));
  EXPECT_EQ(storage->GetStats().append_calls, appends);
  EXPECT_EQ(storage->GetStats().flush_calls, flushes);
}

// The IOCTL only collects ranges; they reach the store in one SetSparse call at flush time. The
// level is raised from 1 to 2 for that call and lowered again afterwards.
TEST_F(StorageFileTest, SparseRangesGoToTheStorageFileAtFlushUnderTheExclusiveLevel) {
  auto file = Create(u"f");
  // A zero-length range describes nothing and is dropped, which is why only two ranges reach the
  // store below.
  sparse_ioctl empty;
  empty.offset = 10;
  empty.length = 0;
  file->IOCTL(&empty);
  sparse_ioctl first, second;
  first.offset = 0;
  first.length = 4096;
  second.offset = 8192;
  second.length = 100;
  file->IOCTL(&first);
  file->IOCTL(&second);
  EXPECT_FALSE(file->Failed());
  EXPECT_TRUE(storage->GetStats().sparse_calls.empty());
  file->Flush();
  ASSERT_FALSE(file->Failed());
  const auto stats = storage->GetStats();
  ASSERT_EQ(stats.sparse_calls.size(), 1u);
  ASSERT_EQ(stats.sparse_calls[0].size(), 2u);
  EXPECT_EQ(stats.sparse_calls[0][0].offset, 0u);
  EXPECT_EQ(stats.sparse_calls[0][0].length, 4096u);
  EXPECT_EQ(stats.sparse_calls[0][1].offset, 8192u);
  EXPECT_EQ(stats.sparse_calls[0][1].length, 100u);
  // The store records the lock level in force at the moment of the SetSparse call.
  EXPECT_EQ(stats.sparse_levels[0], LOCK_EXCLUSIVE);
  // Raised for the call and back to the open's level afterwards.
  EXPECT_EQ(LockCalls(), (std::vector<std::string>{"change 3->1", "change 1->2", "change 2->1"}));
  // Applied once: the next flush has nothing to hand on.
  file->Flush();
  EXPECT_EQ(storage->GetStats().sparse_calls.size(), 1u);

  // A range whose end does not fit in 64 bits is refused.
  sparse_ioctl wrapping;
  // Offset 2^64-1 plus length 2 would wrap round to 1.
  wrapping.offset = ~uint64_t{0};
  wrapping.length = 2;
  file->IOCTL(&wrapping);
  EXPECT_EQ(file->LastError().Code(), Common::kErrInvalidUsage);
}

// When the store refuses the ranges, Flush reports a write error raised from ApplySparse in
// file_append, keeping the store's not-supported code as its cause. The level is still lowered
// back to 1, and the open stays broken, so the next write fails too.
TEST_F(StorageFileTest, RefusedSparseRangesBreakTheOpenWithAWriteError) {
  auto file = Create(u"f");
  sparse_ioctl range;
  range.offset = 0;
  range.length = 1;
  file->IOCTL(&range);
  storage->Inject("SetSparse", StorageError(Common::kErrNotSupported));
  file->Flush();
  EXPECT_EQ(file->LastError().Code(), Common::kErrWrite);
  EXPECT_STREQ(file->LastError().Site().method, "ApplySparse");
  EXPECT_EQ(file->LastError().Site().line, 97u);
  EXPECT_STREQ(file->LastError().Site().file, "core/network/storage/common/file_append");
  EXPECT_EQ(file->LastError().Cause().Code(), Common::kErrNotSupported);
  file->TakeLastError();
  // The level returned to shared even though the call failed.
  EXPECT_EQ(LockCalls().back(), "change 2->1");
  Write(file.get(), "x");
  EXPECT_EQ(file->LastError().Code(), Common::kErrWrite);
}

// exchanges is not set on this store. The exchange first flushes the other file, so b's pending
// write becomes durable, then reports not supported on a and leaves b healthy. The step IOCTL is
// then checked alone: a later step and a first step carrying context are refused at two different
// sites, and a step with no sender is invalid usage.
TEST_F(StorageFileTest, ContentExchangeEndsNotSupportedAfterFlushingTheOther) {
  auto a = Create(u"a");
  auto b = Create(u"b");
  Write(b.get(), "pending");
  swap_ioctl swap;
  swap.other = b.get();
  a->IOCTL(&swap);
  EXPECT_EQ(a->LastError().Code(), Common::kErrNotSupported);
  EXPECT_FALSE(b->Failed());
  EXPECT_EQ(storage->Content(u"/c/b"), "pending");

  // The steps' own rules.
  swap_step_ioctl step;
  step.sender = a.get();
  step.step = 1;
  b->IOCTL(&step);
  EXPECT_EQ(b->LastError().Site().line, 121u);
  b->TakeLastError();
  step.step = swap_step_ioctl::kFirstStep;
  step.context = {1};
  b->IOCTL(&step);
  EXPECT_EQ(b->LastError().Site().line, 123u);
  b->TakeLastError();
  step.sender = nullptr;
  step.context.clear();
  b->IOCTL(&step);
  EXPECT_EQ(b->LastError().Code(), Common::kErrInvalidUsage);
}

// A swap naming no other file is invalid usage. When the other file already holds a pending
// failure, the calling file reports that failure (not supported, from the Truncate site), and b
// keeps its own error.
TEST_F(StorageFileTest, ExchangeWithABrokenFileReportsItsFailure) {
  auto a = Create(u"a");
  auto b = Create(u"b");
  b->Truncate(1);  // leaves a pending failure in b
  swap_ioctl nothing;  // no other file
  a->IOCTL(&nothing);
  EXPECT_EQ(a->LastError().Code(), Common::kErrInvalidUsage);
  a->TakeLastError();
  swap_ioctl swap;
  swap.other = b.get();
  a->IOCTL(&swap);
  EXPECT_EQ(a->LastError().Code(), Common::kErrNotSupported);
  EXPECT_EQ(a->LastError().Site().line, 384u);
  EXPECT_TRUE(b->Failed());
}

// With exchanges allowed, b's buffered "B" is flushed first, so a ends with the 6 bytes "bbbbbB"
// and b with the 3 bytes "aaa". Each side is raised from 1 to 2 for its step and lowered back,
// giving two of each change in the log.
TEST_F(StorageFileTest, AnExchangeThatTheStoreAllowsSwapsContentsAndRewindsBoth) {
  storage->exchanges = true;
  storage->PutFile(u"/c/a", "aaa");
  storage->PutFile(u"/c/b", "bbbbb");
  auto a = OpenIO(u"a");
  auto b = OpenIO(u"b");
  a->SeekEnd(0);
  b->SeekEnd(0);
  Write(b.get(), "B");  // flushed by the exchange before b hands over its content
  swap_ioctl swap;
  swap.other = b.get();
  a->IOCTL(&swap);
  ASSERT_FALSE(a->Failed()) << std::hex << a->LastError().Code();
  ASSERT_FALSE(b->Failed());
  EXPECT_EQ(storage->Content(u"/c/a"), "bbbbbB");
  EXPECT_EQ(storage->Content(u"/c/b"), "aaa");
  // Both opens are rewound and ask the store for their new sizes.
  EXPECT_EQ(a->SeekCurrent(0), 0u);
  EXPECT_EQ(b->SeekCurrent(0), 0u);
  EXPECT_EQ(a->GetSize(), 6u);
  EXPECT_EQ(b->GetSize(), 3u);
  // Each file was exclusive for its step and went back to its shared hold.
  const auto calls = LockCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "change 1->2"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "change 2->1"), 2);
}

// Collects what an asynchronous read delivers.
class Collector : public read_async_ioctl::callback {
 public:
  // Records each delivery's offset and count and appends its bytes in arrival order. The mutex is
  // there because deliveries may come from a thread other than the test's.
  void OnData(uint64_t offset, const void* buffer, size_t count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pieces.emplace_back(offset, count);
    data.append(static_cast<const char*>(buffer), count);
  }
  // done is set under the lock before notify_all, so Wait's predicate sees it whether completion
  // comes before or during the wait.
  void OnComplete(const Common::Error& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome = error;
    done = true;
    changed_.notify_all();
  }
  // Returns false if 30 seconds pass without OnComplete; the predicate also covers spurious
  // wake-ups.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
  }
  // Read by the test only after Wait has returned true.
  std::vector<std::pair<uint64_t, size_t>> pieces;
  std::string data;
  Common::Error outcome;
  bool done = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// A 3 MiB file is read with a 5 MiB request. The length is cut at the end of the file, and the
// data arrives as one 2 MiB piece at offset 0 and one 1 MiB piece at 2 MiB, after the file object
// itself has been destroyed.
TEST_F(StorageFileTest, AsynchronousReadDeliversPiecesOfAtMostTwoMebibytes) {
  std::string content(3 << 20, '\0');
  // Each byte depends on its position and on its 4 KiB block, so a piece delivered at the wrong
  // offset, twice or out of order changes the data.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  storage->PutFile(u"/c/f", content);
  Collector collector;
  {
    std::unique_ptr<ri_file> file(dir->OpenI(u"f", false));
    ASSERT_TRUE(file);
    read_async_ioctl request;
    request.offset = 0;
    request.length = 5 << 20;
    request.target = &collector;
    file->IOCTL(&request);
    EXPECT_FALSE(file->Failed());
  }  // the read holds the file on its own
  ASSERT_TRUE(collector.Wait());
  EXPECT_FALSE(collector.outcome.IsFailure());
  EXPECT_EQ(collector.pieces,
            (std::vector<std::pair<uint64_t, size_t>>{{0, 2 << 20}, {2 << 20, 1 << 20}}));
  EXPECT_TRUE(collector.data == content);
  // The pieces are read past the read-ahead pipeline.
  EXPECT_EQ(storage->GetStats().read_flags, (std::vector<bool>{true, true, true}));
}

// A read failure reaches the callback as its outcome, with no pieces delivered. A negative offset,
// a negative length or a missing target is refused at once as invalid usage, one case at a time
// with the error taken after each.
TEST_F(StorageFileTest, AsynchronousReadReportsFailuresAndRefusesBadArguments) {
  storage->PutFile(u"/c/f", "abc");
  std::unique_ptr<ri_file> file(dir->OpenI(u"f", false));
  ASSERT_TRUE(file);
  Collector failing;
  storage->Inject("Read", StorageError(0x02800000 + 500));
  read_async_ioctl request;
  request.length = 10;
  request.target = &failing;
  file->IOCTL(&request);
  ASSERT_TRUE(failing.Wait());
  EXPECT_EQ(failing.outcome.Code(), 0x02800000u + 500);
  EXPECT_TRUE(failing.pieces.empty());

  struct Case {
    int64_t offset, length;
    bool target;
  } bad[] = {{-1, 10, true}, {0, -1, true}, {0, 10, false}};
  for (const Case& c : bad) {
    Collector unused;
    read_async_ioctl wrong;
    wrong.offset = c.offset;
    wrong.length = c.length;
    wrong.target = c.target ? &unused : nullptr;
    file->IOCTL(&wrong);
    EXPECT_EQ(file->TakeLastError().Code(), Common::kErrInvalidUsage);
  }
}

TEST_F(StorageFileTest, AllocationAdviceAndPositionReads) {
  storage->PutFile(u"/c/f", "0123456789");
  std::unique_ptr<ri_file> file(dir->OpenI(u"f", false));
  ASSERT_TRUE(file);

  alloc_info_ioctl alloc;
  // A negative start is invalid usage and empties the entries even though they held {1, 2}.
  alloc.start = -1;
  alloc.entries = {1, 2};
  file->IOCTL(&alloc);
  EXPECT_TRUE(alloc.entries.empty());
  EXPECT_EQ(file->LastError().Code(), Common::kErrInvalidUsage);
  EXPECT_EQ(file->LastError().Site().line, 229u);
  file->TakeLastError();
  alloc.start = 0;
  file->IOCTL(&alloc);  // the blob files refuse allocation queries
  EXPECT_EQ(file->TakeLastError().Code(), Common::kErrNotSupported);
  // A store that answers: the start moves past the blocks described; a block
  // size of 0 leaves it alone instead of dividing by it.
  auto& storage_file = *storage->opened.back();
  storage_file.alloc_supported = true;
  storage_file.alloc_block_size = 0;
  alloc.start = 100;
  file->IOCTL(&alloc);
  EXPECT_FALSE(file->Failed());
  EXPECT_EQ(alloc.start, 100);
  storage_file.alloc_block_size = 64;
  storage_file.alloc_entries = {7, 8, 9};
  alloc.start = 100;
  file->IOCTL(&alloc);
  // The start 100 is taken back to the 64-byte block boundary 64 and then moved past the three
  // 64-byte entries: 64 + 192 = 256, with count 3.
  EXPECT_EQ(alloc.start, 64 + 3 * 64);
  EXPECT_EQ(alloc.count, 3u);

  struct Advice {
    int64_t offset, length;
    uint32_t advice;
  } advice[] = {{0, 1, 1}, {-1, 5, 1}, {0, 0, 1}, {4, 6, 2}, {4, 6, 1}};
  // Only advice 1 with a non-negative offset and a non-zero length becomes a read-ahead. The {-1,
  // 5} range, the zero-length range and advice 2 are dropped without an error, leaving (0, 1) and
  // (4, 6).
  for (const Advice& a : advice) {
    advise_ioctl request;
    request.offset = a.offset;
    request.length = a.length;
    request.advice = a.advice;
    file->IOCTL(&request);
    EXPECT_FALSE(file->Failed());
  }
  EXPECT_EQ(storage->GetStats().read_aheads,
            (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {4, 6}}));

  // The pread IOCTL hands out an object whose Pread reads at a given offset without moving the
  // open's position: 4 bytes at 6 yield "6789" while the position stays 2.
  pread_ioctl pread;
  file->IOCTL(&pread);
  ASSERT_NE(pread.file, nullptr);
  file->Seek(2);
  char buffer[4] = {};
  size_t read = 0;
  EXPECT_FALSE(pread.file->Pread(buffer, 6, sizeof buffer, &read).IsFailure());
  EXPECT_EQ(std::string(buffer, read), "6789");
  EXPECT_EQ(file->SeekCurrent(0), 2u);
  // This sequential read is the second read the store sees, and its flag differs from the position
  // read's.
  file->Read(buffer, 1, &read);
  // Position reads bypass read-ahead; sequential reads may use it.
  EXPECT_EQ(storage->GetStats().read_flags, (std::vector<bool>{true, false}));

  // Unknown requests are not supported; a pending failure stays in place.
  append_mode_ioctl append_mode;
  file->IOCTL(&append_mode);
  EXPECT_EQ(file->LastError().Code(), Common::kErrNotSupported);
  file->TakeLastError();
  // The pending invalid-usage error from the negative start is not overwritten by the
  // not-supported answer to the unknown request.
  alloc.start = -5;
  file->IOCTL(&alloc);
  file->IOCTL(&append_mode);
  EXPECT_EQ(file->LastError().Code(), Common::kErrInvalidUsage);
}

// An injected read failure comes back with 0 bytes read and stays pending, so Seek does nothing
// and returns 0. Once the error is taken the open works again, which also shows the injection
// failed only the one read.
TEST_F(StorageFileTest, AFailedReadIsStickyUntilTaken) {
  storage->PutFile(u"/c/f", "0123456789");
  std::unique_ptr<ri_file> file(dir->OpenI(u"f", false));
  ASSERT_TRUE(file);
  storage->Inject("Read", StorageError(0x02260000 + 28));
  char buffer[4];
  size_t read = 9;
  file->Read(buffer, sizeof buffer, &read);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(file->LastError().Code(), 0x02260000u + 28);
  // Sticky: nothing more happens until the error is taken.
  EXPECT_EQ(file->Seek(3), 0u);
  file->TakeLastError();
  EXPECT_EQ(file->Seek(3), 3u);
  file->Read(buffer, sizeof buffer, &read);
  EXPECT_EQ(std::string(buffer, read), "3456");
}

}  // namespace
}  // namespace Network::Storage
