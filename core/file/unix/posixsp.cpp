/*
 * Implements the directory and file interfaces on POSIX calls, working with absolute native byte
 * paths held by each posix_dir. UTF-16 names pass through one process-wide ICU converter: bytes
 * the character set cannot decode come back as private-use units, which Encode turns back into
 * those bytes. posix_dir resolves a UTF-16 path, an iterator or an identifier to a native path,
 * then opens descriptors and takes record locks through posix_registry. posix_file wraps a
 * descriptor, and the iterators serve lstat results. Failures are recorded with SetLastError as
 * errors carrying a mapped code, the path and the errno.
 */
#include "core/file/unix/posixsp.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "core/common/error_codes.h"
#include "core/common/message.h"
#include "core/file/unix/posixsp_registry.h"

LYT_SOURCE_FILE("core/file/unix/posixsp");

using Common::Error;

// ---- Name conversion

namespace {

constexpr char16_t kRawByteBase = 0xF800;
constexpr char16_t kRawFirst = 0xF880;
constexpr char16_t kRawLast = 0xF8FF;

// Undecodable bytes become 0xF800 + byte.
void ToUnicodeRawBytes(const void*, UConverterToUnicodeArgs* args, const char* code_units,
                       int32_t length, UConverterCallbackReason reason, UErrorCode* status) {
  // Only the decode problems are handled; reset, close and clone carry no bytes to write.
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  *status = U_ZERO_ERROR;
  UChar units[16];
  // Writes in chunks of at most 16 units; for example, the byte 0xC3 becomes U+F8C3.
  for (int32_t done = 0; done < length && U_SUCCESS(*status);) {
    int32_t n = 0;
    for (; n < 16 && done < length; ++n, ++done)
      units[n] = static_cast<UChar>(kRawByteBase + static_cast<unsigned char>(code_units[done]));
    ucnv_cbToUWriteUChars(args, units, n, 0, status);
  }
}

// The process's one converter. ICU converters are not thread-safe: the mutex
// guards every use. Opened when the library is loaded.
class NameConverter {
 public:
  // Opens the default converter (a null name) and aborts the process if that fails. Decode
  // problems go to ToUnicodeRawBytes; encode problems stop the conversion, which EncodeRun reports
  // as false.
  NameConverter() {
    UErrorCode status = U_ZERO_ERROR;
    converter_ = ucnv_open(nullptr, &status);
    if (U_FAILURE(status) || !converter_) {
      std::fprintf(stderr, "Unable to open the default character set converter: %s\n",
                   u_errorName(status));
      std::abort();
    }
    status = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter_, ToUnicodeRawBytes, nullptr, nullptr, nullptr, &status);
    status = U_ZERO_ERROR;
    ucnv_setFromUCallBack(converter_, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                          &status);
  }

  std::u16string Decode(const std::string& bytes) {
    if (bytes.empty()) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    // Starts with room for two units per byte plus slack. On overflow ICU returns the length it
    // needs, and the loop retries with that size plus one.
    std::u16string out(bytes.size() * 2 + 4, u'\0');
    for (;;) {
      UErrorCode status = U_ZERO_ERROR;
      const int32_t n = ucnv_toUChars(converter_, reinterpret_cast<UChar*>(out.data()),
                                      static_cast<int32_t>(out.size()), bytes.data(),
                                      static_cast<int32_t>(bytes.size()), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<size_t>(n) + 1);
        continue;
      }
      // Any other failure falls back to mapping every byte to 0xF800 plus the byte.
      if (U_FAILURE(status)) return RawBytes(bytes);
      out.resize(static_cast<size_t>(n));
      return out;
    }
  }

  // Splits the text into runs of ordinary units, each encoded by ICU, separated by units in
  // 0xF880–0xF8FF, each written as the single byte it stands for. The loop goes one past the end
  // so the last run is flushed; for example, u"a\xF8E9b" gives EncodeRun("a"), the byte 0xE9, then
  // EncodeRun("b"). On false, bytes keeps whatever was appended before the failing run.
  bool Encode(const std::u16string& text, std::string* bytes) {
    bytes->clear();
    std::lock_guard<std::mutex> lock(mutex_);
    size_t run = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      const bool raw = i < text.size() && text[i] >= kRawFirst && text[i] <= kRawLast;
      if (i < text.size() && !raw) continue;
      if (i > run && !EncodeRun(text.data() + run, i - run, bytes)) return false;
      if (raw) bytes->push_back(static_cast<char>(text[i] - kRawByteBase));
      run = i + 1;
    }
    return true;
  }

 private:
  static std::u16string RawBytes(const std::string& bytes) {
    std::u16string out;
    for (unsigned char b : bytes) out.push_back(static_cast<char16_t>(kRawByteBase + b));
    return out;
  }

  bool EncodeRun(const char16_t* text, size_t length, std::string* bytes) {
    // The first guess is four bytes per unit plus slack; on overflow the loop retries at the size
    // ICU reports.
    std::string out(length * 4 + 4, '\0');
    for (;;) {
      UErrorCode status = U_ZERO_ERROR;
      const int32_t n = ucnv_fromUChars(converter_, out.data(), static_cast<int32_t>(out.size()),
                                        reinterpret_cast<const UChar*>(text),
                                        static_cast<int32_t>(length), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<size_t>(n) + 1);
        continue;
      }
      if (U_FAILURE(status)) return false;
      bytes->append(out.data(), static_cast<size_t>(n));
      return true;
    }
  }

  std::mutex mutex_;
  UConverter* converter_ = nullptr;
};

