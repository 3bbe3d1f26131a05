// Chunked blob files against answers the emulator never gives: a create
// refused with 412, a server-side copy that is still pending when the copy
// request returns, and one that fails while pending.
#include "core/network/storage/common/rest/file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/common/error_codes.h"
#include "core/network/storage/common/rest/file_properties.h"
#include "tests/support/file_environment.h"
#include "tests/support/loopback_server.h"
#include "tests/support/rest_context.h"
#include "tests/support/thrown.h"

namespace {

using namespace Network::Storage;
using LytTest::LoopbackServer;
using LytTest::ScriptedResponse;
using LytTest::Thrown;

// Installed as the copy poll sleeper so that polling a pending copy sends its HEAD requests back
// to back; the requested delay is ignored.
void NoSleep(uint32_t) {}

class LoopbackFile : public ::testing::Test {
 protected:
  // Every test here scripts the exact order of requests, so the hook must be in place before any
  // file is opened, and TearDown clears it so it does not outlive the fixture.
  void SetUp() override { RestFile::SetCopyPollSleeperForTest(&NoSleep); }
  void TearDown() override { RestFile::SetCopyPollSleeperForTest(nullptr); }

  // Builds a fresh environment aimed at the loopback port and keeps it in env_, replacing any
  // earlier one, so it stays alive while the returned file is used; a test that opens a second
  // server gets a second environment.
  std::shared_ptr<RestFile> Open(LoopbackServer& server, const std::string& blob) {
    env_ = std::make_shared<LytTest::FileEnvironment>(
        LytTest::MakeContext("127.0.0.1", server.Port()));
    return env_->MakeFile("c", blob, false, true);
  }

  // A scripted reply carrying only a status and headers; a test that needs a body sets it on the
  // result afterwards.
  static ScriptedResponse Answer(int status, std::vector<std::pair<std::string, std::string>> h) {
    ScriptedResponse response;
    response.status = status;
    response.headers = std::move(h);
    return response;
  }
  // The properties of a 4-byte file without chunks.
  static ScriptedResponse SourceHead(std::vector<std::pair<std::string, std::string>> extra = {}) {
    // The ETag "s1" is what later conditional requests must send back as If-Match. Extra headers
    // are appended after the defaults, so a duplicate name appears twice in the reply.
    ScriptedResponse head = Answer(200, {{"ETag", "\"s1\""},
                                         {"x-ms-meta-trelviochunksize", "4"},
                                         {"x-ms-meta-trelviosize", "4"},
                                         {"x-ms-meta-trelviophysicalsize", "4"}});
    head.headers.insert(head.headers.end(), extra.begin(), extra.end());
    head.announced_length = 4;
    return head;
  }

