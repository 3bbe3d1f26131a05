// The XML reader: reads a text XML document (UTF-8) or a binary XML document
// (magic "BXML", versions 1 and 2) into a tree of xml_element nodes.
//
// It is a small, strict reader, not a general XML processor: no DTD, no
// namespaces, no encodings other than UTF-8; whitespace in element content is
// normalised unless an element asks for xml:space="preserve". A failed parse
// reports the line and column where reading stopped.
//
// Threads: a document and its tree are used by one thread at a time; the trees
// of different documents share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/site.h"

class i_file;

// One element of the tree; it owns its children.
class xml_element {
 public:
  xml_element() = default;
  explicit xml_element(std::string element_name) : name(std::move(element_name)) {}
  xml_element(const xml_element&) = delete;
  xml_element& operator=(const xml_element&) = delete;

  // The first child whose name equals `child_name` byte for byte, or null.
  const xml_element* FindChild(std::string_view child_name) const;
  xml_element* FindChild(std::string_view child_name);
  // The value of an attribute, or null when the element has none of that name.
  const std::u16string* FindAttribute(std::string_view attribute_name) const;
  // All character data of the element (not of its children), concatenated.
  std::u16string GetText() const;

  std::string name;  // as written (UTF-8 bytes)
  // Ordered by byte-wise comparison of the names; names are unique.
  std::map<std::string, std::u16string, std::less<>> attributes;
  std::vector<std::unique_ptr<xml_element>> children;  // document order
  // Character data around the children: texts[0] before the first child,
  // texts[i] after child i. Always one entry more than children.
  std::vector<std::u16string> texts;
  xml_element* parent = nullptr;  // null for the root
};

// Protective limits. Each one, when exceeded, makes Parse fail; they lie far
// above what configuration files and service listings need.
// The node limit bounds the number of tree nodes: a few input bytes can make
// an element, an attribute or a binary name-dictionary entry. The tree-byte
// budget bounds what binary documents store in them: a name reference of one
// or two bytes repeats a dictionary name of up to max_name_length bytes, so
// the names, texts and values (counted as UTF-16) stored from a binary
// document may take at most tree_bytes_per_input_byte for every byte read,
// plus tree_bytes_allowance. Text documents store nothing they do not spell out.
struct xml_limits {
  uint64_t max_document_bytes = 64ull << 20;  // bytes read from the input
  uint32_t max_depth = 256;                   // element nesting
  size_t max_name_length = 4096;              // bytes of one element or attribute name
  uint64_t max_nodes = 1000000;               // elements + attributes + dictionary names
  uint64_t tree_bytes_per_input_byte = 8;
  uint64_t tree_bytes_allowance = 1u << 20;
};

// The byte source a document is read from. It carries a sticky error like a
// file of the file abstraction layer: once an error is held, reads deliver
// nothing.
class xml_input {
 public:
  virtual ~xml_input() = default;
  // Reads up to `size` bytes; returns the number delivered, 0 at the end of
  // the input or while an error is held.
  virtual size_t Read(void* buffer, size_t size) = 0;
  virtual bool HasError() const = 0;
  // Records `error` unless an error is already held.
  virtual void SetError(const Common::Error& error) = 0;
};

// An input over a memory buffer that the caller keeps alive while it is read.
class xml_memory_input final : public xml_input {
 public:
  xml_memory_input(const void* data, size_t size)
      : data_(static_cast<const unsigned char*>(data)), size_(size) {}
  size_t Read(void* buffer, size_t size) override;
  bool HasError() const override { return error_.IsFailure(); }
  void SetError(const Common::Error& error) override;
  const Common::Error& GetError() const { return error_; }

 private:
  const unsigned char* data_;
  size_t size_;
  size_t position_ = 0;
  Common::Error error_;
};

// A parsed document: the root element or none.
class xml_document {
 public:
  xml_document() = default;
  xml_document(const xml_document&) = delete;
  xml_document& operator=(const xml_document&) = delete;

  // Reads a whole document from `input`, replacing any earlier tree. Returns
  // true on success. `line` (1-based) and `column` (1-based, tabs advance to
  // the next multiple of 8 plus 1) say where reading stopped; a binary
  // document reports line 1, column 1. Malformed input never throws; read
  // failures stay recorded on the input and make the parse fail.
  bool Parse(xml_input& input, uint32_t& line, uint32_t& column);
  // The same over a file of the file abstraction layer, read from its
  // current position; read failures stay in the file's last error, and a
  // truncated binary document leaves the end-of-file error there.
  bool Parse(i_file& input, uint32_t& line, uint32_t& column);
  // The same over a memory buffer.
  bool Parse(const void* data, size_t size, uint32_t& line, uint32_t& column);

  const xml_element* Root() const { return root_.get(); }
  xml_element* Root() { return root_.get(); }
  // Replaces the root (used by the binary reader).
  void SetRoot(std::unique_ptr<xml_element> root) { root_ = std::move(root); }

  const xml_limits& Limits() const { return limits_; }
  void SetLimits(const xml_limits& limits) { limits_ = limits; }

  // With preserve on, a text document is read as if its root element asked
  // for xml:space="preserve": every character of element content is kept as
  // it stands (service responses, whose names and values must round-trip
  // exactly). Off by default (configuration files normalise whitespace).
  // Attribute values are normalised either way; binary documents keep their
  // texts as stored.
  void SetPreserveWhitespace(bool preserve) { preserve_whitespace_ = preserve; }

 private:
  std::unique_ptr<xml_element> root_;
  xml_limits limits_;
  bool preserve_whitespace_ = false;
};

// The error a caller makes from a failed Parse: code 0x003b0001 with the
// catalog message "Failed to parse XML." and the parameters line and column,
// at the caller's site.
Common::Error XmlParseError(uint32_t line, uint32_t column, Common::ErrorSite site);
