#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
