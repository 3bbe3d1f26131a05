// lytfs-fuse: mounts the storage as a Linux directory with libfuse3. Loads
// the backend's shared library through the stand-in host, mounts it with
// lytfs_mount and answers the kernel's requests through the operations table.
//
// Threads: libfuse's loop serves requests on several threads at once; each
// request calls the library synchronously through LytHost::Session. Open
// files are `Handle` objects in a table (see `Fs`); their writes pass through
// an AppendOrder so that they reach append in offset order.
#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <fuse.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/lyt_host.h"
#include "tools/common/config_file.h"
#include "tools/common/handles.h"
#include "tools/common/host_setup.h"
#include "tools/common/status.h"
#include "tools/lytfs-fuse/append_order.h"
#include "tools/lytfs-fuse/options.h"

#ifndef LYT_VERSION
#define LYT_VERSION "0.0.0"
#endif

namespace {

using LytTools::StatusToErrno;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitMount = 3;
// The largest write the kernel hands over in one request (its own limit).
constexpr unsigned kMaxWrite = 1u << 20;
// How long a write beyond the end waits, without progress, for the writes
// before it (pieces of one large direct write arrive nearly together).
constexpr auto kGapWait = std::chrono::seconds(2);
// How long a rename, unlink or exclusive open waits for the release of
// handles whose files were already closed by their process: the kernel sends
// release after close() has returned, so a `mv` right after a `cp` may still
// find the copy's handle open in the library.
constexpr auto kReleaseWait = std::chrono::seconds(5);
// After the library refused because of such a handle: a longer wait, once.
constexpr auto kLateReleaseWait = std::chrono::seconds(30);

int g_err = STDERR_FILENO;

void Log(const std::string& line) {
  std::string text = "lytfs-fuse: " + line + "\n";
  (void)!write(g_err, text.data(), text.size());
}

// One open file.
struct Handle {
  Handle(uint64_t fh_in, std::string path_in, uint32_t access_in, uint64_t end, bool append_mode)
      : fh(fh_in),
        path(std::move(path_in)),
        access(access_in),
        writable((access_in & LYTFS_O_ACCESS_MASK) != LYTFS_O_RDONLY),
        order(end, append_mode, kGapWait) {}
  // The library's handle; replaced only when the file is emptied (ftruncate
  // to 0 reopens it).
  std::atomic<uint64_t> fh;
  const std::string path;  // open files cannot be renamed, so the path stays
  const uint32_t access;   // LYTFS_O_* access bits (and LYTFS_O_SHARE) it was opened with
  const bool writable;
  LytTools::AppendOrder order;
  // Set by flush (the process closed a descriptor), cleared by any later
  // write: the handle is probably waiting only for its release.
  std::atomic<bool> closing{false};
};

// One open directory listing. FUSE calls readdir on it one at a time.
struct DirHandle {
  uint64_t dh;       // the library's handle
  std::string path;
  bool read = false;  // listed to the end once: a rewind needs a fresh handle
};

class Fs {
 public:
  explicit Fs(LytHost::Session* session) : s_(*session), uid_(getuid()), gid_(getgid()) {}

  LytHost::Session& s() { return s_; }

  // ---- open handles ---------------------------------------------------------

