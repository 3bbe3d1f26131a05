#include "core/common/xml/xml_reader.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

#include "core/common/error_codes.h"
#include "core/common/xml/xml_tokenizer.h"

LYT_SOURCE_FILE("core/common/xml/xml_reader");

namespace {

// Strings are read in pieces of this size, so that a length field larger than
// the input never turns into one large allocation.
constexpr size_t kReadPiece = 65536;

// Records the end-of-file error on the input after a short read, unless the
// input holds an error already or the read stopped at the size limit.
void RecordShortRead(xml_tokenizer& source) {
  if (source.SizeLimitExceeded() || source.Input().HasError()) return;
  source.Input().SetError(
      Common::Error::File(Common::kErrEndOfFile, LYT_SITE_AT("Read", __LINE__)));
}

}  // namespace

std::u16string Utf8ToUtf16Lenient(const char* data, size_t size) {
  std::u16string out;
  out.reserve(size);
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  while (i < size) {
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, size, c);
    if (c <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

// --- binary_reader

void binary_reader::StartDocument() {
  open_.clear();
}

void binary_reader::StartElement(const std::string& name) {
  auto element = std::make_unique<xml_element>(name);
  element->texts.emplace_back();
  xml_element* raw = element.get();
  if (open_.empty()) {
    document_.SetRoot(std::move(element));
  } else {
    xml_element* parent = open_.back();
    element->parent = parent;
    parent->children.push_back(std::move(element));
    parent->texts.emplace_back();
  }
  open_.push_back(raw);
}

void binary_reader::EndElement() {
  if (!open_.empty()) open_.pop_back();
}

void binary_reader::Attribute(const std::string& name, const std::u16string& value) {
  if (!open_.empty()) open_.back()->attributes.try_emplace(name, value);
}

void binary_reader::Text(const std::u16string& value) {
  if (!open_.empty()) open_.back()->texts.back() = value;
}

// --- xml_reader_core

bool xml_reader_core::Ok() const {
  return !failed_ && !source_.SizeLimitExceeded() && !source_.Input().HasError();
}

bool xml_reader_core::ReadBytes(void* buffer, size_t size) {
  if (!Ok()) return false;
  if (source_.ReadRaw(buffer, size) == size) {
    consumed_ += size;
    return true;
  }
  RecordShortRead(source_);
  return false;
}

uint8_t xml_reader_core::ReadByte() {
  uint8_t byte = 0;
  return ReadBytes(&byte, 1) ? byte : 0;
}

uint32_t xml_reader_core::ReadVarint() {
  uint32_t value = 0;
  // At most five groups carry a 32-bit value; a longer run is malformed.
  for (unsigned shift = 0; shift < 35; shift += 7) {
    uint8_t byte = 0;
    if (!ReadBytes(&byte, 1)) return 0;
    value |= static_cast<uint32_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return value;
  }
  Fail();
  return 0;
}

std::string xml_reader_core::ReadName(uint32_t& id) {
  id = ReadVarint();
  if (!Ok()) return {};
  if (id == 0 && zero_id_ends_) return {};
  // Every name handed out is a copy the tree keeps.
  auto it = names_.find(id);
  if (it != names_.end()) return Charge(it->second.size()) ? it->second : std::string();
  const uint32_t length = ReadVarint();
  if (!Ok()) return {};
  if (length > limits_.max_name_length) {
    Fail();
    return {};
  }
  std::string name = ReadRawString(length);
  // One copy for the dictionary, one for the tree.
  if (!Ok() || !CountNode() || !Charge(2 * uint64_t{name.size()})) return {};
  names_.emplace(id, name);
  return name;
}

std::string xml_reader_core::ReadRawString(uint32_t size) {
  std::string out;
  while (out.size() < size && Ok()) {
    const size_t old_size = out.size();
    const size_t piece = std::min<size_t>(size - old_size, kReadPiece);
    out.resize(old_size + piece);
    if (!ReadBytes(out.data() + old_size, piece)) out.resize(old_size);
  }
  return out;
}

std::u16string xml_reader_core::ReadUtf8(uint32_t size) {
  const std::string bytes = ReadRawString(size);
  // At most one UTF-16 unit (two bytes) per UTF-8 byte.
  if (!Ok() || !Charge(2 * uint64_t{bytes.size()})) return {};
  return Utf8ToUtf16Lenient(bytes.data(), bytes.size());
}

bool xml_reader_core::Enter() {
  if (depth_ >= limits_.max_depth || !CountNode()) {
    Fail();
    return false;
  }
  ++depth_;
  return true;
}

bool xml_reader_core::CountNode() {
  if (++nodes_ <= limits_.max_nodes) return true;
  Fail();
  return false;
}

bool xml_reader_core::Charge(uint64_t bytes) {
  // Saturating: the budget of a large input must not wrap around.
  const uint64_t ratio = limits_.tree_bytes_per_input_byte;
  const uint64_t earned =
      ratio != 0 && consumed_ > UINT64_MAX / ratio ? UINT64_MAX : consumed_ * ratio;
  const uint64_t budget = earned > UINT64_MAX - limits_.tree_bytes_allowance
                              ? UINT64_MAX
                              : earned + limits_.tree_bytes_allowance;
  charged_ = bytes > UINT64_MAX - charged_ ? UINT64_MAX : charged_ + bytes;
  if (charged_ <= budget) return true;
  Fail();
  return false;
}

// --- version 1

std::u16string xml_reader_binary_old::ReadString() {
  const uint32_t length = ReadVarint();
  if (!Ok()) return {};
  return ReadUtf8(length);
}

bool xml_reader_binary_old::ReadElement() {
  if (!Enter()) return false;
  uint32_t id = 0;
  const std::string name = ReadName(id);
  if (!Ok()) {
    Leave();
    return false;
  }
  receiver_.StartElement(name);
  const unsigned attribute_count = ReadByte();
  for (unsigned i = 0; i < attribute_count && Ok(); ++i) {
    const std::string attribute = ReadName(id);
    if (!Ok()) break;
    const std::u16string value = ReadString();
    if (!Ok() || !CountNode()) break;
    receiver_.Attribute(attribute, value);
  }
  const uint32_t text_count = Ok() ? ReadVarint() : 0;
  // Well-formed input always has the text before the first child; a count of
  // 0 cannot be read as anything sensible.
  if (Ok() && text_count == 0) Fail();
  if (Ok()) {
    const std::u16string text = ReadString();
    if (Ok()) receiver_.Text(text);
  }
  for (uint32_t i = 1; i < text_count && Ok(); ++i) {
    ReadElement();
    if (!Ok()) break;
    const std::u16string text = ReadString();
    if (Ok()) receiver_.Text(text);
  }
  receiver_.EndElement();
  Leave();
  return true;
}

// --- version 2

void xml_reader_binary_new::ReadNode() {
  const uint32_t k = ReadVarint();
  if (!Ok()) return;
  if (k & 1) {
    const std::string data = ReadRawString(k / 2);
    if (Ok()) receiver_.Binary(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  } else {
    const std::u16string text = ReadUtf8(k / 2);
    if (Ok()) receiver_.Text(text);
  }
}

bool xml_reader_binary_new::ReadElement() {
  uint32_t id = 0;
  const std::string name = ReadName(id);
  if (!Ok() || id == 0) return false;
  if (!Enter()) return false;
  receiver_.StartElement(name);
  for (;;) {
    const std::string attribute = ReadName(id);
    if (!Ok() || id == 0) break;
    const uint32_t k = ReadVarint();
    if (!Ok()) break;
    const std::u16string value = ReadUtf8(k / 2);  // the low bit carries nothing
    if (!Ok() || !CountNode()) break;
    receiver_.Attribute(attribute, value);
  }
  if (Ok()) {
    ReadNode();
    while (Ok() && ReadElement()) ReadNode();
  }
  receiver_.EndElement();
  Leave();
  return true;
}

// --- document

bool ReadBinaryDocument(xml_tokenizer& source, xml_document& document) {
  unsigned char header[2];  // version, one ignored byte
  if (source.ReadRaw(header, sizeof header) != sizeof header) {
    RecordShortRead(source);
    return false;
  }
  binary_reader builder(document);
  std::unique_ptr<xml_reader_core> reader;
  if (header[0] == 1) {
    reader = std::make_unique<xml_reader_binary_old>(source, builder, document.Limits());
  } else if (header[0] == 2) {
    reader = std::make_unique<xml_reader_binary_new>(source, builder, document.Limits());
  } else {
    return false;
  }
  builder.StartDocument();
  reader->ReadElement();
  builder.EndDocument();
  // A document without a root element is refused like an empty text document.
  return reader->Ok() && document.Root() != nullptr;
}
