// Default bodies of the file interfaces (core/include/file/file.h).
#include "core/include/file/file.h"

#include "core/common/error_codes.h"

LYT_SOURCE_FILE("core/file/file");

namespace {

// The not-supported errors of the defaults name the header that declares them.
constexpr const char* kFileHeaderPath = "core/include/file/file";

Common::ErrorSite HeaderSite(const char* method, uint32_t line) {
  return {Common::SiteFileConstant(kFileHeaderPath) + line, kFileHeaderPath, method, line};
}

}  // namespace

void raccess_file::Rewind() {
  Seek(0);
}

uint64_t raccess_file::GetSize() {
  const uint64_t position = SeekCurrent(0);
  const uint64_t size = SeekEnd(0);
  Seek(position);
  return size;
}

void raccess_file::Unlock(uint64_t, uint64_t) {
  SetLastErrorIfClear(Common::Error::File(Common::kErrNotSupported, HeaderSite("Unlock", 53)));
}

void ri_file::LockShared(uint64_t, uint64_t, bool) {
  SetLastErrorIfClear(Common::Error::File(Common::kErrNotSupported, HeaderSite("LockShared", 61)));
}
