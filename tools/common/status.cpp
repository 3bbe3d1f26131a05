/*
 * Turns a library status into a short English meaning, into that meaning followed by its hex code,
 * and into an errno; the meaning comes first from an exact-match table, then from families
 * recognised by the top 16 bits.
 */
#include "tools/common/status.h"

#include <cerrno>
#include <cstdio>

#include "lytfs.h"

namespace LytTools {

namespace {

// One row of the exact-match table: a status and its lower-case text.
struct Meaning {
  uint32_t status;
  const char* text;
};

// Host codes of the library and the file error codes that reach the host
// unchanged; the texts follow the library's own messages, shortened.
constexpr Meaning kMeanings[] = {
    {LYTFS_OK, "success"},
    {LYTFS_ERR_NOT_FOUND, "not found"},
    {LYTFS_ERR_BUSY, "busy"},
    {LYTFS_ERR_OBJECTS_OPEN, "files or directories are still open"},
    {LYTFS_ERR_TASK_LIMIT, "too many operations queued on the object"},
    {LYTFS_ERR_ACCESS_MODE, "the open mode does not allow this"},
    {LYTFS_ERR_FILE_OPEN, "the file is open"},
    {LYTFS_ERR_READDIR_BUFFER, "listing buffer too small"},
    {LYTFS_ERR_READDIR_END, "end of the listing"},
    {LYTFS_ERR_EXISTS, "already exists"},
    {LYTFS_ERR_NOT_SUPPORTED, "not supported"},
    {0x00040001u, "read error"},
    {0x00040002u, "end of file"},
    {0x00040003u, "write error"},
    {LYTFS_ERR_DISK_FULL, "disk full"},
    {0x00040006u, "out of memory"},
    {LYTFS_ERR_OPEN_FAILED, "cannot open"},
    {0x00040008u, "cannot delete"},
    {0x00040009u, "cannot rename"},
    {0x0004000au, "cannot create"},
    {LYTFS_ERR_READ_ONLY, "read-only"},
    {0x0004000du, "corrupted"},
    {0x0004000fu, "canceled"},
    {0x00040014u, "access denied"},
    {0x0004001au, "recovery failed"},
    {LYTFS_ERR_INVALID_USAGE, "invalid usage"},
    {0x00040021u, "unsupported API version or file type"},
    {0x00040023u, "security error"},
    {LYTFS_ERR_INVALID_HANDLE, "invalid handle"},
    {LYTFS_ERR_CHANGED, "changed by someone else"},
    {0x00040029u, "cannot resolve the name"},
    {0x0004002eu, "copy failed"},
    {LYTFS_ERR_CONFIGURATION, "configuration error"},
    {0x0000fff2u, "out of memory"},
};

}  // namespace

// A linear scan in which the first equal row wins, so a status listed twice would take its first
// text.
std::string StatusMeaning(uint32_t status) {
  for (const Meaning& m : kMeanings)
    if (m.status == status) return m.text;
  char text[64];
  // Families whose low bits carry a number of their own.
  switch (status & 0xffff0000u) {
    case 0x02260000u:
      std::snprintf(text, sizeof text, "network failure (libcurl %u)", status & 0xffffu);
      return text;
    case 0x02800000u:
      std::snprintf(text, sizeof text, "unexpected HTTP status %u", status & 0xffffu);
      return text;
    case 0x02820000u:
      return "malformed response from the storage service";
    default:
      return "error";
  }
}

std::string StatusText(uint32_t status) {
  char code[16];
  // The code is always eight hex digits with a 0x prefix, such as 0x02850002; the 16-byte buffer
  // holds those ten characters and the terminator.
  std::snprintf(code, sizeof code, "0x%08x", status);
  return StatusMeaning(status) + " (" + code + ")";
}

int StatusToErrno(uint32_t status) {
  struct Row {
    uint32_t status;
    int error;
  };
  // Busy, file open and objects open all map to EBUSY, so the errno alone cannot tell them apart.
  static constexpr Row kTable[] = {
      {LYTFS_OK, 0},
      {LYTFS_ERR_NOT_FOUND, ENOENT},
      {LYTFS_ERR_EXISTS, EEXIST},
      {LYTFS_ERR_NOT_SUPPORTED, EOPNOTSUPP},
      {LYTFS_ERR_BUSY, EBUSY},
      {LYTFS_ERR_FILE_OPEN, EBUSY},
      {LYTFS_ERR_OBJECTS_OPEN, EBUSY},
      {0x00040014u, EACCES},  // access denied
      {LYTFS_ERR_READ_ONLY, EROFS},
      {LYTFS_ERR_DISK_FULL, ENOSPC},
  };
  for (const Row& row : kTable)
    if (row.status == status) return row.error;
  // Every status not listed, including the network and HTTP families, becomes EIO.
  return EIO;
}

}  // namespace LytTools
