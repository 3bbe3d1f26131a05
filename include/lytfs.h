/*
 * lytfs.h: the C interface between a host file-system framework and the
 * liblyt_backend_azure storage backend.
 *
 * The library exports two functions, lytfs_mount and lytfs_umount. A
 * successful mount fills a lytfs_mount_t with an opaque mount handle and a
 * table of 23 asynchronous operations. Every operation and both entry points
 * return at once and report their outcome later by calling the host's
 * completion callback with (user data, 32-bit status); 0 means success.
 * Buffers, records and out-parameters passed to an operation must stay valid
 * until its callback has run; out-parameters are written before it runs.
 *
 * All records are plain C structures with natural alignment on 64-bit Linux;
 * their layout is part of the interface and is pinned by the assertions at
 * the end of this header.
 */
#ifndef LYTFS_H
#define LYTFS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Host status codes --------------------------------------------------- */

#define LYTFS_OK 0u
/* The path does not exist. */
#define LYTFS_ERR_NOT_FOUND 0x02850002u
/* The object is busy: operations on it are still queued or running. */
#define LYTFS_ERR_BUSY 0x02850003u
/* Unmount refused: files or directories are still open. */
#define LYTFS_ERR_OBJECTS_OPEN 0x02850004u
/* The object's task limit is reached (a directory admits one task at a time). */
#define LYTFS_ERR_TASK_LIMIT 0x02850006u
/* The open mode does not allow the request (a read on a write-only handle). */
#define LYTFS_ERR_ACCESS_MODE 0x02850007u
/* A file to be renamed is open. */
#define LYTFS_ERR_FILE_OPEN 0x02850008u
/* The readdir buffer is smaller than LYTFS_READDIR_MIN_BUFFER bytes. */
#define LYTFS_ERR_READDIR_BUFFER 0x02850009u
/* readdir after the end of the listing. */
#define LYTFS_ERR_READDIR_END 0x0285000au
/* The entry already exists. */
#define LYTFS_ERR_EXISTS 0x02850011u
/* The operation is not supported. */
#define LYTFS_ERR_NOT_SUPPORTED 0x02850012u

/* File error codes that reach the host unchanged (the most common ones). */
#define LYTFS_ERR_DISK_FULL 0x00040004u
#define LYTFS_ERR_OPEN_FAILED 0x00040007u
#define LYTFS_ERR_READ_ONLY 0x0004000cu
#define LYTFS_ERR_INVALID_USAGE 0x0004001fu
#define LYTFS_ERR_INVALID_HANDLE 0x00040025u
#define LYTFS_ERR_CHANGED 0x00040026u
/* The operation was canceled: an open or opendir issued after the unmount began. */
#define LYTFS_ERR_CANCELED 0x0004000fu
/* A configuration error of the mount. */
#define LYTFS_ERR_CONFIGURATION 0x003b0001u

/* ---- Open flags ----------------------------------------------------------- */

#define LYTFS_O_ACCESS_MASK 0x3u
#define LYTFS_O_RDONLY 0x1u
#define LYTFS_O_RDWR 0x2u
#define LYTFS_O_WRONLY 0x3u
/* Create the file if it does not exist. */
#define LYTFS_O_CREATE 0x10u
/* Create or empty the file. */
#define LYTFS_O_TRUNC 0x20u
/* With LYTFS_O_CREATE: fail if the entry exists. */
#define LYTFS_O_EXCL 0x40u
/* Append mode. */
#define LYTFS_O_APPEND 0x80u
/* Open without holding a lock for the lifetime of the open. */
#define LYTFS_O_SHARE 0x100u

/* ---- lock modes ------------------------------------------------------------ */

#define LYTFS_LOCK_UNLOCK 0u
#define LYTFS_LOCK_SHARED 1u
#define LYTFS_LOCK_EXCLUSIVE 2u

/* ---- Directory entry records (readdir) ------------------------------------ */