  // Holds the environment of the most recent Open call.
  std::shared_ptr<LytTest::FileEnvironment> env_;
};

// 409 and 412 both mean the blob already exists: CreateEmptyFile returns false without throwing.
// Any other refusal, such as 403, is thrown with the status added to kHttpStatusBase.
TEST_F(LoopbackFile, CreateOverAnExistingBlobIsNotAnError) {
  struct Case {
    int status;
    uint32_t error;  // 0: returns false
  } cases[] = {{409, 0}, {412, 0}, {403, Common::kHttpStatusBase + 403}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackServer server({Answer(c.status, {})});
    auto file = Open(server, "f");
    bool created = true;
    // Thrown runs the call and returns the error it raised; the cases with an expected code of 0
    // check that nothing was thrown.
    Common::Error error = Thrown([&] { created = file->CreateEmptyFile(); });
    EXPECT_EQ(error.Code(), c.error);
    // When CreateEmptyFile throws, the assignment never happens and created keeps its initial
    // true, so it is only checked in the cases that do not throw.
    if (c.error == 0) {
      EXPECT_FALSE(created);
    }
    ASSERT_FALSE(server.Requests().empty());
    // The create is conditional on the blob not existing, which is why an existing blob comes back
    // as 409 or 412 rather than being overwritten.
    EXPECT_EQ(server.Requests()[0].headers["if-none-match"], "*");
    // A refused create must not leave properties behind that describe a blob the file did not
    // write.
    EXPECT_EQ(file->GetProperties(), nullptr);
  }
}

// The steps are: read the source, mark it with the target, start the copy, poll the target until
// its copy status leaves pending, delete the source, then clear the target's markers. Seven
// requests in all.
TEST_F(LoopbackFile, RenameWaitsForAPendingCopyBeforeTheSourceGoes) {
  LoopbackServer server({
      SourceHead(),                                                                 // HEAD s
      Answer(200, {{"ETag", "\"s2\""}}),                                            // mark s
      Answer(202, {{"ETag", "\"t1\""}, {"x-ms-copy-status", "pending"}}),           // copy
      Answer(200, {{"ETag", "\"t1\""}, {"x-ms-copy-status", "pending"}}),           // HEAD t
      Answer(200, {{"ETag", "\"t2\""}, {"x-ms-copy-status", "success"}}),           // HEAD t
      Answer(202, {}),                                                              // DELETE s
      Answer(200, {{"ETag", "\"t3\""}}),                                            // clear t
  });
  Open(server, "s")->Rename("c", "t");
  std::vector<LytTest::ReceivedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 7u);
  // The source is marked under If-Match with the ETag from the first HEAD, so a change to the
  // source in between makes the mark fail.
  EXPECT_EQ(requests[1].headers["x-ms-meta-trelviocopyto"], "c/t");
  EXPECT_EQ(requests[1].headers["if-match"], "\"s1\"");
  // The copy request carries the same operation id as the source's mark, which ties the two
  // markers together.
  EXPECT_EQ(requests[2].headers["x-ms-meta-trelviocopyfrom"], "c/s");
  EXPECT_EQ(requests[2].headers["x-ms-meta-trelviooperationid"],
            requests[1].headers["x-ms-meta-trelviooperationid"]);
  // Two polls: the first still reports pending, the second success with ETag "t2".
  EXPECT_EQ(requests[3].method, "HEAD");
  EXPECT_EQ(requests[4].method, "HEAD");
  // The source goes only after a poll has reported success.
  EXPECT_EQ(requests[5].method, "DELETE");
  EXPECT_EQ(requests[5].target, "/devstoreaccount1/c/s");
  // The markers go with the ETag of the finished copy.
  EXPECT_EQ(requests[6].target, "/devstoreaccount1/c/t?comp=metadata");
  EXPECT_EQ(requests[6].headers["if-match"], "\"t2\"");
  EXPECT_FALSE(requests[6].HasHeader("x-ms-meta-trelviocopyfrom"));
}

// The same steps for both terminal failure states: the copy starts as pending and the first poll
// reports the failure. The half-made target is deleted, the source is read again, the target is
// found gone (404), so the source's markers are cleared and kErrCopy is thrown.
TEST_F(LoopbackFile, RenameWithAFailedCopyLeavesTheSourceAlone) {
  for (const char* state : {"failed", "aborted"}) {
    SCOPED_TRACE(state);
    LoopbackServer server({
        SourceHead(),                                                        // HEAD s
        Answer(200, {{"ETag", "\"s2\""}}),                                   // mark s
        Answer(202, {{"ETag", "\"t1\""}, {"x-ms-copy-status", "pending"}}),  // copy
        Answer(200, {{"ETag", "\"t2\""}, {"x-ms-copy-status", state}}),      // HEAD t
        Answer(202, {}),                                                     // DELETE t
        // The source's markers are looked at again: no target, so they go.
        SourceHead({{"x-ms-meta-trelviocopyto", "c/t"}, {"x-ms-meta-trelviooperationid", "X"}}),
        Answer(404, {}),                    // HEAD t
        Answer(200, {{"ETag", "\"s3\""}}),  // clear s
    });
    Common::Error error = Thrown([&] { Open(server, "s")->Rename("c", "t"); });
    EXPECT_EQ(error.Code(), Common::kErrCopy);
    std::vector<LytTest::ReceivedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 8u);
    // Whatever fails, no request may delete the source blob.
    for (const auto& request : requests) {
      EXPECT_FALSE(request.method == "DELETE" && request.target == "/devstoreaccount1/c/s");
    }
    EXPECT_EQ(requests[4].method, "DELETE");
    EXPECT_EQ(requests[4].target, "/devstoreaccount1/c/t");
    // The target is deleted under the ETag from the poll that saw the failure.
    EXPECT_EQ(requests[4].headers["if-match"], "\"t2\"");
    EXPECT_EQ(requests[7].target, "/devstoreaccount1/c/s?comp=metadata");
    EXPECT_FALSE(requests[7].HasHeader("x-ms-meta-trelviocopyto"));
  }
}

