/*
 * Reads ZIP archives through a zip_source and uses them both as read-only directories of the file
 * layer and as the home of this library's message catalog. ReadZipArchive finds and checks the end
 * record and loads the whole central directory into a shared zip_file_state. zip_cursor then walks
 * that directory entry by entry, and zip_member_reader streams one member, stored or inflated,
 * checking its CRC at the end. zip_file_impl, zip_iterator and file_in_zip share that state by
 * shared_ptr, so the files and identifiers they hand out are built on the state rather than on the
 * directory object that made them. For the catalog, the library's own path is found once and the
 * side archive or the library file is opened once and published. A catalog member picked by the
 * language list is then copied into a block that GetMessage indexes for the rest of the process.
 */
#include "core/file/zipfile.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "core/common/error_codes.h"
#include "core/common/message.h"
#include "core/file/unix/posixsp.h"

LYT_SOURCE_FILE("core/file/zipfile");

namespace Common {
namespace {

// Compared with U32 of a record's first four bytes, so each value is the little-endian reading of
// that record's signature bytes.
constexpr uint32_t kEndRecordSignature = 0x06054B50;
constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
// Fixed parts of the end record, central header and local header; the variable-length fields
// follow them.
constexpr size_t kEndRecordSize = 22;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
// Bytes read per step of the backward search; consecutive blocks overlap by four bytes.
constexpr size_t kSearchBlock = 1024;
// The record plus the longest comment it can announce.
constexpr uint64_t kSearchLimit = 0xFFFF + kEndRecordSize;
// Compressed bytes read per refill of the inflate input.
constexpr size_t kInputBufferSize = 32768;
// Deflate cannot expand a byte of compressed data into more than 1032 bytes
// (a 258-byte match coded in two bits), so a member claiming more than this
// many times its compressed size is damaged or crafted.
constexpr uint64_t kMaxDeflateRatio = 1032;
// Bit 3 means the CRC and sizes follow the data, so the local header's copies are not checked; bit
// 11 marks a UTF-8 name.
constexpr uint16_t kFlagDataDescriptor = 1 << 3;
constexpr uint16_t kFlagUtf8 = 1 << 11;

// Little-endian reads; callers make sure two or four bytes are in the buffer they read.
uint16_t U16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reports a source failure as a read error of this site, with the source's error as cause; a
// success cause (a short read) adds no cause.
Error ReadFailure(const Error& cause, ErrorSite site) {
  Error e = Error::File(kErrRead, site);
  if (cause.IsFailure()) e.AddCause(cause);
  return e;
}

// Reads exactly `size` bytes unless the file ends first.
Error ReadFully(zip_source& source, uint64_t offset, void* buffer, size_t size, size_t& done) {
  // A short count with success means end of file, and callers compare done against size
  // themselves; on failure, done keeps the bytes read so far.
  done = 0;
  while (done < size) {
    size_t got = 0;
    Error e = source.ReadAt(offset + done, static_cast<uint8_t*>(buffer) + done, size - done, got);
    if (e.IsFailure()) return e;
    // A zero-byte read is taken as end of file, so the loop stops instead of spinning.
    if (got == 0) break;
    done += got;
  }
  return Success();
}

}  // namespace

// --- Archive structure.

std::shared_ptr<zip_file_state> ReadZipArchive(std::unique_ptr<zip_source> source, Error& error) {
  // On failure `error` is set and the source is destroyed with its unique_ptr; on success the
  // source moves into the returned state, which then serves every later read.
  uint64_t file_size = 0;
  if (Error e = source->GetSize(file_size); e.IsFailure()) {
    error = ReadFailure(e, LYT_SITE);
    return nullptr;
  }

  // Search backwards in overlapping blocks; the occurrence nearest the end
  // that leaves room for a whole record wins.
  const uint64_t limit = file_size - std::min(file_size, kSearchLimit);
  // UINT64_MAX means not found yet, and replacing it ends the loop.
  uint64_t record = UINT64_MAX;
  uint8_t block[kSearchBlock];
  // Example: a 70000-byte file gives limit 70000 - 65557 = 4443, so blocks [68976, 70000), then
  // [67956, 68980), and so on down to 4443; a 100-byte file has limit 0 and is read as one block.
  for (uint64_t end = file_size; end > limit && record == UINT64_MAX;) {
    const uint64_t start = end - std::min<uint64_t>(end - limit, kSearchBlock);
    const size_t length = static_cast<size_t>(end - start);
    size_t got = 0;
    Error e = ReadFully(*source, start, block, length, got);
    if (e.IsFailure() || got != length) {
      error = ReadFailure(e, LYT_SITE);
      return nullptr;
    }
    // Starts at the last position where four bytes fit (1020 in a 1024-byte block) and walks down
    // to 0; a block shorter than four bytes is not scanned. The first hit that leaves 22 bytes
    // before end of file wins.
    for (size_t i = length >= 4 ? length - 4 + 1 : 0; i-- > 0;) {
      if (U32(block + i) == kEndRecordSignature && start + i + kEndRecordSize <= file_size) {
        record = start + i;
        break;
      }
    }
    // The block that reached limit is the last one; without this break the overlap would set end
    // to limit + 4 and reread that block forever.
    if (start == limit) break;
    end = start + 4;  // overlap so a signature across the boundary is seen
  }
  // Files shorter than four bytes end up here too.
  if (record == UINT64_MAX) {
    error = Error::File(kErrCorrupted, LYT_SITE);
    return nullptr;
  }

  uint8_t end_record[kEndRecordSize];
  size_t got = 0;
  if (Error e = ReadFully(*source, record, end_record, kEndRecordSize, got);
      e.IsFailure() || got != kEndRecordSize) {
    error = ReadFailure(e, LYT_SITE);
    return nullptr;
  }
  const uint16_t this_disk = U16(end_record + 4);
  const uint16_t directory_disk = U16(end_record + 6);
  const uint16_t disk_entries = U16(end_record + 8);
  const uint16_t total_entries = U16(end_record + 10);
  const uint32_t directory_size = U32(end_record + 12);
  const uint32_t directory_offset = U32(end_record + 16);
  // Only single-disk archives with at least one entry are accepted. The recorded directory must
  // end at or before the end record, which also keeps the base computed below from going negative.
  if (this_disk != 0 || directory_disk != 0 || disk_entries != total_entries ||
      total_entries == 0 || record < static_cast<uint64_t>(directory_offset) + directory_size) {
    error = Error::File(kErrCorrupted, LYT_SITE);
    return nullptr;
  }

  auto state = std::make_shared<zip_file_state>();
  // The directory is taken to end exactly at the end record, so base is how far all recorded
  // offsets are shifted by bytes placed before the archive. Example: a record at 1000 with a
  // 200-byte directory recorded at 700 gives base 100, and the directory is read from 800.
  state->base = record - directory_size - directory_offset;
  state->entry_count = total_entries;
  // The whole directory is held in memory; cursors decode from it without further reads of the
  // source.
  state->central_dir.resize(directory_size);
  if (Error e = ReadFully(*source, state->base + directory_offset, state->central_dir.data(),
                          directory_size, got);
      e.IsFailure()) {
    error = ReadFailure(e, LYT_SITE);
    return nullptr;
  }
  // A directory cut short by end of file is reported as end of file rather than as a read error.
  if (got != directory_size) {
    error = Error::File(kErrEndOfFile, LYT_SITE);
    return nullptr;
  }
  state->source = std::move(source);
  return state;
}

// Decodes entry 0 at once, so Entry describes the first entry without a call to Next.
zip_cursor::zip_cursor(std::shared_ptr<zip_file_state> state) : state_(std::move(state)) {
  Decode();
}

// Fills entry_ from the header at offset_, or sets error_ and leaves entry_ unchanged when the
// header would run past the directory. Past the last counted entry it does nothing, so the end is
// decided by the entry count, not by bytes running out.
void zip_cursor::Decode() {
  if (index_ >= state_->entry_count) return;
  const std::vector<uint8_t>& dir = state_->central_dir;
  // The header and its variable parts must lie inside the directory.
  if (offset_ > dir.size() || dir.size() - offset_ < kCentralHeaderSize) {
    error_ = Error::File(kErrCorrupted, LYT_SITE);
    return;
  }
  const uint8_t* h = dir.data() + offset_;
  const size_t name_length = U16(h + 28);
  // Name, extra-field and comment lengths sit at 28, 30 and 32; Next skips all three, but only the
  // name is kept.
  const size_t variable = name_length + U16(h + 30) + U16(h + 32);
  // The earlier check makes this subtraction non-negative, and comparing the remaining space
  // instead of adding to offset_ cannot overflow.
  if (dir.size() - offset_ - kCentralHeaderSize < variable) {
    error_ = Error::File(kErrCorrupted, LYT_SITE);
    return;
  }
  entry_.flags = U16(h + 8);
  entry_.method = U16(h + 10);
  entry_.crc = U32(h + 16);
  entry_.compressed_size = U32(h + 20);
  entry_.uncompressed_size = U32(h + 24);
  // This offset is relative to the archive base, not to the file; all sizes come from the 32-bit
  // fields.
  entry_.local_header_offset = U32(h + 42);
  entry_.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_length);
}