/* Smallest readdir buffer: 64 KiB + 16. */
#define LYTFS_READDIR_MIN_BUFFER 65552u
/* Offsets inside an entry record; entries follow each other with no padding. */
#define LYTFS_DIRENT_ID_OFFSET 0u        /* uint64_t file identifier */
#define LYTFS_DIRENT_NAME_SIZE_OFFSET 8u /* uint16_t name bytes incl. zero; 0 = end */
#define LYTFS_DIRENT_TYPE_OFFSET 10u     /* uint8_t LYTFS_DT_* */
#define LYTFS_DIRENT_NAME_OFFSET 11u     /* UTF-8 name and its terminating zero */
/* The end record: its name_size is 0; its id bytes are not written. */
#define LYTFS_DIRENT_END_SIZE 10u
#define LYTFS_DT_OTHER 0u
#define LYTFS_DT_REG 1u
#define LYTFS_DT_DIR 2u

/* ---- Records --------------------------------------------------------------- */

/* Completion callback: receives the user data given with the call and the status. */
typedef void (*lytfs_callback_t)(void* user_data, uint32_t status);

typedef struct lytfs_params {
  /* Path of the XML configuration file; null counts as an empty path. */
  const char* config_path;
} lytfs_params_t;

struct lytfs_ops;

typedef struct lytfs_mount {
  void* handle;                /* mount handle: first argument of every operation */
  const struct lytfs_ops* ops; /* the operations table */
  uint64_t ops_size;           /* size of the table in bytes: LYTFS_OPS_SIZE */
} lytfs_mount_t;

/* Filled by stat and fstat; every byte not named here is zero. Times are
 * milliseconds since 1970-01-01 UTC. The record carries no file type. */
typedef struct lytfs_stat {
  uint64_t dev; /* (major << 32) + minor */
  uint64_t ino;
  uint64_t size;
  uint64_t blksize; /* always 4096 */
  uint64_t allocated;
  int64_t atime;
  int64_t mtime;
  int64_t ctime;
  uint8_t reserved[128];
} lytfs_stat_t;

typedef struct lytfs_readdir_status {
  void* buffer;  /* receives entry records */
  uint64_t size; /* in: buffer size (>= LYTFS_READDIR_MIN_BUFFER); out: bytes filled */
} lytfs_readdir_status_t;

typedef struct lytfs_alloc_status {
  int64_t offset;      /* in: where the query starts; out: as the file left it */
  uint64_t* entries;   /* receives the allocation entries */
  uint64_t count;      /* in: capacity of entries; out: entries written */
  uint64_t block_size; /* out: bytes described by each entry */
  uint64_t total;      /* out: entry count reported by the file before merging */
} lytfs_alloc_status_t;

typedef struct lytfs_append_status {
  uint64_t written;      /* bytes appended by this call */
  uint64_t flushed_size; /* file size recorded at the handle's last flush */
} lytfs_append_status_t;

/* ---- The operations table ----------------------------------------------------
 * h is the mount handle, fh a handle from open, dh one from opendir. Paths are
 * zero-terminated UTF-8. Every entry returns at once; the outcome arrives
 * through the callback. */
