/*
 * An in-memory file system for tests. MemoryStore keeps one mutex-guarded map from absolute path
 * to shared Node, and MemoryDir handles, MemoryFile handles and MemoryIterator listings all work
 * on that map, so a change made through one handle shows at once through the others and through
 * the store's own helpers. Relative arguments are resolved against the directory handle's absolute
 * path. Before touching the map, most operations ask TakeInjected for a scripted failure by
 * operation name and path, which lets tests make any step fail. Open counts non-shared readers and
 * writers on a node, and a MemoryFile releases its count when destroyed.
 */
#include "tests/support/memory_dir.h"

#include <algorithm>

#include "core/common/error_codes.h"

LYT_SOURCE_FILE("tests/support/memory_dir");

namespace lyt_test {
namespace {

using Common::Error;
using NodePtr = std::shared_ptr<MemoryStore::Node>;

// Every error raised here carries the calling method's name, so a test can tell which operation
// failed.
Error FileError(uint32_t code, const char* method) {
  return Error::File(code, {kLytSourceTag, kLytSourcePath, method, 0});
}

// "/" has nothing after its slash, so it is returned whole; "/a/b" gives "b", and a path with no
// slash gives itself, since npos + 1 wraps to 0.
std::u16string LastComponent(const std::u16string& path) {
  if (path == u"/") return path;
  return path.substr(path.rfind(u'/') + 1);
}

// Carries the absolute path of an entry; MemoryDir::PathOf reads it back when a file or directory
// is opened by identifier.
class MemoryIdentifier : public file_identifier {
 public:
  explicit MemoryIdentifier(std::u16string path) : path_(std::move(path)) {}
  file_identifier* Clone() const override { return new MemoryIdentifier(path_); }
  const std::u16string& path() const { return path_; }

 private:
  std::u16string path_;
};

// Holds the store's Node itself, not a copy, so its reads and writes go straight to the map's
// data. Every operation except IOCTL and Pread passes through Begin first.
class MemoryFile : public rio_file, public pread_file {
 public:
  MemoryFile(std::shared_ptr<MemoryStore> store, NodePtr node, bool readable, bool writable,
             bool share)
      : store_(std::move(store)),
        node_(std::move(node)),
        readable_(readable),
        writable_(writable),
        share_(share) {}

  // A shared handle was never counted by Open, so it has nothing to release. Any writable handle,
  // including a read-write one, was counted as a writer.
  ~MemoryFile() override {
    if (share_) return;
    std::lock_guard<std::mutex> lock(store_->mutex);
    (writable_ ? node_->writers : node_->readers)--;
  }

  // Copies from position_ to at most the end of the data. At or past the end, bytes_read stays 0.
  // Example: size 10, position 8, request 5 gives 2 bytes and position 10.
  void Read(void* buffer, size_t size, size_t* bytes_read) override {
    *bytes_read = 0;
    if (!Begin("Read")) return;
    if (!readable_) return SetLastError(FileError(Common::kErrRead, "Read"));
    std::lock_guard<std::mutex> lock(store_->mutex);
    if (position_ < node_->data.size()) {
      *bytes_read = std::min<uint64_t>(size, node_->data.size() - position_);
      std::copy_n(node_->data.begin() + position_, *bytes_read, static_cast<uint8_t*>(buffer));
      position_ += *bytes_read;
    }
  }

  // In append mode the position first jumps to the current end. Writing past the end grows the
  // data to position + size; with 4 bytes, position 6 and 3 bytes written, it ends at 9 bytes and
  // position 9.
  void Write(const void* data, size_t size, size_t* bytes_written) override {
    *bytes_written = 0;
    if (!Begin("Write")) return;
    if (!writable_) return SetLastError(FileError(Common::kErrWrite, "Write"));
    std::lock_guard<std::mutex> lock(store_->mutex);
    auto& bytes = node_->data;
    if (append_) position_ = bytes.size();
    if (bytes.size() < position_ + size) bytes.resize(position_ + size);
    std::copy_n(static_cast<const uint8_t*>(data), size, bytes.begin() + position_);
    position_ += size;
    *bytes_written = size;
  }

  // Has nothing to write out; it only checks for pending or injected failures, so a test can make
  // Flush fail.
  void Flush() override { Begin("Flush"); }