// Steps over the current header using the lengths Decode already checked; an invalid cursor stays
// put, so its error is not overwritten.
void zip_cursor::Next() {
  if (!Valid()) return;
  const uint8_t* h = state_->central_dir.data() + offset_;
  offset_ += kCentralHeaderSize + U16(h + 28) + U16(h + 30) + U16(h + 32);
  ++index_;
  Decode();
}

// Headers vary in length and no offset table is kept, so a seek walks from entry 0 and costs time
// linear in index. Damage found on the way stops the walk with error_ set.
void zip_cursor::Seek(uint32_t index) {
  index_ = 0;
  offset_ = 0;
  error_ = Success();
  Decode();
  while (Valid() && index_ < index) Next();
}

std::u16string WidenRawBytes(const std::string& bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  // Bytes below 0x80 map to themselves, and bytes 0x80 to 0xFF map to U+F880 to U+F8FF, so
  // distinct byte strings give distinct UTF-16 strings. Example: 0xE9 becomes U+F8E9.
  for (unsigned char b : bytes) out.push_back(b < 0x80 ? b : static_cast<char16_t>(0xF800 + b));
  return out;
}

std::u16string ZipNameToUtf16(const zip_entry& entry) {
  const std::string& name = entry.name;
  std::u16string out;
  // The buffer has one unit more than the name has bytes, which is enough because UTF-8 never
  // needs more UTF-16 units than bytes; bad sequences become U+FFFD. If ICU reports failure, the
  // name is widened byte by byte instead.
  if (entry.flags & kFlagUtf8) {
    out.resize(name.size() + 1);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                         &length, name.data(), static_cast<int32_t>(name.size()), 0xFFFD, nullptr,
                         &status);
    if (U_SUCCESS(status)) {
      out.resize(static_cast<size_t>(length));
      return out;
    }
    out.clear();
  }
  return WidenRawBytes(name);
}

