/*
 * Keeps a journal of lock and unlock records for the files of one mount, in a directory shared
 * with other mounts. The constructor first scans the directory for other mounts' journals, skips
 * any whose owner still holds it exclusively, deletes those not modified within the lifetime, and
 * parses the rest into a map of leftover locks per file, minus those with a matching unlock. It
 * then creates this mount's own journal under a fresh GUID name and holds byte 0 exclusively until
 * destruction. RecordLock and RecordUnlock append tab-separated records to that journal, and
 * TakeStaleLocks hands out a file's recent leftover locks once.
 */
#include "core/network/storage/common/lock_storage.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "core/common/error_codes.h"
#include "core/common/tracing.h"
#include "core/include/file/dir.h"
#include "core/include/file/file.h"

LYT_SOURCE_FILE("core/network/storage/common/lock_storage");

namespace Network::Storage {
namespace LockJournalFormat {
namespace {

// Guards the C library's generator (the fallback source of GUID bytes).
Common::RecursiveMutex g_rand_mutex;
// Set on the first fallback call, so the generator is seeded from the clock only once per process.
bool g_rand_seeded = false;

bool ReadRandomBytes(const char* path, unsigned char* out, size_t size) {
  // A missing or unreadable source returns false, and MakeGuid then falls back to the C library
  // generator.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    // An interrupted read is retried; end of input or any other error stops the loop, and a short
    // count then counts as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == size;
}

void FallbackRandomBytes(unsigned char* out, size_t size) {
  // rand and srand share hidden state, so every use goes through the mutex.
  std::lock_guard<Common::RecursiveMutex> lock(g_rand_mutex);
  if (!g_rand_seeded) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    g_rand_seeded = true;
  }
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(std::rand() & 0xFF);
}

bool IsHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

unsigned HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Only reached for characters already checked by IsHexDigit, so anything else is treated as an
  // upper-case letter.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool ParseDigits(std::string_view digits, unsigned base, uint64_t& value) {
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char c : digits) {
    // The character is converted to unsigned char before the check, so bytes above 0x7F are never
    // taken for digits.
    bool ok = base == 16 ? IsHexDigit(static_cast<unsigned char>(c)) : (c >= '0' && c <= '9');
    if (!ok) return false;
    unsigned d = HexValue(c);
    // Rejects any value that would pass UINT64_MAX. For example, in base 16, "1A" gives 1 and then
    // 1*16+10 = 26.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return false;  // overflow
    v = v * base + d;
  }
  value = v;
  return true;
}

}  // namespace

int64_t NowMs() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

bool MakeGuid(std::string& out, const char* random_source) {
  unsigned char bytes[16];
  // Sixteen random bytes come from the given device if it yields them all, otherwise from the
  // seeded C library generator.
  if (!random_source || !ReadRandomBytes(random_source, bytes, sizeof bytes))
    FallbackRandomBytes(bytes, sizeof bytes);
  // Laid out as a GUID record: a 32-bit and two 16-bit fields in machine order,
  // then eight bytes. The version nibble is the top of the third field.
  uint32_t data1;
  uint16_t data2, data3;
  std::memcpy(&data1, bytes, 4);
  std::memcpy(&data2, bytes + 4, 2);
  std::memcpy(&data3, bytes + 6, 2);
  unsigned char* data4 = bytes + 8;
  // Forces the version nibble to 4, and the top two bits of the first byte of the last group to
  // 10, so the text is a random-version GUID.
  data3 = static_cast<uint16_t>((data3 & 0x0FFF) | 0x4000);
  data4[0] = static_cast<unsigned char>((data4[0] & 0x3F) | 0x80);
  char text[kGuidTextLength + 1];
  int n = std::snprintf(text, sizeof text, "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X",
                        data1, data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4],
                        data4[5], data4[6], data4[7]);
  // The format gives 8-4-4-4-12 hex digits, and anything other than exactly kGuidTextLength
  // characters is treated as failure.
  if (n != static_cast<int>(kGuidTextLength)) return false;
  out.assign(text, kGuidTextLength);
  return true;
}

bool IsGuidText(std::u16string_view text) {
  if (text.size() < kGuidTextLength) return false;
  for (size_t i = 0; i < kGuidTextLength; ++i) {
    char16_t c = text[i];
    // Positions 8, 13, 18 and 23 are the separators, and a space is accepted there as well as a
    // dash. Only the first kGuidTextLength characters are checked, so a suffix after the GUID is
    // allowed.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != u'-' && c != u' ') return false;
    } else if (!IsHexDigit(c)) {
      return false;
    }
  }
  return true;
}

