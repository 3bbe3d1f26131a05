/*
 * Table-driven tests pin the exact output of the REST text helpers: percent encoding, path joining
 * and splitting, UTF-16 to UTF-8 narrowing, unsigned parsing and RFC 1123 dates. Each row streams
 * its input into the failure message, so a broken row names itself. The date tests share one fixed
 * instant, which is also the epoch value FromUtc must compute.
 */
#include "core/network/storage/common/rest/utility.h"

#include <gtest/gtest.h>

namespace {

using namespace Network::Storage;

TEST(RestText, PercentEncodeKeepsPathCharactersAndEncodesBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b", "a%20b"},
      {"/c/d=e", "/c/d=e"},
      {"a+b", "a%2Bb"},
      {"\xC3\xA4", "%C3%A4"},
      {"Az09-._~$'(),/:=", "Az09-._~$'(),/:="},
      {"?&#%\x7f", "%3F%26%23%25%7F"},
  };
  // Path encoding keeps letters, digits, '/', '=' and the sub-delimiters shown. Space, '+', '?',
  // '&', '#', '%', DEL and every non-ASCII byte become %XX with uppercase hex, one escape per
  // byte.
  for (const Case& c : cases) EXPECT_EQ(PercentEncode(c.in), c.out) << c.in;
}

TEST(RestText, QueryValuesKeepOnlyUnreservedCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Az09-._~", "Az09-._~"},
      {"a=b", "a%3Db"},
      {"a&b+c d", "a%26b%2Bc%20d"},
      {"/:$'(),", "%2F%3A%24%27%28%29%2C"},
      {"%#?\xC3\xA4\xE6\x97\xA5", "%25%23%3F%C3%A4%E6%97%A5"},
      {"", ""},
  };
  // Query values keep only letters, digits and '-._~'. '=', '&' and '+' are escaped too, since
  // unescaped they would split or alter the query.
  for (const Case& c : cases) EXPECT_EQ(PercentEncodeQueryValue(c.in), c.out) << c.in;
}

// Metadata values reach the service only as printable ASCII without blanks
// at either end; the encoding keeps plain values as they are and can be
// decoded back.
TEST(RestText, MetadataValuesAreEncodedForTheService) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"dir/file.txt", "dir/file.txt"},
      {" lead and trail ", "%20lead%20and%20trail%20"},
      {"c/\xC3\xA4/\xE6\x97\xA5", "c/%C3%A4/%E6%97%A5"},
      {"100%", "100%25"},
      {"tab\there\r\n", "tab%09here%0D%0A"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string encoded = EncodeMetadataValue(c.in);
    EXPECT_EQ(encoded, c.out) << c.in;
    // Every encoded character must lie strictly between space and DEL. '%' is itself escaped (100%
    // becomes 100%25), so a decoder never mistakes a literal percent for an escape.
    for (char ch : encoded) {
      EXPECT_TRUE(ch > ' ' && ch < 0x7f) << c.in;
    }
  }
}

TEST(RestText, JoinAndSplitPaths) {
  // A '/' is added only when neither side supplies one: '/p' + '/b' gives '/p/b', 'a/' + '/b'
  // keeps both slashes, and two empty parts give '/'.
  EXPECT_EQ(JoinPath("/devstoreaccount1", "c"), "/devstoreaccount1/c");
  EXPECT_EQ(JoinPath("a/", "/b"), "a//b");
  EXPECT_EQ(JoinPath("", ""), "/");
  EXPECT_EQ(JoinPath("", "c/b"), "/c/b");
  EXPECT_EQ(JoinPath("/p", "/b"), "/p/b");

  std::string container = "keep", rest = "keep";
  // An empty path leaves both outputs unchanged. Otherwise the leading slash is dropped, the first
  // segment becomes the container, and what follows the next slash becomes the rest, which is
  // empty when there is no slash.
  SplitContainerPath("", container, rest);
  EXPECT_EQ(container, "keep");
  SplitContainerPath("/cont/dir/file", container, rest);
  EXPECT_EQ(container, "cont");
  EXPECT_EQ(rest, "dir/file");
  SplitContainerPath("cont", container, rest);
  EXPECT_EQ(container, "cont");
  EXPECT_EQ(rest, "");
}

TEST(RestText, ToNarrowEncodesUtf8IncludingSurrogates) {
  EXPECT_EQ(ToNarrow(u"a\u00e4\u20ac"), "a\xC3\xA4\xE2\x82\xAC");
  EXPECT_EQ(ToNarrow(u"\U0001F600"), "\xF0\x9F\x98\x80");
  std::u16string lone(1, char16_t(0xD800));
  // A lone high surrogate is neither rejected nor replaced; it is written as a three-byte sequence
  // of its own code unit.
  EXPECT_EQ(ToNarrow(lone), "\xED\xA0\x80");
  std::u16string with_nul = u"ab";
  with_nul.push_back(0);
  with_nul += u"cd";
  // Conversion ends at the first NUL unit, so everything after it is lost.
  EXPECT_EQ(ToNarrow(with_nul), "ab");
}