  // Accepts any position, even past the end; a later Write grows the data up to it.
  uint64_t Seek(uint64_t position) override {
    if (!Begin("Seek")) return 0;
    return position_ = position;
  }
  uint64_t SeekCurrent(int64_t delta) override {
    if (!Begin("SeekCurrent")) return 0;
    return position_ += delta;
  }
  // Measures from the size at the moment of the call, under the store lock.
  uint64_t SeekEnd(int64_t delta) override {
    if (!Begin("SeekEnd")) return 0;
    std::lock_guard<std::mutex> lock(store_->mutex);
    return position_ = node_->data.size() + delta;
  }
  uint64_t GetSize() override {
    if (!Begin("GetSize")) return 0;
    std::lock_guard<std::mutex> lock(store_->mutex);
    return node_->data.size();
  }

  // Can shrink or grow the data; the handle's position does not move.
  void Truncate(uint64_t size) override {
    if (!Begin("Truncate")) return;
    if (!writable_) return SetLastError(FileError(Common::kErrWrite, "Truncate"));
    std::lock_guard<std::mutex> lock(store_->mutex);
    node_->data.resize(size);
  }

  // Locks have no effect here beyond the failure checks.
  void LockShared(uint64_t, uint64_t, bool) override { Begin("LockShared"); }
  void LockExclusive(uint64_t, uint64_t, bool) override { Begin("LockExclusive"); }
  void Unlock(uint64_t, uint64_t) override { Begin("Unlock"); }

  // A pread request receives this object as its pread_file. An append-mode request makes later
  // Writes append. Other requests go to the base class. No failure is injected here.
  void IOCTL(ioctl_request* request) override {
    if (Failed()) return;
    if (request->Tag() == kIoctlPread) {
      static_cast<pread_ioctl*>(request)->file = this;
    } else if (request->Tag() == kIoctlAppendMode) {
      append_ = true;
    } else {
      file_object::IOCTL(request);
    }
  }

  // Ignores position_ and the handle's pending error. An injected "Pread" failure is returned to
  // the caller, not stored as the last error.
  Common::Error Pread(void* buffer, uint64_t offset, size_t size, size_t* bytes_read) override {
    *bytes_read = 0;
    if (Error e = store_->TakeInjected("Pread"); e.IsFailure()) return e;
    std::lock_guard<std::mutex> lock(store_->mutex);
    if (offset < node_->data.size()) {
      *bytes_read = std::min<uint64_t>(size, node_->data.size() - offset);
      std::copy_n(node_->data.begin() + offset, *bytes_read, static_cast<uint8_t*>(buffer));
    }
    return Error();
  }

 private:
  // False when a failure is pending or one is injected for `operation`.
  bool Begin(const char* operation) {
    // Checking Failed() first makes a failure sticky: later calls return early without using up an
    // injected rule.
    if (Failed()) return false;
    Error e = store_->TakeInjected(operation);
    if (e.IsFailure()) SetLastError(e);
    return !Failed();
  }

  std::shared_ptr<MemoryStore> store_;
  NodePtr node_;
  // share_ records whether Open counted this handle, which the destructor relies on.
  bool readable_, writable_, share_;
  bool append_ = false;
  // Shared by Read, Write and the Seek calls; Pread does not use it.
  uint64_t position_ = 0;
};

// Shows a snapshot of entries taken at creation.
struct EntrySnapshot {
  std::u16string name;
  bool is_dir;
  uint64_t size;
  int64_t mtime_ms;
  uint32_t mode;
  uint64_t id;
};

// Copies the node's values, so later changes to the store do not show in an iterator that is
// already built.
EntrySnapshot Snapshot(const std::u16string& name, const MemoryStore::Node& n) {
  return {name, n.is_dir, n.data.size(), n.mtime_ms, n.mode, n.id};
}

// Starts on the first entry. An empty list sets end-of-file at once, so callers check Failed()
// before they read anything. Once failed, every accessor returns null, 0 or unknown.
class MemoryIterator : public i_dir::iterator {
 public:
  MemoryIterator(std::u16string parent, std::vector<EntrySnapshot> entries)
      : parent_(std::move(parent)), entries_(std::move(entries)) {
    if (entries_.empty()) SetLastError(FileError(Common::kErrEndOfFile, "Next"));
  }

