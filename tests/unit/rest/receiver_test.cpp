#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error_codes.h"
#include "core/network/storage/common/rest/response_receiver.h"
#include "core/network/storage/common/rest/sequential_response.h"

namespace {

using namespace Network::Storage;

size_t Put(ResponseReceiver& r, const std::string& data) {
  size_t accepted = 0;
  r.Write(data.data(), data.size(), accepted);
  return accepted;
}

TEST(ResponseReceivers, ExternalBufferOverflowsIntoText) {
  char buffer[4];
  ResponseToExternalBufferReceiver r(buffer, sizeof buffer);
  EXPECT_EQ(Put(r, "abc"), 3u);
  EXPECT_EQ(Put(r, "defg"), 4u);
  EXPECT_EQ(r.GetDataSize(), 4u);
  EXPECT_EQ(std::string(r.GetData(), 4), "abcd");
  EXPECT_EQ(r.GetText(), "abcdefg");
  r.Commit();
  EXPECT_EQ(r.GetCommittedSize(), 4u);
}

TEST(ResponseReceivers, ExternalBufferLeaveSpaceChecksRoom) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  ResponseToExternalBufferReceiver r(buffer, sizeof buffer);
  Put(r, "a");
  r.LeaveSpace(2);
  EXPECT_EQ(r.GetDataSize(), 3u);
  EXPECT_EQ(buffer[1], 0);
  try {
    r.LeaveSpace(2);
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 12u);
    EXPECT_STREQ(error.Site().method, "LeaveSpace");
    EXPECT_EQ(error.Site().line, 133u);
  }
  EXPECT_EQ(r.GetDataSize(), 3u);
  EXPECT_EQ(buffer[3], 'x');
}

// A 404's body is the service's error document: read to the end (so that
// the transfer completes and the status decides) but kept as no data.
TEST(ResponseReceivers, NotFoundBodiesAreDropped) {
  char buffer[8];
  ResponseToSelfBufferReceiver self;
  ResponseToExternalBufferReceiver external(buffer, sizeof buffer);
  SequentialResponse sequential(8);
  for (ResponseReceiver* r :
       {static_cast<ResponseReceiver*>(&self), static_cast<ResponseReceiver*>(&external),
        static_cast<ResponseReceiver*>(&sequential)}) {
    r->SetStatus(404);
    EXPECT_EQ(Put(*r, "body"), 4u);
    EXPECT_EQ(r->GetDataSize(), 0u);
    EXPECT_EQ(r->GetText(), "");
  }
}

TEST(SequentialResponseTest, OverrunStoresCorruptionAndKeepsBytesQueued) {
  SequentialResponse s(10);
  s.SetStatus(200);
  EXPECT_EQ(Put(s, "0123456789AB"), 12u);
  char out[16];
  EXPECT_EQ(s.AppendBuffer(out, 10), 10u);
  EXPECT_EQ(std::string(out, 10), "0123456789");
  EXPECT_FALSE(s.GetError().IsFailure());
  EXPECT_EQ(s.AppendBuffer(out, 10), 0u);
  EXPECT_EQ(s.GetError().Code(), Common::kErrCorrupted);
  EXPECT_EQ(s.GetError().Site().line, 54u);
}

TEST(SequentialResponseTest, ReaderDrainsWhatTheProducerDeliversThenReturns) {
  SequentialResponse s(100);
  s.SetStatus(206);
  std::string got;
  std::thread reader([&] {
    char out[64];
    size_t n = s.AppendBuffer(out, sizeof out);  // more than will ever come
    got.assign(out, n);
  });
  Put(s, "abc");
  s.LeaveSpace(2);
  Put(s, "de");
  s.Finish(Common::Error());
  reader.join();
  EXPECT_EQ(got, std::string("abc\0\0de", 7));
  EXPECT_TRUE(s.IsFinished());
  // Once finished and drained, further reads return at once.
  char more[4];
  EXPECT_EQ(s.AppendBuffer(more, 4), 0u);
  EXPECT_EQ(s.AppendBuffer(more, 4), 0u);
}

