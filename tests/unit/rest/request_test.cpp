// Requests against a scripted loopback server: retries, status mapping and
// what reaches the caller.
#include "core/network/storage/common/rest/request.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/common/error_codes.h"
#include "core/network/storage/common/rest/sequential_response.h"
#include "tests/support/loopback_server.h"
#include "tests/support/rest_context.h"
#include "tests/support/thrown.h"

namespace {

using namespace Network::Storage;
using LytTest::LoopbackServer;
using LytTest::ScriptedResponse;

// Also written into the site macro below, so the error-text test can check that plain HTTP errors
// carry the caller's site.
constexpr int kTestLine = 7;
#define LYT_TEST_SITE (::Common::ErrorSite{7, "tests/rest", "Caller", kTestLine})

// Retry pauses are recorded here instead of slept, which keeps the retry tests fast and lets them
// compare the exact waits.
std::vector<uint32_t> g_waits;
void RecordWait(uint32_t ms) {
  g_waits.push_back(ms);
}

class RestRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_waits.clear();
    // Installed before each test; TearDown clears it with nullptr again.
    SetRetrySleeperForTest(&RecordWait);
  }
  void TearDown() override { SetRetrySleeperForTest(nullptr); }
  std::shared_ptr<const ConnectionContext> Context(const LoopbackServer& server) {
    return LytTest::MakeContext("127.0.0.1", server.Port());
  }
};

// 500, 502, 504, 506, 507 and 509 get four attempts with no recorded pause. 503 is also tried four
// times but with pauses of 4000, 2000 and 1000. The other 5xx codes and the 4xx codes are sent
// once.
TEST_F(RestRequest, RetryPolicyByStatus) {
  struct Case {
    int status;
    size_t attempts;
    std::vector<uint32_t> waits;
  } cases[] = {
      {500, 4, {}},
      {502, 4, {}},
      {504, 4, {}},
      {506, 4, {}},
      {507, 4, {}},
      {509, 4, {}},
      {503, 4, {4000, 2000, 1000}},
      {501, 1, {}},
      {505, 1, {}},
      {508, 1, {}},
      {510, 1, {}},
      {400, 1, {}},
      {499, 1, {}},
  };
  for (const Case& c : cases) {
    g_waits.clear();
    // A new server for each case keeps request counts from mixing between statuses.
    LoopbackServer server({{c.status, {}, ""}});
    RequestHead head(Context(server), "c/b");
    // Execute does not throw on an HTTP error status; ThrowIfError then turns the final status
    // into kHttpStatusBase plus that status.
    head.Execute();
    EXPECT_EQ(server.Requests().size(), c.attempts) << c.status;
    EXPECT_EQ(g_waits, c.waits) << c.status;
    EXPECT_EQ(head.GetStatus(), static_cast<uint32_t>(c.status));
    try {
      head.ThrowIfError(LYT_TEST_SITE);
      FAIL() << "no error for " << c.status;
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), Common::kHttpStatusBase + c.status);
    }
  }
}

TEST_F(RestRequest, RecoversAfterTransientFailureAndReportsSuccess) {
  // A single 503 before success yields one wait of 4000, the first value of the 503 schedule.
  LoopbackServer server({{503, {}, "busy"}, {200, {{"ETag", "\"0x8\""}}, "ok"}});
  auto receiver = std::make_shared<ResponseToSelfBufferReceiver>();
  RequestGet get(Context(server), "c/b", receiver);
  get.ExecuteAndCheck(LYT_TEST_SITE);
  EXPECT_EQ(get.GetStatus(), 200u);
  EXPECT_EQ(g_waits, std::vector<uint32_t>{4000});
  // The 503's body never reaches the caller.
  EXPECT_EQ(receiver->GetText(), "ok");
  EXPECT_EQ(get.GetResponseHeader("etag"), "\"0x8\"");
  // Stored under the lower-case name, whatever the server's spelling.
  bool lower_key = false;
  // Scans all stored headers for the exact lower-case name, because GetResponseHeader alone would
  // not show how the header is stored.
  for (const auto& [name, value] : get.GetResponseHeaders()) lower_key |= name == "etag";
  EXPECT_TRUE(lower_key);
}

