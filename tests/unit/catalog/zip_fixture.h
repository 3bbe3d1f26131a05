// Helpers for archive tests: in-memory archive sources, catalogs with chosen
// texts, and fixture files next to the test binary.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/archive_writer.h"
#include "core/common/error_codes.h"
#include "core/file/zipfile.h"

namespace CatalogTest {

inline constexpr Common::ErrorSite kFixtureSite{1, "tests/unit/catalog/zip_fixture", "Fixture", 1};

// Serves an archive from memory; optionally fails every read that reaches
// `fail_from` or beyond.
class MemorySource : public Common::zip_source {
 public:
  explicit MemorySource(std::string bytes, uint64_t fail_from = UINT64_MAX)
      : bytes_(std::move(bytes)), fail_from_(fail_from) {}
  Common::Error ReadAt(uint64_t offset, void* buffer, size_t size, size_t& done) override {
    done = 0;
    if (offset + size > fail_from_) return Common::Error::File(Common::kErrRead, kFixtureSite);
    if (offset >= bytes_.size()) return Common::Success();
    done = std::min<size_t>(size, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, done);
    return Common::Success();
  }
  Common::Error GetSize(uint64_t& size) override {
    size = bytes_.size();
    return Common::Success();
  }

 private:
  std::string bytes_;
  uint64_t fail_from_;
};

inline std::shared_ptr<Common::zip_file_state> OpenMemoryArchive(std::string bytes,
                                                                 Common::Error& error,
                                                                 uint64_t fail_from = UINT64_MAX) {
  return Common::ReadZipArchive(std::make_unique<MemorySource>(std::move(bytes), fail_from), error);
}

// A catalog whose entry at key 8 is `product` and whose key 12 is `second`.
inline std::string SmallCatalog(const std::u16string& product,
                                const std::u16string& second = u"second") {
  return Catalog::BuildCatalog({product, second});
}

// The directory for this test's fixture files, next to the test binary so
// that separate build trees never share it.
inline std::string FixtureDir(const std::string& name) {
  const std::string& own = Common::OwnPath();
  std::string dir = own.substr(0, own.rfind('/')) + "/catalog_fixtures";
  ::mkdir(dir.c_str(), 0755);
  dir += "/" + name;
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Rewrites the recorded sizes of the only member of an archive made by
// BuildZip (no comment) in both of its headers, so that they still agree.
inline std::string WithRecordedSizes(std::string zip, uint32_t compressed, uint32_t size) {
  uint32_t central = 0;
  std::memcpy(&central, zip.data() + zip.size() - 22 + 16, 4);
  Catalog::SetU32(zip, 18, compressed);
  Catalog::SetU32(zip, 22, size);
  Catalog::SetU32(zip, central + 20, compressed);
  Catalog::SetU32(zip, central + 24, size);
  return zip;
}

// Reads a whole member through the reader in pieces of `piece` bytes.
inline Common::Error ReadMember(const std::shared_ptr<Common::zip_file_state>& archive,
                                const char16_t* name, std::string& out, size_t piece = 4096) {
  uint32_t index = 0;
  Common::zip_entry entry;
  Common::Error error;
  if (!Common::FindZipEntry(archive, name, index, entry, error))
    return error.IsFailure() ? error : Common::Error::File(Common::kErrNotFound, kFixtureSite);
  Common::zip_member_reader reader;
  if (Common::Error e = reader.Open(archive, entry); e.IsFailure()) return e;
  out.clear();
  std::string buffer(piece, '\0');
  for (;;) {
    size_t got = 0;
    Common::Error e = reader.Read(buffer.data(), buffer.size(), got);
    out.append(buffer.data(), got);
    if (e.IsFailure()) return e;
    if (got == 0) return Common::Success();
  }
}

}  // namespace CatalogTest
