/*
 * Implements a POSIX-style directory over a storage Environment. PosixDir resolves paths against
 * its own normalized path, forwards opens, removals, renames and directory changes to the
 * environment, and builds iterators over entries. The open, iterator and change methods clear the
 * last error first and run their body through Guard, so a thrown Common::Error or std::bad_alloc
 * becomes the directory's last error and a null result. Entries come from a ListingCache shared by
 * a directory and the iterators made from it: a fresh listing is taken when iteration starts, and
 * entries are then completed one by one with per-entry property requests as iterators advance. An
 * iterator over another directory's entry gets a cache of its own and shows that single entry.
 */
#include "core/network/storage/common/dir.h"

#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "core/common/error_codes.h"
#include "core/common/unix/mutex_unix.h"
#include "core/network/storage/common/file_append.h"
#include "core/network/storage/common/file_open.h"

LYT_SOURCE_FILE("core/network/storage/common/dir");

namespace Network::Storage {
namespace {

using Lock = std::lock_guard<Common::RecursiveMutex>;

// Throws a file error with `code` at `site`; the Guard wrappers below turn it into the directory's
// last error.
[[noreturn]] void Fail(uint32_t code, const Common::ErrorSite& site) {
  Common::Error::File(code, site).Throw();
}

// Adds one trailing "/" unless one is there: "/a" gives "/a/", "/" stays "/", and the empty path
// gives "/".
std::u16string WithSeparator(const std::u16string& path) {
  if (!path.empty() && path.back() == u'/') return path;
  return path + u"/";
}

// Drops trailing "/"; the root (or nothing) is "/".
std::u16string WithoutSeparator(std::u16string path) {
  while (path.size() > 1 && path.back() == u'/') path.pop_back();
  if (path.empty()) path = u"/";
  return path;
}

// The part after the last "/": "/a/b" gives "b", while "/" and a path with no "/" give the empty
// string, which the open, remove and rename methods refuse.
std::u16string LastComponent(const std::u16string& path) {
  std::u16string parent, last;
  PosixDir::SplitParent(path, parent, last);
  return last;
}

// The entry reported for the root, which no listing contains: a directory with zero sizes and
// time.
DirEntry DirectoryEntry() {
  DirEntry entry;
  entry.type = DirEntry::kDirectory;
  entry.size = 0;
  entry.physical_size = 0;
  entry.modification_time = 0;
  return entry;
}

// Runs `body` for a directory operation and turns what it throws into the
// directory's last error; returns `failed` then.
template <class Body, class Result>
Result Guard(file_object& object, Result failed, Body&& body) {
  // Only Common::Error and std::bad_alloc are caught; any other exception leaves the method.
  try {
    return body();
  } catch (const Common::Error& error) {
    object.SetLastError(error);
  } catch (const std::bad_alloc&) {
    object.SetLastError(Common::Error::File(Common::kErrNoMemory, LYT_SITE));
  }
  return failed;
}

// Guard for bodies with no result; the int 0 is only a placeholder return value.
template <class Body>
void GuardVoid(file_object& object, Body&& body) {
  Guard(object, 0, [&] {
    body();
    return 0;
  });
}

}  // namespace

// The listing state of one directory: the last listing it made, completed
// entry by entry as iterators show them. Shared by the directory and the
// iterators that walk it. mutex_ guards listing_ and is held across the
// properties requests that complete entries, so iterators of one directory
// are served one at a time; the environment itself needs no lock.
class ListingCache {
 public:
  ListingCache(std::shared_ptr<Environment> environment, std::u16string path)
      : environment_(std::move(environment)), path_(std::move(path)) {}

  // The entry `name` of this directory: a blob, or else a directory (one
  // that the listing of this directory would show). Throws 0x40011 for
  // neither. The directory test looks at the name alone, so a lookup costs
  // the same in a directory of any size.
  DirEntry GetExact(const std::u16string& name) {
    // A blob is tried first; only a not-found failure moves on to the directory test, and any
    // other failure propagates.
    try {
      return environment_->GetFileInfo(Child(name));
    } catch (const Common::Error& error) {
      if (error.Code() != Common::kErrNotFound) throw;
    }
    if (!environment_->IsDirectory(Child(name)))
      Fail(Common::kErrNotFound, LYT_SITE_AT("GetExact", 226));
    DirEntry entry;
    // Only the type is set; the other fields keep DirEntry's defaults.
    entry.type = DirEntry::kDirectory;
    return entry;
  }