TEST_F(RestRequest, CutShortTransferIsRetriedWithoutItsBytes) {
  // Announces 100 bytes but sends only the seven of "partial", so the transfer ends short and is
  // retried.
  ScriptedResponse cut{200, {}, "partial", 100};
  LoopbackServer server({cut, {200, {}, "complete body"}});
  auto receiver = std::make_shared<ResponseToSelfBufferReceiver>();
  RequestGet get(Context(server), "c/b", receiver);
  get.ExecuteAndCheck(LYT_TEST_SITE);
  EXPECT_EQ(server.Requests().size(), 2u);
  // Only the second attempt's body is kept; the bytes of the cut attempt are dropped.
  EXPECT_EQ(receiver->GetText(), "complete body");
}

TEST_F(RestRequest, RetriedPutSendsTheWholeBodyAgain) {
  LoopbackServer server({{500, {}, ""}, {201, {}, ""}});
  std::string data(100000, 'x');
  // A repeating alphabet makes a body that was shifted or resent only in part compare unequal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  RequestPutFromExternalBuffer put(Context(server), "c/b", data.data(), data.size());
  put.ExecuteAndCheck(LYT_TEST_SITE);
  auto received = server.Requests();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& r : received) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.headers.at("content-length"), "100000");
    EXPECT_EQ(r.body, data);
  }
}

TEST_F(RestRequest, HeadersQueryStringAndUserAgent) {
  LoopbackServer server({{201, {}, ""}});
  RequestPutNoBody put(Context(server), "c");
  // Parameters appear in the target sorted by name, so comp comes before restype.
  put.SetQueryParameter("restype", "container");
  put.SetQueryParameter("comp", "a b");
  // Names match without regard to case. The value is replaced, the first spelling is kept, and the
  // earlier value "a b" never reaches the target.
  put.SetQueryParameter("COMP", "list");  // replaces "comp", keeps its spelling
  // Metadata names get the prefix and are sent in lower case.
  put.SetMetadataHeader("Key", "v");
  put.ExecuteAndCheck(LYT_TEST_SITE);
  auto r = server.Requests().at(0);
  EXPECT_EQ(r.target, "/devstoreaccount1/c?comp=list&restype=container");
  EXPECT_EQ(put.Path(), r.target);
  // A PUT with no body still sends a content length of 0.
  EXPECT_EQ(r.headers["content-length"], "0");
  EXPECT_EQ(r.headers["x-ms-meta-key"], "v");
  EXPECT_EQ(r.headers["x-ms-version"], "2015-02-21");
  // The request is signed, and no Accept header is added.
  EXPECT_TRUE(r.HasHeader("authorization"));
  EXPECT_FALSE(r.HasHeader("accept"));
  EXPECT_NE(r.headers["user-agent"].find("S3 client, 1.0.1"), std::string::npos);
}

TEST_F(RestRequest, EmptyPathGetsSlashBeforeQuery) {
  LoopbackServer server({{200, {}, ""}});
  // With this context the target has no account segment, and an empty path still gets a leading
  // slash before the query.
  auto context = LytTest::MakeContext("127.0.0.1", server.Port(), 2, "", "a");
  RequestGet get(context, "", std::make_shared<ResponseToSelfBufferReceiver>());
  get.SetQueryParameter("comp", "list");
  get.Execute();
  EXPECT_EQ(server.Requests().at(0).target, "/?comp=list");
}

// Query values travel percent-encoded with only the unreserved characters
// left as they are, so that the service decodes exactly the value that was
// signed: an "=" or "&" left bare splits the parameter at the service.
TEST_F(RestRequest, QueryValuesAreEncodedSoTheServiceDecodesWhatWasSigned) {
  LoopbackServer server({{200, {}, ""}});
  RequestGet get(Context(server), "c", std::make_shared<ResponseToSelfBufferReceiver>());
  // Traced: "=" becomes %3D, "&" %26, "+" %2B, a space %20 rather than "+", and "%" %25. Only
  // "~-._" and alphanumerics pass through unchanged.
  get.SetQueryParameter("prefix", "a=b&c+d e%f#g?h/i:j$k,l\xC3\xA4~-._");
  get.SetQueryParameter("restype", "container");
  get.Execute();
  EXPECT_EQ(server.Requests().at(0).target,
            "/devstoreaccount1/c?prefix=a%3Db%26c%2Bd%20e%25f%23g%3Fh%2Fi%3Aj%24k%2Cl%C3%A4~-._"
            "&restype=container");
  // What is signed is the value itself, not its encoding.
  EXPECT_EQ(get.GetQueryParameters().at("prefix"), "a=b&c+d e%f#g?h/i:j$k,l\xC3\xA4~-._");
}

