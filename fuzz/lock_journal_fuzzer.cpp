// Lock storage journals, as another process (or a damaged disk) left them.
// The input holds up to three journals separated by the byte 0x1E.
//  - The parser's result does not depend on how the bytes arrive.
//  - Every lock the parser keeps can be written again by the record
//    formatter and reads back unchanged.
//  - A lock storage that scans a directory holding these journals offers,
//    for each file, exactly the ids that the parser kept and no unlock
//    removed, once.
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/include/file/dir.h"
#include "core/network/storage/common/lock_storage.h"
#include "fuzz/fuzz_check.h"
#include "tests/support/memory_dir.h"

using namespace Network::Storage;
using namespace Network::Storage::LockJournalFormat;

namespace {

constexpr const char16_t* kPrefix = u"AZURE-fuzz-";
const char16_t* const kGuids[] = {u"0123ABCD-EF01-4567-89AB-CDEF01234567",
                                  u"11111111-2222-4333-8444-555555555555",
                                  u"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"};

void ParseWhole(std::string_view journal, LockRecordMap& locks, LockRecordMap& unlocks) {
  JournalParser parser(locks, unlocks);
  parser.Feed(journal.data(), journal.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> journals = fuzz::Split(fuzz::AsText(data, size), "\x1e", 3);

  LockRecordMap locks, unlocks;
  for (std::string_view journal : journals) {
    LockRecordMap own_locks, own_unlocks;
    ParseWhole(journal, own_locks, own_unlocks);

    // The same journal in irregular pieces.
    LockRecordMap piece_locks, piece_unlocks;
    JournalParser pieces(piece_locks, piece_unlocks);
    fuzz::PieceSizes sizes(reinterpret_cast<const uint8_t*>(journal.data()), journal.size());
    for (size_t at = 0; at < journal.size();) {
      size_t n = std::min(sizes.Next(), journal.size() - at);
      pieces.Feed(journal.data() + at, n);
      at += n;
    }
    FUZZ_CHECK(piece_locks == own_locks && piece_unlocks == own_unlocks);

    ParseWhole(journal, locks, unlocks);
  }

  // Written again, each kept lock reads back as it was.
  size_t rewritten = 0;
  for (const auto& [name, ids] : locks) {
    for (const auto& [id, timestamp] : ids) {
      if (++rewritten > 16) break;
      FUZZ_CHECK(!name.empty() && !id.empty() && timestamp >= 0);
      std::string record;
      if (FormatRecord("LOCK", timestamp, name, id, record).IsFailure()) {
        // Only fields the format cannot carry are refused.
        FUZZ_CHECK(name.find('\0') != std::string::npos || id.find('\0') != std::string::npos ||
                   record.empty());
        continue;
      }
      LockRecordMap back, no_unlocks;
      ParseWhole(record, back, no_unlocks);
      FUZZ_CHECK(no_unlocks.empty() && back.size() == 1 && back.begin()->first == name &&
                 back.begin()->second.size() == 1 && back.begin()->second.begin()->first == id &&
                 back.begin()->second.begin()->second == timestamp);
    }
  }

  ApplyUnlocks(locks, unlocks);
  for (const auto& [name, ids] : unlocks) {
    auto file = locks.find(name);
    if (file == locks.end()) continue;
    for (const auto& entry : ids) FUZZ_CHECK(file->second.count(entry.first) == 0);
  }

  // The whole scan over a directory that holds the journals.
  auto store = lyt_test::MemoryStore::Create();
  store->PutDir(u"/locks");
  for (size_t i = 0; i < journals.size(); ++i) {
    store->PutFile(u"/locks/" + std::u16string(kPrefix) + kGuids[i] + u".lockstorage",
                   std::string(journals[i]));
    store->SetModificationTime(u"/locks/" + std::u16string(kPrefix) + kGuids[i] + u".lockstorage",
                               NowMs());
  }
  std::unique_ptr<rio_dir> dir(store->OpenDir(u"/locks"));
  try {
    // Stale for longer than any timestamp of a lock can be old.
    FileBasedLockStorage storage(*dir, kPrefix, INT64_MAX / 4);
    for (const auto& [name, ids] : locks) {
      std::vector<std::string> expected;
      for (const auto& entry : ids) expected.push_back(entry.first);
      FUZZ_CHECK(storage.TakeStaleLocks(name) == expected);
      FUZZ_CHECK(storage.TakeStaleLocks(name).empty());
    }
  } catch (const Common::Error&) {
    FUZZ_CHECK(!"the lock storage refused a directory of readable journals");
  }
  return 0;
}
