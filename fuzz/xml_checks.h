// The properties every XML document must keep, whatever its bytes:
//  - parsing never crashes, and a tree it builds keeps its invariants;
//  - the outcome (result, stopping position, tree) does not depend on how the
//    input delivers its bytes: all at once, in irregular small pieces, or
//    through a file of the file abstraction layer as service responses are;
//  - a document object parses the same way again after an earlier parse;
//  - tighter limits only ever turn a success into a failure, never into a
//    different tree;
//  - a text document read as a service response (whitespace preserved),
//    written out again with every character other than a letter or digit as
//    a character reference, reads back as the same tree: references and
//    literal text mean the same, and nothing is lost or added.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "core/common/xml/xml.h"
#include "core/network/storage/common/rest/buf_ifile.h"
#include "core/network/storage/common/rest/utility.h"
#include "fuzz/fuzz_check.h"
#include "tests/unit/xml/xml_test_util.h"

namespace fuzz {

// Delivers the bytes in the pieces that PieceSizes chooses.
class IrregularInput final : public xml_input {
 public:
  IrregularInput(const std::string& data, PieceSizes sizes) : data_(data), sizes_(sizes) {}
  size_t Read(void* buffer, size_t size) override {
    if (error_.IsFailure()) return 0;
    size_t n = std::min({size, sizes_.Next(), data_.size() - position_});
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    return n;
  }
  bool HasError() const override { return error_.IsFailure(); }
  void SetError(const Common::Error& error) override {
    if (!error_.IsFailure()) error_ = error;
  }

 private:
  const std::string& data_;
  PieceSizes sizes_;
  size_t position_ = 0;
  Common::Error error_;
};

struct XmlOutcome {
  bool ok = false;
  uint32_t line = 0, column = 0;
  std::string tree;  // rendered, when ok

  bool operator==(const XmlOutcome& o) const {
    return ok == o.ok && line == o.line && column == o.column && tree == o.tree;
  }
};

inline XmlOutcome Summarise(xml_document& document, bool ok, uint32_t line, uint32_t column) {
  XmlOutcome outcome{ok, line, column, {}};
  if (ok) {
    FUZZ_CHECK(document.Root() != nullptr);
    FUZZ_CHECK(xml_test::TreeIsConsistent(*document.Root(), nullptr));
    outcome.tree = xml_test::Render(*document.Root());
  }
  return outcome;
}

inline void AppendEscaped(std::string& out, const std::u16string& text) {
  for (char16_t unit : text) {
    if ((unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
        (unit >= u'0' && unit <= u'9')) {
      out.push_back(static_cast<char>(unit));
    } else {
      char reference[16];
      std::snprintf(reference, sizeof reference, "&#x%X;", static_cast<unsigned>(unit));
      out += reference;
    }
  }
}

// The element as text XML; each UTF-16 unit of a surrogate pair becomes a
// reference of its own, which reads back as the same unit.
inline void Serialise(const xml_element& element, std::string& out) {
  out += "<" + element.name;
  for (const auto& [name, value] : element.attributes) {
    out += " " + name + "=\"";
    AppendEscaped(out, value);
    out += "\"";
  }
  out += ">";
  for (size_t i = 0; i < element.texts.size(); ++i) {
    AppendEscaped(out, element.texts[i]);
    if (i < element.children.size()) Serialise(*element.children[i], out);
  }
  out += "</" + element.name + ">";
}

inline void CheckRoundTrip(const std::string& bytes) {
  xml_document original;
  original.SetPreserveWhitespace(true);
  uint32_t line = 0, column = 0;
  if (!original.Parse(bytes.data(), bytes.size(), line, column)) return;
  std::string text;
  Serialise(*original.Root(), text);
  xml_document again;
  again.SetPreserveWhitespace(true);
  FUZZ_CHECK(again.Parse(text.data(), text.size(), line, column));
  FUZZ_CHECK(xml_test::Render(*again.Root()) == xml_test::Render(*original.Root()));
}

inline void CheckXmlDocument(const std::string& bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  uint32_t line = 0, column = 0;

  xml_document document;
  bool ok = document.Parse(bytes.data(), bytes.size(), line, column);
  const XmlOutcome whole = Summarise(document, ok, line, column);

  // The same object again: the earlier tree must not leak into the new one.
  ok = document.Parse(bytes.data(), bytes.size(), line, column);
  FUZZ_CHECK(Summarise(document, ok, line, column) == whole);

  {
    xml_document pieces;
    IrregularInput input(bytes, PieceSizes(data, bytes.size()));
    ok = pieces.Parse(input, line, column);
    FUZZ_CHECK(Summarise(pieces, ok, line, column) == whole);
  }
  {
    // The way service responses are read.
    xml_document from_file;
    buf_ifile<char> file(bytes.data(), bytes.size());
    ok = Network::Storage::ParseXmlFile(file, from_file, line, column);
    FUZZ_CHECK(Summarise(from_file, ok, line, column) == whole);
  }
  {
    xml_document preserved;
    preserved.SetPreserveWhitespace(true);
    ok = preserved.Parse(bytes.data(), bytes.size(), line, column);
    Summarise(preserved, ok, line, column);
  }
  // Binary documents may hold names that text XML cannot spell.
  if (bytes.compare(0, 4, "BXML") != 0) CheckRoundTrip(bytes);
  {
    xml_limits tight;
    tight.max_document_bytes = 2048;
    tight.max_depth = 6;
    tight.max_name_length = 24;
    tight.max_nodes = 64;
    tight.tree_bytes_per_input_byte = 2;
    tight.tree_bytes_allowance = 256;
    xml_document limited;
    limited.SetLimits(tight);
    ok = limited.Parse(bytes.data(), bytes.size(), line, column);
    const XmlOutcome small = Summarise(limited, ok, line, column);
    if (small.ok) FUZZ_CHECK(whole.ok && small.tree == whole.tree);
  }
}

}  // namespace fuzz