  void Next() override {
    if (Failed()) return;
    // With 2 entries, the first Next moves to index 1, and the second sets end-of-file.
    if (++index_ >= entries_.size()) SetLastError(FileError(Common::kErrEndOfFile, "Next"));
  }
  file_identifier* GetIdentifier() override {
    // Hands out a new identifier on every call.
    return Failed() ? nullptr : new MemoryIdentifier(EntryPath());
  }
  const char16_t* GetName() override { return Failed() ? nullptr : Current().name.c_str(); }
  uint64_t GetSize() override { return Failed() ? 0 : Current().size; }
  uint32_t GetType() override {
    if (Failed()) return kEntryUnknown;
    return Current().is_dir ? kEntryDirectory : kEntryFile;
  }
  int64_t GetModificationTime() override { return Failed() ? 0 : Current().mtime_ms; }
  uint32_t GetUnixMode() override { return Failed() ? 0 : Current().mode; }
  uint64_t GetFileId() override { return Failed() ? 0 : Current().id; }

  // Parent "/a" and name "b" resolve to "/a/b".
  std::u16string EntryPath() const { return MemoryStore::Resolve(parent_, Current().name); }

 private:
  const EntrySnapshot& Current() const { return entries_[index_]; }

  std::u16string parent_;
  std::vector<EntrySnapshot> entries_;
  size_t index_ = 0;
};

// A handle on one absolute path. It is never checked to exist; a missing directory only shows when
// a listing reports not-found.
class MemoryDir : public rio_dir {
 public:
  MemoryDir(std::shared_ptr<MemoryStore> store, std::u16string path)
      : store_(std::move(store)), path_(std::move(path)) {}

  // --- opens
  ri_file* OpenI(const std::u16string& path, bool share) override {
    // An iterator or identifier of another kind yields an empty path, which Open rejects as
    // not-found.
    return Open("OpenI", Resolve(path), true, false, false, share);
  }
  ri_file* OpenI(iterator* entry, bool share) override {
    return Open("OpenI", PathOf(entry), true, false, false, share);
  }
  ri_file* OpenI(const file_identifier* id, bool share) override {
    return Open("OpenI", PathOf(id), true, false, false, share);
  }
  ro_file* OpenO(const std::u16string& path, bool share) override {
    return Open("OpenO", Resolve(path), false, true, false, share);
  }
  ro_file* OpenO(iterator* entry, bool share) override {
    return Open("OpenO", PathOf(entry), false, true, false, share);
  }
  ro_file* OpenO(const file_identifier* id, bool share) override {
    return Open("OpenO", PathOf(id), false, true, false, share);
  }
  rio_file* OpenIO(const std::u16string& path, bool share) override {
    return Open("OpenIO", Resolve(path), true, true, false, share);
  }
  rio_file* OpenIO(iterator* entry, bool share) override {
    return Open("OpenIO", PathOf(entry), true, true, false, share);
  }
  rio_file* OpenIO(const file_identifier* id, bool share) override {
    return Open("OpenIO", PathOf(id), true, true, false, share);
  }
  rio_file* CreateIO(const std::u16string& path, bool share,
                     const file_attributes* attributes) override {
    // The lock is taken only after Open returns, because Open holds the same non-recursive mutex
    // while it runs.
    MemoryFile* f = Open("CreateIO", Resolve(path), true, true, true, share);
    if (f && attributes) {
      std::lock_guard<std::mutex> lock(store_->mutex);
      store_->Find(Resolve(path))->mode = attributes->unix_mode;
    }
    return f;
  }

  rio_dir* OpenDir(const std::u16string& path) override {
    ClearLastError();
    if (!Inject("OpenDir", Resolve(path))) return nullptr;
    return new MemoryDir(store_, Resolve(path));
  }
  rio_dir* OpenDir(iterator* entry) override { return OpenDir(PathOf(entry)); }
  rio_dir* OpenDir(const file_identifier* id) override { return OpenDir(PathOf(id)); }
  // With no slash, this directory opens and path stays unchanged. Otherwise the part up to the
  // slash opens and is cut from path: "a/b/c" opens "a/b/" and leaves "c".
  rio_dir* OpenParentDir(std::u16string& path) override {
    const size_t slash = path.rfind(u'/');
    if (slash == std::u16string::npos) return OpenDir(u".");
    rio_dir* dir = OpenDir(path.substr(0, slash + 1));
    if (dir) path.erase(0, slash + 1);
    return dir;
  }

