// What the fuzz targets share: a check that ends the run on a broken
// property, and the cutting of one input into pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// A property that every input must keep; a violation is a fault like a crash.
#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

namespace fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Pieces of `text` between occurrences of `separator`, at most `limit` of
// them (the last one keeps the rest).
inline std::vector<std::string_view> Split(std::string_view text, std::string_view separator,
                                           size_t limit) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < limit) {
    size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  pieces.push_back(text);
  return pieces;
}

// Bytes widened unit by unit (Latin-1), and pairs of bytes read as UTF-16.
inline std::u16string WidenBytes(std::string_view text) {
  std::u16string out;
  for (char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}

inline std::u16string PairsAsUtf16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i]) |
                                        static_cast<unsigned char>(text[i + 1]) << 8));
  return out;
}

// A small deterministic sequence of piece sizes (1 to 16) derived from the
// input, so that each input is also read in its own irregular pieces.
class PieceSizes {
 public:
  PieceSizes(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) state_ = state_ * 31 + data[i];
  }
  size_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return 1 + (state_ % 16);
  }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace fuzz