// Never closed: names may still be converted while other objects are
// destroyed at exit. Reached through a function so that a conversion from
// another file's static initialiser finds it ready.
NameConverter& Converter() {
  // Allocated on first use and never deleted; initialisation of a function-local static runs only
  // once, even when threads race.
  static NameConverter* converter = new NameConverter;
  return *converter;
}

// Opened when the library is loaded, so that a missing character set stops
// the process at once rather than at the first file name.
[[maybe_unused]] const bool g_converter_opened = (Converter(), true);

}  // namespace

// Returns false with empty bytes for a name holding a NUL, and false when the converter cannot
// represent the name.
bool PosixNameFromUtf16(const std::u16string& name, std::string* bytes) {
  // A NUL would cut the native path short and name another file.
  if (name.find(u'\0') != std::u16string::npos) {
    bytes->clear();
    return false;
  }
  return Converter().Encode(name, bytes);
}

std::u16string PosixNameToUtf16(const std::string& bytes) {
  return Converter().Decode(bytes);
}

// Applies relative to base component by component. Empty and "." parts are dropped, ".." removes
// the last component but never goes above "/", and a leading slash restarts at the root. The loop
// runs while i <= size so the last part is reached. Examples: base "/a/b" with "../c/./d" gives
// "/a/c/d", and base "/a" with "../.." gives "/".
std::string JoinPosixPath(const std::string& base, const std::string& relative) {
  std::string s = base.empty() ? "/" : base;
  size_t i = 0;
  if (!relative.empty() && relative[0] == '/') {
    s = "/";
    i = 1;
  }
  while (i <= relative.size()) {
    size_t end = relative.find('/', i);
    if (end == std::string::npos) end = relative.size();
    const size_t length = end - i;
    const char* part = relative.data() + i;
    i = end + 1;
    if (length == 0 || (length == 1 && part[0] == '.')) continue;
    if (length == 2 && part[0] == '.' && part[1] == '.') {
      const size_t slash = s.rfind('/');
      s.erase(slash == 0 ? 1 : slash);
      continue;
    }
    if (s.size() > 1) s += '/';
    s.append(part, length);
  }
  return s;
}

// ---- Errors

