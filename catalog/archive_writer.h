// Writers for the binary message catalog and for the small ZIP archives that
// carry it. Used by the build step that makes the library's archive and by
// tests that build their own archives (including deliberately broken ones).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Catalog {

inline constexpr uint32_t kCatalogFormatMark = 211;

inline void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

inline void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void SetU32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The catalog file: total size, format mark, a table whose entry i (at offset
// 8 + 4i) holds the distance from the entry to string i, then the strings as
// zero-terminated UTF-16LE.
inline std::string BuildCatalog(const std::vector<std::u16string>& texts) {
  std::string out;
  PutU32(out, 0);
  PutU32(out, kCatalogFormatMark);
  const size_t table = out.size();
  out.append(4 * texts.size(), '\0');
  for (size_t i = 0; i < texts.size(); ++i) {
    const size_t entry = table + 4 * i;
    SetU32(out, entry, static_cast<uint32_t>(out.size() - entry));
    for (char16_t c : texts[i]) PutU16(out, c);
    PutU16(out, 0);
  }
  SetU32(out, 0, static_cast<uint32_t>(out.size()));
  return out;
}

// Raw deflate (no zlib header), as ZIP method 8 stores it.
inline std::string Deflate(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

struct ZipMember {
  std::string name;
  std::string data;  // uncompressed content
  // 0 stores, 8 deflates; any other method stores the bytes under that label.
  uint16_t method = 8;
  // Recorded CRC-32 in both headers instead of the true one.
  std::optional<uint32_t> crc;
};

// A one-disk ZIP archive (no ZIP64) with fixed timestamps, so that the same
// input always gives the same bytes.
inline std::string BuildZip(const std::vector<ZipMember>& members,
                            const std::string& comment = std::string()) {
  constexpr uint16_t kDosTime = 0;
  constexpr uint16_t kDosDate = (1 << 5) | 1;  // 1980-01-01
  std::string out;
  std::string central;
  for (const ZipMember& m : members) {
    const std::string body = m.method == 8 ? Deflate(m.data) : m.data;
    const uint32_t crc =
        m.crc ? *m.crc
              : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()),
                                            static_cast<uInt>(m.data.size())));
    const uint32_t local_offset = static_cast<uint32_t>(out.size());
    PutU32(out, 0x04034B50);
    PutU16(out, 20);
    PutU16(out, 0);
    PutU16(out, m.method);
    PutU16(out, kDosTime);
    PutU16(out, kDosDate);
    PutU32(out, crc);
    PutU32(out, static_cast<uint32_t>(body.size()));
    PutU32(out, static_cast<uint32_t>(m.data.size()));
    PutU16(out, static_cast<uint16_t>(m.name.size()));
    PutU16(out, 0);
    out += m.name;
    out += body;

    PutU32(central, 0x02014B50);
    PutU16(central, (3 << 8) | 20);  // made on Unix
    PutU16(central, 20);
    PutU16(central, 0);
    PutU16(central, m.method);
    PutU16(central, kDosTime);
    PutU16(central, kDosDate);
    PutU32(central, crc);
    PutU32(central, static_cast<uint32_t>(body.size()));
    PutU32(central, static_cast<uint32_t>(m.data.size()));
    PutU16(central, static_cast<uint16_t>(m.name.size()));
    PutU16(central, 0);               // extra field
    PutU16(central, 0);               // comment
    PutU16(central, 0);               // disk
    PutU16(central, 0);               // internal attributes
    PutU32(central, 0100644u << 16);  // external attributes: regular file 0644
    PutU32(central, local_offset);
    central += m.name;
  }
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  PutU32(out, 0x06054B50);
  PutU16(out, 0);
  PutU16(out, 0);
  PutU16(out, static_cast<uint16_t>(members.size()));
  PutU16(out, static_cast<uint16_t>(members.size()));
  PutU32(out, static_cast<uint32_t>(central.size()));
  PutU32(out, central_offset);
  PutU16(out, static_cast<uint16_t>(comment.size()));
  out += comment;
  return out;
}

}  // namespace Catalog
