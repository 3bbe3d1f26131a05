// The append, flush and read-ahead pipelines of chunked blob files against
// the storage emulator, with 4 MiB chunks: the blobs that appends leave, the
// rewrite of a partial last chunk, commits, reads past the committed size and
// reads through the read-ahead queue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>

#include "core/common/error_codes.h"
#include "core/network/storage/common/rest/blob_properties.h"
#include "core/network/storage/common/rest/file.h"
#include "core/network/storage/common/rest/file_properties.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/rest/utility.h"
#include "core/network/storage/common/task.h"
#include "tests/e2e/core/emulator.h"
#include "tests/support/eventually.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/file_environment.h"
#include "tests/support/rest_context.h"
#include "tests/support/thrown.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace Network::Storage;
using LytTest::Thrown;

constexpr uint64_t kMiB = 1024 * 1024;

std::string Random(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(generator());
  return data;
}

// Passes every request to the real client; each GET first waits (at most a
// second) until `target` GETs are in flight at once, and the highest number
// seen in flight is kept. mutex_ guards in_flight_ and peak_; the GETs run on
// the storage task manager's workers.
class GetGate : public Network::Http::Client {
 public:
  GetGate(std::shared_ptr<Network::Http::Client> inner, int target)
      : inner_(std::move(inner)), target_(target) {}
  void Head(Network::Http::Request& r) override { inner_->Head(r); }
  void Get(Network::Http::Request& r) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      peak_ = std::max(peak_, ++in_flight_);
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(1), [&] { return in_flight_ >= target_; });
    }
    inner_->Get(r);
    std::lock_guard<std::mutex> lock(mutex_);
    --in_flight_;
  }
  void Put(Network::Http::Request& r, Network::Http::InputStream& body) override {
    inner_->Put(r, body);
  }
  void Delete(Network::Http::Request& r) override { inner_->Delete(r); }
  std::string GetBaseUrl() override { return inner_->GetBaseUrl(); }
  const Network::Http::SslSettings* GetSslSettings() override { return inner_->GetSslSettings(); }
  int Peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }

 private:
  std::shared_ptr<Network::Http::Client> inner_;
  const int target_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int in_flight_ = 0;
  int peak_ = 0;
};

// Passes every request to the real client. Once armed, the next PUT waits
// (at most a second) until a second PUT is in flight beside it; the highest
// number of PUTs seen in flight at once is kept. mutex_ guards the counters;
// the PUTs run on the storage task manager's workers or the caller's thread.
class PutGate : public Network::Http::Client {
 public:
  explicit PutGate(std::shared_ptr<Network::Http::Client> inner) : inner_(std::move(inner)) {}
  void Head(Network::Http::Request& r) override { inner_->Head(r); }
  void Get(Network::Http::Request& r) override { inner_->Get(r); }
  void Put(Network::Http::Request& r, Network::Http::InputStream& body) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      peak_ = std::max(peak_, ++in_flight_);
      changed_.notify_all();
      if (armed_) {
        armed_ = false;
        changed_.wait_for(lock, std::chrono::seconds(1), [&] { return in_flight_ >= 2; });
      }
    }
    inner_->Put(r, body);
    std::lock_guard<std::mutex> lock(mutex_);
    --in_flight_;
  }
  void Delete(Network::Http::Request& r) override { inner_->Delete(r); }
  std::string GetBaseUrl() override { return inner_->GetBaseUrl(); }
  const Network::Http::SslSettings* GetSslSettings() override { return inner_->GetSslSettings(); }
  void Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    peak_ = 0;
  }
  int Peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }

 private:
  std::shared_ptr<Network::Http::Client> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  int in_flight_ = 0;
  int peak_ = 0;
};

class EmulatorAppend : public ::testing::Test {
 protected:
  void SetUp() override {
    uint32_t port = LytTest::EmulatorPort("http");
    ASSERT_NE(port, 0u) << "emulator not running";
    manager_ = CreateTaskManager();
    env_ = MakeEnvironment(1);
    static std::atomic<int> counter{0};
    container_ = "app" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    env_->CreateContainer(container_, false);
  }
  void TearDown() override {
    if (!env_) return;
    for (const std::string& name : chunk_containers_) {
      Thrown([&] { env_->RemoveContainer(name); });
    }
    Thrown([&] { env_->RemoveContainer(container_); });
  }