typedef struct lytfs_ops {
  void (*open)(void* h, const char* path, uint32_t flags, uint64_t* fh, lytfs_callback_t cb,
               void* user_data);
  void (*close)(void* h, uint64_t fh, lytfs_callback_t cb, void* user_data);
  void (*read)(void* h, uint64_t fh, void* buffer, uint64_t size, uint64_t offset, uint64_t* count,
               lytfs_callback_t cb, void* user_data);
  void (*append)(void* h, uint64_t fh, const void* data, uint64_t size, uint8_t flag,
                 lytfs_append_status_t* status, lytfs_callback_t cb, void* user_data);
  void (*pad)(void* h, uint64_t fh, uint64_t* value, lytfs_callback_t cb, void* user_data);
  void (*sync)(void* h, uint64_t fh, lytfs_callback_t cb, void* user_data);
  void (*fstat)(void* h, uint64_t fh, lytfs_stat_t* st, lytfs_callback_t cb, void* user_data);
  void (*write)(void* h, uint64_t fh, const void* data, uint64_t size, uint64_t offset,
                uint64_t* count, lytfs_callback_t cb, void* user_data);
  void (*truncate)(void* h, uint64_t fh, uint64_t size, lytfs_callback_t cb, void* user_data);
  void (*lock)(void* h, uint64_t fh, uint32_t mode, lytfs_callback_t cb, void* user_data);
  void (*sparse)(void* h, uint64_t fh, const uint64_t* values, uint64_t count, lytfs_callback_t cb,
                 void* user_data);
  void (*rename)(void* h, const char* old_path, const char* new_path, lytfs_callback_t cb,
                 void* user_data);
  void (*unlink)(void* h, const char* path, lytfs_callback_t cb, void* user_data);
  void (*rmdir)(void* h, const char* path, lytfs_callback_t cb, void* user_data);
  void (*mkdir)(void* h, const char* path, lytfs_callback_t cb, void* user_data);
  void (*stat)(void* h, const char* path, lytfs_stat_t* st, lytfs_callback_t cb, void* user_data);
  void (*opendir)(void* h, const char* path, uint64_t* dh, lytfs_callback_t cb, void* user_data);
  void (*readdir)(void* h, uint64_t dh, lytfs_readdir_status_t* status, lytfs_callback_t cb,
                  void* user_data);
  void (*closedir)(void* h, uint64_t dh, lytfs_callback_t cb, void* user_data);
  void (*get_alloc_info)(void* h, uint64_t fh, lytfs_alloc_status_t* status, lytfs_callback_t cb,
                         void* user_data);
  void (*clone)(void* h, const char* source_path, const char* target_path, lytfs_callback_t cb,
                void* user_data);
  void (*rename_safe)(void* h, const char* old_path, const char* new_path, lytfs_callback_t cb,
                      void* user_data);
  void (*swap)(void* h, uint64_t fh1, uint64_t fh2, lytfs_callback_t cb, void* user_data);
} lytfs_ops_t;

#define LYTFS_OPS_COUNT 23u
#define LYTFS_OPS_SIZE 184u

/* ---- Entry points ------------------------------------------------------------ */

/* Starts the mount and returns at once. On success *mount is filled before the
 * callback runs; on failure it is left untouched. Both records must stay valid
 * until the callback has run. */
void lytfs_mount(const lytfs_params_t* params, lytfs_mount_t* mount, lytfs_callback_t cb,
                 void* user_data);
/* Starts the unmount of a mount filled by a successful lytfs_mount and returns
 * at once. Refused with LYTFS_ERR_OBJECTS_OPEN while handles are open. */
void lytfs_umount(const lytfs_mount_t* mount, lytfs_callback_t cb, void* user_data);

typedef void (*lytfs_mount_fn)(const lytfs_params_t*, lytfs_mount_t*, lytfs_callback_t, void*);
typedef void (*lytfs_umount_fn)(const lytfs_mount_t*, lytfs_callback_t, void*);

/* ---- Layout ---------------------------------------------------------------- */

#ifdef __cplusplus
#define LYTFS_STATIC_ASSERT(expr, text) static_assert(expr, text)
#else
#define LYTFS_STATIC_ASSERT(expr, text) _Static_assert(expr, text)
#endif

