// Network faults between a mount and the emulator: the mount talks to the
// emulator through a fault-injecting proxy on loopback (tests/support), and
// each test scripts the faults of the requests it cares about. What must hold:
// retried requests succeed and the data reads back equal; a fault that
// outlasts the retries is a failure status on the operation and on every
// later append or flush of that file, and a fresh mount sees only data that
// was committed; a malformed listing fails readdir with the protocol error.
// Doubled callbacks would free the host's pending record twice (the sanitizer
// runs catch that); lost ones hang, which ctest's timeout catches.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/lyt_host.h"
#include "tests/e2e/emulator_mount.h"
#include "tests/support/fault_proxy.h"

namespace {

using LytHost::Session;
using LytHost::StatusName;
using LytTest::Fault;
using LytTest::FaultRule;

constexpr uint32_t kBadXmlResponse = 0x02820001;

std::string Random(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  return data;
}

class FaultProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t port = LytTest::EmulatorPort("http");
    ASSERT_NE(port, 0u) << "the emulator fixture is not running";
    proxy_ = std::make_unique<LytTest::FaultProxy>(port);
    std::string error;
    library_ = LytHost::Library::Load(LYT_SO_PATH, &error);
    ASSERT_TRUE(library_) << error;
    container_ = LytTest::FreshContainerName("fault");
    session_ = Mount(proxy_->Port(), "/" + container_);
    ASSERT_TRUE(session_);
  }

  void TearDown() override {
    proxy_->Clear();
    for (auto& s : sessions_) {
      if (s->record().handle) s->Unmount();
    }
    if (!library_) return;
    // Straight to the emulator, with administrator rights.
    if (Session* admin = Mount(LytTest::EmulatorPort("http"), "", true)) {
      admin->Rmdir("/" + container_);
      admin->Unmount();
    }
  }

  Session* Mount(uint16_t port, const std::string& home, bool admin = false) {
    std::string xml = "<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>";
    xml += "<Endpoint><Server>127.0.0.1</Server><Port>" + std::to_string(port) +
           "</Port></Endpoint><UserSettings>";
    if (!home.empty()) xml += "<HomePath>" + home + "</HomePath>";
    xml += std::string("<Administrator>") + (admin ? "1" : "0") + "</Administrator>";
    xml += "</UserSettings><ClientSettings><FileChunkSize>0x400000</FileChunkSize>"
           "</ClientSettings></AzureSettings>";
    return LytTest::MountConfiguration(*library_, scratch_.path(), xml, sessions_);
  }

  // A mount of the container straight to the emulator, for checking what
  // was stored.
  Session* Direct() { return Mount(LytTest::EmulatorPort("http"), "/" + container_); }

  static uint32_t Put(Session& s, const std::string& path, const std::string& data,
                      size_t piece) {
    return LytTest::PutFile(s, path, data, piece);
  }
  static uint32_t Get(Session& s, const std::string& path, std::string* data) {
    return LytTest::GetFile(s, path, data);
  }

  LytTest::ScratchDir scratch_;
  std::unique_ptr<LytTest::FaultProxy> proxy_;
  std::unique_ptr<LytHost::Library> library_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::string container_;
  Session* session_ = nullptr;
};

// Faults the retries outlast: each write and each read meets one, and the
// data still goes through whole (6 MiB: a base blob and a chunk).
TEST_F(FaultProxyTest, TransientFaultsAreRetriedAndDataReadsBackEqual) {
  struct Case {
    const char* name;
    FaultRule write;
    FaultRule read;
  };
  const Case cases[] = {
      {"500 twice", {"PUT", "", "", 2, Fault::kStatus, 500, ""},
       {"GET", "", "", 2, Fault::kStatus, 500, ""}},
      {"503 once", {"PUT", "", "", 1, Fault::kStatus, 503, ""},
       {"GET", "", "", 1, Fault::kStatus, 503, ""}},
      {"reset", {"PUT", "", "", 2, Fault::kResetRequest, 0, ""},
       {"GET", "", "", 2, Fault::kResetResponse, 0, ""}},
  };
  const std::string data = Random(6 << 20, 7);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/f" + std::to_string(n++);
    proxy_->Clear();
    proxy_->Add(c.write);
    EXPECT_EQ(Put(*session_, path, data, 1 << 20), LYTFS_OK);
    proxy_->Clear();
    proxy_->Add(c.read);
    std::string back;
    EXPECT_EQ(Get(*session_, path, &back), LYTFS_OK);
    EXPECT_TRUE(back == data) << back.size() << " bytes read back of " << data.size();
    proxy_->Clear();
    Session* direct = Direct();
    ASSERT_TRUE(direct);
    EXPECT_EQ(Get(*direct, path, &back), LYTFS_OK);
    EXPECT_TRUE(back == data) << back.size() << " bytes stored of " << data.size();
  }
  EXPECT_GE(proxy_->FaultedCount(), 8u);
}