  // `port`: where the environment sends its requests (0: the emulator).
  std::shared_ptr<LytTest::FileEnvironment> MakeEnvironment(uint32_t parallel_writes,
                                                            uint64_t flush_period = 600000,
                                                            uint16_t port = 0) {
    auto context = std::const_pointer_cast<ConnectionContext>(LytTest::MakeContext(
        "127.0.0.1", port ? port : static_cast<uint16_t>(LytTest::EmulatorPort("http"))));
    context->task_manager = manager_;
    context->client_settings.parallel_writes = parallel_writes;
    context->client_settings.flush_period = flush_period;
    return std::make_shared<LytTest::FileEnvironment>(context);
  }

  // An opened file as OpenFile hands it out: letting go of it ends its
  // background work.
  std::shared_ptr<FileDelegate> Open(const std::string& blob, bool truncate = false,
                                     std::shared_ptr<LytTest::FileEnvironment> env = nullptr) {
    auto file = (env ? env : env_)->MakeFile(container_, blob, truncate, true);
    return std::make_shared<FileDelegate>(file);
  }

  std::string Path(const std::string& blob) const { return container_ + "/" + blob; }
  BlobProperties Head(const std::string& path) {
    return RequestProperties(env_->GetContext(), path);
  }
  std::string ChunksOf(const std::string& blob) {
    std::string chunks = GetMetadata(Head(Path(blob)), "trelviochunks");
    if (!chunks.empty()) chunk_containers_.push_back(chunks);
    return chunks;
  }
  // Writes `data` as the file's content, committed.
  void Commit(const std::string& blob, const std::string& data) {
    auto file = Open(blob, true);
    file->Append(data.data(), data.size());
    file->Flush();
  }
  std::string ReadAll(File& file, uint64_t offset, uint64_t length) {
    std::string out(length, '?');
    uint64_t read = 0;
    file.Read(offset, out.data(), length, read, false);
    out.resize(read);
    return out;
  }

  std::shared_ptr<TaskManager> manager_;
  std::shared_ptr<LytTest::FileEnvironment> env_;
  std::string container_;
  std::vector<std::string> chunk_containers_;
};

TEST_F(EmulatorAppend, ThreeThenTwoMebibytesFillTheBaseBlobAndStartOneChunk) {
  const std::string data = Random(5 * kMiB, 1);
  {
    auto file = Open("f");
    file->Append(data.data(), 3 * kMiB);
    file->Flush();
  }
  EXPECT_EQ(GetHeader(Head(Path("f")), "Content-Length"), std::to_string(3 * kMiB));
  EXPECT_TRUE(ChunksOf("f").empty());
  {
    auto file = Open("f");
    file->Append(data.data() + 3 * kMiB, 2 * kMiB);
    file->Flush();
  }
  BlobProperties base = Head(Path("f"));
  EXPECT_EQ(GetHeader(base, "Content-Length"), std::to_string(4 * kMiB));
  EXPECT_EQ(GetMetadata(base, "trelviosize"), std::to_string(5 * kMiB));
  EXPECT_EQ(GetMetadata(base, "trelviophysicalsize"), std::to_string(5 * kMiB));
  EXPECT_EQ(GetMetadata(base, "trelviochunksize"), std::to_string(4 * kMiB));
  const std::string chunks = ChunksOf("f");
  ASSERT_FALSE(chunks.empty());
  BlobProperties chunk = Head(chunks + "/0000000000400000");
  EXPECT_EQ(GetHeader(chunk, "Content-Length"), std::to_string(kMiB));
  EXPECT_EQ(GetMetadata(chunk, "trelvionode"), Path("f"));
  EXPECT_EQ(Thrown([&] { Head(chunks + "/0000000000800000"); }).Code(), Common::kErrNotFound);

  auto file = Open("f");
  EXPECT_TRUE(ReadAll(*file, 0, 6 * kMiB) == data);
}

