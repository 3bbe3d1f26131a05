// Helpers shared by the XML reader tests: inputs that deliver their bytes in
// small pieces or fail, a compact rendering of element trees, and a writer of
// binary XML documents.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/common/xml/xml.h"

namespace xml_test {

// Delivers at most `piece` bytes per read, so that every token boundary also
// falls on a refill boundary somewhere. With `fail_at`, a read that reaches
// that offset records a read error instead of delivering.
class PieceInput : public xml_input {
 public:
  PieceInput(std::string data, size_t piece, size_t fail_at = SIZE_MAX)
      : data_(std::move(data)), piece_(piece), fail_at_(fail_at) {}
  size_t Read(void* buffer, size_t size) override {
    if (error_.IsFailure()) return 0;
    size_t n = std::min({size, piece_, data_.size() - position_});
    if (position_ + n > fail_at_) {
      SetError(Common::Error(0x40001, Common::ErrorSite{}));
      return 0;
    }
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    return n;
  }
  bool HasError() const override { return error_.IsFailure(); }
  void SetError(const Common::Error& error) override {
    if (!error_.IsFailure()) error_ = error;
  }
  const Common::Error& GetError() const { return error_; }
  size_t Position() const { return position_; }

 private:
  std::string data_;
  size_t piece_;
  size_t fail_at_;
  size_t position_ = 0;
  Common::Error error_;
};

// An endless input: `head`, then `body` repeated forever.
class EndlessInput : public xml_input {
 public:
  EndlessInput(std::string head, std::string body)
      : head_(std::move(head)), body_(std::move(body)) {}
  size_t Read(void* buffer, size_t size) override {
    auto* out = static_cast<char*>(buffer);
    for (size_t i = 0; i < size; ++i, ++position_) {
      out[i] = position_ < head_.size() ? head_[position_]
                                        : body_[(position_ - head_.size()) % body_.size()];
    }
    return size;
  }
  bool HasError() const override { return false; }
  void SetError(const Common::Error&) override {}
  uint64_t Position() const { return position_; }

 private:
  std::string head_, body_;
  uint64_t position_ = 0;
};

// UTF-16 to printable ASCII: non-ASCII and control units as \uXXXX.
inline std::string Show(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// name{attr=value,...}["text" child "text" ...]
inline std::string Render(const xml_element& e) {
  std::string out = e.name;
  if (!e.attributes.empty()) {
    out += "{";
    bool first = true;
    for (const auto& [name, value] : e.attributes) {
      if (!first) out += ",";
      first = false;
      out += name + "=" + Show(value);
    }
    out += "}";
  }
  out += "[";
  for (size_t i = 0; i < e.texts.size(); ++i) {
    out += "\"" + Show(e.texts[i]) + "\"";
    if (i < e.children.size()) out += Render(*e.children[i]);
  }
  out += "]";
  return out;
}

// Structural invariants every tree must keep.
inline bool TreeIsConsistent(const xml_element& e, const xml_element* parent) {
  if (e.parent != parent || e.texts.size() != e.children.size() + 1) return false;
  for (const auto& child : e.children) {
    if (!child || !TreeIsConsistent(*child, &e)) return false;
  }
  return true;
}

// Writes binary XML documents.
class BinaryWriter {
 public:
  explicit BinaryWriter(int version) {
    out_ = "BXML";
    out_.push_back(static_cast<char>(version));
    out_.push_back('\0');
  }
  BinaryWriter& Byte(uint8_t b) {
    out_.push_back(static_cast<char>(b));
    return *this;
  }
  BinaryWriter& Varint(uint32_t v) {
    do {
      uint8_t b = v & 0x7F;
      v >>= 7;
      if (v) b |= 0x80;
      out_.push_back(static_cast<char>(b));
    } while (v);
    return *this;
  }
  BinaryWriter& Bytes(const std::string& s) {
    out_ += s;
    return *this;
  }
  // A name by id; the first use of an id also writes its text.
  BinaryWriter& Name(uint32_t id, const std::string& name) {
    Varint(id);
    if (!std::count(known_.begin(), known_.end(), id)) {
      known_.push_back(id);
      Varint(static_cast<uint32_t>(name.size())).Bytes(name);
    }
    return *this;
  }
  // Version 1 string: length and bytes.
  BinaryWriter& String(const std::string& s) {
    return Varint(static_cast<uint32_t>(s.size())).Bytes(s);
  }
  // Version 2 node: text (even length field) or binary data (odd).
  BinaryWriter& Node(const std::string& s, bool binary = false) {
    return Varint(static_cast<uint32_t>(s.size() * 2 + (binary ? 1 : 0))).Bytes(s);
  }
  const std::string& Data() const { return out_; }

 private:
  std::string out_;
  std::vector<uint32_t> known_;
};

}  // namespace xml_test
