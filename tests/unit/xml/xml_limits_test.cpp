#include <gtest/gtest.h>

#include <string>

#include "core/common/xml/xml.h"
#include "tests/unit/xml/xml_test_util.h"

namespace {

using xml_test::EndlessInput;

bool ParseText(const std::string& text, const xml_limits& limits, uint32_t* line = nullptr,
               uint32_t* column = nullptr) {
  xml_document doc;
  doc.SetLimits(limits);
  uint32_t l = 0, c = 0;
  const bool ok = doc.Parse(text.data(), text.size(), l, c);
  if (line) *line = l;
  if (column) *column = c;
  return ok;
}

std::string Nested(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "<e>";
  for (size_t i = 0; i < depth; ++i) text += "</e>";
  return text;
}

TEST(XmlLimitsTest, DepthLimit) {
  xml_limits limits;
  limits.max_depth = 8;
  EXPECT_TRUE(ParseText(Nested(8), limits));
  uint32_t line, column;
  EXPECT_FALSE(ParseText(Nested(9), limits, &line, &column));
  EXPECT_EQ(column, 8 * 3 + 1u) << "reported at the start tag that is one too deep";
  // With the default limit, very deep input fails instead of exhausting the stack.
  EXPECT_TRUE(ParseText(Nested(200), xml_limits{}));
  EXPECT_FALSE(ParseText(Nested(200000), xml_limits{}));
}

TEST(XmlLimitsTest, NameLengthLimit) {
  xml_limits limits;
  limits.max_name_length = 8;
  const std::string ok8(8, 'n'), long9(9, 'n');
  EXPECT_TRUE(ParseText("<" + ok8 + " " + ok8 + "='v'></" + ok8 + ">", limits));
  EXPECT_FALSE(ParseText("<" + long9 + "/>", limits));
  EXPECT_FALSE(ParseText("<a " + long9 + "='v'/>", limits));
  EXPECT_FALSE(ParseText("<a></" + long9 + ">", limits));
}

TEST(XmlLimitsTest, DocumentSizeLimit) {
  const std::string text = "<a>" + std::string(1000, 'x') + "</a>";
  xml_limits limits;
  limits.max_document_bytes = text.size();
  EXPECT_TRUE(ParseText(text, limits));
  limits.max_document_bytes = text.size() - 1;
  EXPECT_FALSE(ParseText(text, limits));
}

TEST(XmlLimitsTest, NodeLimitCountsElementsAndAttributes) {
  xml_limits limits;
  limits.max_nodes = 5;
  EXPECT_TRUE(ParseText("<a b='1' e='2'><c/><d/></a>", limits));
  EXPECT_FALSE(ParseText("<a b='1' e='2'><c/><d/><f/></a>", limits));
  EXPECT_FALSE(ParseText("<a b='1' e='2' g='3'><c/><d/></a>", limits));
}

TEST(XmlLimitsTest, BinaryNodeLimitCountsDictionaryNames) {
  // Elements r, c, c; attributes k, b; dictionary names r, k, c, b: 9 nodes.
  xml_test::BinaryWriter w(2);
  w.Name(1, "r").Name(2, "k").Node("v").Varint(0).Node("");
  w.Name(3, "c").Varint(0).Node("").Varint(0).Node("");
  w.Name(3, "c").Name(4, "b").Node("2").Varint(0).Node("").Varint(0).Node("");
  w.Varint(0);
  xml_limits limits;
  limits.max_nodes = 9;
  xml_document doc;
  doc.SetLimits(limits);
  uint32_t line, column;
  EXPECT_TRUE(doc.Parse(w.Data().data(), w.Data().size(), line, column));
  limits.max_nodes = 8;  // enough for the 5 elements and attributes alone
  doc.SetLimits(limits);
  EXPECT_FALSE(doc.Parse(w.Data().data(), w.Data().size(), line, column));
}

TEST(XmlLimitsTest, EndlessInputStopsAtTheSizeLimit) {
  xml_limits limits;
  limits.max_document_bytes = 1 << 20;
  struct Case {
    const char* name;
    std::string head, body;
  } cases[] = {
      {"word", "<a>", "x"},
      {"comment", "<a><!--", "-"},
      {"whitespace", "<a>", " \n"},
      {"preserved whitespace", "<a xml:space='preserve'>", " "},
      {"elements", "<a>", "<b/>"},
      {"cdata", "<a><![CDATA[", "x"},
      {"attribute value", "<a b='", "x y "},
  };
  for (const Case& c : cases) {
    EndlessInput input(c.head, c.body);
    xml_document doc;
    doc.SetLimits(limits);
    uint32_t line, column;
    EXPECT_FALSE(doc.Parse(input, line, column)) << c.name;
    EXPECT_LE(input.Position(), limits.max_document_bytes + 1) << c.name;
  }
}

}  // namespace
