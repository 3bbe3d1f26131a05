/*
 * Checks the shared-key pieces of the REST layer without sending anything: strict base64 decoding
 * of the account key, the HMAC-SHA256 primitive, the string to sign that AccountLogic builds from
 * a request, the headers Sign adds, and how resource paths are formed and escaped. Requests are
 * built against contexts from MakeContext and only inspected.
 */
#include "core/network/storage/common/rest/signature.h"

#include <gtest/gtest.h>

#include "core/common/error_codes.h"
#include "core/network/storage/azure/client/account_logic.h"
#include "tests/support/rest_context.h"

namespace {

using namespace Network::Storage;
using Network::Storage::Azure::AccountLogic;
using Network::Storage::Azure::DecodeBase64;

// Whitespace is skipped anywhere, even after the padding. The significant characters must come in
// groups of four, '=' may only end the last group, at most two of them, and nothing may follow it.
// Empty input decodes to no bytes.
TEST(SharedKeyBase64, StrictDecoding) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},
      {"TWFu", true, "Man"},
      {"TW\r\nF u\t", true, "Man"},
      {"TWE=", true, "Ma"},
      {"TQ==", true, "M"},
      {"TQ== \n", true, "M"},
      {"TWFuTQ==", true, "ManM"},
      {"TWFuT", false, ""},     // 5 significant characters
      {"TWF", false, ""},       // group cut short, no padding
      {"TQ=", false, ""},       // padding incomplete
      {"T===", false, ""},      // one character and three '='
      {"TQ==TWFu", false, ""},  // data after padding
      {"TW=u", false, ""},      // '=' inside a group
      {"TWF*", false, ""},      // outside the alphabet
      {"=TWF", false, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(DecodeBase64(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
    }
  }
}

// "abcde" is five significant characters, so decoding the key fails inside the AccountLogic
// constructor. The test pins the code and site that this failure reports.
TEST(SharedKeyBase64, BadKeyFailsConstructionWithOutOfMemoryCode) {
  try {
    AccountLogic logic(2, "", "a", "abcde");
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), Common::kErrOutOfMemory);
    EXPECT_STREQ(error.Site().method, "Decode");
    EXPECT_EQ(error.Site().line, 46u);
  }
}

// Compares the full 32-byte output for a fixed key and message against the expected bytes.
TEST(SharedKeyHmac, MatchesRfc4231Vector) {
  std::string key = "Jefe", data = "what do ya want for nothing?";
  auto mac = HmacSha256::Instance().Compute(key.data(), key.size(), data.data(), data.size());
  static const uint8_t kExpected[32] = {0x5b, 0xdc, 0xc1, 0x46, 0xbf, 0x60, 0x75, 0x4e,
                                        0x6a, 0x04, 0x24, 0x26, 0x08, 0x95, 0x75, 0xc7,
                                        0x5a, 0x00, 0x3f, 0x08, 0x9d, 0x27, 0x39, 0x83,
                                        0x9d, 0xec, 0x58, 0xb9, 0x64, 0xec, 0x38, 0x43};
  EXPECT_EQ(mac, std::vector<uint8_t>(kExpected, kExpected + 32));
}

class SharedKeySigning : public ::testing::Test {
 protected:
  // Port 1 is never contacted here, and the key defaults to the development key from the test
  // support.
  std::shared_ptr<const ConnectionContext> Context(uint32_t version, const std::string& prefix,
                                                   const std::string& account,
                                                   const std::string& key = LytTest::kDevKey) {
    return LytTest::MakeContext("127.0.0.1", 1, version, prefix, account, key);
  }
  // The cast is valid only because MakeContext installs an AccountLogic; it is needed to reach
  // StringToSign and Key.
  static const AccountLogic& Logic(const std::shared_ptr<const ConnectionContext>& c) {
    return static_cast<const AccountLogic&>(*c->account_logic);
  }
};

