// The journal format: GUIDs, candidate names, record formatting, the parser and
// the folding of unlocks.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/common/error_codes.h"
#include "core/network/storage/common/lock_storage.h"
#include "tests/support/trace_capture.h"

namespace Network::Storage::LockJournalFormat {
namespace {

// Upper-case hex with a version nibble of 4 and a variant nibble of 8, 9, A or B.
const std::regex kGuidV4("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

TEST(LockJournalGuid, IsVersion4UpperCaseFromEitherSource) {
  // A readable source, a path that cannot be opened and a null source must each succeed and give
  // 20 distinct, well-formed GUIDs.
  for (const char* source :
       {"/dev/urandom", "/nonexistent/random-source", static_cast<const char*>(nullptr)}) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      std::string guid;
      ASSERT_TRUE(MakeGuid(guid, source));
      EXPECT_TRUE(std::regex_match(guid, kGuidV4)) << guid;
      seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 20u) << (source ? source : "(null)");
  }
}

TEST(LockJournalGuid, TextFormAndCandidateNames) {
  struct Case {
    std::u16string name;
    bool candidate;
  };
  const std::u16string prefix = u"AZURE-acct-";
  // The hex groups are accepted in either case, and a space works as a separator but an underscore
  // does not. The prefix is compared case-sensitively, and nothing after the GUID is checked
  // unless it reaches a non-7-bit character.
  const Case cases[] = {
      {u"AZURE-acct-0123ABCD-ef01-4567-89ab-CDEF01234567.lockstorage", true},
      {u"AZURE-acct-0123ABCD-ef01-4567-89ab-CDEF01234567", true},              // no ending needed
      {u"AZURE-acct-0123ABCD-ef01-4567-89ab-CDEF01234567.other", true},        // ending unchecked
      {u"AZURE-acct-0123ABCD ef01 4567 89ab CDEF01234567.lockstorage", true},  // spaces
      {u"AZURE-other-0123ABCD-ef01-4567-89ab-CDEF01234567.lockstorage", false},
      {u"AZURE-acct-0123ABCD-ef01-4567-89ab-CDEF0123456.lockstorage", false},   // short group
      {u"AZURE-acct-0123ABCG-ef01-4567-89ab-CDEF01234567.lockstorage", false},  // not hex
      {u"AZURE-acct-0123ABCD_ef01-4567-89ab-CDEF01234567.lockstorage", false},  // separator
      {u"AZURE-acct-0123ABCD-ef01-4567-89ab-CDEF01234567.lock\u00e9", false},   // not 7-bit
      {u"AZURE-acct-0123ABCD-ef01-4567-89ab-CDEF0123456", false},               // too short
      {u"azure-acct-0123ABCD-ef01-4567-89ab-CDEF01234567.lockstorage", false},  // prefix case
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsJournalCandidate(c.name, prefix), c.candidate) << ToNarrow(c.name);
  // An empty prefix (no account name in it) still requires the GUID.
  EXPECT_TRUE(IsJournalCandidate(u"0123ABCD-ef01-4567-89ab-CDEF01234567.lockstorage", u""));
  EXPECT_FALSE(IsJournalCandidate(u"notes.txt", u""));
}

TEST(LockJournalTimestamp, Forms) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  // Decimal, a trailing h/H for hex ("10h" is 16) and a 0x/0X prefix are accepted, with
  // surrounding spaces trimmed. Signs, inner spaces, missing digits and values past
  // 18446744073709551615 are refused.
  const Case cases[] = {
      {"1234", true, 1234},
      {"  1234 ", true, 1234},
      {"10h", true, 16},
      {"10H", true, 16},
      {"0x1f", true, 31},
      {"0XFF", true, 255},
      {" ffh ", true, 255},
      {"18446744073709551615", true, 18446744073709551615ull},
      {"18446744073709551616", false, 0},  // overflow
      {"0x10000000000000000", false, 0},   // overflow
      {"", false, 0},
      {"   ", false, 0},
      {"h", false, 0},
      {"0x", false, 0},
      {"12a", false, 0},
      {"-5", false, 0},
      {"1 2", false, 0},
      {"+5", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(ParseTimestamp(c.text, v), c.ok) << '"' << c.text << '"';
    // The value is compared only on success; on failure it is left unchecked.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(LockJournalRecord, FormatsAndRefusesWhatCannotReadBack) {
  std::string out;
  ASSERT_FALSE(FormatRecord("LOCK", 1700000000123, "dir/file", "id-1", out).IsFailure());
  // A record is command, timestamp, name and id separated by tabs, ending in a line feed.
  EXPECT_EQ(out, "LOCK\t1700000000123\tdir/file\tid-1\n");

  // The longest record that fits: 4095 bytes, line feed included.
  const size_t fixed = std::string("UNLOCK\t5\t\tx\n").size();
  std::string name(4095 - fixed, 'n');
  ASSERT_FALSE(FormatRecord("UNLOCK", 5, name, "x", out).IsFailure());
  EXPECT_EQ(out.size(), 4095u);

  struct Case {
    std::string name, id;
    uint32_t code;
  };
  // Oversize records fail with kErrWrite, while a tab, line feed or NUL in a field fails with
  // kErrInvalidUsage. The forged id shows how a line feed would add a second record when read
  // back.
  const Case refused[] = {
      {name + "n", "x", Common::kErrWrite},  // 4096 bytes: does not fit
      {std::string(10000, 'n'), "x", Common::kErrWrite},
      {"a\tb", "x", Common::kErrInvalidUsage},
      {"a", "x\nLOCK\t1\tf\tforged", Common::kErrInvalidUsage},
      {std::string("a\0b", 3), "x", Common::kErrInvalidUsage},
  };
  for (const Case& c : refused) {
    // Preset so the check below proves a refused record leaves `out` untouched.
    out = "unchanged";
    Common::Error e = FormatRecord("UNLOCK", 5, c.name, c.id, out);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_STREQ(e.Site().method, "SaveEntry");
    EXPECT_EQ(out, "unchanged");
  }
}

// Parses `text` fed in pieces of `piece` bytes.
struct Parsed {
  // Per file name, each lock id with its timestamp, as the expected maps below spell out.
  LockRecordMap locks, unlocks;
};
Parsed Parse(const std::string& text, size_t piece = 65536) {
  Parsed p;
  // With the default piece, most journals here are fed in one call.
  JournalParser parser(p.locks, p.unlocks);
  for (size_t i = 0; i < text.size(); i += piece)
    parser.Feed(text.data() + i, std::min(piece, text.size() - i));
  return p;
}

TEST(LockJournalParser, MalformedLinesAreTracedAndSkipped) {
  lyt_test::TraceCapture traces;
  const std::string journal =
      "LOCK\t100\tf\ta\n"
      "\n"
      "lock\t1\tf\tb\n"
      "RELOCK\t1\tf\tb\n"
      "LOCK\t1\tf\n"
      "UNLOCK\n"
      "LOCK\t12x\tf\tb\n"
      "LOCK\t\tf\tb\n"
      "LOCK\t1\t\tb\n"
      "UNLOCK\t1\tf\t\n"
      "LOCK\t10h\tg\tc\textra\tfields\n"
      "LOCK\t0x20\tg\td\n"
      "LOCK\t 7 \tg\te\n";
  Parsed p = Parse(journal);
  // Every malformed line is skipped. "g" gets c at 16 ("10h"), d at 32 ("0x20") and e at 7
  // (padded), so fields past the fourth are ignored.
  EXPECT_EQ(p.locks, (LockRecordMap{{"f", {{"a", 100}}}, {"g", {{"c", 16}, {"d", 32}, {"e", 7}}}}));
  EXPECT_TRUE(p.unlocks.empty());
  // The last two entries show that well-formed lines are traced too.
  const char* expected[] = {
      "Line is empty",
      "Unknown entry 'lock'",
      "Unknown entry 'RELOCK'",
      "Wrong amount of arguments (2) in LOCK command",
      "Wrong amount of arguments (0) in UNLOCK command",
      "Invalid timestamp '12x' in LOCK command",
      "Invalid timestamp '' in LOCK command",
      "Empty file name in LOCK command",
      "Empty lock ID value in UNLOCK command",
      "Got entry: command=LOCK, timestamp=100, name='f', value='a'",
      "Got entry: command=LOCK, timestamp=16, name='g', value='c'",
  };
  for (const char* text : expected) EXPECT_EQ(traces.Count(text), 1) << text;
}

TEST(LockJournalParser, LinesSplitAcrossPiecesAndTornLastLine) {
  const std::string journal =
      "LOCK\t5\tfile-one\tid-1\n"
      "LOCK\t9\tfile-one\tid-1\n"
      "LOCK\t7\tfile-one\tid-1\n"  // an older LOCK does not lower the timestamp
      "UNLOCK\t3\tfile-one\tid-2\n"
      "UNLOCK\t4\tfile-one\tid-2\n"
      "LOCK\t8\tfile-two\tid-3";  // torn: no line feed
  // A repeated id keeps its highest timestamp: LOCK 5, 9, 7 gives 9 and UNLOCK 3, 4 gives 4. The
  // torn last line adds nothing, at every piece size.
  const LockRecordMap locks{{"file-one", {{"id-1", 9}}}};
  const LockRecordMap unlocks{{"file-one", {{"id-2", 4}}}};
  for (size_t piece : {1, 2, 3, 7, 65536}) {
    Parsed p = Parse(journal, piece);
    EXPECT_EQ(p.locks, locks) << piece;
    EXPECT_EQ(p.unlocks, unlocks) << piece;
  }
}

TEST(LockJournalParser, OverlongLineIsReportedWithNumberAndLength) {
  lyt_test::TraceCapture traces;
  // "LOCK\t1\tf\t" is 9 bytes, so at_limit is 4096 bytes with a 4087-byte id.
  std::string at_limit = "LOCK\t1\tf\t" + std::string(4096 - 9, 'a');  // 4096 bytes: parsed
  std::string too_long = "LOCK\t1\tf\t" + std::string(4097 - 9, 'b');  // 4097 bytes: skipped
  std::string huge(200000, 'z');                                       // spans several pieces
  // The lines are numbered first 1, too_long 2, at_limit 3, huge 4, last 5.
  std::string journal =
      "LOCK\t1\tf\tfirst\n" + too_long + "\n" + at_limit + "\n" + huge + "\nLOCK\t2\tf\tlast\n";
  // Pieces of 1000 bytes split at_limit over several pieces and huge over about 200, yet the full
  // length is still reported.
  for (size_t piece : {1000, 65536}) {
    traces.Clear();
    Parsed p = Parse(journal, piece);
    ASSERT_EQ(p.locks.size(), 1u);
    const auto& ids = p.locks.at("f");
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_TRUE(ids.count("first") && ids.count("last") && ids.count(std::string(4087, 'a')));
    EXPECT_EQ(traces.Count("Line #2 is too long (4097 bytes), skipped"), 1);
    EXPECT_EQ(traces.Count("Line #4 is too long (200000 bytes), skipped"), 1);
    EXPECT_EQ(traces.Count("is too long"), 2);
  }
}

TEST(LockJournalFold, UnlockCancelsLockWhateverTheTimestamps) {
  lyt_test::TraceCapture traces;
  // Two journals: the UNLOCK (timestamp 3) is older than the LOCK (timestamp 5).
  LockRecordMap locks, unlocks;
  // Both parsers write into the same maps, so the two journals merge before folding.
  JournalParser first(locks, unlocks), second(locks, unlocks);
  std::string a = "LOCK\t5\tf\ta\nLOCK\t6\tf\tb\nLOCK\t6\tg\tc\n";
  std::string b = "UNLOCK\t3\tf\ta\nUNLOCK\t3\tf\tb\nUNLOCK\t1\tg\tzz\nUNLOCK\t1\th\ty\n";
  first.Feed(a.data(), a.size());
  second.Feed(b.data(), b.size());
  // Each UNLOCK removes its id from `locks` whatever the timestamps. An unknown id or an unknown
  // file is traced and otherwise ignored.
  ApplyUnlocks(locks, unlocks);
  // f keeps its (now empty) entry; g keeps c.
  EXPECT_EQ(locks, (LockRecordMap{{"f", {}}, {"g", {{"c", 6}}}}));
  EXPECT_EQ(traces.Count("Unable to process unlock: nothing is known about lock 'zz', file 'g'"),
            1);
  EXPECT_EQ(traces.Count("Unable to process unlock: nothing is known about file 'h'"), 1);
}

}  // namespace
}  // namespace Network::Storage::LockJournalFormat
