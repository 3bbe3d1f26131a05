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

// A binary name reference of a byte or two repeats a dictionary name of up
// to 4096 bytes, so a small document could make a huge tree within the node
// limit. The bytes stored are bounded by a multiple of the bytes read.
TEST(XmlLimitsTest, BinaryNameReferencesCannotMultiplyTheInput) {
  const std::string long_name(4096, 'n');
  constexpr int kReferences = 2000;  // about 8 MB of names from about 12 kB
  struct Case {
    const char* name;
    std::string data;
  } cases[2];
  {
    xml_test::BinaryWriter w(2);  // root, then children that reuse its name
    w.Name(1, long_name).Varint(0).Node("");
    for (int i = 0; i < kReferences; ++i) w.Varint(1).Varint(0).Node("").Varint(0).Node("");
    w.Varint(0);
    cases[0] = {"version 2, element names", w.Data()};
  }
  {
    xml_test::BinaryWriter w(2);  // one element, its name repeated as attribute names
    w.Name(1, "r").Name(2, long_name).Varint(0);
    for (int i = 0; i < kReferences; ++i) w.Varint(2).Varint(0);
    w.Varint(0).Node("").Varint(0);
    cases[1] = {"version 2, attribute names", w.Data()};
  }
  for (const Case& c : cases) {
    ASSERT_LT(c.data.size(), 16000u) << c.name;
    xml_document doc;
    uint32_t line, column;
    EXPECT_FALSE(doc.Parse(c.data.data(), c.data.size(), line, column)) << c.name;
  }

  xml_test::BinaryWriter v1(1);  // version 1: each child names a text entry
  v1.Name(1, long_name).Byte(0).Varint(kReferences + 1).String("");
  for (int i = 0; i < kReferences; ++i)
    v1.Name(1, long_name).Byte(0).Varint(1).String("").String("");
  xml_document doc;
  uint32_t line, column;
  EXPECT_FALSE(doc.Parse(v1.Data().data(), v1.Data().size(), line, column)) << "version 1";
}

// The budget leaves room for what real documents do: short names reused
// very often, with short texts.
TEST(XmlLimitsTest, BinaryListingWithReusedNamesFitsTheBudget) {
  constexpr int kBlobs = 20000;  // about 2 MB stored: more than the fixed allowance
  xml_test::BinaryWriter w(2);
  w.Name(1, "EnumerationResults").Varint(0).Node("");
  w.Name(2, "Blobs").Varint(0).Node("");
  for (int i = 0; i < kBlobs; ++i) {
    w.Name(3, "Blob").Varint(0).Node("");
    w.Name(4, "Name").Varint(0).Node("f" + std::to_string(i)).Varint(0).Node("");
    w.Name(5, "Properties").Varint(0).Node("");
    for (uint32_t id = 6; id < 12; ++id) {
      static const char* const kNames[] = {"Creation-Time",  "Last-Modified", "Etag",
                                           "Content-Length", "Content-Type",  "BlobType"};
      w.Name(id, kNames[id - 6]).Varint(0).Node("").Varint(0).Node("");
    }
    w.Varint(0).Node("");  // end of Properties
    w.Varint(0).Node("");  // end of Blob
  }
  w.Varint(0).Node("");  // end of Blobs
  w.Varint(0);
  xml_document doc;
  uint32_t line, column;
  ASSERT_TRUE(doc.Parse(w.Data().data(), w.Data().size(), line, column));
  const xml_element* blobs = doc.Root()->FindChild("Blobs");
  ASSERT_NE(blobs, nullptr);
  EXPECT_EQ(blobs->children.size(), size_t{kBlobs});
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