// An existing target first answers 409 to the copy made with If-None-Match. The target is then
// read for its ETag ("old") and its chunk container ("theirs"), and the copy is repeated under
// If-Match "old". That repeat names "theirs" for deletion and carries the source's own chunks.
// After the source goes, the container "theirs" is deleted and the final clear drops the deletion
// marker.
TEST_F(LoopbackFile, CopyOntoAnExistingTargetRetiresItsChunks) {
  LoopbackServer server({
      SourceHead({{"x-ms-meta-trelviochunks", "mine"}}),                  // HEAD s
      Answer(200, {{"ETag", "\"s2\""}}),                                   // mark s
      Answer(409, {}),                                                     // copy: exists
      Answer(200, {{"ETag", "\"old\""}, {"x-ms-meta-trelviochunks", "theirs"}}),  // HEAD t
      Answer(201, {{"ETag", "\"t1\""}, {"x-ms-copy-status", "success"}}),  // copy again
      Answer(202, {}),                                                     // DELETE s
      Answer(202, {}),                                                     // DELETE theirs
      Answer(200, {{"ETag", "\"t2\""}}),                                   // clear t
  });
  Open(server, "s")->Rename("c", "t");
  std::vector<LytTest::ReceivedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[2].headers["if-none-match"], "*");
  EXPECT_EQ(requests[4].headers["if-match"], "\"old\"");
  EXPECT_EQ(requests[4].headers["x-ms-meta-trelviochunkstodelete"], "theirs");
  EXPECT_EQ(requests[4].headers["x-ms-meta-trelviochunks"], "mine");
  EXPECT_EQ(requests[6].target, "/devstoreaccount1/theirs?restype=container");
  EXPECT_FALSE(requests[7].HasHeader("x-ms-meta-trelviochunkstodelete"));

  // Without overwrite an existing target is an error after one request.
  LoopbackServer refuse({SourceHead(), Answer(409, {})});
  auto file = Open(refuse, "s");
  file->ReadProperties();
  // CopyToTarget takes a copy of the properties record rather than the file's own pointer.
  FileProperties record(*file->GetProperties());
  std::string etag;
  Common::Error error = Thrown([&] { file->CopyToTarget(record, "c/t", false, etag); });
  EXPECT_EQ(error.Code(), Common::kErrExists);
  EXPECT_EQ(error.Site().line, 83u);
  EXPECT_EQ(refuse.Requests().size(), 2u);
}

// The file is marked for deletion under If-Match before its chunk container is removed, and the
// blob itself goes last.
TEST_F(LoopbackFile, RemovalMarksAChunkedFileBeforeItsChunksGo) {
  LoopbackServer server({
      SourceHead({{"x-ms-meta-trelviochunks", "ch"}}),  // HEAD f
      Answer(200, {{"ETag", "\"s2\""}}),                // mark f
      Answer(202, {}),                                  // DELETE ch
      Answer(202, {}),                                  // DELETE f
  });
  Open(server, "f")->Remove();
  std::vector<LytTest::ReceivedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // Cut short after the chunks went, the file is removed on its next load
  // instead of reading zeros where its chunks were.
  EXPECT_EQ(requests[1].target, "/devstoreaccount1/c/f?comp=metadata");
  EXPECT_EQ(requests[1].headers["x-ms-meta-trelviotodelete"], "1");
  EXPECT_EQ(requests[1].headers["if-match"], "\"s1\"");
  EXPECT_EQ(requests[2].target, "/devstoreaccount1/ch?restype=container");
  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_EQ(requests[3].target, "/devstoreaccount1/c/f");

  // A file without chunks goes with one request.
  LoopbackServer plain({SourceHead(), Answer(202, {})});
  // Without a chunk header only the HEAD and the DELETE are sent.
  Open(plain, "f")->Remove();
  EXPECT_EQ(plain.Requests().size(), 2u);
}