// Both sides fold only ASCII a-z to upper case, and a backslash in the request counts as a slash;
// a prefix does not match. Example: a request of Docs\a.txt matches a stored docs/A.TXT.
bool ZipNameMatches(const std::u16string& stored, const char16_t* requested) {
  auto fold = [](char16_t c) -> char16_t { return c >= u'a' && c <= u'z' ? c - 32 : c; };
  size_t i = 0;
  for (; requested[i]; ++i) {
    if (i >= stored.size()) return false;
    char16_t want = requested[i] == u'\\' ? u'/' : requested[i];
    if (fold(want) != fold(stored[i])) return false;
  }
  return i == stored.size();
}

// A linear scan that converts every name; when names repeat, the first match wins. error is
// written only if the directory proves damaged, so a plain miss returns false and leaves error
// untouched.
bool FindZipEntry(const std::shared_ptr<zip_file_state>& state, const char16_t* name,
                  uint32_t& index, zip_entry& entry, Error& error) {
  zip_cursor cursor(state);
  for (; cursor.Valid(); cursor.Next()) {
    if (ZipNameMatches(ZipNameToUtf16(cursor.Entry()), name)) {
      index = cursor.Index();
      entry = cursor.Entry();
      return true;
    }
  }
  if (cursor.GetError().IsFailure()) error = cursor.GetError();
  return false;
}

// --- Member reading.

zip_member_reader::~zip_member_reader() {
  // inflating_ is set only after inflateInit2 succeeded, so only an initialised stream is ended.
  if (inflating_) inflateEnd(&stream_);
}

Error zip_member_reader::Open(std::shared_ptr<zip_file_state> state, const zip_entry& entry) {
  // Only stored (0) and deflated (8) members are read. Every check below runs before the state is
  // taken, so after a failed Open, Read reports an invalid handle.
  if (entry.method != 0 && entry.method != 8) return Error::File(kErrNotSupported, LYT_SITE);
  uint8_t h[kLocalHeaderSize];
  size_t got = 0;
  uint64_t file_size = 0;
  {
    // All readers of the archive share one source, so the header read and the size query happen
    // under the state's mutex.
    std::lock_guard<std::recursive_mutex> lock(state->mutex);
    Error e = ReadFully(*state->source, state->base + entry.local_header_offset, h,
                        kLocalHeaderSize, got);
    if (e.IsFailure()) return ReadFailure(e, LYT_SITE);
    e = state->source->GetSize(file_size);
    if (e.IsFailure()) return ReadFailure(e, LYT_SITE);
  }
  // The local header must carry its signature and the same method as the directory entry.
  if (got != kLocalHeaderSize || U32(h) != kLocalHeaderSignature || U16(h + 8) != entry.method)
    return Error::File(kErrCorrupted, LYT_SITE);
  // Without the data-descriptor flag, the local CRC and sizes at 14, 18 and 22 must equal the
  // directory's.
  if (!(U16(h + 6) & kFlagDataDescriptor) &&
      (U32(h + 14) != entry.crc || U32(h + 18) != entry.compressed_size ||
       U32(h + 22) != entry.uncompressed_size))
    return Error::File(kErrCorrupted, LYT_SITE);
  // The recorded sizes must be backed by the file: the compressed data lies
  // inside it, and the content is no larger than that data can hold. Readers
  // size their buffers by Size(), so a few crafted bytes must not claim 4 GB.
  const uint64_t data_start =
      state->base + entry.local_header_offset + kLocalHeaderSize + U16(h + 26) + U16(h + 28);
  // Example: 100 compressed bytes allow at most 100 content bytes when stored and 103200 when
  // deflated.
  const uint64_t max_content = entry.method == 0
                                   ? uint64_t{entry.compressed_size}
                                   : uint64_t{entry.compressed_size} * kMaxDeflateRatio;
  // The compressed size is checked against file_size - data_start only after data_start is known
  // to lie within the file, so the comparison cannot overflow.
  if (data_start > file_size || entry.compressed_size > file_size - data_start ||
      entry.uncompressed_size > max_content)
    return Error::File(kErrCorrupted, LYT_SITE);
  // Read copies stored bytes straight through, so both sizes must agree.
  if (entry.method == 0 && entry.uncompressed_size != entry.compressed_size)
    return Error::File(kErrCorrupted, LYT_SITE);

  if (entry.method == 8) {
    // The nothrow allocation turns a lack of memory into kErrNoMemory instead of an exception;
    // window bits of -15 select raw deflate data with no zlib header.
    input_.reset(new (std::nothrow) uint8_t[kInputBufferSize]);
    stream_ = z_stream{};
    if (!input_ || inflateInit2(&stream_, -15) != Z_OK) {
      input_.reset();
      return Error::File(kErrNoMemory, LYT_SITE);
    }
    inflating_ = true;
  }
  state_ = std::move(state);
  entry_ = entry;
  data_position_ = data_start;
  compressed_left_ = entry.compressed_size;
  uncompressed_left_ = entry.uncompressed_size;
  // The CRC accumulates over every byte handed out and is compared once the last byte is
  // delivered.
  crc_ = 0;
  return Success();
}

