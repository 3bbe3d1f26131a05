// Default bodies of the directory and iterator interfaces
// (core/include/file/dir.h), and CreateDirWithParents. The not-supported
// defaults whose errors name the header are written in the header.
#include "core/include/file/dir.h"

#include <vector>

#include "core/common/error_codes.h"

// Supplies fallback behaviour for the directory and directory-entry interfaces, so an
// implementation overrides only what it supports. Queries return empty, zero or all-ones values,
// and the drive-size and label queries also record a not-supported error. The output-only
// directory calls forward to their read-write counterparts. CreateDirWithParents builds a missing
// directory chain using only the interface: OpenDir("..") to climb, CompareDir to find the top,
// and CreateDir(".") with TakeLastError to create each level and read back its error.
LYT_SOURCE_FILE("core/file/dir");

// ---- i_dir

i_dir* i_dir::Duplicate() {
  return nullptr;
}

std::u16string i_dir::GetDirPath() {
  return {};
}

uint32_t i_dir::GetDirKind() {
  return kDirKindDefault;
}

// Each output pointer may be null; every non-null one is zeroed before the error is set, so a
// caller that ignores the error still reads defined values.
void i_dir::GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available) {
  if (total) *total = 0;
  if (free) *free = 0;
  if (available) *available = 0;
  SetLastError(NotSupportedAt(LYT_SITE));
}

// The label is left as it was unless clear_label asks for it to be emptied.
void i_dir::GetVolumeLabel(std::u16string& label, bool clear_label) {
  if (clear_label) label.clear();
  SetLastError(NotSupportedAt(LYT_SITE));
}

// Both slash kinds count as separators, while GetSeparator reports only the backslash, so code
// that splits paths should test with IsSeparator rather than compare against GetSeparator.
bool i_dir::IsSeparator(char16_t unit) {
  return unit == u'/' || unit == u'\\';
}

char16_t i_dir::GetSeparator() {
  return u'\\';
}

bool i_dir::GetDirFlag() {
  return false;
}

void i_dir::PollNotification() {}

// Opens the directory itself as "." and, when a resolver is given and the open left no error,
// stores the resolver's answer in *value. An answer of 0 deletes the opened directory and returns
// null with an out-of-memory error.
i_dir* i_dir::ResolveSymLinks(symlink_resolver* resolver, uint64_t* value) {
  if (value) *value = 0;
  i_dir* dir = OpenDir(u".");
  if (!Failed() && resolver) {
    const uint64_t answer = resolver->Resolve();
    if (value) *value = answer;
    if (answer == 0) {
      delete dir;
      SetLastError(Common::Error::File(Common::kErrNoMemory, LYT_SITE));
      return nullptr;
    }
  }
  return dir;
}

void* i_dir::ReservedQuery26() {
  return nullptr;
}
std::pair<uint64_t, uint64_t> i_dir::ReservedQuery27() {
  return {0, 0};
}
void* i_dir::ReservedQuery28() {
  return nullptr;
}

// ---- rio_dir

rio_dir* rio_dir::Duplicate() {
  // Reopening "." gives a new directory object for the same place, owned by the caller.
  return OpenDir(u".");
}

// The output-only forms forward to the read-write ones, so a read-write directory only needs
// CreateIO, OpenDir and OpenParentDir.
ro_file* rio_dir::CreateO(const std::u16string& path, bool share,
                          const file_attributes* attributes) {
  return CreateIO(path, share, attributes);
}

ro_dir* rio_dir::OpenDirO(const std::u16string& path) {
  return OpenDir(path);
}

ro_dir* rio_dir::OpenParentDirO(std::u16string& path) {
  return OpenParentDir(path);
}

// ---- i_dir::iterator

