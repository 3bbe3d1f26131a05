/*
 * Serves directory handles: a file object that turns a forward-only directory iterator into the
 * host's packed readdir records, plus the UTF-16 to UTF-8 conversion of entry names. Each ReadDir
 * fills the caller's buffer with as many whole records as fit and leaves the iterator on the first
 * entry that did not fit. When the iterator reports its end, ReadDir writes an end record and
 * drops the iterator and the directory. Later calls then return the end-of-listing error.
 */
#include "core/network/storage/backend/rio_dir/directory.h"

#include <cstring>
#include <utility>

#include "core/common/error_codes.h"

LYT_SOURCE_FILE("core/network/storage/backend/rio_dir/directory");

namespace Network::Storage::Backend {

namespace {

// The file object of a directory handle. Its queue admits one task at a
// time, so only one thread uses the iterator and the directory at once.
class LytDirectory final : public FileObject {
 public:
  LytDirectory(std::unique_ptr<rio_dir> directory, std::unique_ptr<i_dir::iterator> iterator,
               std::weak_ptr<TaskManager> task_manager)
      : FileObject(std::make_shared<TaskQueue>(std::move(task_manager), 1)),
        directory_(std::move(directory)),
        iterator_(std::move(iterator)) {}

  // Also releases a listing that was never read to its end.
  ~LytDirectory() override { EndListing(); }

  bool IsDirectory() const override { return true; }
  Common::Error ReadDir(lytfs_readdir_status_t* status) override;

 private:
  // Destroys the iterator, then the directory it may depend on.
  void EndListing() {
    iterator_.reset();
    directory_.reset();
  }

  std::unique_ptr<rio_dir> directory_;
  std::unique_ptr<i_dir::iterator> iterator_;  // empty once the listing has ended
};

// Writes an entry record at `out`: id, name size, type, name and its zero.
void PutEntry(unsigned char* out, uint64_t id, uint32_t type, const std::string& name) {
  // The size counts the terminating zero, so "ab" is stored as 3. ReadDir has already refused
  // names whose size would not fit in 16 bits.
  const uint16_t name_size = static_cast<uint16_t>(name.size() + 1);
  const uint8_t host_type = type == kEntryFile        ? LYTFS_DT_REG
                            : type == kEntryDirectory ? LYTFS_DT_DIR
                                                      : LYTFS_DT_OTHER;
  // memcpy writes each field at its offset whatever the alignment, since records are packed back
  // to back at arbitrary positions in the buffer.
  std::memcpy(out + LYTFS_DIRENT_ID_OFFSET, &id, sizeof id);
  std::memcpy(out + LYTFS_DIRENT_NAME_SIZE_OFFSET, &name_size, sizeof name_size);
  out[LYTFS_DIRENT_TYPE_OFFSET] = host_type;
  std::memcpy(out + LYTFS_DIRENT_NAME_OFFSET, name.c_str(), name.size() + 1);
}

Common::Error LytDirectory::ReadDir(lytfs_readdir_status_t* status) {
  const uint64_t capacity = status->size;
  // A buffer below the minimum is refused before any entry is consumed.
  if (capacity < LYTFS_READDIR_MIN_BUFFER) {
    return Common::Error(Common::kHostReaddirBuffer, LYT_SITE_AT("ReadDir", 59));
  }
  if (!iterator_) return Common::Error(Common::kHostReaddirEnd, LYT_SITE_AT("ReadDir", 62));
  auto* buffer = static_cast<unsigned char*>(status->buffer);
  uint64_t pos = 0;
  while (!iterator_->Failed()) {
    const char16_t* name = iterator_->GetName();
    // A null name is listed as an empty one.
    std::string utf8 = EntryNameToUtf8(name ? name : u"");
    // The record's name size is 16 bits wide; a longer name cannot be
    // described and fails the listing instead of being cut.
    if (utf8.size() + 1 > UINT16_MAX) {
      iterator_->SetLastError(Common::Error::File(Common::kErrInvalidUsage, LYT_SITE));
      break;
    }
    // Example: "ab" takes the name offset plus 3 bytes, and the next record starts right after it
    // with no padding.
    const uint64_t record_size = LYTFS_DIRENT_NAME_OFFSET + utf8.size() + 1;
    if (pos + record_size > capacity) break;  // the entry opens the next call
    const uint64_t id = iterator_->GetFileId();
    const uint32_t type = iterator_->GetType();
    PutEntry(buffer + pos, id, type, utf8);
    pos += record_size;
    // The iterator advances only after the record is written, so an entry that did not fit stays
    // current for the next call.
    iterator_->Next();
    if (pos == capacity) break;
  }
  status->size = pos;
  // The end is reported only when the end record also fits. Otherwise the call returns the entries
  // it has, and the next call, finding the iterator still failed, writes only the end record at
  // position 0.
  if (iterator_->Failed() && pos + LYTFS_DIRENT_END_SIZE <= capacity) {
    Common::Error error = iterator_->TakeLastError();
    EndListing();
    // Any other failure, an overlong name included, ends the listing and is returned. The entries
    // already copied in this call remain counted in status->size.
    if (error.Code() != Common::kErrEndOfFile) return error;
    const uint16_t end = 0;
    // The end record is marked by a name size of 0 at its name-size offset. Its other bytes are
    // not written.
    std::memcpy(buffer + pos + LYTFS_DIRENT_NAME_SIZE_OFFSET, &end, sizeof end);
    status->size = pos + LYTFS_DIRENT_END_SIZE;
  }
  return Common::Success();
}

}  // namespace

std::shared_ptr<FileObject> MakeLytDirectory(std::unique_ptr<rio_dir> directory,
                                             std::unique_ptr<i_dir::iterator> iterator,
                                             std::weak_ptr<TaskManager> task_manager) {
  return std::make_shared<LytDirectory>(std::move(directory), std::move(iterator),
                                        std::move(task_manager));
}

std::string EntryNameToUtf8(const char16_t* name) {
  std::string out;
  // Reads up to the first zero unit, which must be present.
  for (const char16_t* p = name; *p; ++p) {
    uint32_t unit = *p;
    if (unit < 0x80) {
      out += static_cast<char>(unit);
    } else if (unit < 0x800) {
      out += static_cast<char>(0xC0 | (unit >> 6));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    } else if (unit >= 0xD800 && unit < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
      uint32_t code = 0x10000 + ((unit - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      // Every remaining unit, lone surrogates included, takes three bytes.
      out += static_cast<char>(0xE0 | (unit >> 12));
      out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return out;
}

}  // namespace Network::Storage::Backend
