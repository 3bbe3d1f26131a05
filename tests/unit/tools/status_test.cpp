// Host statuses as the tools report them: the errno table (every row) and
// the readable text of an error line.
#include <gtest/gtest.h>

#include <cerrno>

#include "lytfs.h"
#include "tools/common/status.h"

namespace {

TEST(ToolStatus, EveryRowOfTheErrnoTable) {
  struct Row {
    uint32_t status;
    int error;
  } rows[] = {
      {LYTFS_OK, 0},
      {LYTFS_ERR_NOT_FOUND, ENOENT},
      {LYTFS_ERR_EXISTS, EEXIST},
      {LYTFS_ERR_NOT_SUPPORTED, EOPNOTSUPP},
      {LYTFS_ERR_BUSY, EBUSY},
      {LYTFS_ERR_FILE_OPEN, EBUSY},
      {LYTFS_ERR_OBJECTS_OPEN, EBUSY},
      {0x00040014u, EACCES},
      {LYTFS_ERR_READ_ONLY, EROFS},
      {LYTFS_ERR_DISK_FULL, ENOSPC},
      // Everything else is an I/O error.
      {LYTFS_ERR_INVALID_USAGE, EIO},
      {LYTFS_ERR_INVALID_HANDLE, EIO},
      {LYTFS_ERR_CONFIGURATION, EIO},
      {0x02260007u, EIO},
      {0x02800000u + 500, EIO},
      {0x00040011u, EIO},  // a file code the library maps before it reaches a host
      {0xffffffffu, EIO},
  };
  for (const Row& row : rows)
    EXPECT_EQ(LytTools::StatusToErrno(row.status), row.error) << std::hex << row.status;
}

TEST(ToolStatus, TextNamesTheMeaningAndTheCode) {
  struct Row {
    uint32_t status;
    const char* text;
  } rows[] = {
      {LYTFS_ERR_NOT_FOUND, "not found (0x02850002)"},
      {LYTFS_ERR_EXISTS, "already exists (0x02850011)"},
      {LYTFS_ERR_NOT_SUPPORTED, "not supported (0x02850012)"},
      {LYTFS_ERR_FILE_OPEN, "the file is open (0x02850008)"},
      {0x00040014u, "access denied (0x00040014)"},
      {LYTFS_ERR_CONFIGURATION, "configuration error (0x003b0001)"},
      {0x02260007u, "network failure (libcurl 7) (0x02260007)"},
      {0x02800000u + 403, "unexpected HTTP status 403 (0x02800193)"},
      {0x02820002u, "malformed response from the storage service (0x02820002)"},
      {0x12345678u, "error (0x12345678)"},
  };
  for (const Row& row : rows) EXPECT_EQ(LytTools::StatusText(row.status), row.text);
}

}  // namespace