Error zip_member_reader::Read(void* buffer, size_t size, size_t& done) {
  done = 0;
  if (!state_) return Error::File(kErrInvalidHandle, LYT_SITE);
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  // Never returns more than the content still owed; with nothing owed or nothing requested, it
  // succeeds with done at 0.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size, uncompressed_left_));
  if (want == 0) return Success();

  size_t got = 0;
  if (entry_.method == 0) {
    Error e = ReadFully(*state_->source, data_position_, buffer, want, got);
    if (e.IsFailure()) return ReadFailure(e, LYT_SITE);
    data_position_ += got;
  } else {
    // Inflate writes straight into the caller's buffer. Input is refilled in chunks of at most
    // kInputBufferSize until the buffer is full, the deflate stream ends or the compressed bytes
    // run out.
    stream_.next_out = static_cast<Bytef*>(buffer);
    stream_.avail_out = static_cast<uInt>(want);
    while (stream_.avail_out > 0 && !stream_end_) {
      if (stream_.avail_in == 0) {
        if (compressed_left_ == 0) break;
        const size_t chunk =
            static_cast<size_t>(std::min<uint64_t>(compressed_left_, kInputBufferSize));
        size_t read = 0;
        Error e = ReadFully(*state_->source, data_position_, input_.get(), chunk, read);
        if (e.IsFailure()) return ReadFailure(e, LYT_SITE);
        // A file that ends before compressed_left_ reaches zero leaves the loop; the short result
        // is judged below.
        if (read == 0) break;
        data_position_ += read;
        compressed_left_ -= read;
        stream_.next_in = input_.get();
        stream_.avail_in = static_cast<uInt>(read);
      }
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        stream_end_ = true;
      } else if (rc == Z_MEM_ERROR) {
        return Error::File(kErrNoMemory, LYT_SITE);
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && stream_.avail_in == 0)) {
        return Error::File(kErrCorrupted, LYT_SITE);
      }
    }
    got = want - stream_.avail_out;
  }
  // Content was still owed, so producing nothing means the data ended early or is damaged.
  if (got == 0) return Error::File(kErrCorrupted, LYT_SITE);

  crc_ =
      static_cast<uint32_t>(crc32(crc_, static_cast<const Bytef*>(buffer), static_cast<uInt>(got)));
  uncompressed_left_ -= got;
  done = got;
  // The CRC mismatch fails only the final read, and done still reports the bytes that read
  // delivered.
  if (uncompressed_left_ == 0 && crc_ != entry_.crc) return Error::File(kErrCorrupted, LYT_SITE);
  return Success();
}

// --- Sources over files of the directory layer.

namespace {

// Adapts a file of the directory layer to zip_source: each ReadAt seeks and then reads, so the
// file's position is shared state. This is why member readers hold the state's mutex around each
// access.
class ri_file_zip_source final : public zip_source {
 public:
  explicit ri_file_zip_source(std::unique_ptr<ri_file> file) : file_(std::move(file)) {}

  Error ReadAt(uint64_t offset, void* buffer, size_t size, size_t& done) override {
    done = 0;
    file_->Seek(offset);
    if (file_->Failed()) return file_->TakeLastError();
    size_t got = 0;
    file_->Read(buffer, size, &got);
    if (file_->Failed()) return file_->TakeLastError();
    done = got;
    return Success();
  }

  Error GetSize(uint64_t& size) override {
    size = file_->GetSize();
    if (file_->Failed()) return file_->TakeLastError();
    return Success();
  }

 private:
  std::unique_ptr<ri_file> file_;
};

}  // namespace

std::unique_ptr<zip_source> MakeZipSource(std::unique_ptr<ri_file> file) {
  return std::make_unique<ri_file_zip_source>(std::move(file));
}

// A failed open that left no error on dir is reported as kErrOpen; archive errors come back
// through `error` from ReadZipArchive.
zip_file_impl* OpenZipDir(ri_dir* dir, const std::u16string& path, Error& error) {
  std::unique_ptr<ri_file> file(dir->OpenI(path, true));
  if (!file) {
    error = dir->TakeLastError();
    if (!error.IsFailure()) error = Error::File(kErrOpen, LYT_SITE);
    return nullptr;
  }
  std::shared_ptr<zip_file_state> state = ReadZipArchive(MakeZipSource(std::move(file)), error);
  return state ? new zip_file_impl(std::move(state)) : nullptr;
}

}  // namespace Common

// --- The directory classes.

using Common::Error;
using Common::kErrCorrupted;
using Common::kErrEndOfFile;
using Common::kErrInvalidUsage;
using Common::kErrNotFound;
using Common::kErrNotSupported;
using Common::zip_cursor;
using Common::zip_file_state;

zip_iterator::zip_iterator(std::shared_ptr<zip_file_state> state, uint32_t index, bool single)
    : cursor_(std::move(state)), single_(single) {
  // The cursor has already decoded entry 0, so only a nonzero index needs the linear seek.
  if (index != 0) cursor_.Seek(index);
  Settle();
}

// Mirrors the cursor's position into the last error and the name.
void zip_iterator::Settle() {
  // A directory error wins over end of iteration; either one becomes the last error, and Next and
  // the getters check Failed first, so iteration stops for good.
  if (cursor_.GetError().IsFailure()) {
    SetLastError(cursor_.GetError());
  } else if (!cursor_.Valid()) {
    SetLastError(Error::File(kErrEndOfFile, LYT_SITE));
  } else {
    name_ = Common::ZipNameToUtf16(cursor_.Entry());
  }
}

void zip_iterator::Next() {
  if (Failed()) return;
  // A single iterator stands for one entry and ends on its first Next.
  if (single_) {
    SetLastError(Error::File(kErrEndOfFile, LYT_SITE));
    return;
  }
  cursor_.Next();
  Settle();
}