// A header value is sent as given: a line break in it would end the header
// and start one of the caller's choosing. Such values are refused when set.
TEST_F(RestRequest, HeaderLineBreaksAreRefusedBeforeAnythingIsSent) {
  // The server is started only to show that no refused header ever produces a request.
  LoopbackServer server({{201, {}, ""}});
  struct Case {
    std::string name, value;
  } cases[] = {
      {"x-ms-meta-node", "a\r\nx-ms-delete-type-permanent: true"},
      {"x-ms-meta-node", "a\nb"},
      {"x-ms-meta-node", "a\rb"},
      {"x-ms-meta-node", std::string("a\0b", 3)},
      {"x-ms-meta-a\r\nInjected", "v"},
  };
  for (const Case& c : cases) {
    RequestPutNoBody put(Context(server), "c/b");
    // Thrown returns the caught error, or a default error with code 0 when nothing was thrown, as
    // the checks on the code below rely on.
    Common::Error error = LytTest::Thrown([&] { put.SetHeader(c.name, c.value); });
    EXPECT_EQ(error.Code(), Common::kErrInvalidUsage) << c.value;
    // A refused header is not stored, not even in part.
    EXPECT_EQ(put.Headers().count(c.name), 0u);
    // The same value passed through SetMetadataHeader is refused only when it holds CR, LF or NUL.
    // The last case carries its break in the name, so its value "v" is accepted.
    EXPECT_EQ(LytTest::Thrown([&] { put.SetMetadataHeader("node", c.value); }).Code(),
              c.value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos
                  ? 0u
                  : Common::kErrInvalidUsage);
  }
  EXPECT_TRUE(server.Requests().empty());
  // Everything else, non-ASCII bytes and blanks included, is accepted.
  RequestPutNoBody put(Context(server), "c/b");
  // Blanks, tabs and non-ASCII bytes are accepted as they are.
  EXPECT_EQ(LytTest::Thrown([&] { put.SetMetadataHeader("node", " \xC3\xA4\t x ");
            }).Code(),
            0u);
}

// A 404 or 301 maps to not-found and a 409 to access-denied. These errors carry a site inside the
// request source rather than the caller's, with the raw HTTP error kept as the cause.
TEST_F(RestRequest, NotFoundAndConflictMapToFileErrors) {
  struct Case {
    int status;
    std::string body;
    uint32_t code;
    uint32_t line;
  } cases[] = {
      {404, "", Common::kErrNotFound, 116},
      {301, "", Common::kErrNotFound, 116},
      {409, "<Error>conflict</Error>", Common::kErrAccessDenied, 120},
  };
  for (const Case& c : cases) {
    LoopbackServer server({{c.status, {}, c.body}});
    RequestHead head(Context(server), "c/b");
    head.Execute();
    // None of these statuses is retried.
    EXPECT_EQ(server.Requests().size(), 1u);
    try {
      head.ThrowIfError(LYT_TEST_SITE);
      FAIL();
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), c.code);
      EXPECT_STREQ(error.Site().file, "core/network/storage/common/rest/request");
      EXPECT_EQ(error.Site().line, c.line);
      Common::Error cause = error.Cause();
      EXPECT_EQ(cause.Code(), Common::kHttpStatusBase + c.status);
      // A HEAD response has no body: the text names the status.
      std::string number = std::to_string(c.status);
      std::u16string expected =
          u"HTTP status code: " + std::u16string(number.begin(), number.end());
      EXPECT_EQ(cause.GetMessageText(), expected);
    }
  }
}

