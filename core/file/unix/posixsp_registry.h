// The process-wide descriptor registry under the POSIX file store.
//
// POSIX record locks belong to the process, not to the descriptor: two
// descriptors of one file in one process never conflict, and closing any of
// them drops every lock the process holds on the file. The registry keeps one
// object per file (by device and inode) with a table of the ranges each
// descriptor holds, so that locks conflict between descriptors inside the
// process as they do between processes, and it keeps descriptors whose close
// would drop another descriptor's locks in a pool for reuse instead of
// closing them.
//
// Every function returns 0 or an error number; none sets a Common::Error.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>

namespace posix_registry {

// Opens `path` and registers the descriptor (stored in *fd).
int Open(const char* path, int flags, mode_t mode, int* fd);

// Unregisters and releases the descriptor: its ranges are unlocked, and the
// descriptor is closed or, while other descriptors of the file hold locks,
// kept for reuse.
int Close(int fd);

// A record-lock request on a registered descriptor, in the shape of fcntl:
// F_SETLK or F_SETLKW with l_whence SEEK_SET; l_type F_RDLCK, F_WRLCK or
// F_UNLCK; l_len 0 means to the end of the file.
int Lock(int fd, int command, const struct flock* request);

// For tests: the number of files, registered descriptors and pooled
// descriptors the registry holds, and of lock requests queued waiting.
struct Counts {
  size_t files = 0;
  size_t descriptors = 0;
  size_t pooled = 0;
  size_t waiting = 0;
};
Counts CountsForTest();

}  // namespace posix_registry