// Version 2 leaves the Content-Length line empty when the length is zero, while versions 1 and 0
// write the "0". Every other line of the string is the same.
TEST_F(SharedKeySigning, EmptyPutContentLengthLineDependsOnVersion) {
  struct Case {
    uint32_t version;
    const char* length_line;
  } cases[] = {{2, ""}, {1, "0"}, {0, "0"}};
  for (const Case& c : cases) {
    auto context = Context(c.version, "", "a");
    RequestPutNoBody put(context, "c/b");
    put.SetHeader("Content-Length", "0");
    put.SetServiceHeader("version", "v");
    std::string expected =
        std::string("PUT\n\n\n") + c.length_line + "\n\n\n\n\n\n\n\n\nx-ms-version:v\n/a/c/b";
    EXPECT_EQ(Logic(context).StringToSign(put), expected) << c.version;
  }
}

// Standard headers fill their fixed slots: Content-Type sixth, If-Match ninth, Range last. The
// x-ms- headers are lowercased and sorted, and the empty metadata header is left out. The resource
// is the account name followed by the prefixed path, and the query parameters follow sorted by
// name as name:value lines.
TEST_F(SharedKeySigning, CanonicalHeadersAndResource) {
  auto context = Context(2, "/devstoreaccount1", "devstoreaccount1");
  RequestGet get(context, "c/b", std::make_shared<ResponseToSelfBufferReceiver>());
  get.SetQueryParameter("restype", "container");
  get.SetQueryParameter("comp", "list");
  get.SetMetadataHeader("Name", "v");
  get.SetMetadataHeader("empty", "");
  get.SetHeader("X-MS-Date", "D");
  get.SetHeader("Range", "bytes=0-9");
  get.SetHeader("If-Match", "\"e\"");
  get.SetHeader("Content-Type", "text/plain");
  std::string expected =
      "GET\n\n\n\n\ntext/plain\n\n\n\"e\"\n\n\nbytes=0-9\n"
      "x-ms-date:D\nx-ms-meta-name:v\n"
      "/devstoreaccount1/devstoreaccount1/c/b\ncomp:list\nrestype:container";
  EXPECT_EQ(Logic(context).StringToSign(get), expected);
}

TEST_F(SharedKeySigning, SignAddsVersionDateAndAuthorization) {
  auto context = Context(2, "", "a");
  RequestHead head(context, "c");
  // With version 2 and a key, Sign adds the version, a date of 29 characters and an Authorization
  // header.
  context->account_logic->Sign(head, "host");
  const auto& h = head.Headers();
  EXPECT_EQ(h.at("x-ms-version"), "2015-02-21");
  EXPECT_EQ(h.at("x-ms-date").size(), 29u);
  ASSERT_EQ(h.count("Authorization"), 1u);
  // The signature is the HMAC of the string to sign as it was before the
  // Authorization header was added (that header is not part of it).
  std::string text = Logic(context).StringToSign(head);
  const auto& key = Logic(context).Key();
  auto mac = HmacSha256::Instance().Compute(key.data(), key.size(), text.data(), text.size());
  EXPECT_EQ(h.at("Authorization"), "SharedKey a:" + Azure::EncodeBase64(mac));

  // An empty key still gets the older version value and a date, but no Authorization header.
  auto unsigned_context = Context(0, "", "a", "");
  RequestHead plain(unsigned_context, "c");
  unsigned_context->account_logic->Sign(plain, "host");
  EXPECT_EQ(plain.Headers().at("x-ms-version"), "2013-08-15");
  EXPECT_EQ(plain.Headers().count("x-ms-date"), 1u);
  EXPECT_EQ(plain.Headers().count("Authorization"), 0u);
}

// MakeResourcePath puts the prefix in front of the path, and with no prefix an empty path becomes
// "/". The resource path keeps the raw characters, while Path() percent-encodes the space and '+'
// and leaves '/' alone.
TEST_F(SharedKeySigning, EmulatorResourcePaths) {
  auto context = Context(2, "/devstoreaccount1", "devstoreaccount1");
  EXPECT_EQ(context->account_logic->MakeResourcePath("c/b"), "/devstoreaccount1/c/b");
  EXPECT_EQ(Context(2, "", "a")->account_logic->MakeResourcePath(""), "/");
  RequestHead head(context, "my c/b+1");
  EXPECT_EQ(head.GetResourcePath(), "/devstoreaccount1/my c/b+1");
  EXPECT_EQ(head.Path(), "/devstoreaccount1/my%20c/b%2B1");
}

}  // namespace