bool IsJournalCandidate(std::u16string_view name, std::u16string_view prefix) {
  if (name.size() < prefix.size() + kGuidTextLength) return false;
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::u16string_view rest = name.substr(prefix.size());
  for (char16_t c : rest)
    if (c >= 0x80) return false;
  return IsGuidText(rest);
}

bool ParseTimestamp(std::string_view text, uint64_t& value) {
  // Surrounding spaces are trimmed, and an all-space or empty field is rejected.
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return false;
  size_t end = text.find_last_not_of(' ');
  std::string_view t = text.substr(begin, end - begin + 1);
  // A trailing h or H means hex, as does a leading 0x. For example, " 1Ah ", "0x1A" and "26" all
  // give 26.
  if (t.back() == 'h' || t.back() == 'H') return ParseDigits(t.substr(0, t.size() - 1), 16, value);
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
    return ParseDigits(t.substr(2), 16, value);
  return ParseDigits(t, 10, value);
}

Common::Error FormatRecord(const char* command, int64_t timestamp, const std::string& name,
                           const std::string& id, std::string& out) {
  // A tab, line feed or NUL inside a field would split or cut the record and
  // make it read back as something else (or as another record).
  for (const std::string* field : {&name, &id}) {
    // The three-character view includes the NUL byte, which a plain string literal would have
    // ended.
    if (field->find_first_of(std::string_view("\t\n\0", 3)) != std::string::npos)
      return Common::Error::File(Common::kErrInvalidUsage, LYT_SITE_AT("SaveEntry", __LINE__));
  }
  char buffer[kRecordBufferSize];
  int n = std::snprintf(buffer, sizeof buffer, "%s\t%lld\t%s\t%s\n", command,
                        static_cast<long long>(timestamp), name.c_str(), id.c_str());
  // n >= the buffer size: the record was cut short; refuse rather than write it.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer)
    return Common::Error::File(Common::kErrWrite, LYT_SITE_AT("SaveEntry", __LINE__));
  out.assign(buffer, static_cast<size_t>(n));
  return Common::Success();
}

// Splits the incoming bytes at line feeds. A line may arrive across several calls, and
// line_length_ counts its full length.
void JournalParser::Feed(const char* data, size_t size) {
  while (size > 0) {
    const char* lf = static_cast<const char*>(std::memchr(data, '\n', size));
    size_t take = lf ? static_cast<size_t>(lf - data) : size;
    // Keep at most one byte past the limit: an overlong line is only measured.
    if (line_.size() <= kMaxLineLength)
      line_.append(data, std::min(take, kMaxLineLength + 1 - line_.size()));
    line_length_ += take;
    // A last line with no line feed stays buffered and is processed only if a later Feed brings
    // its line feed.
    if (!lf) return;  // the line goes on in the next piece (or is torn)
    EndLine();
    data = lf + 1;
    // Skips the line's bytes and the line feed itself.
    size -= take + 1;
  }
}

void JournalParser::EndLine() {
  ++line_number_;
  // Lines over the limit are counted but dropped whole, so a truncated copy of one is never read
  // as a record.
  if (line_length_ > kMaxLineLength) {
    LYT_TRACE("Line #%u is too long (%u bytes), skipped", line_number_,
              static_cast<unsigned>(line_length_));
  } else {
    ProcessEntry(line_);
  }
  line_.clear();
  line_length_ = 0;
}

