// Directory and iterator interfaces: the contract between the host side and
// every store. Paths are UTF-16 with "/" as separator (IsSeparator and
// GetSeparator say which) and relative to the directory they are given to.
//
// Ownership: every returned directory, file, iterator or identifier is a new
// object that the caller owns and destroys through its virtual destructor.
// Directory operations follow the last-error convention of file_object; the
// default bodies of i_dir and o_dir overwrite the last error with the
// not-supported error (0x4000e). Those bodies are written here, so that their
// errors name this header and the line of the body.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/include/file/file.h"
#include "core/include/file/file_object.h"

// The site of a not-supported default body below.
#define LYT_DIR_DEFAULT_SITE LYT_HEADER_SITE("core/include/file/dir")

class notification_target;

// GetType codes of an iterator entry.
enum : uint32_t {
  kEntryFile = 0,
  kEntryCharDevice = 1,
  kEntryBlockDevice = 2,
  kEntryFifo = 3,
  kEntrySocket = 4,
  kEntrySymLink = 5,
  kEntryDirectory = 128,
  kEntryUnknown = 137,
};

// GetDirKind values.
enum : uint32_t {
  kDirKindPosix = 131,
  kDirKindStorage = 132,
  kDirKindDefault = 137,
};

// ResolveSymLinks asks this object for a value; zero means failure.
class symlink_resolver {
 public:
  virtual ~symlink_resolver() = default;
  virtual uint64_t Resolve() = 0;
};

class i_dir : public virtual file_object {
 public:
  class iterator;

  virtual i_file* OpenI(const std::u16string& path, bool share) = 0;
  virtual i_file* OpenI(iterator* entry, bool share) = 0;
  virtual i_file* OpenI(const file_identifier* id, bool share) = 0;
  virtual i_dir* OpenDir(const std::u16string& path) = 0;
  virtual i_dir* OpenDir(iterator* entry) = 0;
  virtual i_dir* OpenDir(const file_identifier* id) = 0;
  // Opens the directory part of `path` (up to and including its last
  // separator, or "." when there is none) and on success advances `path` to
  // the last component.
  virtual i_dir* OpenParentDir(std::u16string& path) = 0;
  // Null without an error; rio_dir opens ".".
  virtual i_dir* Duplicate();
  virtual i_dir* OpenSpecialDir(uint32_t /*kind*/) {
    SetLastError(NotSupportedAt(LYT_DIR_DEFAULT_SITE));
    return nullptr;
  }
  // Iterator over all entries; may depend on this directory.
  virtual iterator* GetIterator() = 0;
  // Iterators positioned on one entry; independent of this directory.
  virtual iterator* GetIterator(const std::u16string& name) = 0;
  virtual iterator* GetIterator(const file_identifier* id) = 0;
  virtual iterator* GetSelfIterator() = 0;
  // The directory's own path, or empty when it has none.
  virtual std::u16string GetDirPath();
  // 0 same directory, 1 `other` lies inside this one, 2 unrelated.
  virtual int CompareDir(i_dir* other) = 0;
  virtual int CompareIdentifiers(const file_identifier* a, const file_identifier* b) = 0;
  virtual uint32_t GetDirKind();
  virtual void GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available);
  virtual void GetVolumeLabel(std::u16string& label, bool clear_label);
  virtual bool IsSeparator(char16_t unit);
  virtual char16_t GetSeparator();
  virtual bool GetDirFlag();
  void IOCTL(ioctl_request* /*request*/) override {
    SetLastError(NotSupportedAt(LYT_DIR_DEFAULT_SITE));
  }
  virtual void EnableNotification(notification_target* /*target*/) {
    SetLastError(NotSupportedAt(LYT_DIR_DEFAULT_SITE));
  }
  virtual void PollNotification();
  // Opens "."; with a resolver, a zero answer fails with 0x40006.
  virtual i_dir* ResolveSymLinks(symlink_resolver* resolver, uint64_t* value);
  // Reserved queries; nothing in this library gives them another body.
  virtual void* ReservedQuery26();
  virtual std::pair<uint64_t, uint64_t> ReservedQuery27();
  virtual void* ReservedQuery28();
};

class si_dir : public i_dir {
 public:
  si_file* OpenI(const std::u16string& path, bool share) override = 0;
  si_file* OpenI(iterator* entry, bool share) override = 0;
  si_file* OpenI(const file_identifier* id, bool share) override = 0;
  si_dir* OpenDir(const std::u16string& path) override = 0;
  si_dir* OpenDir(iterator* entry) override = 0;
  si_dir* OpenDir(const file_identifier* id) override = 0;
  si_dir* OpenParentDir(std::u16string& path) override = 0;
};

class ri_dir : public si_dir {
 public:
  ri_file* OpenI(const std::u16string& path, bool share) override = 0;
  ri_file* OpenI(iterator* entry, bool share) override = 0;
  ri_file* OpenI(const file_identifier* id, bool share) override = 0;
  ri_dir* OpenDir(const std::u16string& path) override = 0;
  ri_dir* OpenDir(iterator* entry) override = 0;
  ri_dir* OpenDir(const file_identifier* id) override = 0;
  ri_dir* OpenParentDir(std::u16string& path) override = 0;
};

class ro_dir;

