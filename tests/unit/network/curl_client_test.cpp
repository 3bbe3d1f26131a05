/*
 * Tests the libcurl-based HTTP client. Pure helpers are checked directly: URL building and the
 * trace-level parser. Real exchanges then run against a loopback server that plays scripted
 * responses and records what it received. RecordingRequest acts as both the request and its output
 * stream, so status, header and body callbacks land in its own fields, including how many headers
 * arrived before the first status. Tests that change process-wide state undo the change before
 * they finish: the CURL_TRACE_LEVEL variable, the trace sink and the session pool's clock.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/error_codes.h"
#include "core/common/tracing.h"
#include "core/network/curl_client/processor.h"
#include "core/network/curl_client/session_factory.h"
#include "tests/support/loopback_server.h"

namespace {

using Network::Http::ConnectionSettings;
using Network::Http::HeaderMap;
using Network::Http::SslSettings;
using namespace Network::Http::Curl;

// A minimal request that records what the client tells it.
class RecordingRequest : public Network::Http::Request, public Network::Http::OutputStream {
 public:
  // Default target; the HEAD tests compare the server's received target against this value.
  std::string path = "/c/b";
  HeaderMap headers;
  std::vector<std::pair<std::string, std::string>> seen_headers;
  std::vector<long> statuses;
  // Number of headers already seen when the first status arrived; it stays 0 when the status is
  // delivered before any header, which StatusComesFirst checks.
  size_t headers_before_status = 0;
  std::string body;

  const std::string& GetPath() override { return path; }
  const HeaderMap& GetHeaders() override { return headers; }
  void OnHeader(const std::string& name, const std::string& value) override {
    seen_headers.emplace_back(name, value);
  }
  Network::Http::OutputStream* GetOutputStream() override { return this; }
  void OnStatus(long status) override {
    // Only the first status takes the snapshot, so later responses of a redirect chain cannot
    // overwrite it.
    if (statuses.empty()) headers_before_status = seen_headers.size();
    statuses.push_back(status);
  }
  void Write(const void* data, size_t size, size_t& accepted) override {
    body.append(static_cast<const char*>(data), size);
    // Taking every byte lets the transfer go on; RejectingBodyAbandonsTransferWithWriteError
    // overrides this to show what happens otherwise.
    accepted = size;
  }
};

// MakeBaseUrl takes the scheme from the https flag and drops the port when it is 0. A host that
// already carries a scheme comes back unchanged, with port and flag ignored (third case).
// MakeRequestUrl joins with exactly one slash, and an empty path leaves the base as it is.
TEST(CurlUrls, BaseAndRequestUrlRules) {
  struct Case {
    std::string host;
    uint32_t port;
    bool https;
    std::string expected;
  } cases[] = {
      {"127.0.0.1", 10000, false, "http://127.0.0.1:10000"},
      {"127.0.0.1", 10000, true, "https://127.0.0.1:10000"},
      {"http://host:8080", 10000, true, "http://host:8080"},
      {"acct.example.net", 0, true, "https://acct.example.net"},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeBaseUrl(c.host, c.port, c.https), c.expected) << c.host;

  EXPECT_EQ(MakeRequestUrl("http://h:1", "/c/b"), "http://h:1/c/b");
  EXPECT_EQ(MakeRequestUrl("http://h:1", "c/b"), "http://h:1/c/b");
  EXPECT_EQ(MakeRequestUrl("http://h:1/", "c"), "http://h:1/c");
  EXPECT_EQ(MakeRequestUrl("http://h:1", ""), "http://h:1");

  // CreateClient derives the scheme from whether SSL settings are passed, and keeps a pointer to
  // them.
  ConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 10000;
  EXPECT_EQ(Network::Http::CreateClient(settings, nullptr)->GetBaseUrl(), "http://127.0.0.1:10000");
  SslSettings ssl;
  auto https = Network::Http::CreateClient(settings, &ssl);
  EXPECT_EQ(https->GetBaseUrl(), "https://127.0.0.1:10000");
  ASSERT_NE(https->GetSslSettings(), nullptr);
}

// Only the exact lowercase names map to levels 1 to 4; an upper-case name, an empty value, a
// number or an unset variable all give 0.
TEST(CurlTrace, LevelNamesAreExactAndLowerCase) {
  struct Case {
    const char* value;
    int level;
  } cases[] = {{"info", 1}, {"headers", 2}, {"xml", 3}, {"all", 4}, {"XML", 0}, {"", 0}, {"5", 0}};
  for (const Case& c : cases) {
    // The overwrite flag 1 replaces the previous case's value instead of keeping it.
    setenv("CURL_TRACE_LEVEL", c.value, 1);
    EXPECT_EQ(CurlTraceLevel(), c.level) << c.value;
  }
  // Unset so later tests start with tracing off; an unset variable also reads as level 0.
  unsetenv("CURL_TRACE_LEVEL");
  EXPECT_EQ(CurlTraceLevel(), 0);
}

class CurlExchange : public ::testing::Test {
 protected:
  // A plain HTTP client for the loopback server's port, with every other setting left at its
  // default.
  std::shared_ptr<Network::Http::Client> ClientFor(const LytTest::LoopbackServer& server) {
    ConnectionSettings settings;
    settings.host = "127.0.0.1";
    settings.port = server.Port();
    return Network::Http::CreateClient(settings, nullptr);
  }
};

// A new connection for every request unless the client was made to keep
// them: then the requests of one thread share one connection.
TEST_F(CurlExchange, ConnectionsAreKeptOnlyWhenAskedFor) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "fresh");
    // The server itself keeps connections open, so any count below 3 can only come from the client
    // reusing one.
    LytTest::LoopbackServer server({{200, {}, "x"}}, /*keep_alive=*/true);
    ConnectionSettings settings;
    settings.host = "127.0.0.1";
    settings.port = server.Port();
    settings.keep_connections = keep;
    auto client = Network::Http::CreateClient(settings, nullptr);
    for (int i = 0; i < 3; ++i) {
      RecordingRequest request;
      client->Get(request);
      EXPECT_EQ(request.body, "x");
    }
    EXPECT_EQ(server.Requests().size(), 3u);
    // Three fresh connections when not kept; one shared connection when kept.
    EXPECT_EQ(server.Connections(), keep ? 1 : 3);
  }
}