void JournalParser::ProcessEntry(std::string_view line) {
  if (line.empty()) {
    LYT_TRACE("Line is empty");
    return;
  }
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    // Splits at every tab, so consecutive tabs give empty fields. A line with no tab becomes a
    // single field, which then fails the command check.
    fields.emplace_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  const std::string& command = fields[0];
  bool is_lock = command == "LOCK";
  if (!is_lock && command != "UNLOCK") {
    LYT_TRACE("Unknown entry '%s'", command.c_str());
    return;
  }
  // Fields beyond the fourth are ignored.
  if (fields.size() < 4) {
    LYT_TRACE("Wrong amount of arguments (%u) in %s command",
              static_cast<unsigned>(fields.size() - 1), command.c_str());
    return;
  }
  uint64_t raw = 0;
  if (!ParseTimestamp(fields[1], raw)) {
    LYT_TRACE("Invalid timestamp '%s' in %s command", fields[1].c_str(), command.c_str());
    return;
  }
  // Values above INT64_MAX come out negative after the cast.
  const int64_t timestamp = static_cast<int64_t>(raw);
  const std::string& name = fields[2];
  const std::string& id = fields[3];
  if (name.empty()) {
    LYT_TRACE("Empty file name in %s command", command.c_str());
    return;
  }
  if (id.empty()) {
    LYT_TRACE("Empty lock ID value in %s command", command.c_str());
    return;
  }
  LYT_TRACE("Got entry: command=%s, timestamp=%lld, name='%s', value='%s'", command.c_str(),
            static_cast<long long>(timestamp), name.c_str(), id.c_str());
  if (is_lock) {
    // For a repeated LOCK of the same file and id, the latest timestamp is kept. LOCK at 5 and
    // then at 3 leaves 5.
    auto [it, inserted] = locks_[name].try_emplace(id, 0);
    if (timestamp > it->second) it->second = timestamp;
  } else {
    // For unlocks, the last record read wins. Its timestamp is not compared with the lock's when
    // unlocks are applied.
    unlocks_[name][id] = timestamp;
  }
}

// Every listed id is removed from the locks whatever the order or time of the records, so an
// UNLOCK in one journal cancels a LOCK from another.
void ApplyUnlocks(LockRecordMap& locks, const LockRecordMap& unlocks) {
  for (const auto& [name, ids] : unlocks) {
    auto file = locks.find(name);
    if (file == locks.end()) {
      LYT_TRACE("Unable to process unlock: nothing is known about file '%s'", name.c_str());
      continue;
    }
    for (const auto& [id, timestamp] : ids) {
      if (file->second.erase(id) == 0)
        LYT_TRACE("Unable to process unlock: nothing is known about lock '%s', file '%s'",
                  id.c_str(), name.c_str());
    }
  }
}