TEST_F(EmulatorAppend, OneMoreByteRewritesThePartialLastChunk) {
  const std::string data = Random(4 * kMiB + 2, 2);
  {
    auto file = Open("f");
    file->Append(data.data(), 4 * kMiB + 1);
    file->Flush();
  }
  const std::string chunks = ChunksOf("f");
  EXPECT_EQ(GetHeader(Head(chunks + "/0000000000400000"), "Content-Length"), "1");
  auto file = Open("f");
  file->Append(data.data() + 4 * kMiB + 1, 1);
  file->Flush();
  EXPECT_EQ(GetHeader(Head(chunks + "/0000000000400000"), "Content-Length"), "2");
  EXPECT_EQ(GetMetadata(Head(Path("f")), "trelviosize"), std::to_string(4 * kMiB + 2));
  EXPECT_TRUE(ReadAll(*Open("f"), 0, 5 * kMiB) == data);

  // Nothing new: a second flush sends nothing.
  const std::string etag = GetHeader(Head(Path("f")), "ETag");
  const std::string chunk_etag = GetHeader(Head(chunks + "/0000000000400000"), "ETag");
  file->Flush();
  EXPECT_EQ(GetHeader(Head(Path("f")), "ETag"), etag);
  EXPECT_EQ(GetHeader(Head(chunks + "/0000000000400000"), "ETag"), chunk_etag);
}

// Every file names itself on standard error by the SDBM hash of its path,
// and every blob write leaves a line with that hash and the write's end (and
// the error code when the write fails): the trail that ties a lost write to
// its file when nothing else is logged.
TEST_F(EmulatorAppend, DiagnosticLinesNameEachFileAndEachBlobWrite) {
  auto sdbm = [](const std::string& text) {
    uint64_t hash = 0;
    for (unsigned char c : text) hash = hash * 65599 + c;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(hash));
    return std::string(hex);
  };
  const std::string data = Random(4 * kMiB + 1, 9);
  const std::string hash = sdbm(Path("f"));
  testing::internal::CaptureStderr();
  {
    auto file = Open("f");
    file->Append(data.data(), data.size());
    file->Flush();
  }
  std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("SdbmHash('" + Path("f") + "')=" + hash + "\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find(hash + " 400000\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(hash + " 400001\n"), std::string::npos) << lines;

  // A write that fails adds the error code to its line (blob writes carry
  // the blob type; the service answers each attempt with 500).
  LytTest::FaultProxy proxy(static_cast<uint16_t>(LytTest::EmulatorPort("http")));
  const std::string g_hash = sdbm(Path("g"));
  testing::internal::CaptureStderr();
  {
    auto file = Open("g", false, MakeEnvironment(0, 600000, proxy.Port()));
    file->Append("abc", 3);
    proxy.Add({"PUT", "", "x-ms-blob-type", -1, LytTest::Fault::kStatus, 500, ""});
    EXPECT_TRUE(Thrown([&] { file->Flush(); }).IsFailure());
  }
  lines = testing::internal::GetCapturedStderr();
  const std::string prefix = g_hash + " 3 ";
  const size_t at = lines.find(prefix);
  ASSERT_NE(at, std::string::npos) << lines;
  const std::string code =
      lines.substr(at + prefix.size(), lines.find('\n', at) - at - prefix.size());
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
}

