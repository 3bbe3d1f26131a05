/*
 * Tests the binary form of the XML document parser. BinaryWriter builds a version 1 or version 2
 * stream, PieceInput hands it to xml_document::Parse in pieces of a chosen size, and ParseBinary
 * gathers the result, the reported position and the error left on the input. Each resulting tree
 * is checked for consistency and rendered as one compact string, so a whole tree compares in one
 * expectation. Failures are told apart by whether the input recorded an error or only the parse
 * result is false.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/common/error_codes.h"
#include "core/common/xml/xml.h"
#include "core/common/xml/xml_reader.h"
#include "tests/unit/xml/xml_test_util.h"

namespace {

using xml_test::BinaryWriter;
using xml_test::PieceInput;
using xml_test::Render;

// tree stays empty when no root is left. input_error is 0 when the input recorded nothing.
struct Outcome {
  bool ok;
  std::string tree;
  uint32_t line, column;
  uint32_t input_error;
};

// The default piece of 1 MiB delivers these documents in one read, while smaller pieces make the
// parser resume across read boundaries.
Outcome ParseBinary(const std::string& data, size_t piece = 1 << 20,
                    const xml_limits& limits = xml_limits{}) {
  xml_document doc;
  doc.SetLimits(limits);
  PieceInput source(data, piece);
  Outcome o{};
  o.ok = doc.Parse(source, o.line, o.column);
  if (doc.Root()) {
    EXPECT_TRUE(xml_test::TreeIsConsistent(*doc.Root(), nullptr));
    o.tree = Render(*doc.Root());
  }
  // The code is read from the source after parsing, so it tells a failure of the input itself from
  // a rejection of bytes that did arrive.
  o.input_error = source.GetError().Code();
  return o;
}

// Version 1: <cfg k="v" k2="w">a<x>1</x>b<x n="1">2</x>c</cfg>, with the
// second "x" and "k" written by id only.
std::string Version1Document() {
  BinaryWriter w(1);
  // In version 1 the byte after a name is its attribute count, and the varint before the content
  // is a count of texts. Texts alternate with children, so cfg's three texts "a", "b" and "c"
  // surround two x children, and each x has one text and no child.
  w.Name(7, "cfg").Byte(2);
  w.Name(3, "k").String("v");
  w.Name(4, "k2").String("w");
  w.Varint(3).String("a");
  w.Name(9, "x").Byte(0).Varint(1).String("1");
  w.String("b");
  w.Name(9, "x").Byte(1).Name(5, "n").String("1").Varint(1).String("2");
  w.String("c");
  return w.Data();
}

const char kVersion1Tree[] = "cfg{k=v,k2=w}[\"a\"x[\"1\"]\"b\"x{n=1}[\"2\"]\"c\"]";

TEST(XmlBinaryTest, Version1Document) {
  // Whole, one-byte and three-byte pieces let every field be split across reads. A successful
  // binary parse still reports 1:1.
  for (size_t piece : {size_t{1} << 20, size_t{1}, size_t{3}}) {
    Outcome o = ParseBinary(Version1Document(), piece);
    EXPECT_TRUE(o.ok) << "piece " << piece;
    EXPECT_EQ(o.tree, kVersion1Tree) << "piece " << piece;
    EXPECT_EQ(o.line, 1u);
    EXPECT_EQ(o.column, 1u);
  }
}

TEST(XmlBinaryTest, Version1DuplicateAttributeKeepsFirstValue) {
  BinaryWriter w(1);
  // Both attributes share the name k; only the first value survives, and the parse still succeeds.
  w.Name(1, "a").Byte(2).Name(2, "k").String("first").Name(2, "k").String("second");
  w.Varint(1).String("");
  Outcome o = ParseBinary(w.Data());
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.tree, "a{k=first}[\"\"]");
}

TEST(XmlBinaryTest, Version1TextCountZeroFails) {
  BinaryWriter w(1);
  w.Name(1, "a").Byte(0).Varint(0);
  // Whatever follows must not be read as an endless run of elements.
  w.Bytes(std::string(64, '\0'));
  Outcome o = ParseBinary(w.Data());
  // A count of zero texts is refused by the parser itself: no tree, and nothing recorded on the
  // input.
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.tree, "");
  EXPECT_EQ(o.input_error, 0u);
}

TEST(XmlBinaryTest, MalformedUtf8BecomesReplacementCharacter) {
  BinaryWriter w(1);
  // Attribute values and text both go through the lenient conversion, so bad bytes become U+FFFD
  // instead of failing the parse.
  w.Name(1, "a").Byte(1).Name(2, "k").String("x\xFFy");
  w.Varint(1).String("\xC3\xA9\xED\xA0\x80\xF0\x9F\x98\x80\xE2\x82");
  Outcome o = ParseBinary(w.Data());
  EXPECT_TRUE(o.ok);
  // A surrogate encoding and a truncated sequence are malformed; the four-byte
  // character becomes a surrogate pair.
  EXPECT_EQ(o.tree, "a{k=x\\uFFFDy}[\"\\u00E9\\uFFFD\\uFFFD\\uFFFD\\uD83D\\uDE00\\uFFFD\"]");
}

TEST(XmlBinaryTest, TruncationRecordsEndOfFileOnTheInput) {
  const std::string full = Version1Document();
  // Every prefix from 4 bytes up to one byte short must fail with 0x40002 recorded on the input,
  // whichever field the cut lands in.
  for (size_t cut = 4; cut < full.size(); ++cut) {
    Outcome o = ParseBinary(full.substr(0, cut));
    EXPECT_FALSE(o.ok) << "cut at " << cut;
    EXPECT_EQ(o.input_error, 0x40002u) << "cut at " << cut;
  }
  // The error names the reading method.
  xml_document doc;
  PieceInput source(full.substr(0, 10), 1 << 20);
  uint32_t line, column;
  EXPECT_FALSE(doc.Parse(source, line, column));
  EXPECT_STREQ(source.GetError().Site().method, "Read");
}

// Version 2: <r k="v">t0<c/>t1<c b="2">in</c>[binary]</r>
std::string Version2Document() {
  BinaryWriter w(2);
  w.Name(1, "r");
  // A version 2 attribute is a name, a varint length field and that many bytes.
  w.Name(2, "k").Varint(3).Bytes("v");  // odd length field: the low bit is ignored
  // A 0 where the next attribute or child name would start ends that list. Each element then holds
  // a text, followed by pairs of child and text.
  w.Varint(0);                          // no more attributes
  w.Node("t0");
  w.Name(3, "c").Varint(0).Node("").Varint(0);  // empty child
  w.Node("t1");
  w.Name(3, "c").Name(4, "b").Node("2").Varint(0).Node("in").Varint(0);
  w.Node("\x01\x02\x03", true);  // binary data: no text
  w.Varint(0);                   // no more children
  return w.Data();
}

TEST(XmlBinaryTest, Version2Document) {
  for (size_t piece : {size_t{1} << 20, size_t{1}, size_t{3}}) {
    Outcome o = ParseBinary(Version2Document(), piece);
    EXPECT_TRUE(o.ok) << "piece " << piece;
    // The binary node takes the place of the last text and renders as "".
    EXPECT_EQ(o.tree, "r{k=v}[\"t0\"c[\"\"]\"t1\"c{b=2}[\"in\"]\"\"]") << "piece " << piece;
  }
}

TEST(XmlBinaryTest, Version2WithoutRootFails) {
  BinaryWriter w(2);
  // A 0 where the root name would be leaves no root, and the rejection is the parser's rather than
  // the input's.
  w.Varint(0);
  Outcome o = ParseBinary(w.Data());
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.input_error, 0u);
}

// "BXML" alone or with one more byte runs out of input. With a following byte of 3 or 0 and more
// data, the parser refuses without an input error. All four cases report 1:1.
TEST(XmlBinaryTest, HeaderFailures) {
  struct Case {
    std::string data;
    uint32_t input_error;
  } cases[] = {
      {"BXML", 0x40002},
      {"BXML\x01", 0x40002},
      {std::string("BXML\x03\x00", 6), 0},
      {std::string("BXML\x00\x00", 6), 0},
  };
  for (const Case& c : cases) {
    Outcome o = ParseBinary(c.data);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.line, 1u);
    EXPECT_EQ(o.column, 1u);
    EXPECT_EQ(o.input_error, c.input_error);
  }
}

TEST(XmlBinaryTest, OverlongVarintFails) {
  BinaryWriter w(2);
  // A varint spread over six bytes is longer than the parser accepts.
  w.Bytes("\x81\x80\x80\x80\x80\x01");
  Outcome o = ParseBinary(w.Data());
  EXPECT_FALSE(o.ok);
}

TEST(XmlBinaryTest, LengthsBeyondTheInputFailWithoutReservingThem) {
  // A text length of almost 4 GiB backed by a few bytes.
  BinaryWriter w(1);
  w.Name(1, "a").Byte(0).Varint(1).Varint(0xFFFFFFF0u).Bytes("short");
  Outcome o = ParseBinary(w.Data());
  EXPECT_FALSE(o.ok);
  // The input runs out long before the declared length, and the failure is recorded on the input.
  EXPECT_EQ(o.input_error, 0x40002u);
}

std::string NestedVersion2(int depth) {
  BinaryWriter w(2);
  // Each level opens with no attributes and an empty text, and each level is closed by a 0
  // followed by an empty text.
  for (int i = 0; i < depth; ++i) w.Name(1, "e").Varint(0).Node("");
  for (int i = 0; i < depth; ++i) w.Varint(0).Node("");
  return w.Data();
}

std::string NestedVersion1(int depth) {
  BinaryWriter w(1);
  // Every element except the innermost declares two texts around its one child, while the
  // innermost declares one. The closing loop supplies each outer element's second text.
  for (int i = 0; i < depth - 1; ++i) w.Name(1, "e").Byte(0).Varint(2).String("");
  w.Name(1, "e").Byte(0).Varint(1).String("");
  for (int i = 0; i < depth - 1; ++i) w.String("");
  return w.Data();
}

TEST(XmlBinaryTest, DepthLimit) {
  xml_limits limits;
  limits.max_depth = 40;
  // A limit of 40 admits exactly 40 nested elements and refuses 41, in both versions.
  EXPECT_TRUE(ParseBinary(NestedVersion2(40), 1 << 20, limits).ok);
  EXPECT_FALSE(ParseBinary(NestedVersion2(41), 1 << 20, limits).ok);
  EXPECT_TRUE(ParseBinary(NestedVersion1(40), 1 << 20, limits).ok);
  EXPECT_FALSE(ParseBinary(NestedVersion1(41), 1 << 20, limits).ok);
  // The default limit holds against very deep input without exhausting the stack.
  EXPECT_FALSE(ParseBinary(NestedVersion2(100000)).ok);
  EXPECT_FALSE(ParseBinary(NestedVersion1(100000)).ok);
}

TEST(XmlBinaryTest, NameLengthLimit) {
  xml_limits limits;
  limits.max_name_length = 16;
  // At a limit of 16, a 16-byte name parses and a 17-byte name fails.
  for (size_t length : {size_t{16}, size_t{17}}) {
    BinaryWriter w(2);
    w.Name(1, std::string(length, 'n')).Varint(0).Node("").Varint(0);
    EXPECT_EQ(ParseBinary(w.Data(), 1 << 20, limits).ok, length == 16);
  }
}

TEST(XmlBinaryTest, DocumentSizeLimit) {
  xml_limits limits;
  limits.max_document_bytes = Version2Document().size();
  // A limit equal to the document's size passes, and one byte less fails. Hitting a limit is the
  // parser's decision, so nothing is recorded on the input.
  EXPECT_TRUE(ParseBinary(Version2Document(), 1 << 20, limits).ok);
  limits.max_document_bytes -= 1;
  Outcome o = ParseBinary(Version2Document(), 1 << 20, limits);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.input_error, 0u) << "a limit is not an input error";

  // A declared length that the input keeps backing stops at the limit.
  limits.max_document_bytes = 1 << 20;
  BinaryWriter w(2);
  w.Name(1, "a").Varint(0).Varint(0xFFFFFFF0u);
  xml_test::EndlessInput endless(w.Data(), "x");
  xml_document doc;
  doc.SetLimits(limits);
  uint32_t line, column;
  EXPECT_FALSE(doc.Parse(endless, line, column));
  // Position at most one past the limit shows that reading stopped once the limit was exceeded,
  // instead of following the declared length.
  EXPECT_LE(endless.Position(), limits.max_document_bytes + 1);
}

TEST(XmlBinaryTest, LenientConversion) {
  EXPECT_EQ(Utf8ToUtf16Lenient("", 0), u"");
  // The two bad bytes each become their own U+FFFD, giving two replacements rather than one.
  EXPECT_EQ(Utf8ToUtf16Lenient("a\xC0\xAF"
                               "b",
                               4),
            u"a\uFFFD\uFFFDb");
  // The text parser refuses this same character in content (case NoncharacterFFFF).
  EXPECT_EQ(Utf8ToUtf16Lenient("\xEF\xBF\xBF", 3), u"\uFFFF");  // allowed here
}

}  // namespace