// The message is the body when it holds at most 8192 bytes. A longer or empty body falls back to
// the status text, as the 8193-byte and empty cases show.
TEST_F(RestRequest, HttpErrorTextIsTheBodyUpTo8192Bytes) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {400, "<Error>bad</Error>", "<Error>bad</Error>"},
      {403, std::string(8192, 'e'), std::string(8192, 'e')},
      {403, std::string(8193, 'e'), "HTTP status code: 403"},
      {503, "", "HTTP status code: 503"},
  };
  for (const Case& c : cases) {
    LoopbackServer server({{c.status, {}, c.body}});
    RequestGet get(Context(server), "c/b", std::make_shared<ResponseToSelfBufferReceiver>());
    get.Execute();
    try {
      get.ThrowIfError(LYT_TEST_SITE);
      FAIL() << c.status;
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), Common::kHttpStatusBase + c.status);
      EXPECT_EQ(error.GetMessageText(), std::u16string(c.text.begin(), c.text.end()))
          << c.status << " " << c.body.size();
      // An unmapped HTTP error carries the caller's site from LYT_TEST_SITE, unlike the mapped
      // errors above.
      EXPECT_EQ(error.Site().line, static_cast<uint32_t>(kTestLine));
    }
  }
}

// A 404 with an error document is an answer, not a broken transfer: it is
// not retried, keeps no bytes as body data and becomes "does not exist",
// also when an interim "100 Continue" came first.
TEST_F(RestRequest, NotFoundWithBodyEndsAtOnceAsNotFound) {
  enum Kind { kPutEmpty, kPutBody, kGetSelf, kGetExternal, kGetStream, kDelete };
  const std::string data(3000, 'd');
  for (Kind kind : {kPutEmpty, kPutBody, kGetSelf, kGetExternal, kGetStream, kDelete}) {
    for (bool interim : {false, true}) {
      ScriptedResponse missing{404, {}, "<Error><Code>ContainerNotFound</Code></Error>"};
      // Adds an interim 100 before the 404, so the final status must be the one that counts.
      if (interim) missing.interim = {100};
      // A retry would hit this 500 and show up as a second request.
      LoopbackServer server({missing, {500, {}, "unexpected retry"}});
      // Zero-filled, so any body byte written into the external buffer would show in buffer[0].
      char buffer[64] = {};
      std::shared_ptr<ResponseReceiver> receiver;
      std::unique_ptr<Request> request;
      switch (kind) {
        case kPutEmpty:
          request = std::make_unique<RequestPutNoBody>(Context(server), "c/d/");
          break;
        case kPutBody:
          request = std::make_unique<RequestPutFromExternalBuffer>(Context(server), "c/b",
                                                                   data.data(), data.size());
          break;
        case kGetSelf:
          receiver = std::make_shared<ResponseToSelfBufferReceiver>();
          break;
        case kGetExternal:
          receiver = std::make_shared<ResponseToExternalBufferReceiver>(buffer, sizeof buffer);
          break;
        case kGetStream:
          receiver = std::make_shared<SequentialResponse>(64);
          break;
        case kDelete:
          request = std::make_unique<RequestDelete>(Context(server), "c/b");
          break;
      }
      // The three GET kinds share this construction and differ only in their receiver.
      if (receiver) request = std::make_unique<RequestGet>(Context(server), "c/b", receiver);
      // The label uses the enum's integer value.
      std::string label = std::to_string(kind) + (interim ? " after 100" : "");
      request->Execute();
      EXPECT_EQ(server.Requests().size(), 1u) << label;
      EXPECT_EQ(request->GetStatus(), 404u) << label;
      EXPECT_FALSE(request->GetTransportError().IsFailure()) << label;
      EXPECT_EQ(request->GetReceiver()->GetDataSize(), 0u) << label;
      EXPECT_EQ(buffer[0], 0) << label;
      Common::Error error = LytTest::Thrown([&] { request->ThrowIfError(LYT_TEST_SITE); });
      EXPECT_EQ(error.Code(), Common::kErrNotFound) << label;
      EXPECT_EQ(error.Cause().Code(), Common::kHttpStatusBase + 404) << label;
      // After Finish, a stream that received no body returns 0 at once instead of waiting.
      if (kind == kGetStream) {
        auto stream = std::static_pointer_cast<SequentialResponse>(receiver);
        stream->Finish(Common::Error());
        EXPECT_EQ(stream->AppendBuffer(buffer, sizeof buffer), 0u) << label;
      }
    }
  }
}