namespace {

// The code of an error number where the table has one, else `own`. A lock
// failure keeps its own code for the access errors.
uint32_t CodeOfErrno(int error_number, uint32_t own) {
  switch (error_number) {
    case EEXIST:
      return Common::kErrExists;
    case ENOMEM:
      return Common::kErrNoMemory;
    case EPERM:
    case EACCES:
    case ETXTBSY:
      return own == Common::kErrLockFailed ? own : Common::kErrAccessDenied;
    case ENOENT:
      return Common::kErrNotFound;
    case ENOSPC:
      return Common::kErrDiskFull;
    case EBUSY:
    case ENODEV:
    case ENOMEDIUM:
      return Common::kErrDriveNotReady;
    case EROFS:
      return Common::kErrReadOnly;
    case ENOTSUP:
      return Common::kErrNotSupported;
    default:
      return own;
  }
}

// Returns null when the code has no message key, leaving the error without text.
const char16_t* MessageOf(uint32_t code) {
  const uint32_t key = Common::MessageKeyOfCode(code);
  return key ? Common::GetMessage(key) : nullptr;
}

Error PathError(uint32_t own, int error_number, const std::string& path, Common::ErrorSite site) {
  const uint32_t code = CodeOfErrno(error_number, own);
  Error e = Error::Path(code, MessageOf(code), path.c_str(), site);
  e.AddPosixError(error_number);
  return e;
}

Error PathsError(uint32_t own, int error_number, const std::string& path1, const std::string& path2,
                 Common::ErrorSite site) {
  const uint32_t code = CodeOfErrno(error_number, own);
  Error e = Error::Paths(code, MessageOf(code), path1.c_str(), path2.c_str(), site);
  e.AddPosixError(error_number);
  return e;
}

// A UTF-16 name that the character set cannot represent.
Error NameError(uint32_t own, const std::u16string& path, const std::string& base,
                Common::ErrorSite site) {
  // The base directory is converted back to UTF-16 for the message, because the refused name has
  // no native form.
  const std::u16string base16 = PosixNameToUtf16(base);
  Error e = Error::PathName(own, MessageOf(own), base16.c_str(), path.c_str(), site);
  e.AddPosixError(EILSEQ);
  return e;
}

int64_t Milliseconds(const struct timespec& t) {
  // Example: 12 s and 345678901 ns give 12345 ms; the nanoseconds are truncated, not rounded.
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::string LastComponent(const std::string& path) {
  // "/a/b" gives "b", and a path with no slash is returned whole; the root is kept as "/" because
  // it has no last component.
  if (path == "/") return path;
  return path.substr(path.rfind('/') + 1);
}

// Writes to a file larger than the limit must fail with EFBIG instead of
// killing the process; set once, before the first open for writing.
void IgnoreFileSizeSignal() {
  static std::once_flag once;
  // call_once makes the signal change happen once, even when several opens for writing race.
  std::call_once(once, [] { std::signal(SIGXFSZ, SIG_IGN); });
}

// Takes or releases a record lock through the registry. Length 0 means to
// the end of the file. Returns 0 or an error number.
int DoLockFileHandle(int fd, bool lock, bool exclusive, bool wait, uint64_t offset,
                     uint64_t length) {
  // An offset or length above the int64_t maximum gives EINVAL before any call is made.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (offset > kMax || length > kMax) return EINVAL;
  struct flock request;
  std::memset(&request, 0, sizeof request);
  // A shared request takes a read lock and an exclusive one a write lock; unlocking ignores
  // exclusive. F_SETLKW waits for a conflicting lock, while F_SETLK fails at once.
  request.l_type = static_cast<short>(lock ? (exclusive ? F_WRLCK : F_RDLCK) : F_UNLCK);
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(offset);
  request.l_len = static_cast<off_t>(length);
  return posix_registry::Lock(fd, wait ? F_SETLKW : F_SETLK, &request);
}

// Names one entry by its native path.
class the_identifier : public file_identifier {
 public:
  explicit the_identifier(std::string path) : path_(std::move(path)) {}
  // Clone builds a new identifier from a copy of the path, owned by the caller.
  file_identifier* Clone() const override { return new the_identifier(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// ---- Files

// One open descriptor. The share flag false means the whole file is locked
// for the life of the object, and the explicit lock requests do nothing.
class posix_file : public rio_file, public pread_file {
 public:
  // Takes ownership of fd, which is closed through the registry on destruction; path is used only
  // in error messages.
  posix_file(int fd, bool share, std::string path)
      : fd_(fd), share_(share), path_(std::move(path)) {}
  ~posix_file() override { posix_registry::Close(fd_); }

  // Loops until size bytes are read, retrying on EINTR. A read of 0 ends the loop early, so a
  // short count with no error means end of file. On a read error *bytes_read keeps the count so
  // far, and once the object holds an error nothing more is read.
  void Read(void* buffer, size_t size, size_t* bytes_read) override {
    *bytes_read = 0;
    if (Failed()) return;
    auto* out = static_cast<char*>(buffer);
    while (*bytes_read < size) {
      const ssize_t n = read(fd_, out + *bytes_read, size - *bytes_read);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SetLastError(PathError(Common::kErrRead, errno, path_, LYT_SITE));
      if (n == 0) break;
      *bytes_read += static_cast<size_t>(n);
    }
  }

  void Write(const void* data, size_t size, size_t* bytes_written) override {
    *bytes_written = 0;
    if (Failed()) return;
    auto* in = static_cast<const char*>(data);
    while (*bytes_written < size) {
      const ssize_t n = write(fd_, in + *bytes_written, size - *bytes_written);
      if (n < 0 && errno == EINTR) continue;
      // A full disk or file size limit ends the write quietly: the caller
      // sees fewer bytes written and reports a full disk.
      if (n < 0 && (errno == ENOSPC || errno == EFBIG)) break;
      if (n < 0) return SetLastError(PathError(Common::kErrWrite, errno, path_, LYT_SITE));
      if (n == 0) break;
      *bytes_written += static_cast<size_t>(n);
    }
  }

  // fsync waits until the data reaches the device, not just the kernel.
  void Flush() override {
    if (Failed()) return;
    if (fsync(fd_) != 0) SetLastError(PathError(Common::kErrWrite, errno, path_, LYT_SITE));
  }

  uint64_t Seek(uint64_t position) override {
    // A position beyond off_t's range is refused with EINVAL and a result of 0; an error already
    // held is kept, not replaced.
    if (position > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
      if (!Failed()) SetLastError(PathError(Common::kErrRead, EINVAL, path_, LYT_SITE));
      return 0;
    }
    return DoSeek(static_cast<off_t>(position), SEEK_SET);
  }
  uint64_t SeekCurrent(int64_t delta) override { return DoSeek(delta, SEEK_CUR); }
  uint64_t SeekEnd(int64_t delta) override { return DoSeek(delta, SEEK_END); }

  // Takes the size from fstat instead of seeking, so the file position is left untouched.
  uint64_t GetSize() override {
    if (Failed()) return 0;
    struct stat st;
    if (fstat(fd_, &st) != 0) {
      SetLastError(PathError(Common::kErrRead, errno, path_, LYT_SITE));
      return 0;
    }
    return static_cast<uint64_t>(st.st_size);
  }

  void Truncate(uint64_t size) override {
    if (Failed()) return;
    if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
      return SetLastError(PathError(Common::kErrWrite, EFBIG, path_, LYT_SITE));
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0)
      SetLastError(PathError(Common::kErrWrite, errno, path_, LYT_SITE));
  }

  void LockShared(uint64_t offset, uint64_t length, bool wait) override {
    RangeLock(true, false, wait, offset, length);
  }
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override {
    RangeLock(true, true, wait, offset, length);
  }
  void Unlock(uint64_t offset, uint64_t length) override {
    RangeLock(false, false, false, offset, length);
  }

  // kIoctlPread hands out this object as the pread_file, for reads at an offset that leave the
  // position alone. kIoctlAppendMode adds O_APPEND to the open descriptor. Other tags go to the
  // base handler.
  void IOCTL(ioctl_request* request) override {
    if (Failed()) return;
    switch (request->Tag()) {
      case kIoctlPread:
        static_cast<pread_ioctl*>(request)->file = this;
        return;
      case kIoctlAppendMode: {
        const int flags = fcntl(fd_, F_GETFL);
        if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_APPEND) != 0)
          SetLastError(PathError(Common::kErrWrite, errno, path_, LYT_SITE));
        return;
      }
      default:
        file_object::IOCTL(request);
    }
  }

  // Unlike Read, errors are returned rather than recorded; the object's error state is neither
  // checked nor set, and the file position is not used. Each step checks that the next offset
  // still fits off_t.
  Common::Error Pread(void* buffer, uint64_t offset, size_t size, size_t* bytes_read) override {
    *bytes_read = 0;
    auto* out = static_cast<char*>(buffer);
    while (*bytes_read < size) {
      const uint64_t at = offset + *bytes_read;
      if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return PathError(Common::kErrRead, EINVAL, path_, LYT_SITE);
      const ssize_t n = pread(fd_, out + *bytes_read, size - *bytes_read, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PathError(Common::kErrRead, errno, path_, LYT_SITE);
      if (n == 0) break;
      *bytes_read += static_cast<size_t>(n);
    }
    return Error();
  }

 private:
  // All three seek forms end here: a held error or a failed lseek gives 0, and a success gives the
  // new absolute position.
  uint64_t DoSeek(off_t offset, int whence) {
    if (Failed()) return 0;
    const off_t position = lseek(fd_, offset, whence);
    if (position < 0) {
      SetLastError(PathError(Common::kErrRead, errno, path_, LYT_SITE));
      return 0;
    }
    return static_cast<uint64_t>(position);
  }

  void RangeLock(bool lock, bool exclusive, bool wait, uint64_t offset, uint64_t length) {
    if (Failed() || !share_) return;  // a held open's whole-file lock already stands
    // Through CodeOfErrno, access-type errno values stay coded as kErrLockFailed.
    if (int rc = DoLockFileHandle(fd_, lock, exclusive, wait, offset, length))
      SetLastError(PathError(Common::kErrLockFailed, rc, path_, LYT_SITE));
  }

  int fd_;
  bool share_;
  std::string path_;
};

// ---- Iterators

// Shows one entry from its lstat result.
class posix_dir::stat_iterator : public i_dir::iterator {
 public:
  // Each accessor answers from the stored lstat result, so values reflect the moment of the stat.
  // A failed iterator returns null, zero or all-ones, and GetIdentifier returns a new identifier
  // owned by the caller.
  file_identifier* GetIdentifier() override {
    return Failed() ? nullptr : new the_identifier(path_);
  }
  const char16_t* GetName() override { return Failed() ? nullptr : name_.c_str(); }
  uint64_t GetSize() override { return Failed() ? 0 : static_cast<uint64_t>(st_.st_size); }
  uint64_t GetAllocatedSize() override {
    // st_blocks counts 512-byte units, whatever the file system's block size.
    return Failed() ? 0 : static_cast<uint64_t>(st_.st_blocks) * 512;
  }
  uint32_t GetType() override {
    if (Failed()) return kEntryUnknown;
    const mode_t m = st_.st_mode;
    if (S_ISREG(m)) return kEntryFile;
    if (S_ISDIR(m)) return kEntryDirectory;
    if (S_ISCHR(m)) return kEntryCharDevice;
    if (S_ISBLK(m)) return kEntryBlockDevice;
    if (S_ISFIFO(m)) return kEntryFifo;
    if (S_ISSOCK(m)) return kEntrySocket;
    if (S_ISLNK(m)) return kEntrySymLink;
    return kEntryUnknown;
  }
  int64_t GetModificationTime() override { return Failed() ? 0 : Milliseconds(st_.st_mtim); }
  int64_t GetChangeTime() override { return Failed() ? 0 : Milliseconds(st_.st_ctim); }
  int64_t GetAccessTime() override { return Failed() ? 0 : Milliseconds(st_.st_atim); }
  uint32_t GetUnixMode() override { return Failed() ? 0xFFFFFFFFu : st_.st_mode; }
  uint32_t GetUnixOwner() override { return Failed() ? 0xFFFFFFFFu : st_.st_uid; }
  uint32_t GetUnixGroup() override { return Failed() ? 0xFFFFFFFFu : st_.st_gid; }
  uint64_t GetLinkCount() override { return Failed() ? 0 : st_.st_nlink; }
  uint32_t GetDeviceMajor() override { return Failed() ? 0 : major(st_.st_rdev); }
  uint32_t GetDeviceMinor() override { return Failed() ? 0 : minor(st_.st_rdev); }
  uint64_t GetFileId() override { return Failed() ? 0 : st_.st_ino; }
  // Reads the link itself, not what it names. The buffer is the size lstat reported plus one, or
  // 256 when that size is 0. readlink adds no terminator, so only the n bytes returned are
  // converted. The text is kept in link_target_, so the pointer stays valid until the next call or
  // the iterator's destruction.
  const char16_t* GetSymLinkTarget() override {
    if (Failed() || !S_ISLNK(st_.st_mode)) return nullptr;
    std::vector<char> buffer(static_cast<size_t>(st_.st_size > 0 ? st_.st_size : 255) + 1);
    const ssize_t n = readlink(path_.c_str(), buffer.data(), buffer.size());
    if (n < 0) return nullptr;
    link_target_ = PosixNameToUtf16(std::string(buffer.data(), static_cast<size_t>(n)));
    return link_target_.c_str();
  }

  const std::string& path() const { return path_; }

 protected:
  // Fills the entry from lstat; returns 0 or the error number.
  int DoStat(std::string path, std::string name) {
    // lstat describes a symbolic link itself rather than its target, which is what lets GetType
    // report kEntrySymLink and GetSymLinkTarget read the link.
    path_ = std::move(path);
    name_ = PosixNameToUtf16(name);
    return lstat(path_.c_str(), &st_) == 0 ? 0 : errno;
  }

  std::string path_;
  std::u16string name_;
  struct stat st_ {};
  std::u16string link_target_;
};

class posix_dir::self_iterator : public posix_dir::stat_iterator {
 public:
  // Returns 0 or the lstat error number.
  int Init(const std::string& path) { return DoStat(path, LastComponent(path)); }
  // The single entry filled by Init is the whole listing: the first Next ends it with
  // kErrEndOfFile.
  void Next() override {
    if (!Failed()) SetLastError(Error::File(Common::kErrEndOfFile, LYT_SITE));
  }
};

// Walks a directory stream; "." and ".." are not shown.
class posix_dir::iterator : public posix_dir::stat_iterator {
 public:
  // Reads the first entry at once, so a new iterator already shows an entry or holds the
  // end-of-file or read error. The iterator owns the stream and closes it on destruction.
  iterator(std::string dir_path, DIR* stream) : dir_path_(std::move(dir_path)), stream_(stream) {
    Advance();
  }
  ~iterator() override { closedir(stream_); }

  void Next() override {
    if (!Failed()) Advance();
  }

 private:
  void Advance() {
    for (;;) {
      // errno is zeroed first because readdir returns null both at the end and on error; only a
      // changed errno tells the two apart.
      errno = 0;
      const struct dirent* entry = readdir(stream_);
      if (!entry) {
        if (errno != 0)
          SetLastError(PathError(Common::kErrRead, errno, dir_path_, LYT_SITE));
        else
          SetLastError(Error::File(Common::kErrEndOfFile, LYT_SITE));
        return;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = JoinPosixPath(dir_path_, name);
      const int rc = DoStat(path, name);
      if (rc == ENOENT) continue;  // removed since it was read: not part of the listing
      // Any other lstat error is recorded and ends the walk, since Next does nothing once the
      // iterator has failed.
      if (rc != 0) SetLastError(PathError(Common::kErrRead, rc, path, LYT_SITE));
      return;
    }
  }

  std::string dir_path_;
  DIR* stream_;
};

// ---- posix_dir

posix_dir::posix_dir(std::string native_path) : path_(std::move(native_path)) {
  // An empty native path stands for the root, so path_ is never empty.
  if (path_.empty()) path_ = "/";
}

posix_dir* posix_dir::OpenWorkingDir() {
  // The working directory is read once per process and reused, so later changes to it are not
  // seen. The buffer doubles from 4096 bytes on ERANGE; once a 2 MiB buffer also fails, or on any
  // other error, "/" is used.
  static const std::string* working = [] {
    std::vector<char> buffer(4096);
    while (!getcwd(buffer.data(), buffer.size())) {
      if (errno != ERANGE || buffer.size() > (1u << 20)) return new std::string("/");
      buffer.resize(buffer.size() * 2);
    }
    return new std::string(JoinPosixPath("/", buffer.data()));
  }();
  return new posix_dir(*working);
}

// code becomes the error's own code when the name has no native form, so each operation reports
// its own kind of failure. The result is absolute and normalised, and ".." parts may lead outside
// path_.
bool posix_dir::Resolve(const std::u16string& path, uint32_t code, std::string* native) {
  std::string bytes;
  if (!PosixNameFromUtf16(path, &bytes)) {
    SetLastError(NameError(code, path, path_, LYT_SITE));
    return false;
  }
  *native = JoinPosixPath(path_, bytes);
  return true;
}

bool posix_dir::Locate(i_dir::iterator* entry, std::string* native) {
  // Only entries made by this file's iterators carry a native path. Any other iterator, or null,
  // is invalid usage, and a failed iterator passes on its own error.
  auto* it = dynamic_cast<stat_iterator*>(entry);
  if (!it || it->Failed()) {
    SetLastError(it ? it->LastError() : Error::File(Common::kErrInvalidUsage, LYT_SITE));
    return false;
  }
  *native = it->path();
  return true;
}

bool posix_dir::Locate(const file_identifier* id, std::string* native) {
  auto* the_id = dynamic_cast<const the_identifier*>(id);
  if (!the_id) {
    SetLastError(Error::File(Common::kErrInvalidUsage, LYT_SITE));
    return false;
  }
  *native = the_id->path();
  return true;
}

posix_file* posix_dir::OpenNative(const std::string& native, int flags, bool share, uint32_t mode) {
  const bool creating = (flags & O_CREAT) != 0;
  // own is kErrCreate when creating and kErrOpen otherwise; CodeOfErrno uses it for errno values
  // it does not map.
  const uint32_t own = creating ? Common::kErrCreate : Common::kErrOpen;
  // A held open truncates only once it holds the lock, so that a refused
  // open leaves the file alone.
  const bool truncate_later = (flags & O_TRUNC) && !share;
  if (truncate_later) flags &= ~O_TRUNC;
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  // Set before any writable descriptor exists, so an oversized write returns EFBIG, which Write
  // treats like a full disk.
  if (writing) IgnoreFileSizeSignal();

  int fd = -1;
  if (int rc = posix_registry::Open(native.c_str(), flags, static_cast<mode_t>(mode), &fd)) {
    SetLastError(PathError(own, rc, native, LYT_SITE));
    return nullptr;
  }
  // A held open locks the whole file without waiting: a write lock when writing, a read lock
  // otherwise. A conflicting lock already held makes the open fail at once.
  if (!share) {
    if (int rc = DoLockFileHandle(fd, true, writing, false, 0, 0)) {
      posix_registry::Close(fd);
      Error denied = Error::Path(Common::kErrAccessDenied, MessageOf(Common::kErrAccessDenied),
                                 native.c_str(), LYT_SITE);
      // The cause is always the lock failure, whatever the error number.
      Error lock_failed = Error::Path(Common::kErrLockFailed, MessageOf(Common::kErrLockFailed),
                                      native.c_str(), LYT_SITE);
      lock_failed.AddPosixError(rc);
      denied.AddCause(lock_failed);
      SetLastError(denied);
      return nullptr;
    }
  }
  // The truncation comes only after the lock is held. If it fails, a plain open reports a write
  // error and a create reports its create error.
  if (truncate_later && ftruncate(fd, 0) != 0) {
    const int error_number = errno;
    posix_registry::Close(fd);
    SetLastError(PathError(creating ? own : Common::kErrWrite, error_number, native, LYT_SITE));
    return nullptr;
  }
  // share is passed on so the file's own range locks do nothing when the whole file is already
  // locked.
  return new posix_file(fd, share, native);
}

template <typename Target>
posix_file* posix_dir::OpenAt(Target target, int flags, bool share) {
  // Each operation clears the last error first, so a failure seen afterwards belongs to this call.
  ClearLastError();
  std::string native;
  if (!Locate(target, &native)) return nullptr;
  return OpenNative(native, flags, share, 0);
}

template <typename Target>
rio_dir* posix_dir::OpenDirAt(Target target) {
  ClearLastError();
  std::string native;
  if (!Locate(target, &native)) return nullptr;
  // The new posix_dir only records the path; whether it exists or is a directory shows up at its
  // first use.
  return new posix_dir(native);
}

bool posix_dir::Locate(const std::u16string& path, std::string* native) {
  // A string path resolves with kErrOpen, the code used by every Open and OpenDir form.
  return Resolve(path, Common::kErrOpen, native);
}

ri_file* posix_dir::OpenI(const std::u16string& path, bool share) {
  return OpenAt(path, O_RDONLY, share);
}
ri_file* posix_dir::OpenI(i_dir::iterator* entry, bool share) {
  return OpenAt(entry, O_RDONLY, share);
}
ri_file* posix_dir::OpenI(const file_identifier* id, bool share) {
  return OpenAt(id, O_RDONLY, share);
}
ro_file* posix_dir::OpenO(const std::u16string& path, bool share) {
  return OpenAt(path, O_WRONLY, share);
}
ro_file* posix_dir::OpenO(i_dir::iterator* entry, bool share) {
  return OpenAt(entry, O_WRONLY, share);
}
ro_file* posix_dir::OpenO(const file_identifier* id, bool share) {
  return OpenAt(id, O_WRONLY, share);
}
rio_file* posix_dir::OpenIO(const std::u16string& path, bool share) {
  return OpenAt(path, O_RDWR, share);
}
rio_file* posix_dir::OpenIO(i_dir::iterator* entry, bool share) {
  return OpenAt(entry, O_RDWR, share);
}
rio_file* posix_dir::OpenIO(const file_identifier* id, bool share) {
  return OpenAt(id, O_RDWR, share);
}

rio_file* posix_dir::CreateIO(const std::u16string& path, bool share,
                              const file_attributes* attributes) {
  ClearLastError();
  std::string native;
  if (!Resolve(path, Common::kErrCreate, &native)) return nullptr;
  // O_TRUNC empties an existing file; the mode is 0644 unless attributes give one.
  return OpenNative(native, O_RDWR | O_CREAT | O_TRUNC, share,
                    attributes ? attributes->unix_mode : 0644);
}

rio_dir* posix_dir::OpenDir(const std::u16string& path) {
  return OpenDirAt(path);
}
rio_dir* posix_dir::OpenDir(i_dir::iterator* entry) {
  return OpenDirAt(entry);
}
rio_dir* posix_dir::OpenDir(const file_identifier* id) {
  return OpenDirAt(id);
}

rio_dir* posix_dir::OpenParentDir(std::u16string& path) {
  // Splits path at its last slash: the part through the slash is opened and, on success, removed
  // from path, so path then holds the leaf. For example, u"a/b/c.txt" opens "a/b/" and leaves
  // u"c.txt". With no slash, the current directory is opened and path is unchanged.
  const size_t slash = path.rfind(u'/');
  if (slash == std::u16string::npos) return OpenDir(u".");
  rio_dir* dir = OpenDir(path.substr(0, slash + 1));
  if (dir) path.erase(0, slash + 1);
  return dir;
}

rio_dir* posix_dir::OpenSpecialDir(uint32_t kind) {
  ClearLastError();
  // A few kind numbers map to fixed system directories or to the home directory; any other kind is
  // not supported.
  switch (kind) {
    case 143:
      return new posix_dir("/var/lib");
    case 149:
      return new posix_dir("/tmp");
    case 156:
      return new posix_dir("/var/log");
    case 144:
    case 145: {
      std::string home;
      // HOME comes first; without it, the password-database entry of the real user id is used. A
      // home that is empty or not absolute is refused.
      if (const char* env = std::getenv("HOME")) {
        home = env;
      } else {
        struct passwd entry;
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir)
          home = found->pw_dir;
      }
      if (home.empty() || home[0] != '/') {
        SetLastError(
            Error::Path(Common::kErrOpen, MessageOf(Common::kErrOpen), home.c_str(), LYT_SITE));
        return nullptr;
      }
      return new posix_dir(JoinPosixPath("/", home));
    }
    default:
      SetLastError(Error::File(Common::kErrNotSupported, LYT_SITE));
      return nullptr;
  }
}

i_dir::iterator* posix_dir::GetIterator() {
  ClearLastError();
  DIR* stream = opendir(path_.c_str());
  if (!stream) {
    SetLastError(PathError(Common::kErrOpen, errno, path_, LYT_SITE));
    return nullptr;
  }
  // The iterator takes over the stream and already holds the first entry.
  return new iterator(path_, stream);
}

i_dir::iterator* posix_dir::SingleEntry(const std::string& native) {
  auto* it = new self_iterator();
  // If lstat fails, the iterator is deleted and the open error carries the lstat errno, so ENOENT
  // shows as kErrNotFound.
  if (int rc = it->Init(native)) {
    delete it;
    SetLastError(PathError(Common::kErrOpen, rc, native, LYT_SITE));
    return nullptr;
  }
  return it;
}

i_dir::iterator* posix_dir::GetIterator(const std::u16string& name) {
  ClearLastError();
  std::string native;
  if (!Resolve(name, Common::kErrOpen, &native)) return nullptr;
  return SingleEntry(native);
}

i_dir::iterator* posix_dir::GetIterator(const file_identifier* id) {
  ClearLastError();
  std::string native;
  if (!Locate(id, &native)) return nullptr;
  return SingleEntry(native);
}

i_dir::iterator* posix_dir::GetSelfIterator() {
  ClearLastError();
  // Describes this directory itself; CreateDirWithParents uses it to test whether the directory
  // exists.
  return SingleEntry(path_);
}

std::u16string posix_dir::GetDirPath() {
  // A trailing slash is added except at the root, so "/a/b" gives u"/a/b/".
  return PosixNameToUtf16(path_ == "/" ? path_ : path_ + "/");
}

int posix_dir::CompareDir(i_dir* other) {
  // Returns 0 for the same path, 1 when other lies below this directory, and 2 for anything else,
  // including a directory of another kind. The prefix ends in a slash so that /a does not claim
  // /ab.
  auto* o = dynamic_cast<posix_dir*>(other);
  if (!o) return 2;
  if (o->path_ == path_) return 0;
  const std::string prefix = path_ == "/" ? path_ : path_ + "/";
  return o->path_.compare(0, prefix.size(), prefix) == 0 ? 1 : 2;
}

int posix_dir::CompareIdentifiers(const file_identifier* a, const file_identifier* b) {
  auto* ia = dynamic_cast<const the_identifier*>(a);
  auto* ib = dynamic_cast<const the_identifier*>(b);
  // Identifiers of another kind order before native ones and equal each other; native ones compare
  // by their byte paths.
  if (!ia || !ib) return ia ? 1 : (ib ? -1 : 0);
  const int c = ia->path().compare(ib->path());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void posix_dir::GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available) {
  ClearLastError();
  struct statfs fs;
  if (statfs(path_.c_str(), &fs) != 0) {
    if (total) *total = 0;
    if (free) *free = 0;
    if (available) *available = 0;
    SetLastError(PathError(Common::kErrOpen, errno, path_, LYT_SITE));
    return;
  }
  // f_frsize is the unit the block counts use, with f_bsize taken when it is 0. free includes
  // blocks reserved for the superuser, while available counts only what ordinary users may use.
  const uint64_t unit = static_cast<uint64_t>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
  if (total) *total = static_cast<uint64_t>(fs.f_blocks) * unit;
  if (free) *free = static_cast<uint64_t>(fs.f_bfree) * unit;
  if (available) *available = static_cast<uint64_t>(fs.f_bavail) * unit;
}

void posix_dir::Remove(const std::u16string& path) {
  ClearLastError();
  std::string native;
  if (!Resolve(path, Common::kErrDelete, &native)) return;
  // unlink removes files, links and other non-directories; directories go through RemoveDir.
  if (unlink(native.c_str()) != 0)
    SetLastError(PathError(Common::kErrDelete, errno, native, LYT_SITE));
}

void posix_dir::Rename(const std::u16string& old_path, const std::u16string& new_path) {
  ClearLastError();
  std::string from, to;
  if (!Resolve(old_path, Common::kErrRename, &from) || !Resolve(new_path, Common::kErrRename, &to))
    return;
  // rename replaces an existing target in one step, and both paths appear in the error.
  if (rename(from.c_str(), to.c_str()) != 0)
    SetLastError(PathsError(Common::kErrRename, errno, from, to, LYT_SITE));
}

bool posix_dir::CreateHardLink(const std::u16string& existing, const std::u16string& link) {
  ClearLastError();
  std::string from, to;
  if (!Resolve(existing, Common::kErrCreate, &from) || !Resolve(link, Common::kErrCreate, &to))
    return false;
  if (::link(from.c_str(), to.c_str()) != 0) {
    SetLastError(PathsError(Common::kErrCreate, errno, from, to, LYT_SITE));
    return false;
  }
  return true;
}

bool posix_dir::CreateSymLink(const std::u16string& target, const std::u16string& link) {
  ClearLastError();
  // The target is stored as given (it may be relative to the link).
  std::string target_bytes, to;
  // When the target cannot be converted, the error names this directory as its base.
  if (!PosixNameFromUtf16(target, &target_bytes)) {
    SetLastError(NameError(Common::kErrCreate, target, path_, LYT_SITE));
    return false;
  }
  if (!Resolve(link, Common::kErrCreate, &to)) return false;
  if (symlink(target_bytes.c_str(), to.c_str()) != 0) {
    SetLastError(PathsError(Common::kErrCreate, errno, target_bytes, to, LYT_SITE));
    return false;
  }
  return true;
}

void posix_dir::CreateDir(const std::u16string& path, const file_attributes* attributes) {
  ClearLastError();
  std::string native;
  if (!Resolve(path, Common::kErrCreate, &native)) return;
  // The mode is 0755 unless attributes give one. An existing directory gives EEXIST, which maps to
  // kErrExists, the code CreateDirWithParents accepts.
  if (mkdir(native.c_str(), static_cast<mode_t>(attributes ? attributes->unix_mode : 0755)) != 0)
    SetLastError(PathError(Common::kErrCreate, errno, native, LYT_SITE));
}

void posix_dir::RemoveDir(const std::u16string& path) {
  ClearLastError();
  std::string native;
  if (!Resolve(path, Common::kErrDelete, &native)) return;
  if (rmdir(native.c_str()) != 0)
    SetLastError(PathError(Common::kErrDelete, errno, native, LYT_SITE));
}

bool posix_dir::SetUnixPermissions(const std::u16string& path, uint32_t mode) {
  ClearLastError();
  std::string native;
  if (!Resolve(path, Common::kErrWrite, &native)) return false;
  if (chmod(native.c_str(), static_cast<mode_t>(mode)) != 0) {
    SetLastError(PathError(Common::kErrWrite, errno, native, LYT_SITE));
    return false;
  }
  return true;
}

bool posix_dir::SetUnixOwner(const std::u16string& path, uint32_t uid, uint32_t gid) {
  ClearLastError();
  std::string native;
  if (!Resolve(path, Common::kErrWrite, &native)) return false;
  // lchown changes a symbolic link itself rather than what it names.
  if (lchown(native.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    SetLastError(PathError(Common::kErrWrite, errno, native, LYT_SITE));
    return false;
  }
  return true;
}

bool posix_dir::CreateDeviceNode(const std::u16string& path, uint32_t mode, uint32_t major_number,
                                 uint32_t minor_number) {
  ClearLastError();
  std::string native;
  if (!Resolve(path, Common::kErrCreate, &native)) return false;
  // makedev packs the major and minor numbers into the dev_t that mknod takes; mode carries the
  // node type as well as its permissions.
  if (mknod(native.c_str(), static_cast<mode_t>(mode), makedev(major_number, minor_number)) != 0) {
    SetLastError(PathError(Common::kErrCreate, errno, native, LYT_SITE));
    return false;
  }
  return true;
}