void* i_dir::iterator::ReservedQuery5() {
  return nullptr;
}
const char16_t* i_dir::iterator::GetDisplayName() {
  return GetName();
}
void* i_dir::iterator::ReservedQuery7() {
  return nullptr;
}
// With no allocation data, the allocated size is reported as the logical size.
uint64_t i_dir::iterator::GetAllocatedSize() {
  return GetSize();
}
int64_t i_dir::iterator::GetModificationTime() {
  return 0;
}
int64_t i_dir::iterator::GetChangeTime() {
  return 0;
}
int64_t i_dir::iterator::GetCreationTime() {
  return 0;
}
int64_t i_dir::iterator::GetAccessTime() {
  return 0;
}
uint32_t i_dir::iterator::GetDOSAttributes() {
  // All-ones stands for "not known". The stat-backed overrides return the same value when their
  // entry has failed.
  return 0xFFFFFFFFu;
}
uint32_t i_dir::iterator::GetUnixMode() {
  return 0xFFFFFFFFu;
}
bool i_dir::iterator::IsHidden() {
  return false;
}
uint32_t i_dir::iterator::GetUnixOwner() {
  return 0xFFFFFFFFu;
}
uint32_t i_dir::iterator::GetUnixGroup() {
  return 0xFFFFFFFFu;
}
uint64_t i_dir::iterator::ReservedQuery20() {
  return 0;
}
uint64_t i_dir::iterator::GetLinkCount() {
  return 1;
}
uint32_t i_dir::iterator::GetDeviceMajor() {
  return 0;
}
uint32_t i_dir::iterator::GetDeviceMinor() {
  return 0;
}
uint64_t i_dir::iterator::ReservedQuery24() {
  return 1;
}
uint64_t i_dir::iterator::GetFileId() {
  return 0;
}
const char16_t* i_dir::iterator::GetSymLinkTarget() {
  return nullptr;
}

// ---- CreateDirWithParents

namespace {

// Walks the error and its causes until a non-failure is reached, so a code nested as a cause still
// counts.
bool ChainHolds(const Common::Error& error, uint32_t code) {
  for (Common::Error e = error; e.IsFailure(); e = e.Cause())
    if (e.Code() == code) return true;
  return false;
}

// Creation counts as done when it succeeded or when any error in the chain says the directory
// already exists.
bool IsSuccessOrExists(const Common::Error& error) {
  return !error.IsFailure() || ChainHolds(error, Common::kErrExists);
}

// CreateDir "." on `dir` itself and take its error.
Common::Error CreateSelf(rio_dir* dir, const file_attributes* attributes) {
  // Creating "." makes the directory this object stands for; the call goes through the o_dir
  // interface.
  static_cast<o_dir*>(dir)->CreateDir(u".", attributes);
  return dir->TakeLastError();
}

}  // namespace

// Returns no error when the directory already existed or the whole missing chain was made, else
// the last error seen. The caller keeps ownership of dir, and every parent opened here is deleted
// before returning.
Common::Error CreateDirWithParents(rio_dir* dir, const file_attributes* attributes) {
  if (i_dir::iterator* self = dir->GetSelfIterator()) {
    // An iterator that holds a failure does not prove the directory exists.
    const bool exists = !self->Failed();
    delete self;
    if (exists) return Common::Error();
  }
  // Clears any error left by the self-iterator probe, so the OpenDir below starts clean.
  dir->ClearLastError();

  // The parent is opened before creating dir so that, if the direct create fails, the climb can
  // start from it; if even the parent cannot be opened, that error is the result.
  rio_dir* parent = dir->OpenDir(u"..");
  if (!parent) return dir->TakeLastError();
  Common::Error last = CreateSelf(dir, attributes);
  if (IsSuccessOrExists(last)) {
    delete parent;
    return Common::Error();
  }

  // Climb until an ancestor exists or can be created; `pending` holds the
  // directories still to create, outermost first. `opened` are the parents
  // the climb opened (all but the caller's directory).
  std::vector<rio_dir*> pending{dir};
  std::vector<rio_dir*> opened;
  bool descend = false;
  while (parent) {
    // CompareDir returns 1 only when the parent holds pending.front() beneath it. Any other answer
    // ends the climb with last holding the failed create. Example: for /a/b/c/d with only /a
    // present, creating d fails, then c fails and is queued, then b succeeds; descend then creates
    // c and d.
    if (parent->CompareDir(pending.front()) != 1) break;  // top reached
    last = CreateSelf(parent, attributes);
    if (IsSuccessOrExists(last)) {
      descend = true;
      break;
    }
    pending.insert(pending.begin(), parent);
    opened.push_back(parent);
    rio_dir* next = parent->OpenDir(u"..");
    if (!next) {
      last = parent->TakeLastError();
      parent = nullptr;
      break;
    }
    parent = next;
  }

  // Creates the queued directories outermost first, each needing the one made before it; the first
  // failure stops the walk and becomes the result.
  if (descend) {
    for (rio_dir* d : pending) {
      last = CreateSelf(d, attributes);
      if (!IsSuccessOrExists(last)) break;
    }
  }

  // parent is null or the last ancestor opened but not queued; queued parents are in opened, and
  // dir itself is never deleted here.
  delete parent;
  for (rio_dir* d : opened) delete d;
  return IsSuccessOrExists(last) ? Common::Error() : last;
}
