// Binary XML: an event receiver interface, the receiver that builds an
// xml_document's tree, and the readers of the two binary formats.
//
// A binary document starts with the bytes "BXML", a version byte (1 or 2) and
// one ignored byte, followed by the root element. Names are interned in a
// dictionary by 32-bit id; text is UTF-8, converted leniently (a malformed
// sequence becomes U+FFFD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/common/xml/xml.h"

class xml_tokenizer;

// Receiver of reading events; every operation does nothing here.
class xml_reader_interface {
 public:
  virtual ~xml_reader_interface() = default;
  virtual void StartDocument() {}
  virtual void EndDocument() {}
  virtual void StartElement(const std::string& /*name*/) {}
  virtual void EndElement() {}
  virtual void Attribute(const std::string& /*name*/, const std::u16string& /*value*/) {}
  virtual void Text(const std::u16string& /*value*/) {}
  virtual void Binary(const unsigned char* /*data*/, size_t /*size*/) {}
};

// Builds the tree of `document` from reading events.
class binary_reader : public xml_reader_interface {
 public:
  explicit binary_reader(xml_document& document) : document_(document) {}
  void StartDocument() override;
  void StartElement(const std::string& name) override;
  void EndElement() override;
  // The first value of an attribute name wins.
  void Attribute(const std::string& name, const std::u16string& value) override;
  // Replaces the open element's last text entry.
  void Text(const std::u16string& value) override;

 private:
  xml_document& document_;
  std::vector<xml_element*> open_;  // open elements, innermost last
};

// Common part of the two binary formats: the byte source, the receiver, the
// name dictionary and the primitives.
class xml_reader_core {
 public:
  xml_reader_core(xml_tokenizer& source, xml_reader_interface& receiver, const xml_limits& limits)
      : source_(source), receiver_(receiver), limits_(limits) {}
  virtual ~xml_reader_core() = default;
  xml_reader_core(const xml_reader_core&) = delete;
  xml_reader_core& operator=(const xml_reader_core&) = delete;

  // Reads one element with everything inside it. Returns whether an element
  // was read (version 2 marks "no element" with the name id 0).
  virtual bool ReadElement() = 0;

  // False once the input holds an error or the reader met malformed input
  // or a limit.
  bool Ok() const;

 protected:
  // Reads exactly `size` bytes; a short read records the end-of-file error on
  // the input (unless it holds an error already or the size limit was hit).
  bool ReadBytes(void* buffer, size_t size);
  uint8_t ReadByte();
  uint32_t ReadVarint();
  // A name: an id, followed by its length and bytes the first time the id
  // occurs. `id` receives the id; the name is empty when reading failed or
  // when the id is 0 in a format where 0 ends a list.
  std::string ReadName(uint32_t& id);
  // `size` bytes of UTF-8, converted leniently.
  std::u16string ReadUtf8(uint32_t size);
  // `size` raw bytes, read as they arrive (a wrong length cannot make the
  // reader reserve memory the input does not back).
  std::string ReadRawString(uint32_t size);
  void Fail() { failed_ = true; }
  // Depth bookkeeping for the recursion of ReadElement; Enter also counts
  // the element against the node limit.
  bool Enter();
  void Leave() { --depth_; }
  // Counts one attribute or dictionary name against the node limit.
  bool CountNode();
  // Charges `bytes` that the tree or the dictionary will store against the
  // tree-byte budget; fails the reader once the budget is exceeded.
  bool Charge(uint64_t bytes);

  xml_tokenizer& source_;
  xml_reader_interface& receiver_;
  const xml_limits limits_;
  std::map<uint32_t, std::string> names_;
  bool zero_id_ends_ = false;  // version 2: id 0 means "no element / no attribute"

 private:
  bool failed_ = false;
  uint32_t depth_ = 0;
  uint64_t nodes_ = 0;
  uint64_t consumed_ = 0;  // bytes delivered by ReadBytes
  uint64_t charged_ = 0;   // bytes charged against the tree-byte budget
};

// Version 1: attribute count byte, text count varint, length-prefixed strings.
class xml_reader_binary_old : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;
  bool ReadElement() override;

 private:
  std::u16string ReadString();
};

// Version 2: id 0 ends attribute lists and child lists; nodes carry text or
// binary data by the low bit of their length.
class xml_reader_binary_new : public xml_reader_core {
 public:
  xml_reader_binary_new(xml_tokenizer& source, xml_reader_interface& receiver,
                        const xml_limits& limits)
      : xml_reader_core(source, receiver, limits) {
    zero_id_ends_ = true;
  }
  bool ReadElement() override;

 private:
  void ReadNode();
};

// Reads a binary document from `source`, which has just produced the binary
// token, into `document`. Returns true on success.
bool ReadBinaryDocument(xml_tokenizer& source, xml_document& document);

// Converts UTF-8 to UTF-16, replacing each malformed sequence with U+FFFD.
std::u16string Utf8ToUtf16Lenient(const char* data, size_t size);