  // --- listings
  iterator* GetIterator() override {
    ClearLastError();
    if (!Inject("GetIterator", path_)) return nullptr;
    std::lock_guard<std::mutex> lock(store_->mutex);
    NodePtr self = store_->Find(path_);
    if (!self || !self->is_dir) {
      SetLastError(FileError(Common::kErrNotFound, "GetIterator"));
      return nullptr;
    }
    std::vector<EntrySnapshot> entries;
    // The p != path_ test is needed for the root, because Parent("/") is "/" and the root would
    // otherwise list itself.
    for (auto& [p, n] : store_->nodes)
      if (p != path_ && MemoryStore::Parent(p) == path_)
        entries.push_back(Snapshot(LastComponent(p), *n));
    return new MemoryIterator(path_, std::move(entries));
  }
  iterator* GetIterator(const std::u16string& name) override { return Single(Resolve(name)); }
  iterator* GetIterator(const file_identifier* id) override { return Single(PathOf(id)); }
  iterator* GetSelfIterator() override { return Single(path_); }

  // Adds a trailing slash to every path except the root, which has one already.
  std::u16string GetDirPath() override { return path_ == u"/" ? path_ : path_ + u"/"; }
  // Returns 0 for the same directory, 1 when other lies inside this one, and 2 otherwise or for a
  // foreign type. With "/a", "/a/b" gives 1 but "/ab" gives 2, because the prefix checked is
  // "/a/".
  int CompareDir(i_dir* other) override {
    auto* o = dynamic_cast<MemoryDir*>(other);
    if (!o) return 2;
    if (o->path_ == path_) return 0;
    const std::u16string prefix = path_ == u"/" ? path_ : path_ + u"/";
    return o->path_.compare(0, prefix.size(), prefix) == 0 ? 1 : 2;
  }
  int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override {
    // Identifiers of another kind compare as the empty path.
    return PathOf(a).compare(PathOf(b));
  }
  bool IsSeparator(char16_t unit) override { return unit == u'/'; }
  char16_t GetSeparator() override { return u'/'; }

  // --- changes
  void Remove(const std::u16string& path) override {
    ClearLastError();
    // Injection runs before the lock because TakeInjected takes the same mutex itself.
    if (!Inject("Remove", Resolve(path))) return;
    std::lock_guard<std::mutex> lock(store_->mutex);
    NodePtr n = store_->Find(Resolve(path));
    // Only files are removed here; a directory reports not-found.
    if (!n || n->is_dir) return SetLastError(FileError(Common::kErrNotFound, "Remove"));
    store_->nodes.erase(Resolve(path));
  }
  // Moves the entry and everything below it by rewriting the path prefix. Moving "/a" to "/b"
  // turns "/a/x" into "/b/x" but leaves "/ab", whose next character is not '/'. Entries go into
  // `moved` first and are inserted after the scan, so the scan never meets them. An existing entry
  // at a new path is overwritten.
  void Rename(const std::u16string& old_path, const std::u16string& new_path) override {
    ClearLastError();
    if (!Inject("Rename", Resolve(old_path))) return;
    std::lock_guard<std::mutex> lock(store_->mutex);
    const std::u16string from = Resolve(old_path), to = Resolve(new_path);
    NodePtr n = store_->Find(from);
    if (!n) return SetLastError(FileError(Common::kErrNotFound, "Rename"));
    NodePtr parent = store_->Find(MemoryStore::Parent(to));
    if (!parent || !parent->is_dir) return SetLastError(FileError(Common::kErrNotFound, "Rename"));
    std::map<std::u16string, NodePtr> moved;
    for (auto it = store_->nodes.begin(); it != store_->nodes.end();) {
      const bool inside =
          it->first == from || (it->first.size() > from.size() && it->first[from.size()] == u'/' &&
                                it->first.compare(0, from.size(), from) == 0);
      if (inside) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = store_->nodes.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [p, node] : moved) store_->nodes[p] = node;
  }
  // Does not create missing parents; the parent must already exist as a directory. Without
  // attributes, the mode defaults to 0755.
  void CreateDir(const std::u16string& path, const file_attributes* attributes) override {
    ClearLastError();
    const std::u16string p = Resolve(path);
    if (!Inject("CreateDir", p)) return;
    std::lock_guard<std::mutex> lock(store_->mutex);
    if (store_->Find(p)) return SetLastError(FileError(Common::kErrExists, "CreateDir"));
    NodePtr parent = store_->Find(MemoryStore::Parent(p));
    if (!parent || !parent->is_dir)
      return SetLastError(FileError(Common::kErrNotFound, "CreateDir"));
    auto n = std::make_shared<MemoryStore::Node>();
    n->is_dir = true;
    n->mode = attributes ? attributes->unix_mode : 0755;
    n->id = store_->next_id++;
    store_->nodes[p] = n;
  }
  void RemoveDir(const std::u16string& path) override {
    ClearLastError();
    if (!Inject("RemoveDir", Resolve(path))) return;
    std::lock_guard<std::mutex> lock(store_->mutex);
    const std::u16string p = Resolve(path);
    NodePtr n = store_->Find(p);
    if (!n || !n->is_dir) return SetLastError(FileError(Common::kErrNotFound, "RemoveDir"));
    // Any child blocks removal and gives access-denied, not not-found.
    for (auto& entry : store_->nodes)
      if (entry.first != p && MemoryStore::Parent(entry.first) == p)
        return SetLastError(FileError(Common::kErrAccessDenied, "RemoveDir"));
    store_->nodes.erase(p);
  }