// The one scripted reply, a 500, is never taken: path handling and the unsupported calls all
// finish without a request, as the final check shows.
TEST_F(LoopbackFile, AuxiliaryFilesAndUnsupportedSlots) {
  LoopbackServer server({Answer(500, {})});
  auto file = Open(server, "dir/f");
  EXPECT_EQ(file->GetPath(), "c/dir/f");
  // A path that names its own container is used as it stands instead of being placed under the
  // file's container "c".
  EXPECT_EQ(file->OpenAuxiliaryFile("other/x/y", false)->GetPath(), "other/x/y");
  Common::Error error = Thrown([&] { file->OpenAuxiliaryFile("nocontainer", true); });
  EXPECT_EQ(error.Code(), Common::kErrNotFound);
  EXPECT_EQ(error.Site().line, 985u);

  // Each unsupported call throws kErrNotSupported, and the recorded site names the method and line
  // that refused.
  struct Case {
    const char* method;
    uint32_t line;
    std::function<void()> call;
  } cases[] = {
      {"GetAllocInfo", 1251,
       [&] {
         uint64_t count, block;
         std::vector<uint64_t> entries;
         file->GetAllocInfo(0, count, block, entries);
       }},
      {"GetSwapContentContext", 889,
       [&] {
         std::vector<uint8_t> context;
         file->GetSwapContentContext(context);
       }},
      {"SwapContent", 894, [&] { file->SwapContent({}); }},
  };
  for (const Case& c : cases) {
    Common::Error refused = Thrown(c.call);
    EXPECT_EQ(refused.Code(), Common::kErrNotSupported) << c.method;
    EXPECT_STREQ(refused.Site().method, c.method);
    EXPECT_EQ(refused.Site().line, c.line);
  }
  // Nothing above went to the service.
  EXPECT_TRUE(server.Requests().empty());
}

// The blob holds bytes 0 to 3 and chunk container "ch" holds the rest, in chunks of 4 bytes. The
// second size header gives a logical size of 8. Offset 4 reads the first chunk with range 0-3, and
// offset 5, length 3 with range 1-3. A missing chunk (404), or one that ends before the range
// (416), reads as zeros. A 206 with "ab" is padded to "ab\0\0". A 200 that sends the whole chunk
// means the range was ignored and is treated as corruption. A 404 on the blob itself at offset 0
// is kErrNotFound.
TEST_F(LoopbackFile, ChunkReadsFillWhatTheServiceDoesNotHold) {
  struct Case {
    const char* name;
    uint64_t offset, length;
    ScriptedResponse answer;
    std::string expected;
    uint32_t error;
  } cases[] = {
      {"missing chunk", 4, 4, Answer(404, {}), std::string(4, '\0'), 0},
      {"chunk ends before the range", 4, 4, Answer(416, {}), std::string(4, '\0'), 0},
      {"short chunk", 4, 4, Answer(206, {}), std::string("ab\0\0", 4), 0},
      {"range ignored", 5, 3, Answer(200, {}), "", Common::kErrCorrupted},
      {"base blob gone", 0, 4, Answer(404, {}), "", Common::kErrNotFound},
  };
  // Bodies are set after the array is built because Answer takes no body.
  cases[2].answer.body = "ab";
  cases[3].answer.body = "abcd";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse head = SourceHead({{"x-ms-meta-trelviochunks", "ch"}});
    head.headers.push_back({"x-ms-meta-trelviosize", "8"});
    LoopbackServer server({head, c.answer});
    auto file = Open(server, "f");
    // The buffer starts filled with '?', so any byte the read does not write would show up in the
    // comparison.
    std::string out(c.length, '?');
    uint64_t read = 0;
    Common::Error error = Thrown([&] { file->Read(c.offset, out.data(), c.length, read, true); });
    EXPECT_EQ(error.Code(), c.error);
    if (c.error == 0) {
      EXPECT_EQ(out.substr(0, read), c.expected);
    }
    ASSERT_GE(server.Requests().size(), 2u);
    // The range sent is relative to the start of the chunk, which is the offset modulo the chunk
    // size of 4.
    EXPECT_EQ(server.Requests()[1].headers["range"],
              "bytes=" + std::to_string(c.offset % 4) + "-" +
                  std::to_string(c.offset % 4 + c.length - 1));
  }
}

}  // namespace
