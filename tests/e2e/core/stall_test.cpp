// A stalled exchange: the fault proxy (tests/support) takes a request and
// then sends nothing more, either before the answer's head or halfway
// through its body. libcurl's low-speed limit is what ends such an exchange;
// a mount waits 60 seconds for it, so these tests build their connection
// with a window of two seconds (the client takes its patience from the
// connection settings, like the mount's client does from the client
// factory) and otherwise run the library's own request, file and read-ahead
// code. What must hold: a stall is retried and the data reads back whole, a
// stall that outlasts the retries is the timeout error, and no reader is left
// waiting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>

#include "core/common/error_codes.h"
#include "core/network/http/client.h"
#include "core/network/storage/common/rest/blob_properties.h"
#include "core/network/storage/common/rest/file.h"
#include "core/network/storage/common/rest/file_properties.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/task.h"
#include "tests/e2e/core/emulator.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/file_environment.h"
#include "tests/support/rest_context.h"
#include "tests/support/thrown.h"

namespace {

using namespace Network::Storage;
using LytTest::Fault;
using LytTest::FaultRule;
using LytTest::Thrown;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int32_t kLowSpeedSeconds = 2;
// CURLE_OPERATION_TIMEDOUT: the low-speed limit was not met for the window.
constexpr uint32_t kTimedOut = Common::kCurlErrorBase + 28;

std::string Random(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(generator());
  return data;
}

class StallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint32_t port = LytTest::EmulatorPort("http");
    ASSERT_NE(port, 0u) << "emulator not running";
    proxy_ = std::make_unique<LytTest::FaultProxy>(static_cast<uint16_t>(port));
    manager_ = CreateTaskManager();
    direct_ = Environment(port, 60, 0);
    static std::atomic<int> counter{0};
    container_ = "stall" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    direct_->CreateContainer(container_, false);
  }
  void TearDown() override {
    if (proxy_) proxy_->Clear();
    if (!direct_) return;
    for (const std::string& name : chunk_containers_)
      Thrown([&] { direct_->RemoveContainer(name); });
    Thrown([&] { direct_->RemoveContainer(container_); });
  }

  // An environment whose connection gives up on an exchange that moves
  // fewer than 1000 bytes a second for `low_speed_seconds`.
  // New files get chunks of `chunk_size` bytes (0: the default).
  std::shared_ptr<LytTest::FileEnvironment> Environment(uint32_t port, int32_t low_speed_seconds,
                                                        uint32_t parallel_reads,
                                                        uint32_t chunk_size = 0) {
    auto context =
        std::const_pointer_cast<ConnectionContext>(LytTest::MakeContext("127.0.0.1", port));
    Network::Http::ConnectionSettings settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.low_speed_time = low_speed_seconds;
    context->http_client = Network::Http::CreateClient(settings, nullptr);
    context->task_manager = manager_;
    context->client_settings.parallel_reads = parallel_reads;
    if (chunk_size) context->client_settings.chunk_size = chunk_size;
    return std::make_shared<LytTest::FileEnvironment>(context);
  }
  // The same, through the proxy with the short window.
  std::shared_ptr<LytTest::FileEnvironment> Stalling(uint32_t parallel_reads = 0) {
    return Environment(proxy_->Port(), kLowSpeedSeconds, parallel_reads);
  }

  std::shared_ptr<FileDelegate> Open(const std::shared_ptr<LytTest::FileEnvironment>& env,
                                     const std::string& blob, bool truncate = false) {
    return std::make_shared<FileDelegate>(env->MakeFile(container_, blob, truncate, true));
  }

  // Writes `data` as file `blob` straight to the emulator, in chunks of
  // `chunk_size` bytes (0: the default).
  void Write(const std::string& blob, const std::string& data, uint32_t chunk_size = 0) {
    auto file = Open(chunk_size ? Environment(LytTest::EmulatorPort("http"), 60, 0, chunk_size)
                                : direct_,
                     blob, true);
    file->Append(data.data(), data.size());
    file->Flush();
    const std::string chunks = GetMetadata(RequestProperties(direct_->GetContext(),
                                                             container_ + "/" + blob),
                                           "trelviochunks");
    if (!chunks.empty()) chunk_containers_.push_back(chunks);
  }

  // Reads the whole file in pieces of `piece` bytes, as a sequential reader does.
  static std::string ReadAll(File& file, uint64_t size, uint64_t piece) {
    std::string out;
    std::string buffer(piece, '\0');
    for (uint64_t offset = 0; offset < size;) {
      uint64_t read = 0;
      file.Read(offset, buffer.data(), piece, read, false);
      if (read == 0) break;
      out.append(buffer.data(), read);
      offset += read;
    }
    return out;
  }

  std::unique_ptr<LytTest::FaultProxy> proxy_;
  std::shared_ptr<TaskManager> manager_;
  std::shared_ptr<LytTest::FileEnvironment> direct_;
  std::string container_;
  std::vector<std::string> chunk_containers_;
};

