// TLS verification of the libcurl client against the emulator serving HTTPS
// with a self-signed certificate for 127.0.0.1.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/network/http/client.h"
#include "tests/e2e/core/emulator.h"
#include "tests/support/rest_context.h"

namespace {

// A minimal request that is also its own output sink: it records the status and throws away the
// body.
struct StatusOnly : Network::Http::Request, Network::Http::OutputStream {
  // An unsigned container listing, which the emulator refuses but still answers with a status.
  std::string path = "/devstoreaccount1?comp=list";
  Network::Http::HeaderMap headers;
  long status = 0;
  const std::string& GetPath() override { return path; }
  const Network::Http::HeaderMap& GetHeaders() override { return headers; }
  void OnHeader(const std::string&, const std::string&) override {}
  Network::Http::OutputStream* GetOutputStream() override { return this; }
  void OnStatus(long s) override { status = s; }
  // Every byte is reported as accepted, so the client never sees a short write.
  void Write(const void*, size_t size, size_t& accepted) override { accepted = size; }
};

std::u16string Widen(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

struct Case {
  const char* name;
  const char* host;
  const char* bundle;  // file in the emulator's state folder
  bool verify_peer;
  bool verify_host;
  // Non-zero values are the error codes that Get must throw.
  uint32_t expected_code;  // 0 = the exchange completes
};

class EmulatorHttps : public ::testing::TestWithParam<Case> {};

TEST_P(EmulatorHttps, VerificationOutcome) {
  const Case& c = GetParam();
  uint32_t port = LytTest::EmulatorPort("https");
  ASSERT_NE(port, 0u) << "emulator not running";
  Network::Http::ConnectionSettings settings;
  settings.host = c.host;
  settings.port = port;
  Network::Http::SslSettings ssl;
  ssl.verify_peer = c.verify_peer;
  ssl.verify_host = c.verify_host;
  // The bundle is looked up in the emulator's HTTPS state folder.
  ssl.ca_bundle = Widen(LytTest::EmulatorDir("https") + "/" + c.bundle);
  auto client = Network::Http::CreateClient(settings, &ssl);
  StatusOnly request;
  uint32_t code = 0;
  try {
    client->Get(request);
  } catch (const Common::Error& error) {
    code = error.Code();
    // Every failure must also carry a message.
    EXPECT_FALSE(error.GetMessageText().empty());
  }
  EXPECT_EQ(code, c.expected_code);
  if (c.expected_code == 0) {
    // The emulator answered (an unsigned listing is refused, but over TLS).
    EXPECT_GE(request.status, 200);
  }
}

// Lets gtest print a case by its name.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The expected code is the curl error base combined by OR with curl's peer-verification failure.
constexpr uint32_t kPeerFailed = Common::kCurlErrorBase | CURLE_PEER_FAILED_VERIFICATION;

INSTANTIATE_TEST_SUITE_P(
    Tls, EmulatorHttps,
    ::testing::Values(Case{"matching_bundle", "127.0.0.1", "cert.pem", true, true, 0},
                      Case{"wrong_bundle", "127.0.0.1", "other.pem", true, true, kPeerFailed},
                      Case{"wrong_host_name", "localhost", "cert.pem", true, true, kPeerFailed},
                      Case{"host_check_off", "localhost", "cert.pem", true, false, 0},
                      Case{"peer_check_off", "127.0.0.1", "other.pem", false, false, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(EmulatorHttp, PlainClientCannotTalkToTlsPort) {
  uint32_t port = LytTest::EmulatorPort("https");
  ASSERT_NE(port, 0u);
  Network::Http::ConnectionSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  StatusOnly request;
  // Without SSL settings the client speaks plain HTTP to the TLS port, and Get throws.
  EXPECT_THROW(Network::Http::CreateClient(settings, nullptr)->Get(request), Common::Error);
}

}  // namespace

namespace {

TEST(EmulatorHttpsRest, SignedContainerRoundTripOverVerifiedTls) {
  uint32_t port = LytTest::EmulatorPort("https");
  ASSERT_NE(port, 0u);
  Network::Http::SslSettings ssl;
  ssl.ca_bundle = Widen(LytTest::EmulatorDir("https") + "/cert.pem");
  auto context = LytTest::MakeContext("127.0.0.1", port, 2, "/devstoreaccount1",
                                      LytTest::kDevAccount, LytTest::kDevKey, &ssl);
  // Passing SSL settings to MakeContext makes the base URL https.
  EXPECT_EQ(context->http_client->GetBaseUrl().rfind("https://", 0), 0u);
  Common::ErrorSite site{1, "tests/e2e", "Tls", 1};
  Network::Storage::RequestPutNoBody create(context, "tlscontainer");
  context->traits->MarkContainerRequest(create);
  create.ExecuteAndCheck(site);
  // 201 for the create and 202 for the delete show that both signed requests reached the service.
  EXPECT_EQ(create.GetStatus(), 201u);
  Network::Storage::RequestDelete del(context, "tlscontainer");
  context->traits->MarkContainerRequest(del);
  del.ExecuteAndCheck(site);
  EXPECT_EQ(del.GetStatus(), 202u);
}

}  // namespace
