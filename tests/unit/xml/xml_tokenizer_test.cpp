/*
 * Tests the XML tokenizer on its own. Each table case feeds an input through xml_tokenizer and
 * compares a one-line rendering of the token stream with an expected string, once with all bytes
 * at hand and again with one and three bytes per read, so results must not depend on where refills
 * fall. The cases pin down how whitespace folds into words, entity and character reference
 * decoding, UTF-8 checks, skipped comments and declarations, the binary signature, and the line
 * and column reported for the first bad byte. Separate tests cover preserve mode, an invalid
 * result that repeats, and tokens spanning many refills.
 */
#include "core/common/xml/xml_tokenizer.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/xml/xml_test_util.h"

namespace {

using xml_test::PieceInput;
using xml_test::Show;

// Renders the token stream up to end or invalid: S(name) start tag, E(name)
// end tag, A(name) attribute name, = value open, > tag close, /> empty
// close, "text", B binary, $ end, !l:c invalid at line:column (1-based).
std::string Tokens(const std::string& input, size_t piece) {
  PieceInput source(input, piece);
  xml_limits limits;
  // Default limits are used throughout, so no case in the table depends on a size or depth limit.
  xml_tokenizer t(source, limits);
  std::string out;
  // The guard stops the loop after 1000 tokens, so a tokenizer that never reaches its end shows as
  // a trailing "..." instead of hanging the test.
  for (int guard = 0; guard < 1000; ++guard) {
    if (!out.empty()) out += " ";
    switch (t.Next()) {
      case xml_tokenizer::kEnd:
        return out + "$";
      case xml_tokenizer::kInvalid:
        // Column() is 0-based and gets 1 added here, while Line() is already 1-based.
        return out + "!" + std::to_string(t.Line()) + ":" + std::to_string(t.Column() + 1);
      case xml_tokenizer::kStartTag:
        out += "S(" + t.Name() + ")";
        break;
      case xml_tokenizer::kEndTag:
        out += "E(" + t.Name() + ")";
        break;
      case xml_tokenizer::kAttributeName:
        out += "A(" + t.Name() + ")";
        break;
      case xml_tokenizer::kValueOpen:
        out += "=";
        break;
      case xml_tokenizer::kTagClose:
        out += ">";
        break;
      case xml_tokenizer::kEmptyClose:
        out += "/>";
        break;
      case xml_tokenizer::kText:
        out += "\"" + Show(t.Text()) + "\"";
        break;
      // kBinary ends the rendering at once; the table only checks that the binary signature is
      // recognised.
      case xml_tokenizer::kBinary:
        return out + "B";
    }
  }
  return out + "...";
}

struct TokenCase {
  const char* name;
  std::string input;
  std::string tokens;
};

// Lets gtest print a case by its name rather than by its raw bytes in failure messages.
void PrintTo(const TokenCase& c, std::ostream* os) {
  *os << c.name;
}

// Worked column example: in "<a>\t\x01" the tab comes at 0-based column 3 and moves to 8, so the
// control byte is reported as 1:9; two leading tabs reach 16, reported as 1:17. Some unfinished
// constructs, such as an open comment after the root or an open attribute value, end with $ rather
// than !.
const TokenCase kTokenCases[] = {
    {"StartTagWithAttributes", "<a b='1' c=\"2\">", "S(a) A(b) = \"1\" A(c) = \"2\" > $"},
    {"EqualsWithWhitespaceBeforeQuote", "<a b=  \t'1'>", "S(a) A(b) = \"1\" > $"},
    {"EqualsWithoutQuote", "<a b=1>", "S(a) A(b) !1:5"},
    {"EmptyClose", "<a/>", "S(a) /> $"},
    {"SolidusWithoutGreaterThan", "<a / >", "S(a) !1:4"},
    {"EndTagWithSpaceBeforeGreaterThan", "</a  >", "E(a) > $"},
    {"EndTagWithSpaceBeforeName", "</ a>", "!1:1"},
    {"LessThanAlone", "< a>", "!1:1"},
    {"NameCharacters", "<_a.b-c:d9 x:y-z.1='v'/>", "S(_a.b-c:d9) A(x:y-z.1) = \"v\" /> $"},
    {"NameCannotStartWithDigit", "<a 1b='v'/>", "S(a) !1:4"},
    {"ControlByteInTag", "<a \x01>", "S(a) !1:4"},
    {"WordsJoinedBySingleSpace", "<a>  one \t\n two  </a>", "S(a) > \"one\" \" two\" E(a) > $"},
    {"GreaterThanIsText", "<a>x>y</a>", "S(a) > \"x>y\" E(a) > $"},
    {"SpaceBeforeStartTagIsOwnToken", "<a>x <b/>", "S(a) > \"x\" \" \" S(b) /> $"},
    {"SpaceBetweenTagsIsOneSpace", "<a> <b/> \n <c/> </a>",
     "S(a) > S(b) /> \" \" S(c) /> E(a) > $"},
    {"PredefinedEntities", "<a>&amp;&apos;&gt;&lt;&quot;</a>",
     "S(a) > \"&\" \"'\" \">\" \"<\" \"\"\" E(a) > $"},
    {"CharacterReferences", "<a>&#65;&#x41;&#x4a;&#X41;", "S(a) > \"A\" \"A\" \"J\" !1:21"},
    {"ReferenceAbove10FFFF", "<a>&#x110000;", "S(a) > !1:4"},
    {"ReferenceAtLimit", "<a>&#1114111;",
     "S(a) > \"\\uDBFF\\uDFFF\""
     " $"},
    {"ReferenceManyLeadingZeros", "<a>&#00000000000000065;", "S(a) > \"A\" $"},
    {"UnknownEntity", "<a>&nbsp;", "S(a) > !1:4"},
    {"EntityWithoutSemicolon", "<a>&amp </a>", "S(a) > !1:4"},
    {"ReferenceWithoutDigits", "<a>&#;", "S(a) > !1:4"},
    {"SpaceBeforeReference", "<a>x &amp; y", "S(a) > \"x\" \" &\" \" y\" $"},
    {"Comment", "<!-- a -- b \t\r\n --><a/>", "S(a) /> $"},
    {"ControlByteInComment", "<!-- \x01 -->", "!1:6"},
    {"UnterminatedComment", "<a/><!-- x", "S(a) /> $"},
    {"ProcessingInstruction", "<?xml version=\"1.0\" encoding=\"latin1\"?><a/>", "S(a) /> $"},
    {"Doctype", "<!DOCTYPE a SYSTEM \"x\">\n<a/>", "S(a) /> $"},
    {"DoctypeInternalSubset", "<!DOCTYPE a [<!ENTITY x 'y'>]>", "!1:13"},
    {"DoctypeNeedsWhitespace", "<!DOCTYPEa>", "!1:1"},
    {"ByteOrderMark", "\xEF\xBB\xBF<a/>", "S(a) /> $"},
    {"Binary", "BXML\x01", "B"},
    {"BinaryOnlyAtStart", " BXML", "\"BXML\" $"},
    {"CdataKeepsSpacesAndDropsCarriageReturns", "<a><![CDATA[ x\r\n<&]y ]]>",
     "S(a) > \" x\" \"\\u000A\" \"<&\" \"]\" \"y \" \"\" $"},
    {"CdataBracketsBeforeEnd", "<![CDATA[]]]]>", "\"]\" \"]\" \"\" $"},
    {"SpaceBeforeCdata", "<a>x <![CDATA[y]]>", "S(a) > \"x\" \" \" \"y\" \"\" $"},
    {"ControlByteInCdata", "<![CDATA[ab\x01", "\"ab\" !1:12"},
    {"ControlByteInContent", "<a>\x01", "S(a) > !1:4"},
    {"ControlByteInValue", "<a b='x\x01'", "S(a) A(b) = \"x\" !1:8"},
    {"LessThanInValue", "<a b='<'", "S(a) A(b) = !1:7"},
    {"ValueWhitespaceNormalised", "<a b=' \t x \n  y  '>", "S(a) A(b) = \"x\" \" y\" > $"},
    {"ValueQuotes", "<a b='\"' c=\"'\">", "S(a) A(b) = \"\"\" A(c) = \"'\" > $"},
    {"ValueReference", "<a b='x&amp;y'>", "S(a) A(b) = \"x\" \"&\" \"y\" > $"},
    {"EndInsideValue", "<a b='x", "S(a) A(b) = \"x\" $"},
    {"Utf8Accepted", "<a>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
     "S(a) > \"\\u00E9\\u20AC\\uD83D\\uDE00\" $"},
    {"Utf8BadByteColumn", "<a>ab\xFF", "S(a) > !1:6"},
    {"Utf8Overlong", "<a>\xC0\xAF", "S(a) > !1:4"},
    {"Utf8Surrogate", "<a>x\xED\xA0\x80", "S(a) > !1:5"},
    {"Utf8AboveRange", "<a>\xF4\x90\x80\x80", "S(a) > !1:4"},
    {"Utf8Truncated", "<a>xy\xE2\x82 ", "S(a) > !1:6"},
    {"NoncharacterFFFF", "<a>\xEF\xBF\xBF", "S(a) > !1:4"},
    {"NoncharacterFFFE", "<a>z\xEF\xBF\xBE", "S(a) > !1:5"},
    {"TabAdvancesColumnToMultipleOfEight", "<a>\t\x01", "S(a) > !1:9"},
    {"TwoTabs", "\t\t\x01", "!1:17"},
    {"LineFeedResetsColumn", "<a>\n\n  \r\x01", "S(a) > !3:4"},
    {"MultiByteCharactersCountEachByte", "<a>\xC3\xA9 \x01", "S(a) > \"\\u00E9\" !1:7"},
    {"Empty", "", "$"},
};

class TokenizerTest : public ::testing::TestWithParam<TokenCase> {};

// Each case must give the same rendering with pieces of 1 MiB, 1 byte and 3 bytes.
TEST_P(TokenizerTest, WholeAndPiecewiseInputGiveTheSameTokens) {
  const TokenCase& c = GetParam();
  EXPECT_EQ(Tokens(c.input, 1 << 20), c.tokens);
  EXPECT_EQ(Tokens(c.input, 1), c.tokens) << "one byte per read";
  EXPECT_EQ(Tokens(c.input, 3), c.tokens) << "three bytes per read";
}

// The case name becomes the test name, so each name must be unique and a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Cases, TokenizerTest, ::testing::ValuesIn(kTokenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TokenizerTest, PreserveKeepsWhitespaceRunsAsText) {
  PieceInput source("<a> \r\n\t x  </a>", 1 << 20);
  xml_tokenizer t(source, xml_limits{});
  ASSERT_EQ(t.Next(), xml_tokenizer::kStartTag);
  ASSERT_EQ(t.Next(), xml_tokenizer::kTagClose);
  // Preserve is switched on after the tag close and before the content. Whitespace runs then come
  // through as their own text tokens, carriage return included, instead of being folded into one
  // leading space of the next word as in WordsJoinedBySingleSpace.
  t.SetPreserve(true);
  ASSERT_EQ(t.Next(), xml_tokenizer::kText);
  EXPECT_EQ(t.Text(), u" \r\n\t ");
  ASSERT_EQ(t.Next(), xml_tokenizer::kText);
  EXPECT_EQ(t.Text(), u"x");
  ASSERT_EQ(t.Next(), xml_tokenizer::kText);
  EXPECT_EQ(t.Text(), u"  ");
  EXPECT_EQ(t.Next(), xml_tokenizer::kEndTag);
}

