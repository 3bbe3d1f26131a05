// File objects and their task queues, over small fake files and iterators.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/common/error_codes.h"
#include "core/include/file/ioctl.h"
#include "core/network/storage/backend/rio_dir/directory.h"
#include "core/network/storage/backend/rio_dir/file.h"
#include "lytfs.h"

namespace {

using Network::Storage::CreateTaskManager;
using Network::Storage::TaskManager;
using Network::Storage::Backend::FileObject;
using Network::Storage::Backend::LytTask;

// Every fake failure carries this same site, so the tests compare only codes.
Common::Error TestError(uint32_t code) {
  return Common::Error(code, {0, "test", "fake", 1});
}

// A file that answers the sparse and allocation requests, and counts how many
// of its reads run at once.
class FakeFile : public rio_file {
 public:
  // Counts how many reads overlap: the compare-exchange loop raises max_in_flight to the current
  // count when it is a new peak, and the yields keep the read in flight long enough for a
  // concurrent one to be seen. Each read also records the position it ran at, so a test can check
  // the order of reads.
  void Read(void*, size_t size, size_t* bytes_read) override {
    int now = ++in_flight;
    int seen = max_in_flight.load();
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(position_);
    }
    *bytes_read = size;
    --in_flight;
  }
  void Write(const void*, size_t size, size_t* bytes_written) override { *bytes_written = size; }
  void Flush() override {}
  // Seek only moves the recorded position; the FileObject's reads use it to place themselves, and
  // Read logs it.
  uint64_t Seek(uint64_t position) override { return position_ = position; }
  uint64_t SeekCurrent(int64_t delta) override { return position_ += delta; }
  uint64_t SeekEnd(int64_t) override { return position_; }
  void Truncate(uint64_t) override {}
  void LockExclusive(uint64_t, uint64_t, bool) override {}
  // Each sparse request is recorded. When the count of recorded ranges reaches fail_sparse_at, the
  // range is still recorded but the file's last error is set. With fail_sparse_at 0 this never
  // happens, because the count is at least 1 after the push.
  void IOCTL(ioctl_request* request) override {
    if (request->Tag() == kIoctlSparse) {
      auto* sparse = static_cast<sparse_ioctl*>(request);
      ranges.emplace_back(sparse->offset, sparse->length);
      if (ranges.size() == fail_sparse_at) SetLastError(TestError(Common::kErrWrite));
    } else if (request->Tag() == kIoctlAllocInfo) {
      auto* alloc = static_cast<alloc_info_ioctl*>(request);
      // Tests expect the start they passed in plus 4096 to come back as the reported offset, e.g.
      // 100 becomes 4196.
      alloc->start += 4096;  // the file moves the start
      alloc->count = alloc_entries.size();
      alloc->block_size = alloc_block_size;
      alloc->entries = alloc_entries;
    } else {
      // Any other request goes to the base class's handling.
      file_object::IOCTL(request);
    }
  }

  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  size_t fail_sparse_at = 0;
  std::vector<uint64_t> alloc_entries;
  uint64_t alloc_block_size = 0;
  std::atomic<int> in_flight{0}, max_in_flight{0};
  std::mutex mutex;
  std::vector<uint64_t> order;

 private:
  uint64_t position_ = 0;
};

// Collects the statuses of task callbacks.
struct Statuses {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<uint32_t> values;

  // Runs on whatever thread finishes the task, so the vector is guarded and waiters are woken
  // after every status.
  static void Callback(void* user_data, uint32_t status) {
    auto* self = static_cast<Statuses*>(user_data);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->values.push_back(status);
    self->cv.notify_all();
  }
  // Blocks until at least `count` statuses have arrived and returns a copy of all of them.
  std::vector<uint32_t> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return values.size() >= count; });
    return values;
  }
};

class FileObjectTest : public ::testing::Test {
 protected:
  std::shared_ptr<FileObject> MakeFile(uint32_t flags) {
    auto file = std::make_unique<FakeFile>();
    // The raw pointer stays usable only while the returned object owns the fake. Each MakeFile
    // call replaces it.
    fake_ = file.get();
    std::shared_ptr<FileObject> object;
    EXPECT_FALSE(Network::Storage::Backend::MakeLytFile(std::move(file), flags, manager_, &object)
                     .IsFailure());
    return object;
  }

  std::shared_ptr<TaskManager> manager_ = CreateTaskManager();
  FakeFile* fake_ = nullptr;
};