  void Add(Handle* h) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    handles_.insert(h);
  }
  void Remove(Handle* h) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    handles_.erase(h);
    released_.notify_all();
  }
  // A writable handle of `path`, for sizes that are ahead of the stored ones.
  bool WrittenEnd(const std::string& path, uint64_t* end) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    bool found = false;
    for (Handle* h : handles_) {
      if (h->path == path && h->writable) {
        *end = found ? std::max(*end, h->order.end()) : h->order.end();
        found = true;
      }
    }
    return found;
  }
  // Waits (bounded) until no handle of `path` or below it is only waiting for
  // its release.
  void AwaitReleases(const std::string& path, std::chrono::milliseconds limit = kReleaseWait) {
    std::unique_lock<std::mutex> lock(table_mutex_);
    auto closing = [&] {
      for (Handle* h : handles_)
        if (h->closing && (h->path == path || h->path.compare(0, path.size() + 1, path + "/") == 0))
          return true;
      return false;
    };
    released_.wait_for(lock, limit, [&] { return !closing(); });
  }
  // Whether this mount holds a handle of `path` that is only waiting for its
  // release: an operation the library refused because the file is open may
  // succeed once the release has arrived.
  bool Closing(const std::string& path) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    for (Handle* h : handles_)
      if (h->closing && h->path == path) return true;
    return false;
  }
  // Every handle still open (at unmount).
  std::vector<Handle*> TakeAll() {
    std::lock_guard<std::mutex> lock(table_mutex_);
    std::vector<Handle*> all(handles_.begin(), handles_.end());
    handles_.clear();
    return all;
  }
  std::vector<DirHandle*> TakeAllDirs() {
    std::lock_guard<std::mutex> lock(table_mutex_);
    std::vector<DirHandle*> all(dirs_.begin(), dirs_.end());
    dirs_.clear();
    return all;
  }
  void AddDir(DirHandle* d) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    dirs_.insert(d);
  }
  bool RemoveDir(DirHandle* d) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    return dirs_.erase(d) != 0;
  }

  // ---- entry types ------------------------------------------------------------
  // The library's stat record carries no type; listings do. Types seen in
  // listings and made by this mount are remembered; a path not seen yet is
  // looked up in its parent's listing.

  void SetType(const std::string& path, uint8_t type) {
    std::lock_guard<std::mutex> lock(types_mutex_);
    types_[path] = type;
  }
  void ForgetType(const std::string& path) {
    std::lock_guard<std::mutex> lock(types_mutex_);
    auto it = types_.lower_bound(path);
    while (it != types_.end() &&
           (it->first == path || it->first.compare(0, path.size() + 1, path + "/") == 0))
      it = types_.erase(it);
  }
  void MoveType(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(types_mutex_);
    auto it = types_.find(from);
    uint8_t type = it == types_.end() ? LYTFS_DT_OTHER : it->second;
    for (auto i = types_.lower_bound(from); i != types_.end() &&
                                            (i->first == from || i->first.compare(0, from.size() + 1, from + "/") == 0);)
      i = types_.erase(i);
    for (auto i = types_.lower_bound(to);
         i != types_.end() && (i->first == to || i->first.compare(0, to.size() + 1, to + "/") == 0);)
      i = types_.erase(i);
    if (type != LYTFS_DT_OTHER) types_[to] = type;
  }

  uint8_t TypeOf(const std::string& path) {
    if (path == "/" || path.find('/', 1) == std::string::npos) return LYTFS_DT_DIR;  // root, containers
    {
      std::lock_guard<std::mutex> lock(types_mutex_);
      auto it = types_.find(path);
      if (it != types_.end()) return it->second;
    }
    std::string parent = path.substr(0, path.rfind('/'));
    std::vector<LytHost::DirEntry> entries;
    if (List(parent, &entries) == 0) {
      std::string name = path.substr(path.rfind('/') + 1);
      for (const auto& e : entries)
        if (e.name == name) return e.type == LYTFS_DT_DIR ? LYTFS_DT_DIR : LYTFS_DT_REG;
    }
    return LYTFS_DT_REG;
  }

  // Reads a whole listing (and remembers its types); the failure's status.
  uint32_t List(const std::string& path, std::vector<LytHost::DirEntry>* entries) {
    uint64_t dh = 0;
    uint32_t status = s_.Opendir(path, &dh);
    if (status) return status;
    status = ReadAll(path, dh, entries);
    uint32_t closed = LytTools::CloseDir(s_, dh);
    return status ? status : closed;
  }

  uint32_t ReadAll(const std::string& path, uint64_t dh, std::vector<LytHost::DirEntry>* entries) {
    std::vector<char> buffer(LYTFS_READDIR_MIN_BUFFER);
    for (;;) {
      lytfs_readdir_status_t rs{buffer.data(), buffer.size()};
      uint32_t status = s_.Readdir(dh, &rs);
      if (status == LYTFS_ERR_READDIR_END) break;
      if (status) return status;
      bool end = false;
      size_t before = entries->size();
      if (!LytHost::ParseDirEntries(buffer.data(), rs.size, entries, &end)) return 0x00040001u;
      for (size_t i = before; i < entries->size(); ++i) {
        const auto& e = (*entries)[i];
        SetType(path == "/" ? "/" + e.name : path + "/" + e.name,
                e.type == LYTFS_DT_DIR ? LYTFS_DT_DIR : LYTFS_DT_REG);
      }
      if (end || rs.size == 0) break;
    }
    return 0;
  }

  void Fill(struct stat* st, const lytfs_stat_t& ls, bool dir) const {
    std::memset(st, 0, sizeof *st);
    st->st_mode = dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    st->st_nlink = dir ? 2 : 1;
    st->st_uid = uid_;
    st->st_gid = gid_;
    st->st_size = dir ? 0 : static_cast<off_t>(ls.size);
    st->st_blksize = 4096;
    st->st_blocks = dir ? 0 : static_cast<blkcnt_t>((ls.allocated + 511) / 512);
    auto to_ts = [](int64_t ms) {
      struct timespec ts {};
      ts.tv_sec = ms / 1000;
      ts.tv_nsec = (ms % 1000) * 1000000;
      return ts;
    };
    // Directories (markers and containers) carry no time: show the mount's.
    int64_t mtime = ls.mtime ? ls.mtime : mounted_ms_;
    st->st_atim = to_ts(ls.atime ? ls.atime : mtime);
    st->st_mtim = to_ts(mtime);
    st->st_ctim = to_ts(ls.ctime ? ls.ctime : mtime);
  }

 private:
  LytHost::Session& s_;
  const uid_t uid_;
  const gid_t gid_;
  const int64_t mounted_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();

  // Guards handles_ and dirs_; released_ is signalled when a handle goes.
  // Taken by the FUSE threads and, at the end, by the main thread.
  std::mutex table_mutex_;
  std::condition_variable released_;
  std::set<Handle*> handles_;
  std::set<DirHandle*> dirs_;

  // Guards types_ (path -> LYTFS_DT_REG or LYTFS_DT_DIR), used by the FUSE threads.
  std::mutex types_mutex_;
  std::map<std::string, uint8_t> types_;
};

