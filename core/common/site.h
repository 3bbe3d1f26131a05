// Error and trace sites: every error is made at a site that names its source
// file, method and line, and a 64-bit tag unique to that line.
#pragma once

#include <cstdint>

namespace Common {

struct ErrorSite {
  uint64_t tag = 0;              // per-file constant + line
  const char* file = nullptr;    // source path without extension, e.g. "core/common/error"
  const char* method = nullptr;  // method name, e.g. "AddPosixError"
  uint32_t line = 0;
};

// The per-file tag constant: a 64-bit FNV-1a hash of the source path with the
// low 24 bits cleared, so that constant + line stays unique per site and the
// constant is stable from build to build.
constexpr uint64_t SiteFileConstant(const char* path) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const char* p = path; *p; ++p) {
    h ^= static_cast<unsigned char>(*p);
    h *= 0x100000001b3ull;
  }
  return h & ~uint64_t{0xFFFFFF};
}

}  // namespace Common

// Declares the source path of a .cpp file; put it once at the top of every
// file that makes errors or traces, outside any namespace:
//   LYT_SOURCE_FILE("core/network/storage/backend/rio_dir/mount_handler");
#define LYT_SOURCE_FILE(path)                                                   \
  namespace {                                                                   \
  [[maybe_unused]] constexpr const char* kLytSourcePath = path;                 \
  [[maybe_unused]] constexpr uint64_t kLytSourceTag = ::Common::SiteFileConstant(path); \
  }

// The site of the current line in the current function.
#define LYT_SITE \
  (::Common::ErrorSite{kLytSourceTag + __LINE__, kLytSourcePath, __func__, __LINE__})

// The site of the current line of a header, for bodies written in the header
// whose errors name it: LYT_HEADER_SITE("core/include/file/dir"). (LYT_SITE
// there would name whichever .cpp file includes the header.)
#define LYT_HEADER_SITE(path) \
  (::Common::ErrorSite{::Common::SiteFileConstant(path) + __LINE__, path, __func__, __LINE__})

// A site with a fixed method name and line, for errors whose method and line
// are part of the behaviour callers see.
#define LYT_SITE_AT(method, line)                                                    \
  (::Common::ErrorSite{kLytSourceTag + static_cast<uint64_t>(line), kLytSourcePath, \
                       method, static_cast<uint32_t>(line)})