 private:
  std::u16string Resolve(const std::u16string& path) const {
    return MemoryStore::Resolve(path_, path);
  }
  static std::u16string PathOf(iterator* entry) {
    auto* it = dynamic_cast<MemoryIterator*>(entry);
    return it ? it->EntryPath() : std::u16string();
  }
  static std::u16string PathOf(const file_identifier* id) {
    auto* mid = dynamic_cast<const MemoryIdentifier*>(id);
    return mid ? mid->path() : std::u16string();
  }
  // A rule with an empty path matches any path. A rule with a path matches only that exact
  // resolved path, so calls made with the default empty path never meet path-specific rules.
  bool Inject(const char* operation, const std::u16string& path = {}) {
    Error e = store_->TakeInjected(operation, path);
    if (e.IsFailure()) SetLastError(e);
    return !e.IsFailure();
  }

  // Offers two injection points. "GetIterator" makes the lookup return null. "Entry" returns an
  // iterator that is already failed. The parent given to the iterator lets EntryPath rebuild the
  // full path.
  iterator* Single(const std::u16string& path) {
    ClearLastError();
    if (!Inject("GetIterator", path)) return nullptr;
    // "Entry": the lookup returns an iterator that holds the failure (a store
    // that found the entry and then failed to read it).
    const Error entry_failure = store_->TakeInjected("Entry", path);
    std::lock_guard<std::mutex> lock(store_->mutex);
    NodePtr n = store_->Find(path);
    if (!n) {
      SetLastError(FileError(Common::kErrNotFound, "GetIterator"));
      return nullptr;
    }
    auto* entry =
        new MemoryIterator(MemoryStore::Parent(path), {Snapshot(LastComponent(path), *n)});
    if (entry_failure.IsFailure()) entry->SetLastError(entry_failure);
    return entry;
  }

  // Checks run in a fixed order: empty path, injection, directory (access-denied), missing without
  // create, missing parent, then sharing. Non-shared writers need no other counted reader or
  // writer, and non-shared readers need no counted writer. Shared opens skip the check and the
  // count, so they never wait and never hold anyone back.
  MemoryFile* Open(const char* operation, const std::u16string& path, bool readable, bool writable,
                   bool create, bool share) {
    ClearLastError();
    if (path.empty()) {
      SetLastError(FileError(Common::kErrNotFound, operation));
      return nullptr;
    }
    if (!Inject(operation, path)) return nullptr;
    std::lock_guard<std::mutex> lock(store_->mutex);
    NodePtr n = store_->Find(path);
    if (n && n->is_dir) {
      SetLastError(FileError(Common::kErrAccessDenied, operation));
      return nullptr;
    }
    if (!n && !create) {
      SetLastError(FileError(Common::kErrNotFound, operation));
      return nullptr;
    }
    if (!n) {
      NodePtr parent = store_->Find(MemoryStore::Parent(path));
      if (!parent || !parent->is_dir) {
        SetLastError(FileError(Common::kErrNotFound, operation));
        return nullptr;
      }
      n = std::make_shared<MemoryStore::Node>();
      n->id = store_->next_id++;
      store_->nodes[path] = n;
    }
    if (!share) {
      const bool conflict = writable ? (n->readers || n->writers) : n->writers != 0;
      if (conflict) {
        SetLastError(FileError(Common::kErrAccessDenied, operation));
        return nullptr;
      }
      (writable ? n->writers : n->readers)++;
    }
    // Clearing comes after the sharing check, so a refused create leaves existing content
    // untouched.
    if (create) n->data.clear();
    return new MemoryFile(store_, n, readable, writable, share);
  }