LYTFS_STATIC_ASSERT(sizeof(void*) == 8, "64-bit only");
LYTFS_STATIC_ASSERT(sizeof(lytfs_params_t) == 8, "lytfs_params_t");
LYTFS_STATIC_ASSERT(sizeof(lytfs_mount_t) == 24, "lytfs_mount_t");
LYTFS_STATIC_ASSERT(offsetof(lytfs_mount_t, ops) == 8, "lytfs_mount_t.ops");
LYTFS_STATIC_ASSERT(offsetof(lytfs_mount_t, ops_size) == 16, "lytfs_mount_t.ops_size");
LYTFS_STATIC_ASSERT(sizeof(lytfs_stat_t) == 192, "lytfs_stat_t");
LYTFS_STATIC_ASSERT(offsetof(lytfs_stat_t, ino) == 8, "lytfs_stat_t.ino");
LYTFS_STATIC_ASSERT(offsetof(lytfs_stat_t, size) == 16, "lytfs_stat_t.size");
LYTFS_STATIC_ASSERT(offsetof(lytfs_stat_t, blksize) == 24, "lytfs_stat_t.blksize");
LYTFS_STATIC_ASSERT(offsetof(lytfs_stat_t, allocated) == 32, "lytfs_stat_t.allocated");
LYTFS_STATIC_ASSERT(offsetof(lytfs_stat_t, atime) == 40, "lytfs_stat_t.atime");
LYTFS_STATIC_ASSERT(offsetof(lytfs_stat_t, mtime) == 48, "lytfs_stat_t.mtime");
LYTFS_STATIC_ASSERT(offsetof(lytfs_stat_t, ctime) == 56, "lytfs_stat_t.ctime");
LYTFS_STATIC_ASSERT(sizeof(lytfs_readdir_status_t) == 16, "lytfs_readdir_status_t");
LYTFS_STATIC_ASSERT(offsetof(lytfs_readdir_status_t, size) == 8, "lytfs_readdir_status_t.size");
LYTFS_STATIC_ASSERT(sizeof(lytfs_alloc_status_t) == 40, "lytfs_alloc_status_t");
LYTFS_STATIC_ASSERT(offsetof(lytfs_alloc_status_t, entries) == 8, "lytfs_alloc_status_t");
LYTFS_STATIC_ASSERT(offsetof(lytfs_alloc_status_t, count) == 16, "lytfs_alloc_status_t");
LYTFS_STATIC_ASSERT(offsetof(lytfs_alloc_status_t, block_size) == 24, "lytfs_alloc_status_t");
LYTFS_STATIC_ASSERT(offsetof(lytfs_alloc_status_t, total) == 32, "lytfs_alloc_status_t");
LYTFS_STATIC_ASSERT(sizeof(lytfs_append_status_t) == 16, "lytfs_append_status_t");
LYTFS_STATIC_ASSERT(offsetof(lytfs_append_status_t, flushed_size) == 8,
                    "lytfs_append_status_t.flushed_size");
LYTFS_STATIC_ASSERT(sizeof(lytfs_ops_t) == LYTFS_OPS_SIZE, "lytfs_ops_t");
LYTFS_STATIC_ASSERT(LYTFS_OPS_SIZE == LYTFS_OPS_COUNT * 8, "lytfs_ops_t entries");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, open) == 0 * 8, "ops.open");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, close) == 1 * 8, "ops.close");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, read) == 2 * 8, "ops.read");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, append) == 3 * 8, "ops.append");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, pad) == 4 * 8, "ops.pad");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, sync) == 5 * 8, "ops.sync");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, fstat) == 6 * 8, "ops.fstat");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, write) == 7 * 8, "ops.write");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, truncate) == 8 * 8, "ops.truncate");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, lock) == 9 * 8, "ops.lock");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, sparse) == 10 * 8, "ops.sparse");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, rename) == 11 * 8, "ops.rename");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, unlink) == 12 * 8, "ops.unlink");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, rmdir) == 13 * 8, "ops.rmdir");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, mkdir) == 14 * 8, "ops.mkdir");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, stat) == 15 * 8, "ops.stat");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, opendir) == 16 * 8, "ops.opendir");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, readdir) == 17 * 8, "ops.readdir");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, closedir) == 18 * 8, "ops.closedir");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, get_alloc_info) == 19 * 8, "ops.get_alloc_info");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, clone) == 20 * 8, "ops.clone");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, rename_safe) == 21 * 8, "ops.rename_safe");
LYTFS_STATIC_ASSERT(offsetof(lytfs_ops_t, swap) == 22 * 8, "ops.swap");

#ifdef __cplusplus
}
#endif

#endif /* LYTFS_H */