// A truncated answer to a read is retried or fails the read; it never reads
// as short or wrong data.
TEST_F(FaultProxyTest, TruncatedReadAnswerIsNeverShortData) {
  const std::string data = Random(3 << 20, 8);
  ASSERT_EQ(Put(*session_, "/t", data, 1 << 20), LYTFS_OK);
  proxy_->Add({"GET", "", "", 1, Fault::kTruncateBody, 0, ""});
  std::string back;
  const uint32_t status = Get(*session_, "/t", &back);
  if (status == LYTFS_OK) {
    EXPECT_TRUE(back == data) << back.size() << " bytes read back of " << data.size();
  }
  proxy_->Clear();
  EXPECT_EQ(Get(*session_, "/t", &back), LYTFS_OK);
  EXPECT_TRUE(back == data);
}

// Every write fails from some point on: the flush fails, and so does every
// later append and flush of that open file, while a fresh mount sees the
// committed part only, whole.
TEST_F(FaultProxyTest, FaultOutlastingRetriesFailsTheFileForGood) {
  const std::string committed = Random(1 << 20, 9);
  const std::string more = Random(5 << 20, 10);
  uint64_t fh = 0;
  ASSERT_EQ(session_->Open("/broken", LYTFS_O_RDWR | LYTFS_O_CREATE, &fh), LYTFS_OK);
  lytfs_append_status_t appended{};
  ASSERT_EQ(session_->Append(fh, committed.data(), committed.size(), 0, &appended), LYTFS_OK);
  ASSERT_EQ(session_->Sync(fh), LYTFS_OK);

  proxy_->Add({"PUT", "", "", -1, Fault::kStatus, 500, ""});
  uint32_t status = session_->Append(fh, more.data(), more.size(), 0, &appended);
  if (status == LYTFS_OK) status = session_->Sync(fh);
  EXPECT_NE(status, LYTFS_OK);
  // Later appends and flushes fail too, also once the service is back.
  proxy_->Clear();
  EXPECT_NE(session_->Append(fh, "x", 1, 0, &appended), LYTFS_OK);
  EXPECT_NE(session_->Sync(fh), LYTFS_OK);
  EXPECT_NE(session_->Append(fh, "y", 1, 0, &appended), LYTFS_OK);
  session_->Close(fh);

  Session* direct = Direct();
  ASSERT_TRUE(direct);
  std::string back;
  ASSERT_EQ(Get(*direct, "/broken", &back), LYTFS_OK);
  EXPECT_EQ(back.size(), committed.size());
  EXPECT_TRUE(back == committed);
}

// A listing the proxy garbles fails readdir (or opendir) with the protocol
// error; the next listing, unharmed, works.
TEST_F(FaultProxyTest, MalformedListingFailsReaddirWithTheProtocolError) {
  ASSERT_EQ(Put(*session_, "/a", "a", 1), LYTFS_OK);
  ASSERT_EQ(session_->Mkdir("/d"), LYTFS_OK);
  const char* bodies[] = {
      "<?xml version=\"1.0\"?><EnumerationResults><Blobs><Blob><Name>a",
      "not xml at all",
      "<?xml version=\"1.0\"?><EnumerationResults><Blobs><Blob><Name>a</Nmae></Blob>"
      "</Blobs></EnumerationResults>",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    proxy_->Clear();
    proxy_->Add({"GET", "comp=list", "", 1, Fault::kReplaceBody, 0, body});
    uint32_t status = 0;
    LytTest::ListDirectory(*session_, "/", &status);
    EXPECT_EQ(status, kBadXmlResponse) << StatusName(status);
  }
  proxy_->Clear();
  uint32_t status = 0;
  auto entries = LytTest::ListDirectory(*session_, "/", &status);
  EXPECT_EQ(status, LYTFS_OK) << StatusName(status);
  EXPECT_EQ(entries.size(), 2u);
}

