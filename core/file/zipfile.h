// Read-only access to ZIP archives (one disk, no ZIP64; members stored or
// deflated) and the message catalog that the library carries in its own file.
//
// An archive may sit anywhere inside a larger file: every offset it records is
// taken relative to the base that its end-of-central-directory record implies.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/include/file/dir.h"

namespace Common {

// Positional reads of the file that holds an archive.
class zip_source {
 public:
  virtual ~zip_source() = default;
  // Reads up to `size` bytes at `offset` into `buffer`; `done` receives the
  // bytes read, fewer than asked only at the end of the file.
  virtual Error ReadAt(uint64_t offset, void* buffer, size_t size, size_t& done) = 0;
  virtual Error GetSize(uint64_t& size) = 0;
};

// An archive source over a random-access input file of any store (takes the
// file; reads seek and then read sequentially).
std::unique_ptr<zip_source> MakeZipSource(std::unique_ptr<ri_file> file);

// One central-directory file header, decoded.
struct zip_entry {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint32_t local_header_offset = 0;
  std::string name;  // bytes as stored
};

// Shared by an archive directory and every member opened from it.
struct zip_file_state {
  // Serialises every read of `source`, from any member (members run their
  // reads on whatever thread calls them).
  std::recursive_mutex mutex;
  std::unique_ptr<zip_source> source;
  uint64_t base = 0;                 // archive start inside the file
  std::vector<uint8_t> central_dir;  // immutable after opening
  uint32_t entry_count = 0;
};

// Reads the end-of-central-directory record and the central directory.
// Failures: 0x00040001 reading, 0x0004000D malformed record, 0x00040002 short
// central directory.
std::shared_ptr<zip_file_state> ReadZipArchive(std::unique_ptr<zip_source> source, Error& error);

// A walk over the central directory. `Valid` is false past the last entry;
// a header running past the directory's end stops the walk with 0x0004000D.
class zip_cursor {
 public:
  explicit zip_cursor(std::shared_ptr<zip_file_state> state);
  bool Valid() const { return index_ < state_->entry_count && error_.Code() == 0; }
  const zip_entry& Entry() const { return entry_; }
  uint32_t Index() const { return index_; }
  void Next();
  // Positions on the entry with this index (from the start).
  void Seek(uint32_t index);
  const Error& GetError() const { return error_; }
  const std::shared_ptr<zip_file_state>& State() const { return state_; }

 private:
  void Decode();

  std::shared_ptr<zip_file_state> state_;
  uint32_t index_ = 0;
  size_t offset_ = 0;
  zip_entry entry_;
  Error error_;
};

// Bytes as UTF-16 in the raw-byte form of the local store: a byte below 0x80
// is the same unit, any other byte b the unit 0xF800 + b.
std::u16string WidenRawBytes(const std::string& bytes);

// The member's name as UTF-16: UTF-8 when the archive says so (flag bit 11),
// otherwise bytes below 0x80 as they are and others as 0xF800 + byte.
std::u16string ZipNameToUtf16(const zip_entry& entry);

// Name comparison for member lookup: unit by unit, a-z matching A-Z, and a
// "\" in the requested name matching "/".
bool ZipNameMatches(const std::u16string& stored, const char16_t* requested);

// Finds the first member whose name matches; false when there is none or the
// directory is malformed (`error` then holds the failure).
bool FindZipEntry(const std::shared_ptr<zip_file_state>& state, const char16_t* name,
                  uint32_t& index, zip_entry& entry, Error& error);

// Sequential reading of one member, with inflation and the CRC-32 check.
class zip_member_reader {
 public:
  zip_member_reader() = default;
  ~zip_member_reader();
  zip_member_reader(const zip_member_reader&) = delete;
  zip_member_reader& operator=(const zip_member_reader&) = delete;

  // Checks the method and the local header and prepares reading.
  // Failures: 0x0004000E method, 0x0004000D header, 0x00040001 reading,
  // 0x00040006 inflation setup.
  Error Open(std::shared_ptr<zip_file_state> state, const zip_entry& entry);
  // Delivers up to `size` bytes. The read that delivers the last byte fails
  // with 0x0004000D if the CRC-32 differs from the recorded one; so does a
  // read that delivers nothing while bytes remain.
  Error Read(void* buffer, size_t size, size_t& done);
  uint64_t Size() const { return entry_.uncompressed_size; }

 private:
  Error Fill(size_t size);

  std::shared_ptr<zip_file_state> state_;
  zip_entry entry_;
  uint64_t data_position_ = 0;  // absolute file offset of the next compressed byte
  uint64_t compressed_left_ = 0;
  uint64_t uncompressed_left_ = 0;
  uint32_t crc_ = 0;
  bool inflating_ = false;
  bool stream_end_ = false;
  z_stream stream_{};
  std::unique_ptr<uint8_t[]> input_;
};

}  // namespace Common

// --- The archive as a read-only flat directory of the file abstraction layer.

// Names one member by its index in the central directory.
class zip_identifier : public file_identifier {
 public:
  zip_identifier(std::shared_ptr<Common::zip_file_state> state, uint32_t index)
      : state_(std::move(state)), index_(index) {}
  file_identifier* Clone() const override { return new zip_identifier(state_, index_); }
  const std::shared_ptr<Common::zip_file_state>& State() const { return state_; }
  uint32_t Index() const { return index_; }