TEST_F(EmulatorAppend, FullChunksAreWrittenWhileAppendingAndCommittedAtFlush) {
  const std::string data = Random(12 * kMiB, 3);
  auto file = Open("f");
  file->Append(data.data(), data.size());
  // Appending waits only for a write permit: the first chunk may still be
  // in flight, so a read past the committed size (which waits for the
  // writes) settles it first.
  EXPECT_TRUE(ReadAll(*file, 11 * kMiB, kMiB) == data.substr(11 * kMiB));
  // The chunk container is named in the metadata by the next commit.
  EXPECT_TRUE(ChunksOf("f").empty());
  const std::string chunks = file->GetFile()->GetProperties()->GetChunks();
  chunk_containers_.push_back(chunks);
  EXPECT_EQ(GetHeader(Head(Path("f")), "Content-Length"), std::to_string(4 * kMiB));
  EXPECT_EQ(GetHeader(Head(chunks + "/0000000000400000"), "Content-Length"),
            std::to_string(4 * kMiB));
  EXPECT_EQ(Thrown([&] { Head(chunks + "/0000000000800000"); }).Code(), Common::kErrNotFound);
  // Written, but not committed: the size in the metadata is the base blob's.
  EXPECT_EQ(GetMetadata(Head(Path("f")), "trelviosize"), std::to_string(4 * kMiB));
  uint64_t size = 0;
  file->GetSize(size);
  EXPECT_EQ(size, 4 * kMiB);

  file->Flush();
  EXPECT_EQ(GetHeader(Head(chunks + "/0000000000800000"), "Content-Length"),
            std::to_string(4 * kMiB));
  EXPECT_EQ(GetMetadata(Head(Path("f")), "trelviosize"), std::to_string(12 * kMiB));
  EXPECT_EQ(GetMetadata(Head(Path("f")), "trelviochunks"), chunks);
  file->GetSize(size);
  EXPECT_EQ(size, 12 * kMiB);
}

TEST_F(EmulatorAppend, ReadsPastTheCommittedSizeComeFromTheBuffer) {
  const std::string data = Random(5 * kMiB, 4);
  auto file = Open("f");
  file->Append(data.data(), 4 * kMiB);
  file->Flush();
  file->Append(data.data() + 4 * kMiB, kMiB);
  // Committed: 4 MiB; the last MiB sits in the buffer.
  EXPECT_TRUE(ReadAll(*file, 4 * kMiB - 10, 20) == data.substr(4 * kMiB - 10, 20));
  EXPECT_TRUE(ReadAll(*file, 4 * kMiB + 5, 100) == data.substr(4 * kMiB + 5, 100));
  EXPECT_EQ(ReadAll(*file, 5 * kMiB, 100), "");
  // Another reader sees only what is committed.
  EXPECT_EQ(ReadAll(*Open("f"), 4 * kMiB - 10, 20).size(), 10u);
}

TEST_F(EmulatorAppend, LargeSequentialReadsGoThroughTheReadAheadQueue) {
  const std::string data = Random(10 * kMiB + 123, 5);
  {
    auto file = Open("f", false, MakeEnvironment(2));
    file->Append(data.data(), data.size());
    file->Flush();
  }
  auto file = Open("f");
  std::string back;
  for (uint64_t offset = 0; offset < data.size(); offset += 700 * 1024) {
    back += ReadAll(*file, offset, 700 * 1024);
  }
  EXPECT_TRUE(back == data);
  // A read elsewhere turns read-ahead off and is served directly.
  EXPECT_TRUE(ReadAll(*file, 123, 1000000) == data.substr(123, 1000000));
  EXPECT_TRUE(ReadAll(*file, 9 * kMiB, 2 * kMiB) == data.substr(9 * kMiB));
}

// The read-ahead window spans MaxParallelReads chunks, so a sequential
// reader has that many chunk GETs in flight, not just the next chunk's; and
// back-to-back reads smaller than an eighth of a chunk (as a FUSE mount
// sends them) start read-ahead as one large read does.
TEST_F(EmulatorAppend, SequentialReadKeepsMaxParallelReadsGetsInFlight) {
  const std::string data = Random(6 * 4 * kMiB, 9);
  {
    auto file = Open("f", false, MakeEnvironment(4));
    file->Append(data.data(), data.size());
    file->Flush();
  }
  for (uint64_t piece : {kMiB, uint64_t{256 * 1024}}) {
    SCOPED_TRACE(piece);
    auto context = std::const_pointer_cast<ConnectionContext>(
        LytTest::MakeContext("127.0.0.1", LytTest::EmulatorPort("http")));
    context->task_manager = manager_;
    context->client_settings.parallel_reads = 4;
    auto gate = std::make_shared<GetGate>(context->http_client, 4);
    context->http_client = gate;
    auto env = std::make_shared<LytTest::FileEnvironment>(context);
    auto file = Open("f", false, env);
    std::string back;
    for (uint64_t offset = 0; offset < data.size(); offset += piece) {
      back += ReadAll(*file, offset, piece);
    }
    EXPECT_TRUE(back == data);
    EXPECT_EQ(gate->Peak(), 4);
  }
}