TEST_F(FileObjectTest, SparseChecksEveryRangeBeforeSendingAny) {
  constexpr uint64_t kMax = UINT64_MAX;
  // Each case gives the flat value list, the range at which the fake fails (0 for never), the
  // expected status and the ranges the fake should have received. An odd count and the pair (20,
  // 20) are expected to be refused with nothing sent. A kMax second value is expected to arrive as
  // INT64_MAX - 20.
  struct Case {
    std::vector<uint64_t> values;
    size_t fail_at;
    uint32_t status;
    std::vector<std::pair<uint64_t, uint64_t>> sent;
  } cases[] = {
      {{}, 0, 0, {}},
      {{0, 10, 20}, 0, Common::kErrInvalidUsage, {}},
      {{0, 10, 20, 20}, 0, Common::kErrInvalidUsage, {}},
      {{0, 10, 20, kMax}, 0, 0, {{0, 10}, {20, uint64_t{INT64_MAX} - 20}}},
      {{0, 10, 20, 30}, 1, Common::kErrWrite, {{0, 10}}},  // a failure stops the rest
  };
  for (const Case& c : cases) {
    // A fresh object and fake per case, so `ranges` starts empty.
    auto object = MakeFile(LYTFS_O_RDONLY);
    fake_->fail_sparse_at = c.fail_at;
    Common::Error error = object->Sparse(c.values.data(), c.values.size());
    EXPECT_EQ(error.Code(), c.status) << c.values.size();
    EXPECT_EQ(fake_->ranges, c.sent);
  }
}

TEST_F(FileObjectTest, AllocInfoMergesRunsWhenEntriesOutgrowTheBlock) {
  struct Case {
    std::vector<uint64_t> entries;
    uint64_t block_size;
    uint64_t host_capacity;
    uint64_t block_out;
    std::vector<uint64_t> out;
  } cases[] = {
      {{1, 2, 3, 4}, 64, 8, 64, {1, 2, 3, 4}},             // 4 * 16 is not more than 64
      {{1, 2, 3, 4, 5}, 32, 8, 96, {6, 9}},                // 80 > 32: runs of 3
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 16, 8, 160, {10}},  // one run
      {{1, 2, 3, 4}, 64, 2, 64, {1, 2}},                   // the host's capacity limits
  };
  for (const Case& c : cases) {
    auto object = MakeFile(LYTFS_O_RDONLY);
    fake_->alloc_entries = c.entries;
    fake_->alloc_block_size = c.block_size;
    std::vector<uint64_t> host(c.host_capacity, 0);
    // The fields are the starting offset 100, the host buffer, its capacity in entries, and two
    // zeroed outputs the object fills in.
    lytfs_alloc_status_t status{100, host.data(), c.host_capacity, 0, 0};
    ASSERT_FALSE(object->GetAllocInfo(&status).IsFailure());
    EXPECT_EQ(status.offset, 4196);
    // total is the fake's entry count before any merging, e.g. 5 in the second case although only
    // {6, 9} are copied out at block size 96.
    EXPECT_EQ(status.total, c.entries.size());
    EXPECT_EQ(status.block_size, c.block_out);
    ASSERT_EQ(status.count, c.out.size());
    EXPECT_EQ(std::vector<uint64_t>(host.begin(), host.begin() + status.count), c.out);
  }
}

TEST_F(FileObjectTest, QueueRunsOneTaskAtATimeInPushOrder) {
  auto object = MakeFile(LYTFS_O_RDONLY);
  constexpr int kTasks = 64;
  Statuses statuses;
  std::vector<uint64_t> counts(kTasks);
  char buffer[1];
  for (int i = 0; i < kTasks; ++i) {
    uint64_t* count = &counts[i];
    // Task i reads one byte at offset i. The order the fake logs shows which order the queue ran
    // them in.
    LytTask task{[object, count, &buffer, i] { return object->Read(buffer, 1, i, count); },
                 &Statuses::Callback, &statuses};
    ASSERT_FALSE(object->PushTask(std::move(task)).IsFailure());
  }
  for (uint32_t status : statuses.WaitFor(kTasks)) EXPECT_EQ(status, 0u);
  // A peak of 1 means no two reads ever overlapped across the 64 tasks.
  EXPECT_EQ(fake_->max_in_flight.load(), 1);
  // All callbacks have already reported, so the lock only orders this read of `order` after the
  // reads' writes to it.
  std::lock_guard<std::mutex> lock(fake_->mutex);
  ASSERT_EQ(fake_->order.size(), size_t{kTasks});
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(fake_->order[i], uint64_t(i));
}

