// Randomised robustness: mutated and random documents, text and binary, must
// parse or fail cleanly and never leave an inconsistent tree.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/common/xml/xml.h"
#include "tests/unit/xml/xml_test_util.h"

namespace {

using xml_test::BinaryWriter;
using xml_test::PieceInput;

// Three text seeds cover the declaration, DOCTYPE, entities, comments, preserved space, CDATA, a
// listing-shaped document and non-ASCII UTF-8; two more are binary documents, one of each version.
std::vector<std::string> Seeds() {
  std::vector<std::string> seeds = {
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE r>\n"
      "<r a='1' b=\"x &amp; y\"><!-- c --><c>t &#65;&#x1F600; u</c>\n"
      "<d xml:space='preserve'> p <e/> </d><![CDATA[ z ]]></r>",
      "<EnumerationResults><Blobs><Blob><Name>a/b</Name><Properties>"
      "<Content-Length>12</Content-Length></Properties></Blob><BlobPrefix><Name>d/</Name>"
      "</BlobPrefix></Blobs><NextMarker/></EnumerationResults>",
      "\xEF\xBB\xBF<a>\xC3\xA9\t\xE2\x82\xAC</a>",
  };
  BinaryWriter v1(1);
  v1.Name(1, "a").Byte(1).Name(2, "k").String("v").Varint(2).String("x");
  v1.Name(3, "b").Byte(0).Varint(1).String("y").String("z");
  seeds.push_back(v1.Data());
  BinaryWriter v2(2);
  v2.Name(1, "a").Name(2, "k").Node("v").Varint(0).Node("x");
  // Node("z", true) writes an odd length field, marking binary data, so the seed also covers that
  // node kind.
  v2.Name(3, "b").Varint(0).Node("y").Varint(0).Node("z", true).Varint(0);
  seeds.push_back(v2.Data());
  return seeds;
}

std::string Mutate(std::string s, std::mt19937& rng) {
  static const char kInteresting[] = "<>/&;#x='\"![]-?\x01\t\n\r \x80\xFF\xEF\xBF\x00";
  // Each call applies between one and four edits.
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    // at ranges over 0 to size inclusive, so an insertion can land at the end; edits that need an
    // existing byte are skipped when at equals size.
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    // Half the time the byte is any value, half the time one from kInteresting; sizeof minus 1
    // leaves out the array's terminator, while the explicit zero byte before it can still be
    // picked.
    const char c =
        (rng() % 2) ? static_cast<char>(rng()) : kInteresting[rng() % (sizeof kInteresting - 1)];
    switch (rng() % 5) {
      case 0:
        if (at < s.size()) s[at] = c;
        break;
      case 1:
        s.insert(at, 1, c);
        break;
      case 2:
        if (at < s.size()) s.erase(at, 1 + rng() % 4);
        break;
      case 3:
        // Truncation at a random point yields input that ends in the middle of a token.
        s.resize(at);
        break;
      case 4:  // duplicate a slice
        if (at < s.size()) s.insert(at, s.substr(at, 1 + rng() % 16));
        break;
    }
  }
  return s;
}

// Whether or not the parse succeeds, line and column must be at least 1; success must give a root
// whose tree passes TreeIsConsistent, and failure must leave no root.
void ParseChecked(const std::string& data, size_t piece) {
  xml_document doc;
  xml_limits limits;
  // A 64 KiB cap and a depth of 64 bound the work of each iteration.
  limits.max_document_bytes = 1 << 16;
  limits.max_depth = 64;
  doc.SetLimits(limits);
  PieceInput input(data, piece);
  uint32_t line = 0, column = 0;
  const bool ok = doc.Parse(input, line, column);
  ASSERT_GE(line, 1u);
  ASSERT_GE(column, 1u);
  if (ok) {
    ASSERT_NE(doc.Root(), nullptr);
    ASSERT_TRUE(xml_test::TreeIsConsistent(*doc.Root(), nullptr));
  } else {
    ASSERT_EQ(doc.Root(), nullptr);
  }
}

TEST(XmlRobustnessTest, MutatedDocuments) {
  // A fixed seed makes any failing iteration reproducible.
  std::mt19937 rng(20240611);
  const std::vector<std::string> seeds = Seeds();
  for (int i = 0; i < 4000; ++i) {
    const std::string data = Mutate(seeds[i % seeds.size()], rng);
    // Every third iteration gets one byte per read, so token boundaries fall on refill boundaries;
    // the others get pieces of 1 MiB, larger than any mutated seed.
    ParseChecked(data, (i % 3 == 0) ? 1 : 1 << 20);
    // A failed ASSERT inside ParseChecked returns only from that helper, so the loop checks for it
    // here, stops, and reports the iteration index.
    if (HasFatalFailure()) {
      ADD_FAILURE() << "iteration " << i;
      return;
    }
  }
}

TEST(XmlRobustnessTest, RandomBytes) {
  std::mt19937 rng(7);
  const char* prefixes[] = {"", "<a>", "BXML\x01", "BXML\x02"};
  for (int i = 0; i < 2000; ++i) {
    std::string data = prefixes[i % 4];
    // Prefixes 2 and 3 get a zero byte after them, completing the six-byte header that
    // BinaryWriter writes, so the random tail is read as a binary body.
    if (i % 4 >= 2) data.push_back('\0');
    const size_t length = rng() % 64;
    for (size_t k = 0; k < length; ++k) {
      // Mostly small values, so that varints and lengths stay in range.
      data.push_back(static_cast<char>((rng() % 3) ? rng() % 8 : rng()));
    }
    ParseChecked(data, 1 << 20);
    if (HasFatalFailure()) {
      ADD_FAILURE() << "iteration " << i;
      return;
    }
  }
}

}  // namespace