// A flush that finds a full buffer sends it beside the chunk writes still in
// flight, not after them: the host flushes every 8 MiB, so with 4 MiB chunks
// this is what lets two chunk writes overlap at all. The blobs and the
// commit are the same.
TEST_F(EmulatorAppend, FlushSendsAFullBufferBesideTheWritesInFlight) {
  const std::string data = Random(16 * kMiB, 12);
  auto context = std::const_pointer_cast<ConnectionContext>(
      LytTest::MakeContext("127.0.0.1", LytTest::EmulatorPort("http")));
  context->task_manager = manager_;
  context->client_settings.parallel_writes = 8;
  auto gate = std::make_shared<PutGate>(context->http_client);
  context->http_client = gate;
  auto env = std::make_shared<LytTest::FileEnvironment>(context);
  auto file = Open("f", false, env);
  // The base blob and the chunk container first, then (as the host does)
  // 8 MiB and a flush: the chunk at 8 MiB goes out while appending, the
  // one at 12 MiB is full when the flush comes.
  file->Append(data.data(), 8 * kMiB);
  file->Flush();
  gate->Arm();
  file->Append(data.data() + 8 * kMiB, 8 * kMiB);
  file->Flush();
  EXPECT_EQ(gate->Peak(), 2);

  const std::string chunks = ChunksOf("f");
  ASSERT_FALSE(chunks.empty());
  for (const char* name : {"/0000000000400000", "/0000000000800000", "/0000000000C00000"}) {
    EXPECT_EQ(GetHeader(Head(chunks + name), "Content-Length"), std::to_string(4 * kMiB)) << name;
  }
  EXPECT_EQ(GetMetadata(Head(Path("f")), "trelviosize"), std::to_string(16 * kMiB));
  EXPECT_TRUE(ReadAll(*Open("f"), 0, 17 * kMiB) == data);
}