TEST_F(CurlExchange, StatusComesFirstAndHeaderValuesAreTrimmed) {
  // Values padded with spaces and tabs; the all-blank one must arrive as an empty string rather
  // than be dropped.
  LytTest::LoopbackServer server(
      {{200, {{"ETag", " \t\"0x1\"  "}, {"x-ms-Empty", "  "}}, "hello"}});
  RecordingRequest request;
  ClientFor(server)->Get(request);
  ASSERT_FALSE(request.statuses.empty());
  EXPECT_EQ(request.statuses.front(), 200);
  EXPECT_EQ(request.headers_before_status, 0u);
  EXPECT_EQ(request.body, "hello");
  // Copying into a map keys the headers by their exact name, so the at() lookups below also check
  // that the name's case is kept.
  std::map<std::string, std::string> seen(request.seen_headers.begin(), request.seen_headers.end());
  EXPECT_EQ(seen.at("ETag"), "\"0x1\"");  // name as sent, value trimmed
  EXPECT_EQ(seen.at("x-ms-Empty"), "");
}

TEST_F(CurlExchange, EmptyHeaderValueSuppressesTheHeader) {
  LytTest::LoopbackServer server({{200, {}, ""}});
  RecordingRequest request;
  // An empty value means the header is not sent at all. This holds even for Accept, which libcurl
  // would otherwise add on its own.
  request.headers["Accept"] = "";
  request.headers["x-ms-meta-empty"] = "";
  request.headers["x-ms-meta-Name"] = "v";
  ClientFor(server)->Head(request);
  auto received = server.Requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "HEAD");
  EXPECT_EQ(received[0].target, "/c/b");
  EXPECT_FALSE(received[0].HasHeader("accept"));
  EXPECT_FALSE(received[0].HasHeader("x-ms-meta-empty"));
  // The server side is queried with lowercase names; the value must arrive unchanged.
  EXPECT_EQ(received[0].headers["x-ms-meta-name"], "v");
}

TEST_F(CurlExchange, PutAndDeleteSendTheirMethodAndBody) {
  // Two scripted answers, used in order: 201 for the PUT, then 202 for the DELETE.
  LytTest::LoopbackServer server({{201, {}, ""}, {202, {}, ""}});
  struct Body : Network::Http::InputStream {
    std::string data = "chunk of data";
    size_t pos = 0;
    uint64_t GetSize() override { return data.size(); }
    // Hands out at most capacity bytes per call, and 0 once the data is used up, which ends the
    // upload.
    void Read(void* buffer, size_t capacity, size_t& produced) override {
      produced = std::min(capacity, data.size() - pos);
      memcpy(buffer, data.data() + pos, produced);
      pos += produced;
    }
  } body;
  auto client = ClientFor(server);
  RecordingRequest put;
  client->Put(put, body);
  EXPECT_EQ(put.statuses.back(), 201);
  RecordingRequest del;
  client->Delete(del);
  EXPECT_EQ(del.statuses.back(), 202);
  auto received = server.Requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "PUT");
  EXPECT_EQ(received[0].body, "chunk of data");
  EXPECT_EQ(received[1].method, "DELETE");
}