class o_dir : public virtual file_object {
 public:
  // The output side of the opened file.
  virtual ro_file* OpenO(const std::u16string& path, bool share) = 0;
  virtual void Remove(const std::u16string& path) = 0;
  virtual void Rename(const std::u16string& old_path, const std::u16string& new_path) = 0;
  virtual bool CreateHardLink(const std::u16string& /*existing*/, const std::u16string& /*link*/) {
    SetLastError(NotSupportedAt(LYT_DIR_DEFAULT_SITE));
    return false;
  }
  virtual bool CreateSymLink(const std::u16string& /*target*/, const std::u16string& /*link*/) {
    SetLastError(NotSupportedAt(LYT_DIR_DEFAULT_SITE));
    return false;
  }
  // A null attribute record means the store's default mode.
  virtual void CreateDir(const std::u16string& path, const file_attributes* attributes) = 0;
  virtual void RemoveDir(const std::u16string& path) = 0;
  virtual bool SetAccessRights(const std::u16string& /*path*/,
                               const file_attributes* /*attributes*/) {
    SetLastError(NotSupportedAt(LYT_DIR_DEFAULT_SITE));
    return false;
  }
  virtual bool SetDOSAttributes(const std::u16string& /*path*/, uint32_t /*attributes*/) {
    SetLastError(NotSupportedAt(LYT_DIR_DEFAULT_SITE));
    return false;
  }
  virtual bool SetUnixPermissions(const std::u16string& /*path*/, uint32_t /*mode*/) {
    SetLastError(NotSupportedAt(LYT_DIR_DEFAULT_SITE));
    return false;
  }
  virtual bool SetUnixOwner(const std::u16string& /*path*/, uint32_t /*uid*/, uint32_t /*gid*/) {
    SetLastError(NotSupportedAt(LYT_DIR_DEFAULT_SITE));
    return false;
  }
  virtual bool CreateDeviceNode(const std::u16string& /*path*/, uint32_t /*mode*/,
                                uint32_t /*major*/, uint32_t /*minor*/) {
    SetLastError(NotSupportedAt(LYT_DIR_DEFAULT_SITE));
    return false;
  }
  void IOCTL(ioctl_request* /*request*/) override {
    SetLastError(NotSupportedAt(LYT_DIR_DEFAULT_SITE));
  }
  virtual ro_file* CreateO(const std::u16string& path, bool share,
                           const file_attributes* attributes) = 0;
  virtual ro_dir* OpenDirO(const std::u16string& path) = 0;
  virtual ro_dir* OpenParentDirO(std::u16string& path) = 0;
};

class ro_dir : public o_dir {};

class rio_dir : public ri_dir, public ro_dir {
 public:
  ~rio_dir() override = default;
  ro_file* OpenO(const std::u16string& path, bool share) override = 0;
  virtual ro_file* OpenO(iterator* entry, bool share) = 0;
  virtual ro_file* OpenO(const file_identifier* id, bool share) = 0;
  virtual rio_file* OpenIO(const std::u16string& path, bool share) = 0;
  virtual rio_file* OpenIO(iterator* entry, bool share) = 0;
  virtual rio_file* OpenIO(const file_identifier* id, bool share) = 0;
  virtual rio_file* CreateIO(const std::u16string& path, bool share,
                             const file_attributes* attributes) = 0;

  rio_dir* OpenDir(const std::u16string& path) override = 0;
  rio_dir* OpenDir(iterator* entry) override = 0;
  rio_dir* OpenDir(const file_identifier* id) override = 0;
  rio_dir* OpenParentDir(std::u16string& path) override = 0;

  // OpenDir(".").
  rio_dir* Duplicate() override;
  rio_dir* OpenSpecialDir(uint32_t /*kind*/) override {
    SetLastError(NotSupportedAt(LYT_DIR_DEFAULT_SITE));
    return nullptr;
  }
  void IOCTL(ioctl_request* /*request*/) override {
    SetLastError(NotSupportedAt(LYT_DIR_DEFAULT_SITE));
  }
  // The o_dir side built on the input side.
  ro_file* CreateO(const std::u16string& path, bool share,
                   const file_attributes* attributes) override;
  ro_dir* OpenDirO(const std::u16string& path) override;
  ro_dir* OpenParentDirO(std::u16string& path) override;
};

// A cursor over directory entries. A new iterator is positioned on its first
// entry; one with nothing to show holds 0x40002 (end of file) in its last
// error. Next() past the last entry stores 0x40002. Operations are sticky.
class i_dir::iterator : public virtual file_object {
 public:
  virtual void Next() = 0;
  virtual file_identifier* GetIdentifier() = 0;
  // Borrowed; valid until the next call on the iterator.
  virtual const char16_t* GetName() = 0;
  virtual void* ReservedQuery5();
  virtual const char16_t* GetDisplayName();
  virtual void* ReservedQuery7();
  virtual uint64_t GetSize() = 0;
  virtual uint64_t GetAllocatedSize();
  virtual uint32_t GetType() = 0;
  // Milliseconds since 1970-01-01 UTC.
  virtual int64_t GetModificationTime();
  virtual int64_t GetChangeTime();
  virtual int64_t GetCreationTime();
  virtual int64_t GetAccessTime();
  virtual uint32_t GetDOSAttributes();
  virtual uint32_t GetUnixMode();
  virtual bool IsHidden();
  virtual uint32_t GetUnixOwner();
  virtual uint32_t GetUnixGroup();
  virtual uint64_t ReservedQuery20();
  virtual uint64_t GetLinkCount();
  virtual uint32_t GetDeviceMajor();
  virtual uint32_t GetDeviceMinor();
  virtual uint64_t ReservedQuery24();
  virtual uint64_t GetFileId();
  virtual const char16_t* GetSymLinkTarget();
};

#undef LYT_DIR_DEFAULT_SITE

// Creates `dir` and any missing parents through the interfaces above; works
// on any rio_dir. Success when the directory exists afterwards.
Common::Error CreateDirWithParents(rio_dir* dir, const file_attributes* attributes);