// The open of a file to be created looks it up first; the first append does
// not ask again but creates it conditioned on its absence, and a blob that
// another writer made in between is kept (appended to) or emptied (with
// truncate), as if it had been there at the lookup.
TEST_F(EmulatorAppend, AFileFoundMissingIsCreatedWithoutAskingAgain) {
  LytTest::FaultProxy proxy(LytTest::EmulatorPort("http"));
  auto context = std::const_pointer_cast<ConnectionContext>(
      LytTest::MakeContext("127.0.0.1", proxy.Port()));
  context->task_manager = manager_;
  context->client_settings.parallel_writes = 1;
  auto env = std::make_shared<LytTest::FileEnvironment>(context);
  struct Case {
    const char* name;
    bool truncate;
    const char* other_writer;  // null: nobody else writes the blob
    const char* expected;
  } cases[] = {
      {"fresh", true, nullptr, "abc"},
      {"raced", false, "xyz", "xyzabc"},
      {"raced-truncated", true, "xyz", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = Open(c.name, c.truncate, env);
    uint64_t size = 0;
    EXPECT_EQ(Thrown([&] { file->GetSize(size); }).Code(), Common::kErrNotFound);
    if (c.other_writer) {
      std::string data = c.other_writer;
      RequestPutFromExternalBuffer put(env_->GetContext(), Path(c.name), data.data(), data.size());
      put.SetServiceHeader("blob-type", "BlockBlob");
      put.ExecuteAndCheck(Common::ErrorSite{1, "tests/e2e", "put", __LINE__});
    }
    file->Append("abc", 3);
    file->Flush();
    EXPECT_EQ(ReadAll(*Open(c.name), 0, 16), c.expected);
    if (!c.other_writer) {
      int heads = 0;
      for (const auto& r : proxy.Log()) {
        if (r.method == "HEAD" && r.target.size() >= 6 &&
            r.target.compare(r.target.size() - 6, 6, "/fresh") == 0)
          ++heads;
      }
      EXPECT_EQ(heads, 1);  // the open's lookup only
    }
  }
}

TEST_F(EmulatorAppend, DroppedFileLosesWhatWasNotFlushed) {
  const std::string data = Random(2 * kMiB, 6);
  lyt_test::TraceCapture trace;
  {
    auto file = Open("f");
    file->Append(data.data(), kMiB);
    file->Flush();
    file->Append(data.data() + kMiB, kMiB);
  }
  EXPECT_EQ(trace.Count("There is unflushed data for file " + Path("f")), 1);
  EXPECT_EQ(GetMetadata(Head(Path("f")), "trelviosize"), std::to_string(kMiB));
  auto raw = env_->MakeFile(container_, "f", false, true);
  raw->AbortIncompleteOperations();
  EXPECT_EQ(Thrown([&] { raw->Append("x", 1); }).Code(), Common::kErrCanceled);
}

TEST_F(EmulatorAppend, TruncatingOpenEmptiesTheFileBeforeItsFirstWrite) {
  const std::string data = Random(5 * kMiB, 7);
  {
    auto file = Open("f");
    file->Append(data.data(), data.size());
    file->Flush();
  }
  const std::string old_chunks = ChunksOf("f");
  {
    auto file = Open("f", true);
    file->Append("new", 3);
    file->Flush();
  }
  EXPECT_FALSE(env_->DoesContainerExist(old_chunks));
  EXPECT_EQ(ReadAll(*Open("f"), 0, 100), "new");

  // A file that did not exist is created by its first write.
  auto fresh = Open("g");
  fresh->Append("abc", 3);
  fresh->Flush();
  EXPECT_EQ(ReadAll(*Open("g"), 0, 100), "abc");
}

TEST_F(EmulatorAppend, PeriodicCommitCommitsTheWrittenChunks) {
  const std::string data = Random(9 * kMiB, 9);
  auto file = Open("f", false, MakeEnvironment(1, 20));
  file->Append(data.data(), data.size());
  // Two chunks are written; the last MiB is still in the buffer and is not
  // committed by the periodic task.
  EXPECT_TRUE(lyt_test::Eventually([&] {
    return GetMetadata(Head(Path("f")), "trelviosize") == std::to_string(8 * kMiB);
  }));
  EXPECT_TRUE(ReadAll(*Open("f"), 0, 9 * kMiB) == data.substr(0, 8 * kMiB));
  file->Flush();
  EXPECT_EQ(GetMetadata(Head(Path("f")), "trelviosize"), std::to_string(9 * kMiB));
  // Letting go of the file ends its periodic task, also while it runs.
  file.reset();
}

TEST_F(EmulatorAppend, PeriodicCommitNeverShrinksAFileWithAPartialLastChunk) {
  const std::string data = Random(4 * kMiB + 2, 10);
  {
    auto file = Open("f");
    file->Append(data.data(), 4 * kMiB + 1);
    file->Flush();
  }
  // The stream starts at the partial chunk (base 4 MiB, below the committed
  // size): the periodic task must not commit that base as the size.
  auto file = Open("f", false, MakeEnvironment(1, 10));
  file->Append(data.data() + 4 * kMiB + 1, 1);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(GetMetadata(Head(Path("f")), "trelviosize"), std::to_string(4 * kMiB + 1));
    Common::Sleep(10);
  }
  file->Flush();
  EXPECT_TRUE(ReadAll(*Open("f"), 0, 5 * kMiB) == data);
}

TEST_F(EmulatorAppend, PlainBlobGrowsFromItsOwnLength) {
  RequestPutFromExternalBuffer put(env_->GetContext(), Path("plain"), "0123456789", 10);
  put.SetServiceHeader("blob-type", "BlockBlob");
  put.ExecuteAndCheck(::Common::ErrorSite{1, "tests/e2e", __func__, __LINE__});
  {
    auto file = Open("plain");
    file->Append("X", 1);
    file->Flush();
  }
  BlobProperties head = Head(Path("plain"));
  EXPECT_EQ(GetMetadata(head, "trelviosize"), "11");
  EXPECT_EQ(GetMetadata(head, "trelviochunksize"), std::to_string(4 * kMiB));
  EXPECT_EQ(ReadAll(*Open("plain"), 0, 100), "0123456789X");
}