// A copy the service reports as still pending: a rename either waits for it
// or fails; the data ends up whole under exactly one of the two names.
TEST_F(FaultProxyTest, PendingCopyNeverLosesTheFile) {
  const std::string data = Random(100000, 11);
  ASSERT_EQ(Put(*session_, "/src", data, 1 << 20), LYTFS_OK);
  proxy_->Add({"PUT", "", "x-ms-copy-source", 1, Fault::kCopyPending, 0, ""});
  const uint32_t status = session_->Rename("/src", "/dst");
  proxy_->Clear();
  std::string src, dst;
  const uint32_t src_status = Get(*session_, "/src", &src);
  const uint32_t dst_status = Get(*session_, "/dst", &dst);
  if (status == LYTFS_OK) {
    EXPECT_EQ(src_status, LYTFS_ERR_NOT_FOUND);
    EXPECT_EQ(dst_status, LYTFS_OK);
    EXPECT_TRUE(dst == data);
  } else {
    EXPECT_EQ(src_status, LYTFS_OK) << StatusName(status);
    EXPECT_TRUE(src == data);
  }
}

}  // namespace

// The requests of the small-file loop (create, append 4 KiB, sync, close;
// stat; unlink), counted at the proxy per host operation, for two files in
// one directory (the second shows what repeats per file). The open of a new
// file looks the name up once (a blob, then a directory of that name), checks
// the parent directory and creates on the blob's absence; the data and its
// metadata go in one write at sync; close has nothing left to send.
TEST_F(FaultProxyTest, SmallFileLoopSendsNoRedundantRequests) {
  Session& s = *session_;
  ASSERT_EQ(s.Mkdir("/d"), LYTFS_OK);
  size_t seen = proxy_->Log().size();
  // The requests since the last call, as "METHOD what" with the container
  // part of the target left out.
  auto since = [&] {
    std::vector<LytTest::ProxiedRequest> log = proxy_->Log();
    std::vector<std::string> lines;
    for (size_t i = seen; i < log.size(); ++i) {
      std::string target = log[i].target;
      const size_t at = target.find(container_);
      if (at != std::string::npos) target = target.substr(at + container_.size());
      lines.push_back(log[i].method + " " + target);
    }
    seen = log.size();
    return lines;
  };
  using Lines = std::vector<std::string>;
  const std::string data(4096, 'x');
  for (const std::string name : {"a", "b"}) {
    const std::string path = "/d/" + name;
    uint64_t fh = 0;
    ASSERT_EQ(s.Open(path, LYTFS_O_WRONLY | LYTFS_O_CREATE | LYTFS_O_TRUNC, &fh), LYTFS_OK);
    EXPECT_EQ(since(), (Lines{"HEAD /d/" + name,
                              "GET ?comp=list&delimiter=%2F&include=metadata&maxresults=1&prefix=d%2F" +
                                  name + "%2F&restype=container",
                              "HEAD /d/", "PUT /d/" + name}))
        << path;
    lytfs_append_status_t appended{};
    ASSERT_EQ(s.Append(fh, data.data(), data.size(), 0, &appended), LYTFS_OK);
    EXPECT_EQ(since(), Lines{}) << path;
    ASSERT_EQ(s.Sync(fh), LYTFS_OK);
    EXPECT_EQ(since(), Lines{"PUT /d/" + name}) << path;
    ASSERT_EQ(s.Close(fh), LYTFS_OK);
    EXPECT_EQ(since(), Lines{}) << path;
  }
  for (const std::string name : {"a", "b"}) {
    lytfs_stat_t st{};
    ASSERT_EQ(s.Stat("/d/" + name, &st), LYTFS_OK);
    EXPECT_EQ(st.size, data.size());
    EXPECT_EQ(since(), Lines{"HEAD /d/" + name});
  }
  for (const std::string name : {"a", "b"}) {
    ASSERT_EQ(s.Unlink("/d/" + name), LYTFS_OK);
    EXPECT_EQ(since(), (Lines{"HEAD /d/" + name, "DELETE /d/" + name}));
  }
  // What was stored reads back whole through a fresh mount.
  Session* direct = Direct();
  ASSERT_TRUE(direct);
  lytfs_stat_t st{};
  EXPECT_EQ(direct->Stat("/d/a", &st), LYTFS_ERR_NOT_FOUND);
}