Fs* g_fs = nullptr;
bool g_direct_io = false;  // set once before the loop starts

Fs& fs() { return *g_fs; }
Handle* H(const struct fuse_file_info* fi) { return reinterpret_cast<Handle*>(fi->fh); }
int Err(uint32_t status) { return -StatusToErrno(status); }

// ---- the FUSE operations ----------------------------------------------------

void* Init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  conn->max_write = kMaxWrite;
  conn->max_readahead = kMaxWrite;
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // Writes must not be merged or reordered behind the library's back.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  cfg->direct_io = g_direct_io ? 1 : 0;
  cfg->use_ino = 0;
  cfg->hard_remove = 1;
  cfg->entry_timeout = 1.0;
  cfg->attr_timeout = 1.0;
  cfg->negative_timeout = 0;
  return g_fs;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  lytfs_stat_t ls{};
  if (fi && fi->fh) {
    Handle* h = H(fi);
    uint32_t status = fs().s().Fstat(h->fh, &ls);
    if (status) return Err(status);
    if (h->writable) ls.size = std::max<uint64_t>(ls.size, h->order.end());
    fs().Fill(st, ls, false);
    return 0;
  }
  std::string p = path;
  if (p == "/") {
    fs().Fill(st, ls, true);
    return 0;
  }
  // A file that is being written may be ahead of what is stored, or not
  // stored at all yet: its size is what this mount has appended.
  uint64_t end = 0;
  bool writing = fs().WrittenEnd(p, &end);
  uint32_t status = fs().s().Stat(p, &ls);
  if (status == LYTFS_ERR_NOT_FOUND && writing) {
    ls = lytfs_stat_t{};
    ls.mtime = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    status = 0;
  }
  if (status) {
    if (status == LYTFS_ERR_NOT_FOUND) fs().ForgetType(p);
    return Err(status);
  }
  if (writing) {
    ls.size = std::max<uint64_t>(ls.size, end);
    fs().Fill(st, ls, false);
    return 0;
  }
  fs().Fill(st, ls, fs().TypeOf(p) == LYTFS_DT_DIR);
  return 0;
}