TEST_F(EmulatorAppend, SynchronousWritesLeaveTheSameBlobs) {
  const std::string data = Random(9 * kMiB, 8);
  {
    auto file = Open("f", false, MakeEnvironment(0));
    file->Append(data.data(), data.size());
    file->Flush();
  }
  const std::string chunks = ChunksOf("f");
  EXPECT_EQ(GetHeader(Head(chunks + "/0000000000800000"), "Content-Length"),
            std::to_string(kMiB));
  EXPECT_TRUE(ReadAll(*Open("f"), 0, 10 * kMiB) == data);
}

// Two writers of one file, each through its own environment as two mounts
// would be. A writer must never replace a chunk blob that the other one
// committed: whoever finds the chunk changed under it fails (at the latest at
// its flush) and the committed content stays whole.

// The other writer committed after this one loaded the file: this one's
// rewrite of the partial last chunk (5 MiB) or its first write of a chunk
// the other one created (4 MiB) is refused, and nothing of the other's
// commit is lost.
TEST_F(EmulatorAppend, StaleWriterNeverOverwritesAChunkCommittedMeanwhile) {
  for (uint64_t committed : {5 * kMiB, 4 * kMiB}) {
    SCOPED_TRACE(committed);
    const std::string first = Random(committed, 20), theirs = Random(kMiB, 21),
                      mine = Random(kMiB, 22);
    Commit("f", first);
    auto stale = Open("f", false, MakeEnvironment(1));
    stale->Append(mine.data(), 1);  // loads the file and re-reads its last chunk
    {
      auto other = Open("f", false, MakeEnvironment(1));
      other->Append(theirs.data(), theirs.size());
      other->Flush();
    }
    const Common::Error error = Thrown([&] {
      stale->Append(mine.data() + 1, mine.size() - 1);
      stale->Flush();
    });
    EXPECT_TRUE(error.IsFailure());
    // The file stays broken for this writer.
    EXPECT_TRUE(Thrown([&] { stale->Append("x", 1); }).IsFailure());
    EXPECT_TRUE(ReadAll(*Open("f"), 0, 8 * kMiB) == first + theirs);
    ChunksOf("f");
  }
}

// Both writers loaded the same committed state. The first one has written
// chunks past it but not committed them; the second one takes them over
// (fencing off the first one's commit) and has written its own chunks when
// the first one flushes: that flush fails instead of committing chunks that
// hold the second one's bytes. The second one's flush then commits its data.
TEST_F(EmulatorAppend, WriterWhoseChunkWasTakenOverCannotCommit) {
  const std::string first = Random(5 * kMiB, 23), a_data = Random(7 * kMiB + 1, 24),
                    b_data = Random(7 * kMiB + 1, 25);
  Commit("f", first);
  auto a = Open("f", false, MakeEnvironment(1));
  a->Append(a_data.data(), a_data.size());
  // A read past the committed size waits for the chunk writes in flight.
  EXPECT_EQ(ReadAll(*a, 12 * kMiB, 1), a_data.substr(7 * kMiB));
  auto b = Open("f", false, MakeEnvironment(1));
  b->Append(b_data.data(), b_data.size());
  EXPECT_EQ(ReadAll(*b, 12 * kMiB, 1), b_data.substr(7 * kMiB));

  EXPECT_TRUE(Thrown([&] { a->Flush(); }).IsFailure());
  EXPECT_TRUE(Thrown([&] { a->Append("x", 1); }).IsFailure());
  EXPECT_TRUE(ReadAll(*Open("f"), 0, 16 * kMiB) == first);
  b->Flush();
  EXPECT_TRUE(ReadAll(*Open("f"), 0, 16 * kMiB) == first + b_data);
  ChunksOf("f");
}

