/*
 * Checks the text form of xml_document::Parse against a table of cases plus a few direct tests.
 * Each table case is parsed twice, whole and one byte per read, and both runs must produce the
 * same result. That result is the compactly rendered tree on success, or the reported line:column
 * on failure, where a failure must also leave no root. The remaining tests cover replacing a tree
 * on reparse, the lookup helpers, an input error after a complete root, the preserve-whitespace
 * mode and the error built by XmlParseError.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/common/error_codes.h"
#include "core/common/xml/xml.h"
#include "tests/unit/xml/xml_test_util.h"

LYT_SOURCE_FILE("tests/unit/xml/xml_document_test");

namespace {

using xml_test::PieceInput;
using xml_test::Render;

// name becomes part of the test name through the instantiation lambda. googletest only accepts
// unique names made of letters, digits and underscores, so each name must keep that form.
struct DocCase {
  const char* name;
  std::string input;
  // The rendered tree on success, or "!line:column" on failure.
  std::string expected;
};

// googletest finds this overload by argument-dependent lookup, so failure messages show the case
// name instead of the struct's bytes.
void PrintTo(const DocCase& c, std::ostream* os) {
  *os << c.name;
}

std::string ParseAndRender(const std::string& input, size_t piece) {
  xml_document doc;
  PieceInput source(input, piece);
  uint32_t line = 0, column = 0;
  if (!doc.Parse(source, line, column)) {
    EXPECT_EQ(doc.Root(), nullptr) << "a failed parse leaves no tree";
    return "!" + std::to_string(line) + ":" + std::to_string(column);
  }
  EXPECT_NE(doc.Root(), nullptr);
  // A success without a root returns a text that no expected value uses, so the case fails
  // visibly.
  if (!doc.Root()) return "(no root)";
  EXPECT_TRUE(xml_test::TreeIsConsistent(*doc.Root(), nullptr));
  return Render(*doc.Root());
}

// Positions are 1-based, and a tab advances to the next multiple of 8 plus one. In "<a>\t&bad;"
// the tab at column 4 puts "&" at column 9. At end of input the position lies past the last
// character: "<a><b></b>" is 10 bytes and reports 1:11. Attributes sort by byte value, so B, _, b,
// z. Runs of whitespace collapse to one space, and text at the start or end of an element is
// trimmed. A comment left open after the root is accepted.
const DocCase kDocCases[] = {
    // Document level.
    {"Empty", "", "!1:1"},
    {"OnlyWhitespaceAndComments", "  \n<!-- c -->\n ", "!3:2"},
    {"TextBeforeRoot", "x<a/>", "!1:1"},
    {"PrologAndEpilogue",
     "<?xml version=\"1.0\"?>\n<!DOCTYPE a>\n<!-- c -->\n<a/>\n<!-- d --><?pi x?>\n", "a[\"\"]"},
    {"UnterminatedCommentAfterRoot", "<a/><!-- open", "a[\"\"]"},
    {"TextAfterRoot", "<a/>x", "!1:5"},
    {"SecondRoot", "<a/><b/>", "!1:5"},
    {"UnclosedRoot", "<a><b></b>", "!1:11"},
    {"ByteOrderMark", "\xEF\xBB\xBF<a>x</a>", "a[\"x\"]"},
    // Tags.
    {"SpaceInsideEndTag", "<a></a \n>", "a[\"\"]"},
    {"SpaceAfterEndTagSolidus", "<a></ a>", "!1:4"},
    {"MismatchedEndTag", "<a>\n  <b>\n</a>", "!3:1"},
    {"EndTagNamesCompareBytes", "<a></A>", "!1:4"},
    {"EndTagWithAttribute", "<a></a b='1'>", "!1:8"},
    {"StrayEndTag", "<a></a></a>", "!1:8"},
    {"DuplicateAttribute", "<a b='1' b='2'/>", "!1:10"},
    {"AttributeWithoutValue", "<a b/>", "!1:5"},
    {"ValueWithoutAttribute", "<a ='1'/>", "!1:4"},
    {"AttributesOrderedByName", "<a z='1' B='2' _='3' b='4'/>", "a{B=2,_=3,b=4,z=1}[\"\"]"},
    {"QuotesInsideValues", "<a s='say \"hi\"' d=\"it's\"/>", "a{d=it's,s=say \"hi\"}[\"\"]"},
    {"ValueTrimmedAndReferences", "<a v='  x \t y &lt;&#x3E; '/>", "a{v=x y <>}[\"\"]"},
    {"EmptyValue", "<a v=''/>", "a{v=}[\"\"]"},
    // Content and whitespace.
    {"WordsJoinedBySingleSpace", "<a>   one     two   </a>", "a[\"one two\"]"},
    {"MixedContent", "<a>x <b/> y</a>", "a[\"x \"b[\"\"]\" y\"]"},
    {"SpaceBetweenChildrenKept", "<a>\n  <b/>\n  <c/>\n</a>", "a[\"\"b[\"\"]\" \"c[\"\"]\"\"]"},
    {"CdataKeptAsWritten", "<a> <![CDATA[ x <y> ]]> </a>", "a[\" x <y> \"]"},
    {"TextThenCdata", "<a>y <![CDATA[z]]>w</a>", "a[\"y zw\"]"},
    {"CdataCarriageReturnDropped", "<a><![CDATA[x\r\ny]]></a>", "a[\"x\\u000Ay\"]"},
    {"References", "<a>&#65;&#x41;&amp;&#x1F600;</a>", "a[\"AA&\\uD83D\\uDE00\"]"},
    {"ReferenceAboveRange", "<a>&#x110000;</a>", "!1:4"},
    {"HexReferenceUpperX", "<a>&#X41;</a>", "!1:4"},
    {"UnknownEntity", "<a>&copy;</a>", "!1:4"},
    // Preserve.
    {"Preserve", "<a xml:space=\"preserve\">  one \r\n two  </a>",
     "a{xml:space=preserve}[\"  one \\u000D\\u000A two  \"]"},
    {"PreserveInherited", "<a xml:space='preserve'><b> x </b></a>",
     "a{xml:space=preserve}[\"\"b[\" x \"]\"\"]"},
    {"PreserveNotUndoneByOtherValue", "<a xml:space='preserve'><b xml:space='default'> x </b></a>",
     "a{xml:space=preserve}[\"\"b{xml:space=default}[\" x \"]\"\"]"},
    {"PreserveValueIsCaseSensitive", "<a xml:space='Preserve'> x </a>",
     "a{xml:space=Preserve}[\"x\"]"},
    {"PreserveEndsWithElement", "<a><b xml:space='preserve'> x </b>  y  </a>",
     "a[\"\"b{xml:space=preserve}[\" x \"]\" y\"]"},
    {"PreserveEndsAfterEmptyElement", "<a><b xml:space='preserve'/>  <c/>  </a>",
     "a[\"\"b{xml:space=preserve}[\"\"]\" \"c[\"\"]\"\"]"},
    {"PreserveRootWithTrailingNewline", "<a xml:space='preserve'> x </a>\n",
     "a{xml:space=preserve}[\" x \"]"},
    // Bytes that are refused.
    {"ControlByteInContent", "<a>\x01</a>", "!1:4"},
    {"ControlByteInValue", "<a b='\x01'/>", "!1:7"},
    {"ControlByteInComment", "<a><!--\x01--></a>", "!1:8"},
    {"ControlByteInCdata", "<a><![CDATA[\x01]]></a>", "!1:13"},
    {"InvalidUtf8PointsAtBadByte", "<a>\n\tabc\xC3(</a>", "!2:12"},
    {"NoncharacterFFFF", "<a>\xEF\xBF\xBF</a>", "!1:4"},
    {"TabColumn", "<a>\t&bad;</a>", "!1:9"},
    {"BinaryVersion3", std::string("BXML\x03\x00<a/>", 10), "!1:1"},
};

class XmlDocumentTest : public ::testing::TestWithParam<DocCase> {};

TEST_P(XmlDocumentTest, Parses) {
  const DocCase& c = GetParam();
  EXPECT_EQ(ParseAndRender(c.input, 1 << 20), c.expected);
  // One-byte reads make every multi-byte construct (references, CDATA, UTF-8 sequences, tags) span
  // many reads and must not move a reported position.
  EXPECT_EQ(ParseAndRender(c.input, 1), c.expected) << "one byte per read";
}

INSTANTIATE_TEST_SUITE_P(Cases, XmlDocumentTest, ::testing::ValuesIn(kDocCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XmlDocumentTest, ParseReplacesEarlierTree) {
  xml_document doc;
  uint32_t line, column;
  const std::string first = "<a><b>1</b></a>";
  ASSERT_TRUE(doc.Parse(first.data(), first.size(), line, column));
  ASSERT_NE(doc.Root()->FindChild("b"), nullptr);
  const std::string second = "<c/>";
  ASSERT_TRUE(doc.Parse(second.data(), second.size(), line, column));
  EXPECT_EQ(doc.Root()->name, "c");
  EXPECT_EQ(doc.Root()->FindChild("b"), nullptr);
  // A failed parse also drops the tree that an earlier successful parse left.
  EXPECT_FALSE(doc.Parse("<", 1, line, column));
  EXPECT_EQ(doc.Root(), nullptr);
}

TEST(XmlDocumentTest, LookupHelpers) {
  xml_document doc;
  uint32_t line, column;
  const std::string text = "<r k='v'><x>1</x><y>a<z/>b</y><x>2</x></r>";
  ASSERT_TRUE(doc.Parse(text.data(), text.size(), line, column));
  const xml_element& root = *doc.Root();
  ASSERT_NE(root.FindChild("x"), nullptr);
  // FindChild returns the first child with that name and compares names by exact bytes, so "X"
  // finds nothing.
  EXPECT_EQ(root.FindChild("x")->GetText(), u"1");  // the first of that name
  // GetText joins only y's own texts around z, giving "ab".
  EXPECT_EQ(root.FindChild("y")->GetText(), u"ab");
  EXPECT_EQ(root.FindChild("y")->FindChild("z")->parent, root.FindChild("y"));
  EXPECT_EQ(root.FindChild("X"), nullptr);
  ASSERT_NE(root.FindAttribute("k"), nullptr);
  EXPECT_EQ(*root.FindAttribute("k"), u"v");
  EXPECT_EQ(root.FindAttribute("v"), nullptr);
}

TEST(XmlDocumentTest, InputErrorFailsTheParse) {
  // The read error comes after the whole root element was delivered.
  const std::string text = "<a>x</a>   ";
  PieceInput source(text, 4, 9);
  xml_document doc;
  uint32_t line, column;
  // Even though the root was complete, a read error fails the whole parse, discards the root and
  // leaves kErrRead on the input.
  EXPECT_FALSE(doc.Parse(source, line, column));
  EXPECT_EQ(doc.Root(), nullptr);
  EXPECT_EQ(source.GetError().Code(), Common::kErrRead);
}

// With preserve on, element content is kept as it stands everywhere in the
// tree; attribute values are still normalised, whitespace outside the root
// (around the declaration, after the root) is still no text, and the
// default stays the normalising reading.
TEST(XmlDocumentTest, PreserveWhitespaceKeepsContentExactly) {
  const std::string text =
      "<?xml version='1.0'?>\n<r k='  v  w '>\n <n> lead</n><n>a  b</n><n>x </n>"
      "<n>\t</n><n/></r>\n";
  xml_document doc;
  uint32_t line, column;
  // One document object is reused for both piece sizes, so each Parse must start from a clean
  // state with preserve still set.
  doc.SetPreserveWhitespace(true);
  for (size_t piece : {size_t{1}, size_t{1} << 20}) {
    PieceInput source(text, piece);
    ASSERT_TRUE(doc.Parse(source, line, column)) << line << ":" << column;
    const xml_element& root = *doc.Root();
    ASSERT_EQ(root.children.size(), 5u);
    EXPECT_EQ(root.children[0]->GetText(), u" lead");
    EXPECT_EQ(root.children[1]->GetText(), u"a  b");
    EXPECT_EQ(root.children[2]->GetText(), u"x ");
    EXPECT_EQ(root.children[3]->GetText(), u"\t");
    EXPECT_EQ(root.children[4]->GetText(), u"");
    // The text before the first child keeps its newline and space, while the attribute value is
    // still normalised to "v w".
    EXPECT_EQ(root.texts[0], u"\n ");
    EXPECT_EQ(*root.FindAttribute("k"), u"v w");
  }
  xml_document normal;
  // A fresh document does not preserve whitespace, so the same text is normalised.
  ASSERT_TRUE(normal.Parse(text.data(), text.size(), line, column));
  EXPECT_EQ(normal.Root()->children[0]->GetText(), u"lead");
  EXPECT_EQ(normal.Root()->children[1]->GetText(), u"a b");
  doc.SetPreserveWhitespace(true);
  // Preserve mode keeps content inside elements but still refuses text after the root.
  EXPECT_FALSE(doc.Parse("<r/> x", 6, line, column)) << "text after the root still fails";
}

TEST(XmlDocumentTest, ParseErrorCarriesLineAndColumn) {
  // The error carries the fixed code checked below, records line and column as number parameters
  // and keeps the given site. Its parameter names follow in the order line, column, $module.
  Common::Error e = XmlParseError(3, 7, LYT_SITE_AT("Configuration", 126));
  EXPECT_EQ(e.Code(), 0x003b0001u);
  EXPECT_EQ(e.GetNumberParam("line"), 3u);
  EXPECT_EQ(e.GetNumberParam("column"), 7u);
  EXPECT_EQ(e.GetParamNames(), "line,column,$module");
  EXPECT_STREQ(e.Site().method, "Configuration");
  EXPECT_EQ(e.Site().line, 126u);
}

}  // namespace