TEST(RestText, NumbersAndPowers) {
  // Leading spaces are skipped and parsing stops at the first non-digit; a leading letter gives 0.
  EXPECT_EQ(ParseUnsigned(std::string("  123 45")), 123u);
  EXPECT_EQ(ParseUnsigned(std::string("x1")), 0u);
  EXPECT_EQ(ParseUnsigned(std::u16string(u" 4096")), 4096u);
  EXPECT_EQ(ParseUnsigned(std::string("18446744073709551615")), UINT64_MAX);
  // A digit that would overflow ends the number instead of wrapping it.
  EXPECT_EQ(ParseUnsigned(std::string("18446744073709551616")), 1844674407370955161u);
  // Twenty digits already equal UINT64_MAX, so the trailing 0 would overflow and is left unread.
  EXPECT_EQ(ParseUnsigned(std::string("184467440737095516150")), UINT64_MAX);
  EXPECT_EQ(RoundUpToPowerOfTwo(0), 1u);
  EXPECT_EQ(RoundUpToPowerOfTwo(1), 1u);
  EXPECT_EQ(RoundUpToPowerOfTwo(5), 8u);
  EXPECT_EQ(RoundUpToPowerOfTwo(4096), 4096u);
  EXPECT_EQ(SecondsToMilliseconds(3), 3000u);
}

// +0100 is an hour ahead of UTC, so 3600 seconds are subtracted; -0130 adds 5400. A trailing space
// counts as an empty zone, but a missing zone fails.
TEST(Rfc1123, ParsesServiceFormsAndZones) {
  constexpr int64_t kBase = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::u16string text;
    int64_t seconds;  // -1 = fails
  } cases[] = {
      {u"Sun, 06 Nov 1994 08:49:37 GMT", kBase},
      {u"06 Nov 94 08:49:37 GMT", kBase},
      {u"Sun, 06 Nov 1994 08:49:37 +0100", kBase - 3600},
      {u"Sun, 06 Nov 1994 08:49:37 -0130", kBase + 5400},
      {u"Sun, 06 Nov 1994 03:49:37 EST", kBase},
      {u"Sun, 06 Nov 1994 08:49:37 ", kBase},  // empty zone token
      {u"Sun, 06 Nov 1994 08:49:37 Z", kBase},
      {u"Sun, 06 Nov 1994 08:49:37", -1},        // no zone
      {u"Sun, 06 Nov 1994 08:49:37 GMT x", -1},  // zone not last
      {u"Xyz, 06 Nov 1994 08:49:37 GMT", -1},
      {u"Sun, 00 Nov 1994 08:49:37 GMT", -1},
      {u"Sun, 06 Foo 1994 08:49:37 GMT", -1},
      {u"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {u"Sun, 06 Nov 1994 08:49:37 XYZ", -1},
      {u"Sun, 06 Nov 1994 08:49:37 +1", -1},
      {u"Sun,", -1},
      {u"", -1},
  };
  for (const Case& c : cases) {
    // A failed parse returns 0, so rows marked -1 expect 0.
    int64_t ms = ParseRfc1123ToMilliseconds(c.text);
    EXPECT_EQ(ms, c.seconds < 0 ? 0 : c.seconds * 1000)
        << std::string(c.text.begin(), c.text.end());
  }
  // Two-digit years: above 68 is 19xx, otherwise 20xx.
  EXPECT_EQ(ParseRfc1123ToMilliseconds(u"01 Jan 69 00:00:00 GMT"), -31536000000);
  EXPECT_EQ(ParseRfc1123ToMilliseconds(u"01 Jan 68 00:00:00 GMT") / 1000, 3092601600);
}

TEST(Rfc1123, FormatsUtcAndRoundTrips) {
  Common::TimeFormatRFC1123 format;
  // Months count from zero here: 10 is November, as the formatted text shows.
  Common::CalendarTime t = Common::CalendarTime::FromUtc(1994, 10, 6, 8, 49, 37);
  ASSERT_TRUE(t.valid);
  EXPECT_EQ(t.epoch_seconds, 784111777);
  std::u16string text = u"untouched";
  // Format returns the count of characters written, and 0 for an invalid time, leaving the output
  // untouched.
  EXPECT_EQ(format.Format(t, text), 29u);
  EXPECT_EQ(text, u"Sun, 06 Nov 1994 08:49:37 GMT");

  Common::CalendarTime invalid;
  std::u16string kept = u"kept";
  EXPECT_EQ(format.Format(invalid, kept), 0u);
  EXPECT_EQ(kept, u"kept");

  std::string now = FormatCurrentTimeRfc1123();
  EXPECT_EQ(now.size(), 29u);
  EXPECT_NE(ParseRfc1123ToMilliseconds(std::u16string(now.begin(), now.end())), 0);
}

}  // namespace
