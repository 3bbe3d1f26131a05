// Writes of one FUSE handle reach append in offset order, whatever order and
// threads they arrive on; writes that would not append fail and append nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tools/lytfs-fuse/append_order.h"

namespace {

using LytTools::AppendOrder;
using namespace std::chrono_literals;

// A file that only grows: records the offsets appended, in order.
struct Sink {
  std::mutex mutex;
  std::vector<uint64_t> offsets;
  uint64_t size = 0;
  AppendOrder::Append At(uint64_t offset, uint64_t bytes) {
    return [this, offset, bytes]() -> int64_t {
      std::lock_guard<std::mutex> lock(mutex);
      offsets.push_back(offset);
      EXPECT_EQ(offset, size) << "appended out of order";
      size += bytes;
      return static_cast<int64_t>(bytes);
    };
  }
};

TEST(AppendOrder, PiecesFromManyThreadsAppendInOffsetOrder) {
  constexpr int kPieces = 64;
  constexpr uint64_t kPiece = 4096;
  AppendOrder order(0, false, 30s);
  Sink sink;
  std::vector<int> indexes(kPieces);
  for (int i = 0; i < kPieces; ++i) indexes[i] = i;
  std::shuffle(indexes.begin(), indexes.end(), std::mt19937(7));
  std::vector<std::thread> threads;
  std::vector<int64_t> results(kPieces);
  for (int i : indexes) {
    threads.emplace_back([&, i] {
      uint64_t offset = i * kPiece;
      results[i] = order.Write(offset, kPiece, sink.At(offset, kPiece));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kPieces; ++i) EXPECT_EQ(results[i], static_cast<int64_t>(kPiece)) << i;
  ASSERT_EQ(sink.offsets.size(), static_cast<size_t>(kPieces));
  EXPECT_TRUE(std::is_sorted(sink.offsets.begin(), sink.offsets.end()));
  EXPECT_EQ(order.end(), kPieces * kPiece);
}

TEST(AppendOrder, WritesThatWouldNotAppendFailAndAppendNothing) {
  Sink sink;
  AppendOrder order(100, false, 50ms);  // an existing file of 100 bytes
  // Before the end: it would overwrite.
  EXPECT_EQ(order.Write(0, 10, sink.At(0, 10)), -EOPNOTSUPP);
  EXPECT_EQ(order.Write(99, 10, sink.At(99, 10)), -EOPNOTSUPP);
  // Beyond the end with nothing coming to fill the gap.
  EXPECT_EQ(order.Write(200, 10, sink.At(200, 10)), -EOPNOTSUPP);
  EXPECT_TRUE(sink.offsets.empty());
  EXPECT_EQ(order.end(), 100u);
  // At the end it appends, and the handle is still usable after refusals.
  sink.size = 100;
  EXPECT_EQ(order.Write(100, 10, sink.At(100, 10)), 10);
  EXPECT_EQ(order.end(), 110u);
}

TEST(AppendOrder, AFailedAppendFailsTheWritesWaitingBehindIt) {
  AppendOrder order(0, false, 30s);
  std::thread later([&] {
    // Waits for offset 10, which will never be reached.
    EXPECT_EQ(order.Write(10, 10, [] () -> int64_t {
      ADD_FAILURE() << "appended after a failure";
      return 10;
    }), -EIO);
  });
  std::this_thread::sleep_for(20ms);  // usually lets the later write wait first; either order holds
  EXPECT_EQ(order.Write(0, 10, [] () -> int64_t { return -EIO; }), -EIO);
  later.join();
  EXPECT_EQ(order.Write(0, 1, [] () -> int64_t { return 1; }), -EIO) << "the end is unknown now";
}

TEST(AppendOrder, ASlowAppendBeforeItDoesNotFailALaterPiece) {
  // The gap wait counts time without progress, not the whole wait: a piece
  // waits as long as the appends before it are still running.
  AppendOrder order(0, false, 30ms);
  Sink sink;
  std::thread first([&] {
    EXPECT_EQ(order.Write(0, 10, [&]() -> int64_t {
      std::this_thread::sleep_for(200ms);
      return sink.At(0, 10)();
    }), 10);
  });
  std::this_thread::sleep_for(10ms);
  std::thread third([&] { EXPECT_EQ(order.Write(20, 10, sink.At(20, 10)), 10); });
  std::this_thread::sleep_for(10ms);
  std::thread second([&] { EXPECT_EQ(order.Write(10, 10, sink.At(10, 10)), 10); });
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(sink.offsets, (std::vector<uint64_t>{0, 10, 20}));
}

TEST(AppendOrder, ShortAppendsMoveTheEndByWhatWasWritten) {
  AppendOrder order(0, false, 50ms);
  EXPECT_EQ(order.Write(0, 10, [] () -> int64_t { return 4; }), 4);
  EXPECT_EQ(order.end(), 4u);
  EXPECT_EQ(order.Write(4, 6, [] () -> int64_t { return 6; }), 6);
  EXPECT_EQ(order.end(), 10u);
}

TEST(AppendOrder, AppendModeAndResetAndAbort) {
  // O_APPEND: the offset the kernel gives does not matter.
  AppendOrder append_mode(50, true, 50ms);
  EXPECT_EQ(append_mode.Write(0, 5, [] () -> int64_t { return 5; }), 5);
  EXPECT_EQ(append_mode.Write(7, 5, [] () -> int64_t { return 5; }), 5);
  EXPECT_EQ(append_mode.end(), 60u);

  AppendOrder order(100, false, 30s);
  order.Reset(0);  // the file was emptied
  EXPECT_EQ(order.Write(0, 3, [] () -> int64_t { return 3; }), 3);
  std::thread waiting([&] { EXPECT_EQ(order.Write(50, 1, [] () -> int64_t { return 1; }), -EIO); });
  std::this_thread::sleep_for(20ms);
  order.Abort();  // closing: the waiting write ends at once
  waiting.join();
}

}  // namespace