// A PUT goes out in one go: no "Expect: 100-continue" and no wait for the
// interim answer, whatever the size of the body.
TEST_F(CurlExchange, PutSendsNoExpectHeader) {
  // Sizes range from 1 byte through 2000 to 3 << 20 = 3,145,728 bytes, so the rule is checked for
  // both small and multi-megabyte bodies.
  for (size_t size : {size_t{1}, size_t{2000}, size_t{3} << 20}) {
    LytTest::LoopbackServer server({{201, {}, ""}});
    struct Body : Network::Http::InputStream {
      explicit Body(size_t n) : data(n, 'p') {}
      std::string data;
      size_t pos = 0;
      uint64_t GetSize() override { return data.size(); }
      void Read(void* buffer, size_t capacity, size_t& produced) override {
        produced = std::min(capacity, data.size() - pos);
        memcpy(buffer, data.data() + pos, produced);
        pos += produced;
      }
    } body(size);
    RecordingRequest put;
    ClientFor(server)->Put(put, body);
    EXPECT_EQ(put.statuses.back(), 201) << size;
    auto received = server.Requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0].HasHeader("expect")) << size;
    // The whole body arrives although the client never waited for an interim answer.
    EXPECT_EQ(received[0].body.size(), size);
  }
}

// The path is signed as it is: libcurl must not resolve "." and ".." in it.
TEST_F(CurlExchange, PathIsSentAsGiven) {
  LytTest::LoopbackServer server({{200, {}, ""}});
  RecordingRequest request;
  // Contains "." and ".." segments that a URL normaliser would collapse to "/c/a/d".
  request.path = "/c/a/./b/../d";
  ClientFor(server)->Head(request);
  EXPECT_EQ(server.Requests().at(0).target, "/c/a/./b/../d");
}

// Every response of a transfer is announced by its status before its
// headers, so the last status and the headers after it are the final
// response's.
TEST_F(CurlExchange, EveryResponseOfATransferAnnouncesItsStatus) {
  // The first answer is preceded by an interim 100 and redirects to /c/moved; the client follows
  // it, so one Get sees three statuses.
  LytTest::ScriptedResponse redirect{302, {{"Location", "/c/moved"}}, "<Moved/>"};
  redirect.interim = {100};
  LytTest::LoopbackServer server({redirect, {200, {{"ETag", "e"}}, "final"}});
  RecordingRequest request;
  ClientFor(server)->Get(request);
  // Interim, redirect and final responses each reach OnStatus in order. The body holds only the
  // final response's text; the redirect's "<Moved/>" is never written.
  EXPECT_EQ(request.statuses, (std::vector<long>{100, 302, 200}));
  EXPECT_EQ(request.body, "final");
}

TEST_F(CurlExchange, TransportFailureCarriesCurlCodeAndText) {
  // Opening and closing a server yields a port with no listener, so the connect attempt fails.
  uint16_t port;
  {
    LytTest::LoopbackServer closed({{200, {}, ""}});
    port = closed.Port();
  }
  ConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  RecordingRequest request;
  try {
    Network::Http::CreateClient(settings, nullptr)->Get(request);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    // Curl result codes enter the common error space by OR-ing them with kCurlErrorBase.
    EXPECT_EQ(error.Code(), Common::kCurlErrorBase | CURLE_COULDNT_CONNECT);
    EXPECT_FALSE(error.GetMessageText().empty());
    // The error records the method that threw and its position in the source.
    EXPECT_STREQ(error.Site().method, "Perform");
    EXPECT_EQ(error.Site().line, 169u);
  }
  // No response was read, so no status callback fired.
  EXPECT_TRUE(request.statuses.empty());
}

TEST_F(CurlExchange, RejectingBodyAbandonsTransferWithWriteError) {
  LytTest::LoopbackServer server({{404, {}, "<Error/>"}});
  struct Refusing : RecordingRequest {
    // Leaves accepted untouched instead of taking the bytes, so the body cannot be passed on and
    // libcurl stops the transfer.
    void Write(const void*, size_t, size_t&) override {}
  } request;
  try {
    ClientFor(server)->Get(request);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), Common::kCurlErrorBase | CURLE_WRITE_ERROR);
  }
  ASSERT_FALSE(request.statuses.empty());
  // The status is still reported because header callbacks run before any body bytes are written.
  EXPECT_EQ(request.statuses.front(), 404);  // delivered by the header callback
}