// A writer that died after writing a chunk past the committed size (its
// process killed before the commit) leaves that chunk blob behind; the next
// writer replaces it and the file goes on growing.
TEST_F(EmulatorAppend, ChunkLeftByAWriterThatDiedIsReplaced) {
  const std::string first = Random(5 * kMiB, 26), lost = Random(7 * kMiB + 1, 27),
                    next = Random(3 * kMiB + 5, 28);
  Commit("f", first);
  {
    auto dead = Open("f", false, MakeEnvironment(1));
    dead->Append(lost.data(), lost.size());
    EXPECT_EQ(ReadAll(*dead, 12 * kMiB, 1), lost.substr(7 * kMiB));
  }  // let go without a flush: the chunks at 4 and 8 MiB stay written
  const std::string chunks = ChunksOf("f");
  ASSERT_EQ(GetHeader(Head(chunks + "/0000000000800000"), "Content-Length"),
            std::to_string(4 * kMiB));
  {
    auto file = Open("f", false, MakeEnvironment(1));
    file->Append(next.data(), next.size());
    file->Flush();
  }
  EXPECT_EQ(GetHeader(Head(chunks + "/0000000000800000"), "Content-Length"), "5");
  EXPECT_TRUE(ReadAll(*Open("f"), 0, 16 * kMiB) == first + next);
}

// A conditional write whose first attempt reached the service but whose
// answer was lost comes back refused on the retry (the blob exists, or its
// ETag moved on): the writer finds its own write there and goes on, without
// taking the chunk over as someone else's (which would update the metadata
// once more). Each case drops the answer to one write: a new chunk, the
// rewrite of a partial chunk, the base blob (blob writes carry the blob
// type), the size commit (sent twice: the attempt and its retry).
TEST_F(EmulatorAppend, WriteWhoseAnswerWasLostIsNotAConflict) {
  struct Case {
    const char* name;
    uint64_t committed;
    uint64_t appended;
    const char* target_has;
    const char* header_has;
    size_t metadata_updates;
  };
  const Case cases[] = {
      {"new chunk", 4 * kMiB, kMiB, "", "x-ms-blob-type", 1},
      {"partial chunk rewritten", 5 * kMiB, kMiB, "", "x-ms-blob-type", 1},
      {"base blob", kMiB, kMiB, "", "x-ms-blob-type", 0},
      {"size commit", 5 * kMiB, kMiB, "comp=metadata", "", 2},
  };
  auto metadata_updates = [](LytTest::FaultProxy& proxy) {
    size_t n = 0;
    for (const LytTest::ProxiedRequest& r : proxy.Log()) {
      n += r.method == "PUT" && r.target.find("comp=metadata") != std::string::npos;
    }
    return n;
  };
  LytTest::FaultProxy proxy(static_cast<uint16_t>(LytTest::EmulatorPort("http")));
  uint32_t seed = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = Random(c.committed, seed++), more = Random(c.appended, seed++);
    Commit("f", first);
    auto file = Open("f", false, MakeEnvironment(1, 600000, proxy.Port()));
    proxy.Clear();
    // Blob writes carry the blob type; metadata updates do not.
    const size_t faulted = proxy.FaultedCount();
    file->Append(more.data(), 1);  // loads the file and re-reads its last chunk
    const size_t updates = metadata_updates(proxy);
    proxy.Add({"PUT", c.target_has, c.header_has, 1, LytTest::Fault::kDropResponse, 0, ""});
    file->Append(more.data() + 1, more.size() - 1);
    EXPECT_FALSE(Thrown([&] { file->Flush(); }).IsFailure());
    EXPECT_EQ(proxy.FaultedCount(), faulted + 1);
    EXPECT_EQ(metadata_updates(proxy) - updates, c.metadata_updates);
    EXPECT_TRUE(ReadAll(*Open("f"), 0, 8 * kMiB) == first + more);
    // The writer's idea of the blob is right: it goes on appending.
    EXPECT_FALSE(Thrown([&] {
      file->Append("tail", 4);
      file->Flush();
    }).IsFailure());
    EXPECT_TRUE(ReadAll(*Open("f"), 0, 8 * kMiB) == first + more + "tail");
    ChunksOf("f");
  }
}

}  // namespace