file_identifier* zip_iterator::GetIdentifier() {
  if (Failed()) return nullptr;
  // Built from the shared state and the entry index; the caller receives the new object.
  return new zip_identifier(cursor_.State(), cursor_.Index());
}

const char16_t* zip_iterator::GetName() {
  return Failed() ? nullptr : name_.c_str();
}

uint64_t zip_iterator::GetSize() {
  return Failed() ? 0 : cursor_.Entry().uncompressed_size;
}

uint32_t zip_iterator::GetType() {
  if (Failed()) return 0;
  const std::string& name = cursor_.Entry().name;
  // Raw names ending in a slash are reported as directories, although the archive is still listed
  // flat.
  return !name.empty() && name.back() == '/' ? kEntryDirectory : kEntryFile;
}

// bytes_read may be null; once the file has failed, reads deliver nothing.
void file_in_zip::Read(void* buffer, size_t size, size_t* bytes_read) {
  size_t done = 0;
  if (!Failed()) {
    Error e = reader_.Read(buffer, size, done);
    if (e.IsFailure()) SetLastError(e);
  }
  if (bytes_read) *bytes_read = done;
}

void file_in_zip::Rewind() {
  // The error is recorded only when no earlier error is set.
  SetLastErrorIfClear(Error::File(kErrNotSupported, LYT_SITE));
}

uint64_t file_in_zip::GetSize() {
  return Failed() ? 0 : reader_.Size();
}

si_file* zip_file_impl::OpenEntry(const std::shared_ptr<zip_file_state>& state, uint32_t index) {
  // A fresh cursor is used, so no iterator is disturbed. An index past the end reports not found
  // unless the walk met damage, whose error is kept.
  zip_cursor cursor(state);
  cursor.Seek(index);
  if (!cursor.Valid()) {
    SetLastError(cursor.GetError().IsFailure() ? cursor.GetError()
                                               : Error::File(kErrNotFound, LYT_SITE));
    return nullptr;
  }
  std::unique_ptr<file_in_zip> file(new file_in_zip());
  if (Error e = file->reader_.Open(state, cursor.Entry()); e.IsFailure()) {
    SetLastError(e);
    return nullptr;
  }
  return file.release();
}

bool zip_file_impl::Find(const std::u16string& name, uint32_t& index) {
  Common::zip_entry entry;
  Error error;
  if (Common::FindZipEntry(state_, name.c_str(), index, entry, error)) return true;
  // A plain miss becomes kErrNotFound, and directory damage keeps its own error.
  SetLastError(error.IsFailure() ? error : Error::File(kErrNotFound, LYT_SITE));
  return false;
}

si_file* zip_file_impl::OpenI(const std::u16string& path, bool) {
  ClearLastError();
  uint32_t index = 0;
  return Find(path, index) ? OpenEntry(state_, index) : nullptr;
}

si_file* zip_file_impl::OpenI(iterator* entry, bool) {
  ClearLastError();
  // Only iterators of this class carry an entry index, so any other kind, or a failed one, is a
  // usage error. The iterator's own state is used, which need not be this directory's.
  auto* it = dynamic_cast<zip_iterator*>(entry);
  if (!it || it->Failed()) {
    SetLastError(Error::File(kErrInvalidUsage, LYT_SITE));
    return nullptr;
  }
  return OpenEntry(it->State(), it->Index());
}

si_file* zip_file_impl::OpenI(const file_identifier* id, bool) {
  ClearLastError();
  auto* zid = dynamic_cast<const zip_identifier*>(id);
  if (!zid) {
    SetLastError(Error::File(kErrInvalidUsage, LYT_SITE));
    return nullptr;
  }
  return OpenEntry(zid->State(), zid->Index());
}

si_dir* zip_file_impl::OpenDir(const std::u16string& path) {
  ClearLastError();
  // The archive is flat, so only "." names a directory; it yields another view on the same state.
  if (path != u".") {
    SetLastError(Error::File(kErrNotFound, LYT_SITE));
    return nullptr;
  }
  return new zip_file_impl(state_);
}

si_dir* zip_file_impl::OpenDir(iterator*) {
  SetLastError(Error::File(kErrNotSupported, LYT_SITE));
  return nullptr;
}

si_dir* zip_file_impl::OpenDir(const file_identifier*) {
  SetLastError(Error::File(kErrNotSupported, LYT_SITE));
  return nullptr;
}

si_dir* zip_file_impl::OpenParentDir(std::u16string&) {
  ClearLastError();
  // The root is its own parent; the path argument is not changed.
  return new zip_file_impl(state_);
}

i_dir::iterator* zip_file_impl::GetIterator() {
  ClearLastError();
  return new zip_iterator(state_, 0, false);
}

i_dir::iterator* zip_file_impl::GetIterator(const std::u16string& name) {
  ClearLastError();
  uint32_t index = 0;
  // A single-entry iterator positioned on the match.
  return Find(name, index) ? new zip_iterator(state_, index, true) : nullptr;
}

i_dir::iterator* zip_file_impl::GetIterator(const file_identifier* id) {
  ClearLastError();
  auto* zid = dynamic_cast<const zip_identifier*>(id);
  if (!zid) {
    SetLastError(Error::File(kErrInvalidUsage, LYT_SITE));
    return nullptr;
  }
  return new zip_iterator(zid->State(), zid->Index(), true);
}