TEST_F(CurlExchange, DebugTraceFollowsLevelRules) {
  // Collects each traced line so the checks can look for prefixes: "* " is informational text, "<=
  // " a received header and "<== " a received body.
  struct Sink : Common::TraceSink {
    std::vector<std::u16string> lines;
    void WriteText(void*, int, unsigned, unsigned, const char16_t* text) override {
      lines.emplace_back(text);
    }
    void WriteError(void*, int, const Common::Error&) override {}
    bool Has(const std::u16string& prefix) const {
      for (auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
      return false;
    }
  };
  // Expected visibility per level. "info" shows only text and "headers" adds header lines. "xml"
  // adds an XML body in full but elides other bodies as "<== ...". "all" shows any body in full.
  struct Case {
    const char* level;
    std::string body;
    bool text, headers, body_full, body_elided;
  } cases[] = {
      {"info", "<?xml version=\"1.0\"?><a/>", true, false, false, false},
      {"headers", "<?xml version=\"1.0\"?><a/>", true, true, false, false},
      {"xml", "<?xml version=\"1.0\"?><a/>", true, true, true, false},
      {"xml", "binary bytes", true, true, false, true},
      {"all", "binary bytes", true, true, true, false},
  };
  for (const Case& c : cases) {
    Sink sink;
    // The sink is process-wide and the local one dies each round, so the previous sink is put back
    // right after the exchange.
    Common::TraceSink* previous = Common::SetTraceSink(&sink);
    setenv("CURL_TRACE_LEVEL", c.level, 1);
    LytTest::LoopbackServer server({{200, {}, c.body}});
    RecordingRequest request;
    ClientFor(server)->Get(request);
    unsetenv("CURL_TRACE_LEVEL");
    Common::SetTraceSink(previous);
    EXPECT_EQ(sink.Has(u"* "), c.text) << c.level;
    EXPECT_EQ(sink.Has(u"<= HTTP/1.1 200"), c.headers) << c.level;
    std::u16string full(u"<== ");
    // Widens each byte to one UTF-16 unit, which matches a plain ASCII body line.
    for (char ch : c.body) full.push_back(static_cast<unsigned char>(ch));
    full.push_back(u'\n');
    bool has_full = false;
    for (auto& l : sink.lines) has_full = has_full || l == full;
    EXPECT_EQ(has_full, c.body_full) << c.level << " " << c.body;
    bool has_elided = false;
    for (auto& l : sink.lines) has_elided = has_elided || l == u"<== ...\n";
    EXPECT_EQ(has_elided, c.body_elided) << c.level << " " << c.body;
  }
}

// Fake clock for the session pool; it starts at 1000 and is moved forward by hand to age pooled
// handles.
int64_t g_fake_now = 1000;
int64_t FakeNow() {
  return g_fake_now;
}

// The clock override applies to the shared factory, so it is reset with nullptr at the end.
TEST(CurlSessionPool, ReusesLastHandleAndTrimsOneIdleHandlePerReturn) {
  SessionFactory::SetClockForTest(&FakeNow);
  auto factory = SessionFactory::GetInstance(60);
  // While a factory is alive, GetInstance returns that factory and ignores its new argument (5
  // here).
  EXPECT_EQ(SessionFactory::GetInstance(5), factory);  // one live factory per process
  CURL* first;
  {
    SessionHandle a = factory->GetSessionHandle();
    SessionHandle b = factory->GetSessionHandle();
    EXPECT_NE(a.get(), b.get());
    first = b.get();
    // a is returned first and b second, so b sits on top of the pool.
    a.reset();
    b.reset();  // returned last: reused first
  }
  // Returned handles stay pooled instead of being closed.
  EXPECT_EQ(factory->PoolSizeForTest(), 2u);
  {
    SessionHandle again = factory->GetSessionHandle();
    EXPECT_EQ(again.get(), first);
    // Taking one handle leaves the other pooled, so the size goes from 2 to 1.
    EXPECT_EQ(factory->PoolSizeForTest(), 1u);
    // 1000 + 61 = 1061 is past the 60 passed to GetInstance, so the other pooled handle counts as
    // too old when the next return happens.
    g_fake_now += 61;  // the handle still pooled is now idle too long
  }
  // Returning `again` trimmed the idle one and pooled itself.
  EXPECT_EQ(factory->PoolSizeForTest(), 1u);
  SessionFactory::SetClockForTest(nullptr);
}

TEST(CurlSessionPool, HandleKeepsFactoryAliveUntilReturned) {
  // Observes the factory's lifetime without extending it.
  std::weak_ptr<SessionFactory> weak;
  SessionHandle handle;
  {
    auto factory = SessionFactory::GetInstance(60);
    weak = factory;
    handle = factory->GetSessionHandle();
  }
  // The handle still out keeps the factory alive, even though the last shared_ptr has gone out of
  // scope.
  EXPECT_FALSE(weak.expired());
  handle.reset();
  // Returning the last handle destroys the factory.
  EXPECT_TRUE(weak.expired());
  // A new factory initialises libcurl again and works.
  auto fresh = SessionFactory::GetInstance(60);
  EXPECT_NE(fresh->GetSessionHandle(), nullptr);
}

}  // namespace