// Receivers, retries and ThrowIfError go by the final response: an interim
// 1xx or a followed redirect leaves neither its status nor its headers.
TEST_F(RestRequest, FinalResponseDecidesAfterRedirectAndInterimStatus) {
  {
    // A streamed GET redirected to where the blob is.
    LoopbackServer server({{307, {{"Location", "/devstoreaccount1/c/moved"}}, "<Moved/>"},
                           {200, {{"ETag", "\"0x2\""}}, "0123456789"}});
    // The stream is sized for the final body only, so the redirect's body must not reach it.
    auto stream = std::make_shared<SequentialResponse>(10);
    RequestGet get(Context(server), "c/b", stream);
    get.ExecuteAndCheck(LYT_TEST_SITE);
    stream->Finish(Common::Error());
    char buffer[16] = {};
    EXPECT_EQ(stream->AppendBuffer(buffer, 10), 10u);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(get.GetStatus(), 200u);
    EXPECT_EQ(get.GetResponseHeader("etag"), "\"0x2\"");
    // Headers of the redirect response, such as Location, are not kept.
    EXPECT_EQ(get.GetResponseHeader("location"), "");
    auto received = server.Requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].target, "/devstoreaccount1/c/moved");
  }
  {
    // Redirected to nothing: "does not exist", not retried, no body kept.
    LoopbackServer server({{307, {{"Location", "/devstoreaccount1/c/moved"}}, "<Moved/>"},
                           {404, {}, "<Error/>"},
                           {500, {}, "unexpected retry"}});
    auto receiver = std::make_shared<ResponseToSelfBufferReceiver>();
    RequestGet get(Context(server), "c/b", receiver);
    get.Execute();
    EXPECT_EQ(server.Requests().size(), 2u);
    // The body of the 404 that follows the redirect is not kept either.
    EXPECT_EQ(receiver->GetDataSize(), 0u);
    EXPECT_EQ(LytTest::Thrown([&] { get.ThrowIfError(LYT_TEST_SITE); }).Code(),
              Common::kErrNotFound);
  }
  {
    // An interim 100 before a 503: the 503 is retried like any other.
    ScriptedResponse busy{503, {}, ""};
    // The interim 100 does not hide the 503, which gets the usual first wait of 4000.
    busy.interim = {100};
    LoopbackServer server({busy, {201, {}, ""}});
    RequestPutNoBody put(Context(server), "c/b");
    put.ExecuteAndCheck(LYT_TEST_SITE);
    EXPECT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(g_waits, std::vector<uint32_t>{4000});
    EXPECT_EQ(put.GetStatus(), 201u);
  }
}

TEST_F(RestRequest, TransportFailureIsKeptNotThrown) {
  uint16_t port;
  {
    // The server is destroyed at the end of this block, so its port no longer has a listener.
    LoopbackServer gone({{200, {}, ""}});
    port = gone.Port();
  }
  RequestHead head(LytTest::MakeContext("127.0.0.1", port), "c");
  EXPECT_NO_THROW(head.Execute());
  // The transport error is kept as the curl error base combined with curl's result code.
  EXPECT_EQ(head.GetTransportError().Code(), Common::kCurlErrorBase | 7u);
  // ThrowIfError also throws for a transport failure, not only for an HTTP status.
  EXPECT_THROW(head.ThrowIfError(LYT_TEST_SITE), Common::Error);
}

TEST_F(RestRequest, SequentialResponseGetsOnlySuccessfulBody) {
  // The failed attempt's "<Error/>" body must not be queued ahead of the good one.
  LoopbackServer server({{500, {}, "<Error/>"}, {200, {}, "0123456789"}});
  auto stream = std::make_shared<SequentialResponse>(10);
  RequestGet get(Context(server), "c/b", stream);
  get.ExecuteAndCheck(LYT_TEST_SITE);
  // Finish lets the read return once the queued bytes are drained.
  stream->Finish(Common::Error());
  char buffer[16] = {};
  EXPECT_EQ(stream->AppendBuffer(buffer, 10), 10u);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
}

TEST_F(RestRequest, SequentialResponseIsNotRetriedAfterDeliveringBytes) {
  // Announces 10 bytes but sends 5, which cuts the transfer after the stream has already received
  // bytes.
  ScriptedResponse cut{200, {}, "01234", 10};
  LoopbackServer server({cut, {200, {}, "0123456789"}});
  auto stream = std::make_shared<SequentialResponse>(10);
  RequestGet get(Context(server), "c/b", stream);
  get.Execute();
  // Bytes already handed to a stream cannot be taken back, so there is no retry, and the failure
  // stays as a transport error.
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(get.GetTransportError().IsFailure());
}

}  // namespace