TEST_F(FileObjectTest, ThrowingOperationFailsItsTaskAndTheQueueGoesOn) {
  auto object = MakeFile(LYTFS_O_RDONLY);
  // One collector per task: callbacks of consecutive tasks may overlap.
  Statuses statuses[3];
  uint64_t size = 0;
  LytTask tasks[] = {
      {[]() -> Common::Error { TestError(Common::kErrRead).Throw(); }, &Statuses::Callback,
       &statuses[0]},
      {[]() -> Common::Error { throw std::runtime_error("boom"); }, &Statuses::Callback,
       &statuses[1]},
      {[object, &size] { return object->Size(&size); }, &Statuses::Callback, &statuses[2]},
  };
  // A thrown Common::Error is expected to report its own code, a foreign exception to report
  // kErrCanceled, and the third task must still run and succeed.
  for (LytTask& task : tasks) ASSERT_FALSE(object->PushTask(task).IsFailure());
  EXPECT_EQ(statuses[0].WaitFor(1), std::vector<uint32_t>{Common::kErrRead});
  EXPECT_EQ(statuses[1].WaitFor(1), std::vector<uint32_t>{Common::kErrCanceled});
  EXPECT_EQ(statuses[2].WaitFor(1), std::vector<uint32_t>{0});
}

// An iterator with one entry whose name query waits until the test lets it go.
class GatedIterator : public i_dir::iterator {
 public:
  // Reports end-of-file at once, so the listing holds only the first entry.
  void Next() override { SetLastError(TestError(Common::kErrEndOfFile)); }
  file_identifier* GetIdentifier() override { return nullptr; }
  // Signals that the listing has started, then holds it inside the task until the test sets
  // `released`.
  const char16_t* GetName() override {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return u"only";
  }
  uint64_t GetSize() override { return 0; }
  uint32_t GetType() override { return kEntryDirectory; }

  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, released = false;
};

TEST_F(FileObjectTest, DirectoryAdmitsOneTaskAtATime) {
  auto iterator = std::make_unique<GatedIterator>();
  GatedIterator* gated = iterator.get();
  // The directory gets no rio_dir here; only its iterator is used.
  auto object = Network::Storage::Backend::MakeLytDirectory(nullptr, std::move(iterator), manager_);
  EXPECT_TRUE(object->IsDirectory());
  std::vector<unsigned char> buffer(LYTFS_READDIR_MIN_BUFFER);
  lytfs_readdir_status_t status{buffer.data(), buffer.size()};
  Statuses statuses;
  ASSERT_FALSE(object
                   ->PushTask({[object, &status] { return object->ReadDir(&status); },
                               &Statuses::Callback, &statuses})
                   .IsFailure());
  {
    // Waiting until the iterator is entered guarantees the first task is running when the second
    // push is tried.
    std::unique_lock<std::mutex> lock(gated->mutex);
    gated->cv.wait(lock, [&] { return gated->entered; });
  }
  // The refusal comes straight from PushTask, with a TaskLimit parameter of 1; no callback is
  // needed because the task never runs.
  Common::Error refused = object->PushTask({[] { return Common::Success(); }, nullptr, nullptr});
  EXPECT_EQ(refused.Code(), Common::kHostTaskLimit);
  EXPECT_EQ(refused.GetNumberParam("TaskLimit"), 1u);
  {
    std::lock_guard<std::mutex> lock(gated->mutex);
    gated->released = true;
    gated->cv.notify_all();
  }
  EXPECT_EQ(statuses.WaitFor(1), std::vector<uint32_t>{0});
  // One entry (12 + 4 bytes) and the end record.
  EXPECT_EQ(status.size, 16u + 10u);
  // The test expects the entry's type byte at offset 10 to carry the directory type that GetType
  // reports.
  EXPECT_EQ(buffer[10], LYTFS_DT_DIR);
}

TEST(EntryNames, Utf16ToUtf8NeverFails) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"abc", "abc"},
      {u"\u00E9", "\xC3\xA9"},
      {u"\u20AC", "\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t{0xD800}) + u"x", "\xED\xA0\x80x"},  // lone high surrogate
      {std::u16string(1, char16_t{0xDC00}), "\xED\xB0\x80"},          // lone low surrogate
  };
  // The lone-surrogate cases expect each unpaired code unit to be encoded as its own three-byte
  // sequence instead of an error, e.g. 0xD800 becomes ED A0 80.
  for (const Case& c : cases) {
    EXPECT_EQ(Network::Storage::Backend::EntryNameToUtf8(c.in.c_str()), c.out);
  }
}

}  // namespace