 private:
  std::shared_ptr<Common::zip_file_state> state_;
  uint32_t index_;
};

// Walks the central directory (all members, or one when `single`). Holds the
// end error 0x40002 past the last entry; sticky like every iterator.
class zip_iterator : public i_dir::iterator {
 public:
  zip_iterator(std::shared_ptr<Common::zip_file_state> state, uint32_t index, bool single);
  void Next() override;
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override;
  uint64_t GetSize() override;
  // Members whose name ends in "/" are directories, all others files.
  uint32_t GetType() override;
  // The current member (valid while the iterator holds no failure).
  const Common::zip_entry& Entry() const { return cursor_.Entry(); }
  const std::shared_ptr<Common::zip_file_state>& State() const { return cursor_.State(); }
  uint32_t Index() const { return cursor_.Index(); }

 private:
  void Settle();

  Common::zip_cursor cursor_;
  bool single_;
  std::u16string name_;
};

// One member opened for reading: strictly sequential, Rewind not supported.
class file_in_zip : public si_file {
 public:
  void Read(void* buffer, size_t size, size_t* bytes_read) override;
  void Rewind() override;
  uint64_t GetSize() override;

 private:
  friend class zip_file_impl;
  file_in_zip() = default;
  Common::zip_member_reader reader_;
};

// The archive as a flat, read-only directory. Members are opened by their
// full name (case-insensitive, "\" matching "/"); OpenDir accepts only ".",
// and OpenParentDir returns the archive itself and leaves the path whole, so
// that the full member name still opens from the result. Operations reset the
// last error first; failures are stored there as the interfaces require.
class zip_file_impl : public si_dir {
 public:
  explicit zip_file_impl(std::shared_ptr<Common::zip_file_state> state)
      : state_(std::move(state)) {}

  si_file* OpenI(const std::u16string& path, bool share) override;
  si_file* OpenI(iterator* entry, bool share) override;
  si_file* OpenI(const file_identifier* id, bool share) override;
  si_dir* OpenDir(const std::u16string& path) override;
  si_dir* OpenDir(iterator* entry) override;
  si_dir* OpenDir(const file_identifier* id) override;
  si_dir* OpenParentDir(std::u16string& path) override;
  iterator* GetIterator() override;
  iterator* GetIterator(const std::u16string& name) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetSelfIterator() override;
  // 0 for a directory on the same archive, 2 otherwise.
  int CompareDir(i_dir* other) override;
  int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override;

  const std::shared_ptr<Common::zip_file_state>& State() const { return state_; }

 private:
  si_file* OpenEntry(const std::shared_ptr<Common::zip_file_state>& state, uint32_t index);
  bool Find(const std::u16string& name, uint32_t& index);

  std::shared_ptr<Common::zip_file_state> state_;
};

namespace Common {

// Reads the archive in `file` (opened with the share flag true) of `dir` and
// presents it as a directory; null with `error` set when that fails.
zip_file_impl* OpenZipDir(ri_dir* dir, const std::u16string& path, Error& error);

// --- The message catalog.

inline constexpr uint32_t kCatalogFormatMark = 211;
inline constexpr const char16_t* kCatalogMemberName = u"lyt_backend_azure.msg";

// Where the language list comes from (real paths in the library; tests point
// them elsewhere). A null path or `lang` counts as absent.
struct LanguageSources {
  const char* product_file = "/var/lib/Trelvio/Common/i18n";
  const char* system_file = "/etc/i18n";
  const char* lang = nullptr;  // the value of LANG
};

// The ordered, duplicate-free list of language folders.
std::vector<std::string> BuildLanguageList(const LanguageSources& sources);

// The process-wide list, built once from the real sources.
std::vector<std::string> LanguageList();

// The absolute path of the file a loader reported for this code: a path with
// a "/" is made absolute against the working directory and normalised; a bare
// name means the main program, found through "/proc/self/exe".
std::string ResolveOwnPath(const char* loader_path);

// The library's own file (the executable when the core is linked into one).
const std::string& OwnPath();

// The side file that overrides the archive inside `library_path`: the
// extension replaced by ".dat", or ".dat" appended.
std::string SideFileName(const std::string& library_path);

// Opens the archive of a library file through the local store: its side file
// if that opens, else the file itself. Null when neither yields an archive.
std::shared_ptr<zip_file_state> OpenLibraryArchive(const std::string& library_path);

// The process-wide archive of the library's own file, opened once; null when
// there is none.
std::shared_ptr<zip_file_state> OwnArchive();

// A new directory object (owned by the caller) over the process-wide archive
// of the library's own file; null when there is none.
zip_file_impl* OpenOwnArchive();

// Reads the catalog member for the first language folder that has one (the
// folder "en" meaning the root), else the root member. Empty when none can be
// read completely.
std::vector<uint8_t> ReadCatalogMember(const std::shared_ptr<zip_file_state>& archive,
                                       const std::vector<std::string>& languages);

// Size greater than 7, first value equal to the size, second equal to 211.
bool IsValidCatalog(const std::vector<uint8_t>& catalog);

// For tests, before the first message lookup: use this file as the library's
// own file.
void SetOwnPathForTest(const std::string& path);

// For tests, before the first message lookup: read the language files from
// these paths instead of the machine's (LANG still comes from the
// environment), so that a test does not depend on the machine's settings.
void SetLanguageFilesForTest(const std::string& product_file, const std::string& system_file);

}  // namespace Common