TEST(TokenizerTest, InvalidIsSticky) {
  PieceInput source("<a>\x01<b>", 1 << 20);
  xml_tokenizer t(source, xml_limits{});
  // The two calls consume the start tag and the tag close; the control byte makes the third call
  // invalid.
  t.Next();
  t.Next();
  EXPECT_EQ(t.Next(), xml_tokenizer::kInvalid);
  // After kInvalid the tokenizer does not resume at "<b>"; every further call repeats kInvalid.
  EXPECT_EQ(t.Next(), xml_tokenizer::kInvalid);
}

TEST(TokenizerTest, TokensSpanningManyRefillsAreWhole) {
  // A word and a name longer than one refill, after a long comment.
  const std::string word(100000, 'w');
  const std::string name(3000, 'n');
  // The comment body uses the character after '-', so no "--" or "-->" appears before its real
  // end.
  const std::string doc =
      "<!--" + std::string(70000, '-' + 1) + "-->\n<" + name + ">" + word + "\x01";
  PieceInput source(doc, 1 << 20);
  xml_tokenizer t(source, xml_limits{});
  ASSERT_EQ(t.Next(), xml_tokenizer::kStartTag);
  EXPECT_EQ(t.Name(), name);
  EXPECT_EQ(t.Line(), 2u);
  ASSERT_EQ(t.Next(), xml_tokenizer::kTagClose);
  ASSERT_EQ(t.Next(), xml_tokenizer::kText);
  EXPECT_EQ(t.Text(), std::u16string(word.size(), u'w'));
  ASSERT_EQ(t.Next(), xml_tokenizer::kInvalid);
  EXPECT_EQ(t.Line(), 2u);
  // The expected column is the 0-based column of the control byte: 3000 name bytes plus '<' and
  // '>' plus 100000 word bytes gives 103002.
  EXPECT_EQ(t.Column(), name.size() + 2 + word.size());
}

}  // namespace