std::string ToNarrow(std::u16string_view text) {
  // Each UTF-16 unit gives at most three UTF-8 bytes, and a surrogate pair gives four for two
  // units, so this buffer always suffices. Unpaired surrogates become U+FFFD.
  std::string out(text.size() * 3 + 1, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                     reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                     0xFFFD, nullptr, &status);
  // A conversion failure yields an empty string, which is used only for trace text.
  if (U_FAILURE(status)) return std::string();
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace LockJournalFormat

using namespace LockJournalFormat;

namespace {

// Closes a candidate journal: gives up byte 0, then the file.
void CloseCandidate(std::unique_ptr<ri_file>& file) {
  file->Unlock(0, 1);
  file.reset();
}

}  // namespace

FileBasedLockStorage::FileBasedLockStorage(rio_dir& directory, const std::u16string& prefix,
                                           int64_t lifetime)
    : lifetime_(lifetime) {
  // The scan runs before the journal is created, so this mount never reads its own journal.
  ScanDirectory(directory, prefix);
  CreateJournal(directory, prefix);
}

void FileBasedLockStorage::ScanDirectory(rio_dir& directory, const std::u16string& prefix) {
  std::unique_ptr<i_dir::iterator> entries(directory.GetIterator());
  if (directory.Failed() || !entries) {
    Common::Error error = directory.TakeLastError();
    if (!error.IsFailure()) error = Common::Error::File(Common::kErrRead, LYT_SITE);
    LYT_TRACE("Unable to get iterator over lock directory: %s",
              Common::ErrorTraceText(error).c_str());
    error.Throw();
  }
  // Taken once, so every journal is judged against the same moment.
  const int64_t start = NowMs();
  LockRecordMap unlocks;
  // A new iterator stands on its first entry; an empty listing holds the end error.
  for (; !entries->Failed(); entries->Next()) {
    const char16_t* raw_name = entries->GetName();
    if (!raw_name || entries->Failed()) break;
    const std::u16string name(raw_name);
    if (!IsJournalCandidate(name, prefix)) continue;
    const std::string narrow = ToNarrow(name);
    // Journals are regular files that a mount created. Anything else under
    // such a name (a pipe, whose open waits for a writer; a link, perhaps
    // to endless input such as a device; a directory) is never opened: the
    // directory is shared by every mount of the account, and one planted
    // entry must not hold up every later mount.
    if (entries->GetType() != kEntryFile) {
      LYT_TRACE("Unable to open file '%s': not a regular file, skipping", narrow.c_str());
      continue;
    }

    // A live owner's exclusive lock refuses this shared open.
    std::unique_ptr<ri_file> file(directory.OpenI(entries.get(), false));
    if (directory.Failed() || !file) {
      Common::Error error = directory.TakeLastError();
      LYT_TRACE("Unable to open file '%s': %s, skipping", narrow.c_str(),
                Common::ErrorTraceText(error).c_str());
      continue;
    }
    // Other mounts hold byte 0 of their journal exclusively. Failing here means the owner is
    // alive, and its journal is left alone.
    file->LockShared(0, 1, false);
    if (file->Failed()) {
      Common::Error error = file->TakeLastError();
      LYT_TRACE("Unable to lock file '%s': %s, skipping", narrow.c_str(),
                Common::ErrorTraceText(error).c_str());
      file.reset();
      continue;
    }
    // A separate iterator on the name supplies the modification time of this journal.
    std::unique_ptr<i_dir::iterator> entry(directory.GetIterator(name));
    if (directory.Failed() || !entry || entry->Failed()) {
      Common::Error error = directory.Failed() ? directory.TakeLastError()
                            : entry            ? entry->TakeLastError()
                                               : Common::Error::File(Common::kErrRead, LYT_SITE);
      LYT_TRACE("Unable to obtain iterator for file '%s': %s, skipping", narrow.c_str(),
                Common::ErrorTraceText(error).c_str());
      CloseCandidate(file);
      continue;
    }
    // For example, with a lifetime of 60000 and a start of 1000000, a journal last modified at
    // 930000 is removed.
    if (entry->GetModificationTime() < start - lifetime_) {
      // The iterator and the file are let go before Remove, so neither stays open on the entry
      // being deleted.
      entry.reset();
      CloseCandidate(file);
      LYT_TRACE("Removing expired file '%s'", narrow.c_str());
      directory.Remove(name);
      if (directory.Failed()) {
        Common::Error error = directory.TakeLastError();
        LYT_TRACE("Failed to remove expired file '%s': %s, skipping", narrow.c_str(),
                  Common::ErrorTraceText(error).c_str());
      }
      continue;
    }
    LYT_TRACE("Parsing lock storage '%s'", narrow.c_str());
    LoadStaleLocks(*file, unlocks);
    CloseCandidate(file);
  }
  std::lock_guard<Common::RecursiveMutex> lock(map_mutex_);
  // Unlocks are gathered from every journal first and applied once, so the order in which journals
  // were scanned does not matter.
  ApplyUnlocks(stale_locks_, unlocks);
}

void FileBasedLockStorage::LoadStaleLocks(ri_file& file, LockRecordMap& unlocks) {
  // map_mutex_ is recursive, so this lock nests inside the caller's without blocking.
  std::lock_guard<Common::RecursiveMutex> lock(map_mutex_);
  JournalParser parser(stale_locks_, unlocks);
  std::unique_ptr<char[]> piece(new char[kReadPieceSize]);
  for (;;) {
    size_t read = 0;
    file.Read(piece.get(), kReadPieceSize, &read);
    if (read == 0) break;
    parser.Feed(piece.get(), read);
    // Bytes returned together with a failure are still parsed before the loop stops.
    if (file.Failed()) break;
  }
}

void FileBasedLockStorage::CreateJournal(rio_dir& directory, const std::u16string& prefix) {
  std::string guid;
  if (!MakeGuid(guid)) {
    LYT_TRACE("Unable to create GUID!");
    Common::Error::File(Common::kErrCreate, LYT_SITE_AT("MakeLockName", __LINE__)).Throw();
  }
  journal_name_ = prefix;
  journal_name_.append(guid.begin(), guid.end());
  // The name is prefix, GUID, then suffix, which IsJournalCandidate accepts in later scans.
  journal_name_ += kJournalSuffix;

  LYT_TRACE("Creating lock storage in file '%s'", ToNarrow(journal_name_).c_str());
  journal_.reset(directory.CreateIO(journal_name_, false, nullptr));
  if (directory.Failed() || !journal_) {
    journal_.reset();
    Common::Error error = directory.TakeLastError();
    if (!error.IsFailure()) error = Common::Error::File(Common::kErrCreate, LYT_SITE);
    LYT_TRACE("Failed to create lock storage: %s", Common::ErrorTraceText(error).c_str());
    error.Throw();
  }
  // This exclusive hold on byte 0 is what makes other mounts' scans skip this journal while it is
  // alive.
  journal_->LockExclusive(0, 1, true);
  if (journal_->Failed()) {
    Common::Error error = journal_->TakeLastError();
    // A journal that cannot be held is dropped before throwing, so the destructor sees no journal.
    journal_.reset();
    LYT_TRACE("Unable to obtain exclusive lock on lock storage: %s",
              Common::ErrorTraceText(error).c_str());
    error.Throw();
  }
}

FileBasedLockStorage::~FileBasedLockStorage() {
  if (!journal_) return;
  // Failures here are only traced, so destruction never throws.
  journal_->Unlock(0, 1);
  if (journal_->Failed()) {
    Common::Error error = journal_->TakeLastError();
    LYT_TRACE("Unable to release exclusive lock on lock storage: %s",
              Common::ErrorTraceText(error).c_str());
  }
  journal_.reset();
}

Common::Error FileBasedLockStorage::RecordLock(const std::string& name, const std::string& id) {
  return Record("LOCK", name, id);
}

Common::Error FileBasedLockStorage::RecordUnlock(const std::string& name, const std::string& id) {
  return Record("UNLOCK", name, id);
}

Common::Error FileBasedLockStorage::Record(const char* command, const std::string& name,
                                           const std::string& id) {
  std::string record;
  // Stamped with wall-clock milliseconds, which TakeStaleLocks and later scans compare against
  // lifetime_.
  Common::Error error = FormatRecord(command, NowMs(), name, id, record);
  if (error.IsFailure()) return error;
  return SaveEntry(record);
}

Common::Error FileBasedLockStorage::SaveEntry(const std::string& record) {
  Common::Error error;
  {
    std::lock_guard<Common::RecursiveMutex> lock(journal_mutex_);
    // After a partial record that could not be cut off, start on a new line so
    // the torn bytes stay a line of their own instead of merging with this one.
    const std::string bytes = journal_torn_ ? "\n" + record : record;
    size_t written = 0;
    journal_->Write(bytes.data(), bytes.size(), &written);
    // A short write without an error is turned into a disk-full failure.
    if (!journal_->Failed() && written < bytes.size())
      journal_->SetLastError(
          Common::Error::File(Common::kErrDiskFull, LYT_SITE_AT("Write", __LINE__)));
    error = journal_->TakeLastError();
    if (!error.IsFailure()) {
      // journal_end_ tracks the end of the last complete record, and the newline written before
      // this record is counted too.
      journal_end_ += bytes.size();
      journal_torn_ = false;
    } else if (written > 0) {
      // Undo the partial record: a reader would otherwise take it, joined to
      // the next record, for a different lock.
      journal_->Truncate(journal_end_);
      // If cutting back fails, the torn bytes stay. For example, with an end of 100 and 10 of 40
      // bytes written, the end becomes 110 and the next record starts with a line feed.
      journal_->Seek(journal_end_);
      if (journal_->Failed()) {
        journal_->TakeLastError();
        journal_end_ += written;
        journal_torn_ = true;
      }
    }
  }
  if (error.IsFailure()) {
    LYT_TRACE("Failed to store record in lock journal: %s", Common::ErrorTraceText(error).c_str());
    return error;
  }
  return Common::Success();
}

std::vector<std::string> FileBasedLockStorage::TakeStaleLocks(const std::string& name) {
  const int64_t now = NowMs();
  std::vector<std::string> ids;
  std::lock_guard<Common::RecursiveMutex> lock(map_mutex_);
  auto file = stale_locks_.find(name);
  if (file == stale_locks_.end()) return ids;
  for (const auto& [id, timestamp] : file->second)
    if (timestamp > now - lifetime_) ids.push_back(id);
  stale_locks_.erase(file);
  return ids;
}

std::shared_ptr<LockStorage> CreateFileBasedLockStorage(std::unique_ptr<rio_dir> directory,
                                                        const std::u16string& prefix,
                                                        int64_t lifetime) {
  auto storage = std::make_shared<FileBasedLockStorage>(*directory, prefix, lifetime);
  // The directory is used only during construction and is closed before returning, while the
  // journal stays open in the storage.
  directory.reset();
  return storage;
}

}  // namespace Network::Storage