  std::shared_ptr<MemoryStore> store_;
  std::u16string path_;  // absolute, no trailing "/" except the root
};

}  // namespace

// OpenDir uses shared_from_this, so the store is built inside a shared_ptr here, with the root
// directory already present.
std::shared_ptr<MemoryStore> MemoryStore::Create() {
  std::shared_ptr<MemoryStore> store(new MemoryStore());
  auto root = std::make_shared<Node>();
  root->is_dir = true;
  root->mode = 0755;
  store->nodes[u"/"] = root;
  return store;
}

// Builds an absolute path part by part. Base "/a/b" with "../c/./d" gives "/a/c/d": ".." cuts back
// to "/a", "." and empty parts are skipped. A leading '/' restarts from the root. ".." at the root
// stays at "/". Looping up to i == size handles the last part.
std::u16string MemoryStore::Resolve(const std::u16string& base, const std::u16string& path) {
  std::u16string s = base.empty() ? u"/" : base;
  size_t i = 0;
  if (!path.empty() && path[0] == u'/') {
    s = u"/";
    i = 1;
  }
  while (i <= path.size()) {
    size_t end = path.find(u'/', i);
    if (end == std::u16string::npos) end = path.size();
    const std::u16string part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      const size_t slash = s.rfind(u'/');
      s.erase(slash == 0 ? 1 : slash);
      continue;
    }
    if (s.size() > 1) s += u'/';
    s += part;
  }
  return s;
}

// "/a/b" gives "/a", "/a" gives "/", and "/" gives "/".
std::u16string MemoryStore::Parent(const std::u16string& path) {
  return Resolve(path, u"..");
}

// Takes no lock; each caller in this file already holds mutex.
std::shared_ptr<MemoryStore::Node> MemoryStore::Find(const std::u16string& path) {
  auto it = nodes.find(path);
  return it == nodes.end() ? nullptr : it->second;
}

// The first matching rule in insertion order wins. A positive times counts down, and the rule is
// removed when it reaches 0; with times 2 it fires twice. A rule with times ≤ 0 stays for good.
// Locks mutex itself, so callers must not hold it.
Common::Error MemoryStore::TakeInjected(const std::string& operation, const std::u16string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = injected.begin(); it != injected.end(); ++it) {
    if (it->operation != operation || (!it->path.empty() && it->path != path)) continue;
    Error e = it->error;
    if (it->times > 0 && --it->times == 0) injected.erase(it);
    return e;
  }
  return Error();
}

void MemoryStore::InjectFailure(const std::string& operation, const Common::Error& error,
                                const std::u16string& path, int times) {
  std::lock_guard<std::mutex> lock(mutex);
  // Rule paths are made absolute so they compare equal to the resolved paths that operations pass.
  injected.push_back({operation, path.empty() ? path : Resolve(u"/", path), times, error});
}

void MemoryStore::PutFile(const std::u16string& path, const std::string& content) {
  const std::u16string p = Resolve(u"/", path);
  // PutDir takes the mutex itself, so it runs before this lock. Replacing a file's content keeps
  // its id.
  PutDir(Parent(p));
  std::lock_guard<std::mutex> lock(mutex);
  NodePtr n = Find(p);
  if (!n) {
    n = std::make_shared<Node>();
    n->id = next_id++;
    nodes[p] = n;
  }
  n->data.assign(content.begin(), content.end());
}

void MemoryStore::PutDir(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  std::u16string p = Resolve(u"/", path);
  // Walks upward, creating each missing ancestor, until it reaches one that exists. The root made
  // by Create ends the walk. With only "/", "/a/b" creates "/a/b" and then "/a".
  while (!Find(p)) {
    auto n = std::make_shared<Node>();
    n->is_dir = true;
    n->mode = 0755;
    n->id = next_id++;
    nodes[p] = n;
    p = Parent(p);
  }
}

bool MemoryStore::Exists(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  return Find(Resolve(u"/", path)) != nullptr;
}

bool MemoryStore::IsDir(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  NodePtr n = Find(Resolve(u"/", path));
  return n && n->is_dir;
}

std::string MemoryStore::Content(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  NodePtr n = Find(Resolve(u"/", path));
  // A missing path and an empty file both give ""; Exists tells them apart.
  return n ? std::string(n->data.begin(), n->data.end()) : std::string();
}

void MemoryStore::SetModificationTime(const std::u16string& path, int64_t ms) {
  std::lock_guard<std::mutex> lock(mutex);
  // A missing path is ignored.
  if (NodePtr n = Find(Resolve(u"/", path))) n->mtime_ms = ms;
}

rio_dir* MemoryStore::OpenDir(const std::u16string& path) {
  // Does not check that the directory exists or run injection; both show up in later calls on the
  // handle.
  return new MemoryDir(shared_from_this(), Resolve(u"/", path));
}

}  // namespace lyt_test