i_dir::iterator* zip_file_impl::GetSelfIterator() {
  SetLastError(Error::File(kErrNotSupported, LYT_SITE));
  return nullptr;
}

int zip_file_impl::CompareDir(i_dir* other) {
  auto* zip = dynamic_cast<zip_file_impl*>(other);
  // 0 means another view on the same loaded archive; 2 is returned for everything else, with no
  // ordering.
  return zip && zip->state_ == state_ ? 0 : 2;
}

int zip_file_impl::CompareIdentifiers(const file_identifier* a, const file_identifier* b) {
  auto* za = dynamic_cast<const zip_identifier*>(a);
  auto* zb = dynamic_cast<const zip_identifier*>(b);
  if (!za || !zb || za->State() != zb->State()) {
    // Identifiers of different stores or archives: any stable order will do.
    if (a == b) return 0;
    // Pointer order through std::less, which is total even for unrelated objects.
    return std::less<const file_identifier*>()(a, b) ? -1 : 1;
  }
  // Within one archive, identifiers are ordered by entry index.
  return za->Index() < zb->Index() ? -1 : za->Index() > zb->Index() ? 1 : 0;
}

namespace Common {

// --- Language list.

namespace {

// The locale name in a language file: the bytes after the first five, up to
// `limit` of them; absent when the file cannot be read or holds at most one.
bool ReadLocaleFile(const char* path, size_t limit, std::string& name) {
  // A null path, an open failure and a read failure all give false. Example: with limit 7, a file
  // whose five leading bytes are followed by de_DE gives de_DE, while a file of six bytes or fewer
  // gives nothing.
  if (!path) return false;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string bytes(5 + limit, '\0');
  size_t total = 0;
  while (total < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
    // An interrupted read is retried, and any other error or end of file stops reading.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  if (total <= 5 + 1) return false;
  // The name is a C string: it ends at a zero byte, if any.
  name = bytes.substr(5, total - 5).c_str();
  return true;
}

// The language folder of a locale name; empty for none.
std::string LocaleFolder(const std::string& name) {
  static constexpr struct {
    const char* prefix;
    const char* folder;
  } kTable[] = {
      {"zh_TW", "zh_TW"}, {"zh_HK", "zh_TW"}, {"zh_MO", "zh_TW"}, {"zh_Hant", "zh_TW"},
      {"en_UK", "en_GB"}, {"es_ES", "es_ES"}, {"pt_BR", "pt_BR"}, {"en_GB", "en_GB"},
  };
  // Prefixes are tried in table order, and a name that matches none keeps its first two
  // characters. Example: zh_HK.UTF-8 gives zh_TW and de_AT gives de, while a name of one character
  // or less gives none.
  if (name.size() <= 1) return std::string();
  for (const auto& row : kTable)
    if (name.compare(0, std::strlen(row.prefix), row.prefix) == 0) return row.folder;
  return name.substr(0, 2);
}

}  // namespace

std::vector<std::string> BuildLanguageList(const LanguageSources& sources) {
  std::string folder;
  std::string name;
  // The system file and LANG are consulted only if the product file yields no folder, and LANG
  // (cut to 31 characters) only if the system file cannot be read; en is the default. Example: no
  // files and LANG=pt_BR.UTF-8 give the list pt_BR, pt.
  if (ReadLocaleFile(sources.product_file, 7, name)) folder = LocaleFolder(name);
  if (folder.empty()) {
    if (ReadLocaleFile(sources.system_file, 31, name))
      folder = LocaleFolder(name);
    else if (sources.lang)
      folder = LocaleFolder(std::string(sources.lang).substr(0, 31));
  }
  if (folder.empty()) folder = "en";

  std::vector<std::string> list{folder};
  // Some folders get a broader or sibling folder appended as the next choice.
  if (folder == "zh_TW") list.push_back("zh");
  if (folder == "es") list.push_back("es_ES");
  if (folder == "pt_BR") list.push_back("pt");
  std::vector<std::string> unique;
  // Keeps the first occurrence of each folder, in order.
  for (const std::string& f : list)
    if (std::find(unique.begin(), unique.end(), f) == unique.end()) unique.push_back(f);
  return unique;
}

namespace {

// Guards building the language list once, the list itself and the test
// override of the language files; readers copy the list under it.
std::mutex g_language_mutex;
std::vector<std::string> g_language_list;
bool g_language_list_built = false;
bool g_language_files_overridden = false;
std::string g_product_file_override;
std::string g_system_file_override;

}  // namespace

std::vector<std::string> LanguageList() {
  std::lock_guard<std::mutex> lock(g_language_mutex);
  // Built once on first use, from LANG and, only when a test override is set, from the two files;
  // later changes to either have no effect. A copy is returned, so callers need no lock.
  if (!g_language_list_built) {
    LanguageSources sources;
    if (g_language_files_overridden) {
      sources.product_file = g_product_file_override.c_str();
      sources.system_file = g_system_file_override.c_str();
    }
    sources.lang = std::getenv("LANG");
    g_language_list = BuildLanguageList(sources);
    g_language_list_built = true;
  }
  return g_language_list;
}

// Takes effect only if called before the first LanguageList call.
void SetLanguageFilesForTest(const std::string& product_file, const std::string& system_file) {
  std::lock_guard<std::mutex> lock(g_language_mutex);
  g_language_files_overridden = true;
  g_product_file_override = product_file;
  g_system_file_override = system_file;
}

// --- The library's own file.

namespace {

// Drops empty and "." parts, and each ".." removes the previous part but never climbs above the
// root; links are not resolved. Example: a/./b/../c// gives /a/c, and an empty path gives /.
std::string NormalisePath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(i, slash - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// The override of tests; set before the first lookup, read-only afterwards.
std::string g_own_path_override;

// Its address lies in this library's code, so dladdr names the file the library was loaded from.
void OwnPathAnchor() {}

}  // namespace

std::string ResolveOwnPath(const char* loader_path) {
  const std::string path = loader_path ? loader_path : "";
  // A loader path without a slash, or none at all, falls back to /proc/self/exe. An absolute path
  // is only normalised, and a relative one is joined to the current directory, so the result
  // depends on when this runs.
  if (path.find('/') == std::string::npos) {
    char target[4096];
    ssize_t n = ::readlink("/proc/self/exe", target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  }
  if (path[0] == '/') return NormalisePath(path);
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return std::string();
  return NormalisePath(std::string(cwd) + "/" + path);
}

const std::string& OwnPath() {
  // The test override wins whenever it is set; otherwise the path is computed once by the static's
  // thread-safe initialisation and cached.
  if (!g_own_path_override.empty()) return g_own_path_override;
  static const std::string path = [] {
    Dl_info info{};
    const char* name = nullptr;
    if (::dladdr(reinterpret_cast<void*>(&OwnPathAnchor), &info) && info.dli_fname)
      name = info.dli_fname;
    return ResolveOwnPath(name);
  }();
  return path;
}

namespace {
// Record the path while the library is being loaded, before the host can
// change the working directory under a relative loader path.
[[maybe_unused]] const bool g_own_path_recorded = !OwnPath().empty();
}  // namespace

// Only the returned value changes; the path cached at load stays, and an empty override brings it
// back.
void SetOwnPathForTest(const std::string& path) {
  g_own_path_override = path;
}

// Replaces the last extension of the final component with .dat, or appends .dat when that
// component has none. Example: /opt/lib/libx.so gives /opt/lib/libx.dat, and /opt/v1.2/lib gives
// /opt/v1.2/lib.dat.
std::string SideFileName(const std::string& library_path) {
  const size_t slash = library_path.rfind('/');
  const size_t component = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = library_path.rfind('.');
  if (dot != std::string::npos && dot >= component && dot != 0)
    return library_path.substr(0, dot) + ".dat";
  return library_path + ".dat";
}

namespace {

// Opens `path` through the local store, without holding a lock. Null when
// the file cannot be opened; *opened tells the two apart from a file that
// opens but is no archive (then null too).
std::shared_ptr<zip_file_state> OpenArchiveFile(const std::string& path, bool* opened) {
  std::unique_ptr<posix_dir> root(posix_dir::OpenWorkingDir());
  // The path bytes are widened one by one with WidenRawBytes.
  std::unique_ptr<ri_file> file(root->OpenI(WidenRawBytes(path), true));
  *opened = file != nullptr;
  if (!file) return nullptr;
  Error error;
  // Archive errors are dropped; the caller sees only the null result.
  return ReadZipArchive(MakeZipSource(std::move(file)), error);
}

}  // namespace

std::shared_ptr<zip_file_state> OpenLibraryArchive(const std::string& library_path) {
  // The side file is tried first and the library file second. The first one that opens decides, so
  // a side file that opens but is no archive gives null without the library file being tried.
  for (const std::string& path : {SideFileName(library_path), library_path}) {
    bool opened = false;
    std::shared_ptr<zip_file_state> archive = OpenArchiveFile(path, &opened);
    if (opened) return archive;
  }
  return nullptr;
}

std::shared_ptr<zip_file_state> OwnArchive() {
  // The archive is published once with a compare-and-swap; a racing opener
  // discards its own. The holder is released at process exit.
  static std::atomic<std::shared_ptr<zip_file_state>*> archive{nullptr};
  static struct Releaser {
    // Runs at exit and deletes the published holder; the exchange leaves null behind.
    ~Releaser() { delete archive.exchange(nullptr); }
  } releaser;
  // The fast path, with no lock once an archive is published.
  if (auto* held = archive.load(std::memory_order_acquire)) return *held;
  // Opening happens outside any lock, so racing callers may each open. A failed open is not
  // remembered and is retried on the next call.
  std::shared_ptr<zip_file_state> opened = OpenLibraryArchive(OwnPath());
  if (!opened) return nullptr;
  auto* fresh = new std::shared_ptr<zip_file_state>(std::move(opened));
  std::shared_ptr<zip_file_state>* expected = nullptr;
  // On a lost race, expected holds the winner's holder, whose archive is returned.
  if (!archive.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return *expected;
  }
  return *fresh;
}

zip_file_impl* OpenOwnArchive() {
  std::shared_ptr<zip_file_state> state = OwnArchive();
  return state ? new zip_file_impl(std::move(state)) : nullptr;
}

// --- The catalog.

std::vector<uint8_t> ReadCatalogMember(const std::shared_ptr<zip_file_state>& archive,
                                       const std::vector<std::string>& languages) {
  // A temporary view; members opened from it hold the archive state, not the view.
  zip_file_impl dir(archive);
  std::unique_ptr<si_file> member;
  // Tries folder/name for each language in order, where en means the member at the root, which is
  // also the final fallback. Example: zh_TW, zh tries zh_TW/name, zh/name, then name.
  for (const std::string& folder : languages) {
    std::u16string name;
    if (folder != "en") {
      for (unsigned char c : folder) name.push_back(c);
      name.push_back(u'/');
    }
    name += kCatalogMemberName;
    member.reset(dir.OpenI(name, true));
    if (member) break;
  }
  if (!member) member.reset(dir.OpenI(kCatalogMemberName, true));
  if (!member) return {};

  // Read in pieces and keep only what arrived: the recorded size is checked
  // against the archive when the member opens, but memory is never reserved
  // for bytes that have not been delivered.
  constexpr size_t kPiece = 65536;
  // The content size was checked against the archive when the member opened.
  const uint64_t size = member->GetSize();
  std::vector<uint8_t> bytes;
  try {
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(size, kPiece)));
    while (bytes.size() < size) {
      size_t got = 0;
      member->Read(piece.data(),
                   static_cast<size_t>(std::min<uint64_t>(size - bytes.size(), kPiece)), &got);
      // Any failure or early end discards the whole member, so a partial catalog is never
      // returned.
      if (member->Failed() || got == 0) return {};
      bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(got));
    }
  } catch (const std::bad_alloc&) {
    return {};
  }
  return bytes;
}

bool IsValidCatalog(const std::vector<uint8_t>& catalog) {
  // The first four bytes must hold the catalog's own size and the next four the format mark, so
  // anything of eight bytes or fewer fails.
  return catalog.size() > 7 && U32(catalog.data()) == catalog.size() &&
         U32(catalog.data() + 4) == kCatalogFormatMark;
}

namespace {

// Loading runs once under this mutex. It is recursive because the loader
// makes errors, and making an error looks up its message on the same thread;
// `g_loading` (guarded by the mutex) makes those nested lookups answer null.
std::recursive_mutex g_load_mutex;
bool g_loading = false;
// The published catalog: written once under g_load_mutex, then only read.
// The block is never freed, so texts stay valid until the process ends.
std::atomic<const uint8_t*> g_catalog{nullptr};
// Written before the release store of g_catalog, so a reader that sees the pointer through an
// acquire load also sees this size.
size_t g_catalog_size = 0;

// Names both the library file and its side file, then ends the process.
[[noreturn]] void AbortWithoutCatalog(const std::string& path) {
  std::fprintf(stderr,
               "lyt_backend_azure: no valid message catalog in \"%s\" or \"%s\"; "
               "the library cannot run without it\n",
               path.c_str(), SideFileName(path).c_str());
  std::abort();
}

// Reads the catalog from the archive OwnArchive publishes and, if that gives no valid one, from
// the library file opened directly. Only a valid catalog is published; otherwise the process
// aborts.
const uint8_t* LoadCatalog() {
  std::lock_guard<std::recursive_mutex> lock(g_load_mutex);
  if (const uint8_t* loaded = g_catalog.load(std::memory_order_acquire)) return loaded;
  // A nested call made while loading, on the same thread, gets null.
  if (g_loading) return nullptr;
  g_loading = true;
  std::vector<uint8_t> catalog;
  try {
    const std::vector<std::string> languages = LanguageList();
    if (std::shared_ptr<zip_file_state> archive = OwnArchive())
      catalog = ReadCatalogMember(archive, languages);
    // A side file that holds no valid catalog (damaged, truncated, not an
    // archive at all) must not take the host process down while the
    // library's own file carries a good one: that one serves instead.
    if (!IsValidCatalog(catalog)) {
      const std::string& path = OwnPath();
      bool opened = false;
      // Opened directly, because the archive that OwnArchive published may be the side file.
      if (std::shared_ptr<zip_file_state> own = OpenArchiveFile(path, &opened)) {
        catalog = ReadCatalogMember(own, languages);
        if (IsValidCatalog(catalog))
          std::fprintf(stderr,
                       "lyt_backend_azure: no valid message catalog in \"%s\"; using the one "
                       "in \"%s\"\n",
                       SideFileName(path).c_str(), path.c_str());
      }
    }
  } catch (...) {
    // Whatever went wrong (errors of the file layer included), there is no
    // catalog: abort below rather than leave the load half done.
    catalog.clear();
  }
  if (!IsValidCatalog(catalog)) AbortWithoutCatalog(OwnPath());
  // The size is stored before the pointer is released to readers.
  auto* block = new uint8_t[catalog.size()];
  std::memcpy(block, catalog.data(), catalog.size());
  g_catalog_size = catalog.size();
  g_catalog.store(block, std::memory_order_release);
  // Reset only on success; every other path has already aborted.
  g_loading = false;
  return block;
}

}  // namespace

const char16_t* GetMessage(uint32_t key) {
  // After publication no lock is taken. errno is restored after loading, so the loader's file
  // reads do not change the errno the caller sees.
  const uint8_t* catalog = g_catalog.load(std::memory_order_acquire);
  if (!catalog) {
    const int saved_errno = errno;
    catalog = LoadCatalog();
    errno = saved_errno;
    if (!catalog) return nullptr;
  }
  // The text starts at key plus the 32-bit value stored at key. Example: key 64 holding 12 gives
  // the text at byte 76.
  return reinterpret_cast<const char16_t*>(catalog + key + U32(catalog + key));
}

bool IsInMessageCatalog(const void* p) noexcept {
  // Before publication the start is 0 and nothing counts as inside; the acquire load pairs with
  // the release store, so the size read next is the published one.
  const auto start = reinterpret_cast<uintptr_t>(g_catalog.load(std::memory_order_acquire));
  const auto at = reinterpret_cast<uintptr_t>(p);
  return start != 0 && at >= start && at - start < g_catalog_size;
}

}  // namespace Common