// One stalled exchange, of a read, a properties query or a write, is retried
// on a fresh connection, and what it carried arrives whole.
TEST_F(StallTest, StallIsRetriedAndTheDataArrivesWhole) {
  const std::string data = Random(6 * kMiB, 1);  // a base blob and a chunk blob
  Write("f", data);
  struct Case {
    const char* name;
    FaultRule rule;
  } cases[] = {
      {"GET, no answer", {"GET", "", "", 1, Fault::kStallSilent, 0, ""}},
      {"GET, half a body", {"GET", "", "", 1, Fault::kStallBody, 0, ""}},
      {"HEAD, no answer", {"HEAD", "", "", 1, Fault::kStallSilent, 0, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->Clear();
    proxy_->Add(c.rule);
    const size_t faulted = proxy_->FaultedCount();
    auto file = Open(Stalling(), "f");
    std::string back;
    const Common::Error error = Thrown([&] { back = ReadAll(*file, data.size(), 3 * kMiB); });
    EXPECT_FALSE(error.IsFailure()) << std::hex << error.Code();
    EXPECT_TRUE(back == data) << back.size() << " bytes of " << data.size();
    EXPECT_EQ(proxy_->FaultedCount(), faulted + 1);
  }

  // A write whose answer never comes: sent again, and the file reads back
  // equal straight from the emulator.
  proxy_->Clear();
  proxy_->Add({"PUT", "", "", 1, Fault::kStallSilent, 0, ""});
  const size_t faulted = proxy_->FaultedCount();
  const std::string more = Random(kMiB, 2);
  const Common::Error error = Thrown([&] {
    auto file = Open(Stalling(), "g", true);
    file->Append(more.data(), more.size());
    file->Flush();
  });
  EXPECT_FALSE(error.IsFailure()) << std::hex << error.Code();
  EXPECT_EQ(proxy_->FaultedCount(), faulted + 1);
  auto check = Open(direct_, "g");
  EXPECT_TRUE(ReadAll(*check, more.size(), kMiB) == more);
}

// Every exchange stalls: the read fails with libcurl's timeout once the
// retries are spent, a direct read and a read through the read-ahead queue
// (which falls back to direct reads) alike; neither returns short data as
// if it were the file. Small chunks keep each stalled exchange short: a
// burst of half a large body would hold the measured speed above the limit
// for a few seconds more.
TEST_F(StallTest, StallOutlastingTheRetriesIsTheTimeoutError) {
  constexpr uint32_t kChunk = 1024;
  const std::string data = Random(9 * kChunk + 123, 3);
  Write("f", data, kChunk);
  struct Case {
    const char* name;
    Fault fault;
    uint32_t parallel_reads;
  } cases[] = {
      {"direct read, no answer", Fault::kStallSilent, 0},
      {"direct read, half a body", Fault::kStallBody, 0},
      {"read-ahead, half a body", Fault::kStallBody, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->Clear();
    // The properties (HEAD) still come through; every read stalls.
    proxy_->Add({"GET", "", "", -1, c.fault, 0, ""});
    const size_t faulted = proxy_->FaultedCount();
    auto file = Open(Stalling(c.parallel_reads), "f");
    std::string back;
    const Common::Error error = Thrown([&] { back = ReadAll(*file, data.size(), kChunk); });
    ASSERT_TRUE(error.IsFailure()) << back.size() << " bytes read of " << data.size();
    EXPECT_EQ(error.Code(), kTimedOut) << std::hex << error.Code();
    EXPECT_TRUE(back.empty()) << back.size() << " bytes read";
    // The direct read is tried four times.
    EXPECT_GE(proxy_->FaultedCount(), faulted + 4);
  }
  proxy_->Clear();
  auto file = Open(Stalling(2), "f");
  EXPECT_TRUE(ReadAll(*file, data.size(), kChunk) == data) << "the service is back";
}

}  // namespace