int OpenDir(const char* path, struct fuse_file_info* fi) {
  uint64_t dh = 0;
  uint32_t status = fs().s().Opendir(path, &dh);
  if (status) return Err(status);
  auto* d = new DirHandle{dh, path};
  fs().AddDir(d);
  fi->fh = reinterpret_cast<uint64_t>(d);
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info* fi,
            enum fuse_readdir_flags) {
  auto* d = reinterpret_cast<DirHandle*>(fi->fh);
  if (d->read) {
    // Read again from the start (rewinddir): the library's listing is spent.
    uint64_t fresh = 0;
    uint32_t status = fs().s().Opendir(d->path, &fresh);
    if (status) return Err(status);
    LytTools::CloseDir(fs().s(), d->dh);
    d->dh = fresh;
  }
  std::vector<LytHost::DirEntry> entries;
  uint32_t status = fs().ReadAll(path, d->dh, &entries);
  d->read = true;
  if (status) return Err(status);
  struct stat st {};
  st.st_mode = S_IFDIR;
  filler(buf, ".", &st, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buf, "..", &st, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& e : entries) {
    st.st_mode = e.type == LYTFS_DT_DIR ? S_IFDIR : S_IFREG;
    if (filler(buf, e.name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  return 0;
}

int ReleaseDir(const char*, struct fuse_file_info* fi) {
  auto* d = reinterpret_cast<DirHandle*>(fi->fh);
  if (!fs().RemoveDir(d)) return 0;  // already closed at unmount
  uint32_t status = LytTools::CloseDir(fs().s(), d->dh);
  delete d;
  return Err(status);
}

// Opens through the library and registers the handle.
int OpenFile(const char* path, struct fuse_file_info* fi, bool create) {
  uint32_t flags = 0;
  bool writable = true;
  switch (fi->flags & O_ACCMODE) {
    case O_RDONLY:
      flags = LYTFS_O_RDONLY | LYTFS_O_SHARE;
      writable = false;
      break;
    case O_WRONLY: flags = LYTFS_O_WRONLY; break;
    default: flags = LYTFS_O_RDWR; break;
  }
  if (create) flags |= LYTFS_O_CREATE;
  if (create && (fi->flags & O_EXCL)) flags |= LYTFS_O_EXCL;
  if (fi->flags & O_TRUNC) flags |= LYTFS_O_TRUNC;
  if (writable) fs().AwaitReleases(path);
  uint64_t fh = 0;
  uint32_t status = fs().s().Open(path, flags, &fh);
  if (status) return Err(status);
  uint64_t end = 0;
  if (!(flags & LYTFS_O_TRUNC)) {
    lytfs_stat_t ls{};
    if (fs().s().Fstat(fh, &ls) == 0) end = ls.size;
  }
  auto* h = new Handle(fh, path, flags & (LYTFS_O_ACCESS_MASK | LYTFS_O_SHARE), end,
                       (fi->flags & O_APPEND) != 0);
  fs().Add(h);
  if (create) fs().SetType(path, LYTFS_DT_REG);
  fi->fh = reinterpret_cast<uint64_t>(h);
  fi->keep_cache = 0;
  return 0;
}

int Open(const char* path, struct fuse_file_info* fi) { return OpenFile(path, fi, false); }
int Create(const char* path, mode_t, struct fuse_file_info* fi) { return OpenFile(path, fi, true); }

int Read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  Handle* h = H(fi);
  h->closing = false;
  size_t done = 0;
  // The library may answer with fewer bytes than asked; the kernel takes a
  // short read as the end of the file, so keep reading until it is.
  while (done < size) {
    uint64_t count = 0;
    uint32_t status = fs().s().Read(h->fh, buf + done, size - done, offset + done, &count);
    if (status == 0x00040002u) break;  // end of file
    if (status) return done ? static_cast<int>(done) : Err(status);
    if (count == 0) break;
    done += count;
  }
  return static_cast<int>(done);
}

int Write(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  Handle* h = H(fi);
  h->closing = false;
  if (offset < 0) return -EINVAL;
  int64_t result = h->order.Write(static_cast<uint64_t>(offset), size, [&]() -> int64_t {
    lytfs_append_status_t as{};
    uint32_t status = fs().s().Append(h->fh, buf, size, 0, &as);
    if (status) return Err(status);
    return static_cast<int64_t>(as.written);
  });
  return static_cast<int>(result);
}

int Flush(const char*, struct fuse_file_info* fi) {
  Handle* h = H(fi);
  uint32_t status = h->writable ? fs().s().Sync(h->fh) : 0;
  h->closing = true;
  return Err(status);
}

int Fsync(const char*, int, struct fuse_file_info* fi) {
  Handle* h = H(fi);
  return h->writable ? Err(fs().s().Sync(h->fh)) : 0;
}

// Syncs (writable handles) and closes a handle; the first failure's errno.
int CloseHandle(Handle* h) {
  uint32_t status = h->writable ? fs().s().Sync(h->fh) : 0;
  uint32_t closed = LytTools::CloseFile(fs().s(), h->fh);
  if (status || closed) Log(h->path + ": close: " + LytTools::StatusText(status ? status : closed));
  return Err(status ? status : closed);
}

int Release(const char*, struct fuse_file_info* fi) {
  Handle* h = H(fi);
  h->order.Abort();
  uint32_t closed = LytTools::CloseFile(fs().s(), h->fh);
  if (closed) Log(h->path + ": close: " + LytTools::StatusText(closed));
  fs().Remove(h);
  delete h;
  return Err(closed);
}

int Mkdir(const char* path, mode_t) {
  uint32_t status = fs().s().Mkdir(path);
  if (status == 0) fs().SetType(path, LYTFS_DT_DIR);
  return Err(status);
}

int Rmdir(const char* path) {
  uint32_t status = fs().s().Rmdir(path);
  if (status && status != LYTFS_ERR_NOT_FOUND) {
    // The library has no status of its own for a directory with entries
    // (blob storage answers access denied): say what it means when the
    // directory is indeed not empty.
    std::vector<LytHost::DirEntry> entries;
    if (fs().List(path, &entries) == 0 && !entries.empty()) return -ENOTEMPTY;
  }
  if (status == 0 || status == LYTFS_ERR_NOT_FOUND) fs().ForgetType(path);
  return Err(status);
}

int Unlink(const char* path) {
  fs().AwaitReleases(path);
  uint32_t status = fs().s().Unlink(path);
  if (status && fs().Closing(path)) {
    fs().AwaitReleases(path, kLateReleaseWait);
    status = fs().s().Unlink(path);
  }
  if (status == 0 || status == LYTFS_ERR_NOT_FOUND) fs().ForgetType(path);
  return Err(status);
}

int Rename(const char* from, const char* to, unsigned int flags) {
  if (flags & ~RENAME_NOREPLACE) return -EINVAL;  // RENAME_EXCHANGE, RENAME_WHITEOUT
  fs().AwaitReleases(from);
  fs().AwaitReleases(to);
  uint32_t status = 0;
  auto rename = [&] {
    return (flags & RENAME_NOREPLACE) ? fs().s().RenameSafe(from, to) : fs().s().Rename(from, to);
  };
  status = rename();
  if (status == LYTFS_ERR_FILE_OPEN && (fs().Closing(from) || fs().Closing(to))) {
    fs().AwaitReleases(from, kLateReleaseWait);
    fs().AwaitReleases(to, kLateReleaseWait);
    status = rename();
  }
  if (!(flags & RENAME_NOREPLACE)) {
    if (status == LYTFS_ERR_EXISTS && fs().TypeOf(to) != LYTFS_DT_DIR) {
      // rename(2) replaces an existing file.
      uint32_t removed = fs().s().Unlink(to);
      if (removed == 0) status = fs().s().Rename(from, to);
    }
  }
  if (status == 0) fs().MoveType(from, to);
  return Err(status);
}

int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  Handle* h = fi ? H(fi) : nullptr;
  lytfs_stat_t ls{};
  uint64_t current = 0;
  if (h) {
    uint32_t status = fs().s().Fstat(h->fh, &ls);
    if (status) return Err(status);
    current = h->writable ? std::max<uint64_t>(ls.size, h->order.end()) : ls.size;
  } else {
    uint32_t status = fs().s().Stat(path, &ls);
    if (status) return Err(status);
    current = ls.size;
    uint64_t end = 0;
    if (fs().WrittenEnd(path, &end)) current = std::max(current, end);
  }
  if (size < 0) return -EINVAL;
  if (static_cast<uint64_t>(size) == current) return 0;  // nothing changes
  // Only emptying a file is possible; any other size would rewrite it.
  if (size != 0) return -EOPNOTSUPP;
  if (h) {
    // Storage files cannot be truncated in place; the handle is closed and
    // the file reopened emptied (close first, so nothing pending is written
    // after the emptying).
    if (!h->writable) return -EBADF;
    uint32_t status = LytTools::CloseFile(fs().s(), h->fh.exchange(0));
    uint64_t fresh = 0;
    uint32_t reopened = fs().s().Open(h->path, h->access | LYTFS_O_TRUNC, &fresh);
    if (reopened) {
      h->order.Abort();
      return Err(reopened);
    }
    h->fh = fresh;
    h->order.Reset(0);
    return Err(status);
  }
  fs().AwaitReleases(path);
  uint64_t fh = 0;
  uint32_t status = fs().s().Open(path, LYTFS_O_WRONLY | LYTFS_O_TRUNC, &fh);
  if (status) return Err(status);
  Handle temp(fh, path, LYTFS_O_WRONLY, 0, false);
  return CloseHandle(&temp);
}

int StatFs(const char*, struct statvfs* st) {
  // Blob storage reports no capacity; show a large, fixed one (an account's
  // default limit of 5 PiB) with all of it free, so that tools that check for
  // space before copying go ahead.
  std::memset(st, 0, sizeof *st);
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  st->f_blocks = (5ull << 50) / 4096;
  st->f_bfree = st->f_blocks;
  st->f_bavail = st->f_blocks;
  st->f_files = 1ull << 32;
  st->f_ffree = st->f_files;
  st->f_favail = st->f_files;
  st->f_namemax = 255;
  return 0;
}

// Accepted and ignored: the storage keeps no owners, modes or set times.
int Chmod(const char*, mode_t, struct fuse_file_info*) { return 0; }
int Chown(const char*, uid_t, gid_t, struct fuse_file_info*) { return 0; }
int Utimens(const char*, const struct timespec[2], struct fuse_file_info*) { return 0; }

struct fuse_operations MakeOperations() {
  struct fuse_operations ops {};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.flush = Flush;
  ops.fsync = Fsync;
  ops.release = Release;
  ops.mkdir = Mkdir;
  ops.rmdir = Rmdir;
  ops.unlink = Unlink;
  ops.rename = Rename;
  ops.truncate = Truncate;
  ops.statfs = StatFs;
  ops.chmod = Chmod;
  ops.chown = Chown;
  ops.utimens = Utimens;
  return ops;
}

// Closes what the kernel left open (a lazy unmount, a killed loop) and
// unmounts the library.
int Shutdown(LytHost::Session& session) {
  for (Handle* h : fs().TakeAll()) {
    h->order.Abort();
    CloseHandle(h);
    delete h;
  }
  for (DirHandle* d : fs().TakeAllDirs()) {
    LytTools::CloseDir(session, d->dh);
    delete d;
  }
  uint32_t status = session.Unmount();
  if (status) {
    Log("unmount: " + LytTools::StatusText(status));
    return kExitFailed;
  }
  return 0;
}

void ReportMountFailure(const std::string& config, uint32_t status) {
  std::string line = config + ": mount failed: " + LytTools::StatusText(status);
  std::string problem;
  bool config_status = status == LYTFS_ERR_CONFIGURATION || status == 0x00040021u ||
                       status == LYTFS_ERR_NOT_FOUND;
  if (config_status && !LytTools::ReadConfigFile(config, &problem)) line += ": " + problem;
  Log(line);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  LytTools::FuseOptions options;
  std::string error;
  if (!LytTools::ParseFuseCli(args, &options, &error)) {
    std::fprintf(stderr, "lytfs-fuse: %s\n", error.c_str());
    return kExitUsage;
  }
  if (options.version) {
    std::printf("lytfs-fuse %s (libfuse %s)\n", LYT_VERSION, fuse_pkgversion());
    return 0;
  }
  if (options.help) {
    std::fputs(LytTools::FuseHelp().c_str(), stdout);
    return 0;
  }
  struct stat mp {};
  if (stat(options.mountpoint.c_str(), &mp) != 0 || !S_ISDIR(mp.st_mode)) {
    std::fprintf(stderr, "lytfs-fuse: %s: not a directory\n", options.mountpoint.c_str());
    return kExitUsage;
  }
  char* absolute = realpath(options.mountpoint.c_str(), nullptr);
  std::string mountpoint = absolute ? absolute : options.mountpoint;
  free(absolute);
  char* config_absolute = realpath(options.config.c_str(), nullptr);
  std::string config = config_absolute ? config_absolute : options.config;
  free(config_absolute);

  // In the background the work happens in a child; the parent waits for the
  // child to report whether the mount is up and exits with that status, so a
  // failure still reaches the caller. The library's threads are started only
  // in the process that keeps running.
  int ready[2] = {-1, -1};
  if (!options.foreground) {
    if (pipe2(ready, O_CLOEXEC) != 0) {
      std::perror("lytfs-fuse: pipe");
      return kExitFailed;
    }
    pid_t child = fork();
    if (child < 0) {
      std::perror("lytfs-fuse: fork");
      return kExitFailed;
    }
    if (child > 0) {
      close(ready[1]);
      unsigned char code = kExitFailed;
      if (read(ready[0], &code, 1) != 1) {
        int wstatus = 0;
        waitpid(child, &wstatus, 0);
        code = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) ? WEXITSTATUS(wstatus) : kExitFailed;
      }
      return code;
    }
    close(ready[0]);
    setsid();
  }
  auto report = [&](unsigned char code) {
    if (ready[1] >= 0) {
      (void)!write(ready[1], &code, 1);
      close(ready[1]);
      ready[1] = -1;
    }
  };

  g_err = LytTools::SeparateLibraryStderr(options.verbose || options.debug, options.log);
  if (g_err < 0) g_err = STDERR_FILENO;

  std::string library_path = LytTools::FindBackendLibrary(options.library);
  auto library = LytHost::Library::Load(library_path, &error);
  if (!library) {
    Log(library_path + ": cannot load the backend library: " + error);
    report(kExitMount);
    return kExitMount;
  }
  LytHost::Session session(*library);
  uint32_t status = session.Mount(config.c_str());
  if (status) {
    ReportMountFailure(options.config, status);
    report(kExitMount);
    return kExitMount;
  }
  Fs file_system(&session);
  g_fs = &file_system;
  g_direct_io = options.direct_io;

  std::vector<std::string> fuse_argv = {"lytfs-fuse", "-o", "fsname=lytfs,subtype=lytfs"};
  for (const std::string& o : options.fuse_options) {
    fuse_argv.push_back("-o");
    fuse_argv.push_back(o);
  }
  if (options.debug) fuse_argv.push_back("-d");
  std::vector<char*> cargs;
  for (std::string& a : fuse_argv) cargs.push_back(a.data());
  struct fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(cargs.size()), cargs.data());
  struct fuse_operations ops = MakeOperations();
  struct fuse* fuse = fuse_new(&fargs, &ops, sizeof ops, &file_system);
  if (!fuse) {
    Log("bad FUSE options");
    Shutdown(session);
    report(kExitUsage);
    return kExitUsage;
  }
  if (fuse_mount(fuse, mountpoint.c_str()) != 0) {
    Log(mountpoint + ": the FUSE mount failed (is /dev/fuse usable?)");
    fuse_destroy(fuse);
    Shutdown(session);
    report(kExitFailed);
    return kExitFailed;
  }
  struct fuse_session* se = fuse_get_session(fuse);
  // libfuse leaves a signal alone when it is ignored, as SIGINT is for a
  // program started in the background by a shell; the mount must end on it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
  // SIGINT, SIGTERM and SIGHUP end the loop; the file system is then
  // unmounted and everything closed below.
  fuse_set_signal_handlers(se);
  report(0);
  if (!options.foreground) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      // Nobody is left to read a terminal: the host's messages go to the
      // log with the library's lines when there is one, else nowhere.
      if (!options.log.empty()) {
        if (g_err != STDERR_FILENO) dup2(STDERR_FILENO, g_err);
      } else {
        if (g_err != STDERR_FILENO) dup2(null, g_err);
        dup2(null, STDERR_FILENO);
      }
      close(null);
    }
    (void)!chdir("/");
  }

  int loop = 0;
  if (options.single_thread) {
    loop = fuse_loop(fuse);
  } else {
    struct fuse_loop_config* cfg = fuse_loop_cfg_create();
    // Writes that wait for earlier pieces hold a thread each; allow enough
    // threads that the earlier pieces can still be read from the kernel.
    fuse_loop_cfg_set_max_threads(cfg, 64);
    fuse_loop_cfg_set_idle_threads(cfg, 8);
    loop = fuse_loop_mt(fuse, cfg);
    fuse_loop_cfg_destroy(cfg);
  }
  fuse_remove_signal_handlers(se);
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  int result = Shutdown(session);
  g_fs = nullptr;
  (void)loop;
  return result;
}
