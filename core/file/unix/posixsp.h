// The local-disk store: the directory and file interfaces over the C
// library's file functions. Used for the configuration file, the lock
// storage directory and the catalog side file.
//
// Names: the interfaces carry UTF-16, the file system bytes. Conversion uses
// the platform's default character set; bytes it cannot decode become the
// units U+F880..U+F8FF (0xF800 + byte) and encode back to the same byte, so
// every file name survives the round trip.
//
// Opens with the share flag false hold the file for the life of the open:
// shared when opened read-only, exclusive otherwise, refused at once with
// 0x40014 when another open (in this or another process) conflicts. Record
// locks go through a process-wide registry (posixsp_registry.h) so that they
// separate two opens inside one process as well.
//
// Objects are used by one thread at a time; different objects may be used on
// different threads.
#pragma once

#include <string>

#include "core/include/file/dir.h"

class posix_dir : public rio_dir {
 public:
  // An absolute native path without a trailing "/" (except the root).
  explicit posix_dir(std::string native_path);

  // The process's working directory as it was at the first call ("/" when
  // it cannot be read).
  static posix_dir* OpenWorkingDir();

  const std::string& NativePath() const { return path_; }

  ri_file* OpenI(const std::u16string& path, bool share) override;
  ri_file* OpenI(i_dir::iterator* entry, bool share) override;
  ri_file* OpenI(const file_identifier* id, bool share) override;
  rio_dir* OpenDir(const std::u16string& path) override;
  rio_dir* OpenDir(i_dir::iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  rio_dir* OpenParentDir(std::u16string& path) override;
  // 143 /var/lib, 144 and 145 the home directory, 149 /tmp, 156 /var/log.
  rio_dir* OpenSpecialDir(uint32_t kind) override;
  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetIterator(const std::u16string& name) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  std::u16string GetDirPath() override;
  int CompareDir(i_dir* other) override;
  int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override;
  uint32_t GetDirKind() override { return kDirKindPosix; }
  void GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available) override;
  bool IsSeparator(char16_t unit) override { return unit == u'/'; }
  char16_t GetSeparator() override { return u'/'; }
  bool GetDirFlag() override { return true; }

  ro_file* OpenO(const std::u16string& path, bool share) override;
  ro_file* OpenO(i_dir::iterator* entry, bool share) override;
  ro_file* OpenO(const file_identifier* id, bool share) override;
  rio_file* OpenIO(const std::u16string& path, bool share) override;
  rio_file* OpenIO(i_dir::iterator* entry, bool share) override;
  rio_file* OpenIO(const file_identifier* id, bool share) override;
  rio_file* CreateIO(const std::u16string& path, bool share,
                     const file_attributes* attributes) override;
  void Remove(const std::u16string& path) override;
  void Rename(const std::u16string& old_path, const std::u16string& new_path) override;
  bool CreateHardLink(const std::u16string& existing, const std::u16string& link) override;
  bool CreateSymLink(const std::u16string& target, const std::u16string& link) override;
  void CreateDir(const std::u16string& path, const file_attributes* attributes) override;
  void RemoveDir(const std::u16string& path) override;
  bool SetUnixPermissions(const std::u16string& path, uint32_t mode) override;
  bool SetUnixOwner(const std::u16string& path, uint32_t uid, uint32_t gid) override;
  bool CreateDeviceNode(const std::u16string& path, uint32_t mode, uint32_t major,
                        uint32_t minor) override;

  class stat_iterator;
  class iterator;
  class self_iterator;

 private:
  // The native path of `path` relative to this directory; false (with the
  // last error set) when the name cannot be converted.
  bool Resolve(const std::u16string& path, uint32_t code, std::string* native);
  // The native path of a path, an entry or an identifier of this store;
  // false (last error set) when there is none.
  bool Locate(const std::u16string& path, std::string* native);
  bool Locate(i_dir::iterator* entry, std::string* native);
  bool Locate(const file_identifier* id, std::string* native);
  template <typename Target>
  class posix_file* OpenAt(Target target, int flags, bool share);
  template <typename Target>
  rio_dir* OpenDirAt(Target target);
  class posix_file* OpenNative(const std::string& native, int flags, bool share, uint32_t mode);
  i_dir::iterator* SingleEntry(const std::string& native);

  std::string path_;
};

// Name conversion between UTF-16 and the platform's bytes. The encoding fails
// only for text the character set cannot represent (or lone surrogates).
bool PosixNameFromUtf16(const std::u16string& name, std::string* bytes);
std::u16string PosixNameToUtf16(const std::string& bytes);

// Joins `relative` (bytes) to the absolute `base` and normalises the result:
// repeated "/" and "." are dropped, ".." removes the previous component.
std::string JoinPosixPath(const std::string& base, const std::string& relative);
