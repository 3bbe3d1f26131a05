#include "core/file/unix/posixsp_registry.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

namespace posix_registry {
namespace {

constexpr int64_t kMaxOffset = std::numeric_limits<int64_t>::max();
constexpr unsigned long kCifsMagic = 0xFF534D42ul;

// The settable status flags a reused descriptor is given afresh.
constexpr int kStatusFlags = O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME | O_ASYNC;

int AccessIndex(int flags) {
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return 0;
    case O_WRONLY:
      return 1;
    default:
      return 2;
  }
}

bool Overlaps(int64_t a_start, int64_t a_length, int64_t b_start, int64_t b_length) {
  // Ranges never extend past kMaxOffset, so the sums cannot overflow.
  return a_start < b_start + b_length && b_start < a_start + a_length;
}

bool IsWholeFile(int64_t start, int64_t length) {
  return start == 0 && length == kMaxOffset;
}

// fcntl on [start, start + length); a range reaching the largest offset is
// sent as "to the end of the file".
int PosixRecordLock(int fd, short type, int64_t start, int64_t length, bool wait) {
  struct flock request;
  std::memset(&request, 0, sizeof request);
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = start;
  request.l_len = start + length == kMaxOffset ? 0 : length;
  for (;;) {
    if (fcntl(fd, wait ? F_SETLKW : F_SETLK, &request) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

struct LockEntry {
  int64_t start;
  int64_t length;
  int fd;
  bool exclusive;
  int holds;
};

using LockKey = std::tuple<int64_t, int64_t, int>;  // start, length, descriptor

struct Waiter {
  Waiter(int64_t s, int64_t l, int f, bool x) : start(s), length(l), fd(f), exclusive(x) {}
  int64_t start;
  int64_t length;
  int fd;
  bool exclusive;
  std::condition_variable granted;
  bool done = false;
  bool new_hold = false;
  int result = 0;
};

// One open file of the process. Its mutex guards the lock table, the queue
// and the pools; `users` is guarded by the registry mutex.
class FileObject {
 public:
  virtual ~FileObject() {
    for (auto& pool : pools)
      for (int fd : pool) close(fd);
  }

  // Takes the operating-system lock for a new hold.
  virtual int OsLock(int fd, int64_t start, int64_t length, bool exclusive, bool wait) = 0;
  // Gives up the operating-system lock of `entry`, which is still in the table.
  virtual int OsRelease(const LockEntry& entry) = 0;

  bool Grantable(int64_t start, int64_t length, bool exclusive) const {
    for (const auto& [key, entry] : table)
      if (Overlaps(start, length, entry.start, entry.length) && (exclusive || entry.exclusive))
        return false;
    return true;
  }

  // Enters a granted request; true when it is a new hold.
  bool Enter(int64_t start, int64_t length, int fd, bool exclusive) {
    auto [it, inserted] =
        table.try_emplace(LockKey{start, length, fd}, LockEntry{start, length, fd, exclusive, 1});
    if (!inserted) ++it->second.holds;
    return inserted;
  }

  // Releases and removes one entry, then grants what has become grantable.
  void Remove(std::map<LockKey, LockEntry>::iterator it) {
    OsRelease(it->second);
    table.erase(it);
    GrantWaiters();
  }

  // Grants, in arrival order, every queued request that no longer conflicts.
  void GrantWaiters() {
    for (auto it = queue.begin(); it != queue.end();) {
      Waiter* w = *it;
      if (!Grantable(w->start, w->length, w->exclusive)) {
        ++it;
        continue;
      }
      try {
        w->new_hold = Enter(w->start, w->length, w->fd, w->exclusive);
      } catch (const std::bad_alloc&) {
        w->result = ENOMEM;
      }
      w->done = true;
      it = queue.erase(it);
      w->granted.notify_one();
    }
  }

  // Removes every range and queued request of `fd`.
  void DropDescriptor(int fd) {
    for (auto it = queue.begin(); it != queue.end();) {
      if ((*it)->fd != fd) {
        ++it;
        continue;
      }
      (*it)->done = true;
      (*it)->result = EBADF;
      (*it)->granted.notify_one();
      it = queue.erase(it);
    }
    for (auto it = table.begin(); it != table.end();) {
      if (it->second.fd == fd) {
        OsRelease(it->second);
        it = table.erase(it);
      } else {
        ++it;
      }
    }
    GrantWaiters();
  }

  std::mutex mutex;
  std::map<LockKey, LockEntry> table;
  std::list<Waiter*> queue;
  std::vector<int> pools[3];  // read, write, read-write
  size_t users = 0;           // registered descriptors and requests waiting
  std::pair<dev_t, ino_t> id;
};

class PosixFileObject : public FileObject {
 public:
  int OsLock(int fd, int64_t start, int64_t length, bool exclusive, bool wait) override {
    return PosixRecordLock(fd, exclusive ? F_WRLCK : F_RDLCK, start, length, wait);
  }

  // Unlocks only the parts no other entry covers: the process's record locks
  // are shared by all its descriptors, and the others still need theirs.
  int OsRelease(const LockEntry& entry) override {
    std::vector<std::pair<int64_t, int64_t>> covered;  // [begin, end)
    for (const auto& [key, other] : table) {
      if (&other == &entry) continue;
      if (Overlaps(entry.start, entry.length, other.start, other.length))
        covered.emplace_back(other.start, other.start + other.length);
    }
    std::sort(covered.begin(), covered.end());
    int64_t position = entry.start;
    const int64_t end = entry.start + entry.length;
    int result = 0;
    for (const auto& [begin, stop] : covered) {
      if (begin > position) {
        if (int rc = PosixRecordLock(entry.fd, F_UNLCK, position, begin - position, false))
          result = rc;
      }
      position = std::max(position, stop);
      if (position >= end) break;
    }
    if (position < end) {
      if (int rc = PosixRecordLock(entry.fd, F_UNLCK, position, end - position, false)) result = rc;
    }
    return result;
  }
};

// Files on a network mount of the platform's own: whole ranges are unlocked.
class WindowsFileObject : public FileObject {
 public:
  int OsLock(int fd, int64_t start, int64_t length, bool exclusive, bool wait) override {
    return PosixRecordLock(fd, exclusive ? F_WRLCK : F_RDLCK, start, length, wait);
  }
  int OsRelease(const LockEntry& entry) override {
    return PosixRecordLock(entry.fd, F_UNLCK, entry.start, entry.length, false);
  }
};

// Other CIFS files: only whole-file flock locks.
class WindowsFileObjectNoRanges : public FileObject {
 public:
  int OsLock(int fd, int64_t start, int64_t length, bool exclusive, bool wait) override {
    if (!IsWholeFile(start, length)) return ENOTSUP;
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    for (;;) {
      if (flock(fd, operation) == 0) return 0;
      if (errno != EINTR) return errno;
    }
  }
  int OsRelease(const LockEntry& entry) override {
    if (!IsWholeFile(entry.start, entry.length)) return ENOTSUP;
    return flock(entry.fd, LOCK_UN) == 0 ? 0 : errno;
  }
};

FileObject* MakeFileObject(const char* path, const struct statfs& fs) {
  if (static_cast<unsigned long>(fs.f_type) != kCifsMagic)
    return new (std::nothrow) PosixFileObject;
  static constexpr char kNetMountPrefix[] = "/tmp/.mnt_net_";
  const size_t length = std::strlen(path);
  const bool net_mount = std::strncmp(path, kNetMountPrefix, sizeof kNetMountPrefix - 1) == 0 &&
                         length >= 20 && (length == 20 || path[20] == '/');
  if (net_mount) return new (std::nothrow) WindowsFileObject;
  return new (std::nothrow) WindowsFileObjectNoRanges;
}

struct Descriptor {
  int flags;
  FileObject* file;
};

// The registry mutex guards both maps and every FileObject::users. Lock
// order: the registry mutex before a file object's mutex, never the reverse.
struct Registry {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, FileObject*> files;
  std::map<int, Descriptor> descriptors;
};

Registry& GetRegistry() {
  // Never destroyed: descriptors may still be closed while the process exits.
  static Registry* registry = new Registry;
  return *registry;
}

// Drops one user; the last one destroys the file object.
void ReleaseUser(Registry& registry, FileObject* file) {
  if (--file->users != 0) return;
  registry.files.erase(file->id);
  delete file;
}

}  // namespace

int Open(const char* path, int flags, mode_t mode, int* fd) {
  Registry& registry = GetRegistry();
  const int access = AccessIndex(flags);

  if (!(flags & (O_CREAT | O_EXCL | O_TRUNC))) {
    struct stat st;
    if (stat(path, &st) == 0) {
      std::lock_guard<std::mutex> lock(registry.mutex);
      auto found = registry.files.find({st.st_dev, st.st_ino});
      if (found != registry.files.end()) {
        FileObject* file = found->second;
        std::lock_guard<std::mutex> file_lock(file->mutex);
        auto& pool = file->pools[access];
        if (!pool.empty()) {
          const int reused = pool.back();
          try {
            registry.descriptors[reused] = {flags, file};
          } catch (const std::bad_alloc&) {
            return ENOMEM;  // the descriptor stays in the pool
          }
          pool.pop_back();
          lseek(reused, 0, SEEK_SET);
          fcntl(reused, F_SETFL, flags & kStatusFlags);
          ++file->users;
          *fd = reused;
          return 0;
        }
      }
    }
  }

  int opened;
  do {
    opened = open(path, flags | O_CLOEXEC, mode);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return errno;
  struct stat st;
  struct statfs fs;
  if (fstat(opened, &st) != 0 || fstatfs(opened, &fs) != 0) {
    const int error = errno;
    close(opened);
    return error;
  }

  std::lock_guard<std::mutex> lock(registry.mutex);
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  FileObject* file = nullptr;
  try {
    FileObject*& slot = registry.files[id];
    if (!slot) {
      slot = MakeFileObject(path, fs);
      if (!slot) throw std::bad_alloc();
      slot->id = id;
    }
    file = slot;
    registry.descriptors[opened] = {flags, file};
  } catch (const std::bad_alloc&) {
    // Nothing registered: drop a file object made just now and unused.
    auto found = registry.files.find(id);
    if (found != registry.files.end() && (!found->second || found->second->users == 0)) {
      delete found->second;
      registry.files.erase(found);
    }
    close(opened);
    return ENOMEM;
  }
  ++file->users;
  *fd = opened;
  return 0;
}

int Close(int fd) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto found = registry.descriptors.find(fd);
  if (found == registry.descriptors.end()) return EBADF;
  FileObject* file = found->second.file;
  const int access = AccessIndex(found->second.flags);
  registry.descriptors.erase(found);
  int result = 0;
  {
    std::lock_guard<std::mutex> file_lock(file->mutex);
    file->DropDescriptor(fd);
    bool pooled = false;
    if (!file->table.empty()) {
      // Closing would drop the locks other descriptors hold on this file.
      try {
        file->pools[access].push_back(fd);
        pooled = true;
      } catch (const std::bad_alloc&) {
        // No room to keep it for reuse: leave it open rather than drop the
        // record locks the other descriptors hold.
        result = ENOMEM;
        pooled = true;
      }
    }
    if (!pooled) {
      for (auto& pool : file->pools) {
        for (int spare : pool) close(spare);
        pool.clear();
      }
      if (close(fd) != 0) result = errno;
    }
  }
  ReleaseUser(registry, file);
  return result;
}

int Lock(int fd, int command, const struct flock* request) {
  if (!request) return EFAULT;
  if ((command != F_SETLK && command != F_SETLKW) || request->l_whence != SEEK_SET)
    return EOPNOTSUPP;
  const int64_t start = request->l_start;
  int64_t length = request->l_len;
  if (start < 0 || length < 0) return EINVAL;
  if (length == 0) length = kMaxOffset - start;
  if (length == 0 || length > kMaxOffset - start) return EINVAL;
  const short type = request->l_type;
  if (type != F_RDLCK && type != F_WRLCK && type != F_UNLCK) return EINVAL;
  const bool exclusive = type == F_WRLCK;
  const bool wait = command == F_SETLKW;

  Registry& registry = GetRegistry();
  std::unique_lock<std::mutex> lock(registry.mutex);
  auto found = registry.descriptors.find(fd);
  if (found == registry.descriptors.end()) return EBADF;
  FileObject* file = found->second.file;

  if (type == F_UNLCK) {
    std::lock_guard<std::mutex> file_lock(file->mutex);
    auto it = file->table.find(LockKey{start, length, fd});
    if (it == file->table.end()) return EINVAL;
    if (it->second.holds >= 2)
      --it->second.holds;
    else
      file->Remove(it);
    return 0;
  }

  if (!wait) {
    std::lock_guard<std::mutex> file_lock(file->mutex);
    if (!file->Grantable(start, length, exclusive)) return EAGAIN;
    bool new_hold;
    try {
      new_hold = file->Enter(start, length, fd, exclusive);
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    if (!new_hold) return 0;
    const int rc = file->OsLock(fd, start, length, exclusive, false);
    if (rc != 0) file->Remove(file->table.find(LockKey{start, length, fd}));
    return rc;
  }

  // A waiting request: pin the file object and decide without the registry
  // mutex, so that other files and descriptors stay usable meanwhile.
  ++file->users;
  lock.unlock();
  int rc = 0;
  {
    std::unique_lock<std::mutex> file_lock(file->mutex);
    bool new_hold = false;
    try {
      if (file->Grantable(start, length, exclusive)) {
        new_hold = file->Enter(start, length, fd, exclusive);
      } else {
        Waiter waiter(start, length, fd, exclusive);
        file->queue.push_back(&waiter);
        waiter.granted.wait(file_lock, [&] { return waiter.done; });
        rc = waiter.result;
        new_hold = rc == 0 && waiter.new_hold;
      }
    } catch (const std::bad_alloc&) {
      rc = ENOMEM;  // nothing was entered or queued
    }
    if (new_hold) {
      file_lock.unlock();
      rc = file->OsLock(fd, start, length, exclusive, true);
      file_lock.lock();
      if (rc != 0) {
        auto it = file->table.find(LockKey{start, length, fd});
        if (it != file->table.end()) file->Remove(it);
      }
    }
  }
  lock.lock();
  ReleaseUser(registry, file);
  return rc;
}

Counts CountsForTest() {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  Counts counts;
  counts.files = registry.files.size();
  counts.descriptors = registry.descriptors.size();
  for (auto& [id, file] : registry.files) {
    std::lock_guard<std::mutex> file_lock(file->mutex);
    for (auto& pool : file->pools) counts.pooled += pool.size();
    counts.waiting += file->queue.size();
  }
  return counts;
}

}  // namespace posix_registry