TEST(SequentialResponseTest, ErrorBodiesAreNotQueued) {
  SequentialResponse s(100);
  s.SetStatus(500);
  EXPECT_EQ(Put(s, "<Error/>"), 8u);
  s.Finish(Common::Error(0x02800000 + 500, Common::ErrorSite{}));
  char out[8];
  EXPECT_EQ(s.AppendBuffer(out, 8), 0u);
  EXPECT_EQ(s.GetError().Code(), 0x02800000u + 500);
}

// Pieces as a transfer delivers them (many small ones, and zero fill for a
// failed attempt) come out in order, whole, to readers that take them in
// reads of other sizes, two readers at once included; a reader is not left
// waiting while what it needs is there.
TEST(SequentialResponseTest, ReadersGetEveryPieceInOrder) {
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += static_cast<char>('a' + i % 26);
  expected += std::string(700, '\0');
  for (size_t read_size : {size_t{1}, size_t{1000}, size_t{70000}, size_t{200000}}) {
    for (bool turns : {true, false}) {
      SCOPED_TRACE(std::to_string(read_size) + (turns ? " in turns" : " at once"));
      auto pool = std::make_shared<BodyBlockPool>(4);
      SequentialResponse s(expected.size(), pool);
      s.SetStatus(200);
      std::string got[2];
      std::vector<std::thread> readers;
      // Taking turns keeps the bytes in order; without turns both readers
      // wait inside the response at once, and only the bytes' count is known.
      std::mutex order;
      std::string merged;
      for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
          std::vector<char> out(read_size);
          for (;;) {
            std::unique_lock<std::mutex> turn(order, std::defer_lock);
            if (turns) turn.lock();
            size_t n = s.AppendBuffer(out.data(), out.size());
            if (n == 0) return;
            if (!turns) turn.lock();
            merged.append(out.data(), n);
            got[r].append(out.data(), n);
          }
        });
      }
      for (size_t at = 0; at < 3000; at += 7)
        Put(s, expected.substr(at, std::min<size_t>(7, 3000 - at)));
      s.LeaveSpace(700);
      s.Finish(Common::Error());
      for (auto& t : readers) t.join();
      if (turns) {
        EXPECT_TRUE(merged == expected);
      }
      EXPECT_EQ(got[0].size() + got[1].size(), expected.size());
      EXPECT_FALSE(s.GetError().IsFailure());
    }
  }
}

// Blocks go back to the file's pool as they are read, and with the
// responses dropped unread; the pool keeps no more than its limit, and
// hands out empty blocks.
TEST(SequentialResponseTest, BlocksAreReusedThroughABoundedPool) {
  auto pool = std::make_shared<BodyBlockPool>(2);
  const std::string body(3 * BodyBlockPool::kBlockSize, 'x');
  {
    SequentialResponse s(body.size(), pool);
    s.SetStatus(200);
    for (size_t at = 0; at < body.size(); at += 16384) Put(s, body.substr(at, 16384));
    std::vector<char> out(body.size());
    EXPECT_EQ(s.AppendBuffer(out.data(), out.size()), body.size());
  }
  std::vector<char> a = pool->Take(), b = pool->Take(), c = pool->Take();
  for (auto* block : {&a, &b, &c}) {
    EXPECT_TRUE(block->empty());
    EXPECT_EQ(block->capacity(), BodyBlockPool::kBlockSize);
  }
  const char* kept = a.data();
  pool->Give(std::move(a));
  {
    SequentialResponse s(10, pool);
    s.SetStatus(200);
    Put(s, "0123");  // fills the pooled block, then dropped unread
  }
  std::vector<char> again = pool->Take();
  EXPECT_EQ(again.data(), kept);
  EXPECT_TRUE(again.empty());
  // A block of another size is not kept.
  std::vector<char> odd;
  odd.reserve(10);
  pool->Give(std::move(odd));
  EXPECT_EQ(pool->Take().capacity(), BodyBlockPool::kBlockSize);
}

}  // namespace