  // The entry after `name` (re-listing first when `name` is empty); false
  // when there is none.
  bool FetchEntry(std::u16string& name, DirEntry& entry) {
    // An empty name means iteration is starting, so the directory is listed again and merged
    // before the first entry is picked.
    if (name.empty()) {
      Listing fresh;
      environment_->ListDirectory(path_, fresh);
      MergeListing(std::move(fresh));
    }
    return NextCachedEntry(name, entry);
  }

  // The new listing becomes the cache; entries whose cached values are newer
  // keep them (so a completed entry is not asked for again).
  void MergeListing(Listing&& fresh) {
    Lock lock(mutex_);
    // With nothing cached the fresh listing is taken as it is. Example: a cached entry completed
    // with modification time 200 and a fresh one with 100 keeps the cached values, sizes included;
    // with equal times the fresh entry wins.
    if (!listing_.empty()) {
      for (auto& [name, entry] : fresh) {
        auto cached = listing_.find(name);
        if (cached != listing_.end() &&
            cached->second.modification_time > entry.modification_time)
          entry = cached->second;
      }
    }
    // The swap leaves the old cache in `fresh`, which is dropped on return.
    listing_.swap(fresh);
  }

  bool NextCachedEntry(std::u16string& name, DirEntry& entry) {
    Lock lock(mutex_);
    // upper_bound gives the first name sorting after `name`, so the walk resumes after the last
    // entry shown even when that entry has since been erased.
    auto it = name.empty() ? listing_.begin() : listing_.upper_bound(name);
    while (it != listing_.end()) {
      DirEntry& cached = it->second;
      // A directory needs no properties; a file is usable once both sizes are known
      // (non-negative). Any other entry, such as a file with a size of -1, is completed by a
      // properties request made under the mutex.
      const bool usable =
          cached.type == DirEntry::kDirectory ||
          (cached.type == DirEntry::kFile && cached.size >= 0 && cached.physical_size >= 0);
      if (!usable) {
        try {
          cached = environment_->GetFileInfo(Child(it->first));
        } catch (const Common::Error& error) {
          if (error.Code() != Common::kErrNotFound) throw;
          it = listing_.erase(it);  // gone since the listing: skip it
          continue;
        }
      }
      // The name is written back so that the next call continues after this entry.
      name = it->first;
      entry = cached;
      return true;
    }
    return false;
  }

  // The iterators' fetch function: success, 0x40002 past the last entry, or
  // the failure. Anything but success leaves an empty name and a fresh entry.
  Common::Error DoGetNext(std::u16string& name, DirEntry& entry) {
    Common::Error error;
    try {
      if (FetchEntry(name, entry)) return error;
      error = Common::Error::File(Common::kErrEndOfFile, LYT_SITE_AT("DoGetNext", 105));
    } catch (const Common::Error& failure) {
      error = failure;
    } catch (const std::bad_alloc&) {
      error = Common::Error::File(Common::kErrNoMemory, LYT_SITE);
    }
    name.clear();
    entry = DirEntry();
    return error;
  }

  const std::u16string& Path() const { return path_; }

  // For tests.
  Listing Snapshot() {
    Lock lock(mutex_);
    return listing_;
  }

 private:
  std::u16string Child(const std::u16string& name) const {
    // The root gives "/name" rather than "//name"; any other directory gives "path/name".
    return path_ == u"/" ? path_ + name : path_ + u"/" + name;
  }

