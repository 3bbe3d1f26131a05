// Lock storage: a directory on the local disk, shared by every process that
// mounts the same storage account, in which each mounted instance keeps one
// journal of lock records ("<prefix><GUID>.lockstorage").
//
// A process proves it is alive by holding an exclusive record lock on its own
// journal for the life of its storage. At construction the storage scans the
// directory: journals still locked by a live process are skipped, journals of
// ended processes are read (their locks become stale locks) or, once older than
// the stale-lock lifetime, removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/unix/mutex_unix.h"

class rio_dir;
class ri_file;
class rio_file;

namespace Network::Storage {

// Records lock and unlock events in this process's journal.
class LockJournal {
 public:
  virtual Common::Error RecordLock(const std::string& name, const std::string& id) = 0;
  virtual Common::Error RecordUnlock(const std::string& name, const std::string& id) = 0;

 protected:
  ~LockJournal() = default;
};

class LockStorage : public LockJournal {
 public:
  virtual ~LockStorage() = default;
  // The ids of the stale locks of `name` younger than the lifetime, in id order;
  // the file is forgotten afterwards.
  virtual std::vector<std::string> TakeStaleLocks(const std::string& name) = 0;
};

// File name -> lock id -> timestamp (ms since 1970-01-01 UTC).
using LockRecordMap = std::map<std::string, std::map<std::string, int64_t>>;

// The lock storage over a local directory (see the top of this file).
//
// Threads: construction runs on the creating thread before the object is
// shared; RecordLock, RecordUnlock and TakeStaleLocks may be called from any
// thread.
class FileBasedLockStorage : public LockStorage {
 public:
  // Scans `directory` (used only during construction), then creates and locks
  // this process's journal there. `prefix` starts every journal name;
  // `lifetime` (ms) is how long the locks of ended processes stay stale.
  // Throws Common::Error when the directory cannot be listed or the journal
  // cannot be named, created or locked.
  FileBasedLockStorage(rio_dir& directory, const std::u16string& prefix, int64_t lifetime);
  // Releases the journal lock and closes the journal; the file stays.
  ~FileBasedLockStorage() override;

  Common::Error RecordLock(const std::string& name, const std::string& id) override;
  Common::Error RecordUnlock(const std::string& name, const std::string& id) override;
  std::vector<std::string> TakeStaleLocks(const std::string& name) override;

  // The name of this process's journal inside the lock directory.
  const std::u16string& JournalName() const { return journal_name_; }

 private:
  void ScanDirectory(rio_dir& directory, const std::u16string& prefix);
  void LoadStaleLocks(ri_file& file, LockRecordMap& unlocks);
  void CreateJournal(rio_dir& directory, const std::u16string& prefix);
  Common::Error Record(const char* command, const std::string& name, const std::string& id);
  Common::Error SaveEntry(const std::string& record);

  const int64_t lifetime_;
  std::u16string journal_name_;

  Common::RecursiveMutex map_mutex_;  // guards stale_locks_
  LockRecordMap stale_locks_;

  // Guards the journal file, its end offset and the torn flag, so that each
  // record is one uninterrupted write.
  Common::RecursiveMutex journal_mutex_;
  std::unique_ptr<rio_file> journal_;
  uint64_t journal_end_ = 0;   // where the next record starts
  bool journal_torn_ = false;  // the journal ends inside a record that could not be undone
};

// Builds the lock storage over `directory`, which is destroyed afterwards.
std::shared_ptr<LockStorage> CreateFileBasedLockStorage(std::unique_ptr<rio_dir> directory,
                                                        const std::u16string& prefix,
                                                        int64_t lifetime);

namespace LockJournalFormat {

inline constexpr size_t kGuidTextLength = 36;
// Longest line the reader parses (line feed excluded).
inline constexpr size_t kMaxLineLength = 4096;
// Size of the record buffer; a record (line feed included) must be shorter.
inline constexpr size_t kRecordBufferSize = 4096;
inline constexpr size_t kReadPieceSize = 65536;
inline constexpr const char16_t* kJournalSuffix = u".lockstorage";

// Wall-clock milliseconds since 1970-01-01 UTC.
int64_t NowMs();

// A random version-4 GUID in upper-case text form. The bytes come from
// `random_source` ("/dev/urandom"); when it cannot be opened or read, from the C
// library's generator, seeded once with the current time. False only when no
// text could be made.
bool MakeGuid(std::string& out, const char* random_source = "/dev/urandom");

// The GUID text form: hexadecimal digits (either case) in groups of 8, 4, 4, 4
// and 12 separated by hyphens or spaces. Reads exactly 36 units.
bool IsGuidText(std::u16string_view text);

// Whether a directory entry is a journal candidate: the prefix, then 7-bit text
// starting with a GUID. The ending is not checked.
bool IsJournalCandidate(std::u16string_view name, std::u16string_view prefix);

// Parses a journal timestamp: an unsigned 64-bit decimal number, optionally
// surrounded by spaces, or hexadecimal when the text ends in "h"/"H" or starts
// with "0x"/"0X".
bool ParseTimestamp(std::string_view text, uint64_t& value);

// Formats one record ("%s\t%lld\t%s\t%s\n"). Fails when the name or id holds a
// tab, line feed or NUL (the record would not read back as written) or when the
// record does not fit the record buffer.
Common::Error FormatRecord(const char* command, int64_t timestamp, const std::string& name,
                           const std::string& id, std::string& out);

// Reads journal bytes piece by piece into a lock map (LOCK: the larger
// timestamp wins) and an unlock map (UNLOCK: the last one read wins). Lines are
// split at line feeds; a final line without one is a torn record and ignored.
class JournalParser {
 public:
  JournalParser(LockRecordMap& locks, LockRecordMap& unlocks) : locks_(locks), unlocks_(unlocks) {}
  void Feed(const char* data, size_t size);

 private:
  void EndLine();
  void ProcessEntry(std::string_view line);

  LockRecordMap& locks_;
  LockRecordMap& unlocks_;
  std::string line_;          // the partial line carried between pieces
  size_t line_length_ = 0;    // its full length; bytes past the limit are not kept
  unsigned line_number_ = 0;  // lines completed so far
};

// Removes every unlocked id from `locks`, whatever the timestamps; ids and
// files that `locks` does not know are traced and ignored.
void ApplyUnlocks(LockRecordMap& locks, const LockRecordMap& unlocks);

// UTF-16 text as UTF-8, for trace lines.
std::string ToNarrow(std::u16string_view text);

}  // namespace LockJournalFormat
}  // namespace Network::Storage