  const std::shared_ptr<Environment> environment_;
  const std::u16string path_;
  Common::RecursiveMutex mutex_;  // guards listing_
  Listing listing_;
};

// ---- Iterator

Iterator::Iterator(std::u16string name, const DirEntry& entry, Fetch fetch, std::u16string parent)
    : name_(std::move(name)), entry_(entry), fetch_(std::move(fetch)), parent_(std::move(parent)) {
  // An empty name is an iterator with nothing to show: it starts ended, with end-of-file as its
  // error.
  if (name_.empty()) {
    ended_ = true;
    SetLastError(Common::Error::File(Common::kErrEndOfFile, LYT_SITE_AT("Iterator", 48)));
  }
}

void Iterator::Next() {
  // A failed iterator does not move; its last error stays.
  if (Failed()) return;
  // Past the end (or a single-entry iterator) the listing stays ended: an
  // empty name must not start the listing over.
  if (ended_ || !fetch_) {
    ended_ = true;
    name_.clear();
    entry_ = DirEntry();
    SetLastError(Common::Error::File(Common::kErrEndOfFile, LYT_SITE_AT("DoGetNext", 105)));
    return;
  }
  // fetch_ continues from name_ and writes the next name and entry into the members; on failure
  // DoGetNext has already cleared both, so ended_ keeps a later call from restarting the listing.
  Common::Error error = fetch_(name_, entry_);
  if (error.IsFailure()) {
    ended_ = true;  // the position is lost with the name
    SetLastError(error);
  }
}

file_identifier* Iterator::GetIdentifier() {
  if (Failed()) return nullptr;
  // The identifier holds the entry's full path, which EntryPath reads back when it is passed to an
  // open or GetIterator.
  return new Identifier(GetEntryPath());
}

const char16_t* Iterator::GetName() {
  if (Failed() || name_.empty()) return nullptr;
  return name_.c_str();
}

// A size the listing could not give (directories carry none) reads as 0,
// not as the all-ones value of -1.
uint64_t Iterator::GetSize() {
  if (Failed() || entry_.size < 0) return 0;
  return static_cast<uint64_t>(entry_.size);
}

uint64_t Iterator::GetAllocatedSize() {
  if (Failed() || entry_.physical_size < 0) return 0;
  return static_cast<uint64_t>(entry_.physical_size);
}

uint32_t Iterator::GetType() {
  // kEntryUnknown marks a failed iterator; otherwise the listing's type is returned.
  if (Failed()) return kEntryUnknown;
  return entry_.type;
}

int64_t Iterator::GetModificationTime() {
  if (Failed()) return 0;
  return static_cast<int64_t>(entry_.modification_time);
}

// ---- PosixDir

PosixDir::PosixDir(std::shared_ptr<Environment> environment, const std::u16string& path)
    : environment_(std::move(environment)),
      path_(WithoutSeparator(path)),
      path_with_separator_(WithSeparator(path_)),
      cache_(std::make_shared<ListingCache>(environment_, path_)) {}

PosixDir::~PosixDir() = default;

// Resolves `path` against this directory: a leading "/" starts from the root, empty and "."
// components are skipped, and ".." drops the last component but never goes above "/". Example with
// path_ "/a/b" and "../c/./d": ".." gives "/a", then "/a/c", "." is skipped, and the result is
// "/a/c/d". The empty path resolves to path_.
std::u16string PosixDir::ResolvePath(const std::u16string& path) const {
  std::u16string resolved = path_;
  size_t i = 0;
  if (!path.empty() && path[0] == u'/') {
    resolved = u"/";
    i = 1;
  }
  // The <= lets the component after the final "/" be read; a trailing "/" yields one empty
  // component that is skipped.
  while (i <= path.size()) {
    size_t end = path.find(u'/', i);
    if (end == std::u16string::npos) end = path.size();
    const std::u16string component = path.substr(i, end - i);
    i = end + 1;
    if (component.empty() || component == u".") continue;
    if (component == u"..") {
      const size_t slash = resolved.rfind(u'/');
      if (slash == std::u16string::npos || slash == 0)
        resolved = u"/";
      else
        resolved.erase(slash);
      continue;
    }
    // No separator is added after the root itself, so "/" plus "x" is "/x".
    if (resolved.size() > 1) resolved += u'/';
    resolved += component;
  }
  return resolved;
}

void PosixDir::SplitParent(const std::u16string& path, std::u16string& parent,
                           std::u16string& last) {
  parent.clear();
  last.clear();
  // Example: "/a/b" gives parent "/a/" (separator kept) and last "b"; "/" gives "/" and "";
  // without any "/" both stay empty.
  const size_t slash = path.rfind(u'/');
  if (slash == std::u16string::npos) return;
  parent = path.substr(0, slash + 1);
  last = path.substr(slash + 1);
}

std::u16string PosixDir::EntryPath(i_dir::iterator* entry) {
  // Only iterators and identifiers made here carry a path; any other kind fails with
  // kErrInvalidUsage.
  auto* own = dynamic_cast<Iterator*>(entry);
  if (!own) Fail(Common::kErrInvalidUsage, LYT_SITE);
  return own->GetEntryPath();
}

std::u16string PosixDir::EntryPath(const file_identifier* id) {
  auto* own = dynamic_cast<const Identifier*>(id);
  if (!own) Fail(Common::kErrInvalidUsage, LYT_SITE);
  return own->GetEntryPath();
}

// ---- opening files

ri_file* PosixDir::OpenForRead(const std::u16string& full_path, bool share) {
  // An empty last component, as for the root, is refused before the environment is asked.
  if (LastComponent(full_path).empty()) Fail(Common::kErrOpen, LYT_SITE_AT("OpenForRead", 481));
  return MakeInputFile(OpenReadOnlyFile(environment_, full_path, share));
}

rio_file* PosixDir::OpenForReadAppend(const std::u16string& full_path, bool truncate,
                                      bool share, bool absent) {
  // With `truncate` (CreateIO) such a path fails as not supported, otherwise as an open failure.
  if (LastComponent(full_path).empty()) {
    if (truncate) Fail(Common::kErrNotSupported, LYT_SITE_AT("OpenForReadAppend", 499));
    Fail(Common::kErrOpen, LYT_SITE_AT("OpenForReadAppend", 506));
  }
  return MakeReadWriteFile(OpenReadAppendFile(environment_, full_path, share, truncate, absent));
}

ri_file* PosixDir::OpenI(const std::u16string& path, bool share) {
  ClearLastError();
  return Guard(*this, static_cast<ri_file*>(nullptr),
               [&] { return OpenForRead(ResolvePath(path), share); });
}

ri_file* PosixDir::OpenI(i_dir::iterator* entry, bool share) {
  ClearLastError();
  return Guard(*this, static_cast<ri_file*>(nullptr),
               [&] { return OpenForRead(EntryPath(entry), share); });
}

ri_file* PosixDir::OpenI(const file_identifier* id, bool share) {
  ClearLastError();
  return Guard(*this, static_cast<ri_file*>(nullptr),
               [&] { return OpenForRead(EntryPath(id), share); });
}

ro_file* PosixDir::OpenO(const std::u16string& path, bool share) {
  ClearLastError();
  return Guard(*this, static_cast<ro_file*>(nullptr), [&]() -> ro_file* {
    return OpenForReadAppend(ResolvePath(path), false, share);
  });
}

ro_file* PosixDir::OpenO(i_dir::iterator* entry, bool share) {
  ClearLastError();
  return Guard(*this, static_cast<ro_file*>(nullptr),
               [&]() -> ro_file* { return OpenForReadAppend(EntryPath(entry), false, share); });
}

ro_file* PosixDir::OpenO(const file_identifier* id, bool share) {
  ClearLastError();
  return Guard(*this, static_cast<ro_file*>(nullptr),
               [&]() -> ro_file* { return OpenForReadAppend(EntryPath(id), false, share); });
}

rio_file* PosixDir::OpenIO(const std::u16string& path, bool share) {
  ClearLastError();
  return Guard(*this, static_cast<rio_file*>(nullptr),
               [&] { return OpenForReadAppend(ResolvePath(path), false, share); });
}

rio_file* PosixDir::OpenIO(i_dir::iterator* entry, bool share) {
  ClearLastError();
  return Guard(*this, static_cast<rio_file*>(nullptr),
               [&] { return OpenForReadAppend(EntryPath(entry), false, share); });
}

rio_file* PosixDir::OpenIO(const file_identifier* id, bool share) {
  ClearLastError();
  return Guard(*this, static_cast<rio_file*>(nullptr),
               [&] { return OpenForReadAppend(EntryPath(id), false, share); });
}

rio_file* PosixDir::CreateIO(const std::u16string& path, bool share,
                           const file_attributes* attributes) {
  ClearLastError();
  // known_absent is passed on only when attributes are given; a null pointer means false.
  const bool absent = attributes && attributes->known_absent;
  return Guard(*this, static_cast<rio_file*>(nullptr),
               [&] { return OpenForReadAppend(ResolvePath(path), true, share, absent); });
}

// ---- directories

rio_dir* PosixDir::OpenDir(const std::u16string& path) {
  ClearLastError();
  return Guard(*this, static_cast<rio_dir*>(nullptr),
               [&] { return new PosixDir(environment_, ResolvePath(path)); });
}

rio_dir* PosixDir::OpenDir(i_dir::iterator* entry) {
  ClearLastError();
  return Guard(*this, static_cast<rio_dir*>(nullptr),
               [&] { return new PosixDir(environment_, ResolvePath(EntryPath(entry))); });
}

rio_dir* PosixDir::OpenDir(const file_identifier* id) {
  ClearLastError();
  return Guard(*this, static_cast<rio_dir*>(nullptr),
               [&] { return new PosixDir(environment_, ResolvePath(EntryPath(id))); });
}

rio_dir* PosixDir::OpenParentDir(std::u16string& path) {
  const size_t slash = path.rfind(u'/');
  // Without a "/" the parent is this directory ("." resolves to path_) and `path` stays as it is.
  if (slash == std::u16string::npos) return OpenDir(u".");
  // Example: "a/b/c" opens "a/b/" and, on success, leaves "c" in `path`; on failure `path` is
  // unchanged.
  rio_dir* parent = OpenDir(path.substr(0, slash + 1));
  if (parent) path.erase(0, slash + 1);
  return parent;
}

// ---- iterators

Iterator* PosixDir::MakeIterator(const std::u16string& parent_path, const std::u16string& name) {
  // Both sides carry a trailing separator, so "/a" and "/a/" both match this directory's
  // path_with_separator_.
  const std::u16string parent = WithSeparator(parent_path);
  const bool own = parent == path_with_separator_;
  // Another directory's entries come from a temporary cache of their own.
  std::shared_ptr<ListingCache> cache =
      own ? cache_ : std::make_shared<ListingCache>(environment_, WithoutSeparator(parent));
  DirEntry entry;
  std::u16string current = name;
  // A named entry is looked up exactly, and "/" needs no lookup; without a name the first entry of
  // a fresh listing is taken, and an empty directory yields an ended iterator.
  if (!name.empty()) {
    entry = name == u"/" ? DirectoryEntry() : cache->GetExact(name);
  } else if (!cache->FetchEntry(current, entry)) {
    return new Iterator(std::u16string(), DirEntry(), nullptr, parent);
  }
  Iterator::Fetch fetch;
  // Only iterators over this directory's own entries can advance; one over another directory's
  // entry, or over the root entry, shows that single entry and then ends.
  if (own && name != u"/")
    fetch = [cache](std::u16string& next, DirEntry& next_entry) {
      return cache->DoGetNext(next, next_entry);
    };
  return new Iterator(current, entry, std::move(fetch), parent);
}

i_dir::iterator* PosixDir::GetIterator() {
  ClearLastError();
  return Guard(*this, static_cast<i_dir::iterator*>(nullptr),
               [&] { return MakeIterator(path_, std::u16string()); });
}

i_dir::iterator* PosixDir::GetIterator(const std::u16string& name) {
  ClearLastError();
  return Guard(*this, static_cast<i_dir::iterator*>(nullptr), [&] {
    std::u16string parent, last;
    SplitParent(ResolvePath(name), parent, last);
    // The root has no last component: its entry is the root directory
    // itself, not the first entry of its listing.
    if (last.empty()) return MakeIterator(u"/", u"/");
    return MakeIterator(parent, last);
  });
}

i_dir::iterator* PosixDir::GetIterator(const file_identifier* id) {
  ClearLastError();
  // The path is read through Guard so that an unrecognized identifier sets the last error;
  // GetIterator(path) then clears it again and resolves the path.
  std::u16string path = Guard(*this, std::u16string(), [&] { return EntryPath(id); });
  if (Failed()) return nullptr;
  return GetIterator(path);
}

i_dir::iterator* PosixDir::GetSelfIterator() {
  ClearLastError();
  return Guard(*this, static_cast<i_dir::iterator*>(nullptr), [&] {
    // The root's own entry is the synthetic directory entry; any other directory is looked up by
    // its name in its parent.
    if (path_ == u"/") return MakeIterator(u"/", u"/");
    std::u16string parent, last;
    SplitParent(path_, parent, last);
    return MakeIterator(parent, last);
  });
}

// ---- queries

int PosixDir::CompareDir(i_dir* other) {
  // Returns 0 for the same path, 1 when the other directory lies beneath this one, and 2
  // otherwise, including for a directory of another kind.
  auto* storage = dynamic_cast<PosixDir*>(other);
  if (!storage) return 2;
  const std::u16string& theirs = storage->path_;
  const size_t n = path_.size();
  const size_t m = theirs.size();
  if (m < n) return 2;
  // Example with path_ "/a": "/a/b" passes since theirs[2] is "/", giving 1; "/ab" gives 2 because
  // neither character at the boundary is "/".
  if (m > n && n > 0 && theirs[n - 1] != u'/' && theirs[n] != u'/') return 2;
  if (theirs.compare(0, n, path_) != 0) return 2;
  return m == n ? 0 : 1;
}

// Orders by code unit up to the shorter length, then by the length difference clamped to the int
// range; identifiers of another kind set kErrInvalidUsage and compare as 0.
int PosixDir::CompareIdentifiers(const file_identifier* a, const file_identifier* b) {
  auto* first = dynamic_cast<const Identifier*>(a);
  auto* second = dynamic_cast<const Identifier*>(b);
  if (!first || !second) {
    SetLastError(Common::Error::File(Common::kErrInvalidUsage, LYT_SITE));
    return 0;
  }
  const std::u16string x = first->GetEntryPath();
  const std::u16string y = second->GetEntryPath();
  const size_t common = std::min(x.size(), y.size());
  for (size_t i = 0; i < common; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  const int64_t difference = static_cast<int64_t>(x.size()) - static_cast<int64_t>(y.size());
  if (difference > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (difference < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(difference);
}

void PosixDir::GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available) {
  uint64_t t = 0, f = 0, a = 0;
  try {
    environment_->GetDriveSize(t, f, a);
  } catch (const Common::Error& error) {
    // On failure each size reads as all ones rather than 0, and the error becomes the last error.
    t = f = a = ~uint64_t{0};
    SetLastError(error);
  }
  // Null pointers are skipped, so a caller may ask for any of the three sizes.
  if (total) *total = t;
  if (free) *free = f;
  if (available) *available = a;
}

// ---- changes

void PosixDir::Remove(const std::u16string& path) {
  ClearLastError();
  GuardVoid(*this, [&] {
    const std::u16string target = ResolvePath(path);
    // A path whose last component is empty, such as the root, cannot be removed as a file.
    if (LastComponent(target).empty()) Fail(Common::kErrDelete, LYT_SITE_AT("Remove", 407));
    environment_->RemoveFile(target);
  });
}

void PosixDir::Rename(const std::u16string& old_path, const std::u16string& new_path) {
  ClearLastError();
  GuardVoid(*this, [&] {
    const std::u16string source = ResolvePath(old_path);
    // Renaming the root is refused; a target resolving to the same path as the source fails with
    // kErrRename.
    if (LastComponent(source).empty()) Fail(Common::kErrNotSupported, LYT_SITE_AT("Rename", 424));
    const std::u16string target = ResolvePath(new_path);
    if (!LastComponent(target).empty() && target == source)
      Fail(Common::kErrRename, LYT_SITE_AT("Rename", 438));
    environment_->RenameFile(source, target);
  });
}

void PosixDir::CreateDir(const std::u16string& path, const file_attributes*) {
  ClearLastError();
  // The attributes are not used; the environment creates the resolved directory.
  GuardVoid(*this, [&] { environment_->CreateDirectory(ResolvePath(path)); });
}

void PosixDir::RemoveDir(const std::u16string& path) {
  ClearLastError();
  GuardVoid(*this, [&] { environment_->RemoveDirectory(ResolvePath(path)); });
}

}  // namespace Network::Storage
