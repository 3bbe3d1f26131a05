#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tests/unit/catalog/zip_fixture.h"

namespace {

using Catalog::BuildZip;
using Catalog::ZipMember;
using CatalogTest::OpenMemoryArchive;
using CatalogTest::ReadMember;
using CatalogTest::WithRecordedSizes;
using Common::Error;

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string Text(size_t size) {
  std::string out;
  while (out.size() < size) out += "The quick brown fox jumps over the lazy dog. ";
  out.resize(size);
  return out;
}

// Offsets of the end record's fields (the archives here carry no comment).
constexpr size_t kEndEntriesOnDisk = 8, kEndTotalEntries = 10, kEndDirOffset = 16, kEndDisk = 4;

void PatchU16(std::string& bytes, size_t at, uint16_t v) {
  bytes[at] = static_cast<char>(v & 0xFF);
  bytes[at + 1] = static_cast<char>(v >> 8);
}
void PatchU32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST(ZipReaderTest, StoredAndDeflatedMembersReadBackInAnyPieceSize) {
  const std::vector<ZipMember> members = {
      {"text.txt", Text(5000), 8, std::nullopt},
      {"random.bin", RandomBytes(200000, 1), 8, std::nullopt},  // several input refills
      {"stored.bin", RandomBytes(70000, 2), 0, std::nullopt},
      {"empty", "", 8, std::nullopt},
  };
  Error error;
  auto archive = OpenMemoryArchive(BuildZip(members), error);
  ASSERT_TRUE(archive) << std::hex << error.Code();
  EXPECT_EQ(archive->entry_count, 4u);
  for (size_t piece : {size_t{7}, size_t{65536}}) {
    for (const ZipMember& m : members) {
      std::u16string name(m.name.begin(), m.name.end());
      std::string out;
      Error e = ReadMember(archive, name.c_str(), out, piece);
      EXPECT_FALSE(e.IsFailure()) << m.name << " piece " << piece << std::hex << " " << e.Code();
      EXPECT_TRUE(out == m.data) << m.name << " piece " << piece;
    }
  }
}

TEST(ZipReaderTest, WrongCrcFailsOnTheReadThatDeliversTheLastByte) {
  for (uint16_t method : {0, 8}) {
    const std::string data = Text(1000);
    Error error;
    auto archive = OpenMemoryArchive(BuildZip({{"m", data, method, 0x12345678u}}), error);
    ASSERT_TRUE(archive);
    uint32_t index = 0;
    Common::zip_entry entry;
    ASSERT_TRUE(Common::FindZipEntry(archive, u"m", index, entry, error));
    Common::zip_member_reader reader;
    ASSERT_FALSE(reader.Open(archive, entry).IsFailure());
    std::string buffer(2000, '\0');
    size_t got = 0;
    EXPECT_FALSE(reader.Read(buffer.data(), 999, got).IsFailure()) << "method " << method;
    EXPECT_EQ(got, 999u);
    Error last = reader.Read(buffer.data(), buffer.size(), got);
    EXPECT_EQ(last.Code(), Common::kErrCorrupted) << "method " << method;
    EXPECT_EQ(last.GetMessageText(), u"The file is corrupted.");
  }
}

TEST(ZipReaderTest, UnsupportedMethodIsListedButDoesNotOpen) {
  Error error;
  auto archive = OpenMemoryArchive(
      BuildZip({{"plain", "abc", 0, std::nullopt}, {"bzip2.bin", "xyz", 12, std::nullopt}}), error);
  ASSERT_TRUE(archive);
  std::vector<std::string> names;
  for (Common::zip_cursor c(archive); c.Valid(); c.Next()) names.push_back(c.Entry().name);
  EXPECT_EQ(names, (std::vector<std::string>{"plain", "bzip2.bin"}));
  std::string out;
  Error e = ReadMember(archive, u"bzip2.bin", out);
  EXPECT_EQ(e.Code(), Common::kErrNotSupported);
  EXPECT_EQ(e.GetMessageText(), u"The operation is not supported.");
}

TEST(ZipReaderTest, ArchiveInsideALargerFileUsesItsBaseOffset) {
  // Junk before the archive (holding a stray end-record signature, as an ELF
  // file might) and a comment after it.
  std::string prefix = RandomBytes(70000, 3);
  prefix.replace(100, 4, "PK\x05\x06");
  const std::string zip = BuildZip({{"a/b.txt", Text(3000), 8, std::nullopt}}, "comment");
  Error error;
  auto archive = OpenMemoryArchive(prefix + zip, error);
  ASSERT_TRUE(archive) << std::hex << error.Code();
  EXPECT_EQ(archive->base, prefix.size());
  std::string out;
  EXPECT_FALSE(ReadMember(archive, u"a/b.txt", out).IsFailure());
  EXPECT_EQ(out, Text(3000));
}

TEST(ZipReaderTest, MemberLookupIgnoresLetterCaseAndTakesBackslashForSlash) {
  Error error;
  auto archive = OpenMemoryArchive(BuildZip({{"de/Lyt.msg", "first", 0, std::nullopt},
                                             {"DE/lyt.MSG", "second", 0, std::nullopt}}),
                                   error);
  ASSERT_TRUE(archive);
  struct Case {
    const char16_t* name;
    bool found;
    uint32_t index;
  } cases[] = {
      {u"de/Lyt.msg", true, 0}, {u"DE\\LYT.MSG", true, 0},  {u"dE/lYt.mSg", true, 0},
      {u"de/lyt.ms", false, 0}, {u"de/lyt.msgx", false, 0}, {u"de//lyt.msg", false, 0},
      {u"missing", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t index = 99;
    Common::zip_entry entry;
    Error e;
    EXPECT_EQ(Common::FindZipEntry(archive, c.name, index, entry, e), c.found)
        << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    EXPECT_FALSE(e.IsFailure());
    if (c.found) {
      EXPECT_EQ(index, c.index);
    }
  }
  // Names of a non-UTF-8 archive keep high bytes in the raw-byte form.
  Common::zip_entry raw;
  raw.name = "caf\xE9";
  EXPECT_EQ(Common::ZipNameToUtf16(raw), std::u16string(u"caf\xF8E9"));
}

TEST(ZipReaderTest, MalformedEndRecordsAreCorrupted) {
  const std::string good = BuildZip({{"m", "data", 0, std::nullopt}});
  const size_t end = good.size() - 22;
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"no record", RandomBytes(5000, 4)});
  cases.push_back({"too small for a record", "PK\x05\x06"});
  std::string b = good;
  PatchU16(b, end + kEndDisk, 1);
  cases.push_back({"second disk", b});
  b = good;
  PatchU16(b, end + kEndEntriesOnDisk, 2);
  cases.push_back({"entry counts differ", b});
  b = good;
  PatchU16(b, end + kEndEntriesOnDisk, 0);
  PatchU16(b, end + kEndTotalEntries, 0);
  cases.push_back({"no entries", b});
  b = good;
  PatchU32(b, end + kEndDirOffset, 1000000);
  cases.push_back({"directory beyond the record", b});
  for (const Case& c : cases) {
    Error error;
    EXPECT_FALSE(OpenMemoryArchive(c.bytes, error)) << c.what;
    EXPECT_EQ(error.Code(), Common::kErrCorrupted) << c.what;
  }
}

TEST(ZipReaderTest, DirectoryHeaderRunningPastItsEndStopsTheWalk) {
  std::string b = BuildZip({{"m", "data", 0, std::nullopt}});
  PatchU16(b, b.size() - 22 + kEndEntriesOnDisk, 2);
  PatchU16(b, b.size() - 22 + kEndTotalEntries, 2);
  Error error;
  auto archive = OpenMemoryArchive(b, error);
  ASSERT_TRUE(archive);
  uint32_t index = 0;
  Common::zip_entry entry;
  EXPECT_FALSE(Common::FindZipEntry(archive, u"other", index, entry, error));
  EXPECT_EQ(error.Code(), Common::kErrCorrupted);
}

TEST(ZipReaderTest, LocalHeaderMustAgreeWithTheDirectory) {
  const std::string good = BuildZip({{"m", Text(100), 8, std::nullopt}});
  struct Case {
    const char* what;
    size_t at;
  } cases[] = {{"signature", 0}, {"method", 8}, {"crc", 14}, {"compressed size", 18}, {"size", 22}};
  for (const Case& c : cases) {
    std::string b = good;
    b[c.at] ^= 0x01;
    Error error;
    auto archive = OpenMemoryArchive(b, error);
    ASSERT_TRUE(archive) << c.what;
    std::string out;
    EXPECT_EQ(ReadMember(archive, u"m", out).Code(), Common::kErrCorrupted) << c.what;
  }
}

// A member's recorded sizes decide how much a reader of it prepares for, so
// they must be backed by the archive: a crafted header of a few bytes must
// not claim gigabytes. Such a member does not open.
TEST(ZipReaderTest, RecordedSizesBeyondWhatTheArchiveHoldsDoNotOpen) {
  // Named like the catalog, so that the catalog reader meets it too.
  const std::string kCatalog = "lyt_backend_azure.msg";
  const std::string text = Text(100);
  const std::string stored = BuildZip({{kCatalog, text, 0, std::nullopt}});
  const std::string deflated = BuildZip({{kCatalog, text, 8, std::nullopt}});
  const uint32_t packed = static_cast<uint32_t>(Catalog::Deflate(text).size());
  struct Case {
    const char* what;
    std::string zip;
  } cases[] = {
      {"stored, both sizes huge", WithRecordedSizes(stored, 0xFFFFFFF0, 0xFFFFFFF0)},
      {"stored, content size above the data", WithRecordedSizes(stored, 100, 0xFFFFFFF0)},
      {"stored, data running past the file", WithRecordedSizes(stored, 1000, 1000)},
      {"deflated, content size huge", WithRecordedSizes(deflated, packed, 0xFFFFFFF0)},
      {"deflated, more than deflate can expand to",
       WithRecordedSizes(deflated, packed, packed * 1032 + 1)},
      {"deflated, data running past the file", WithRecordedSizes(deflated, 100000, 100)},
  };
  for (const Case& c : cases) {
    Error error;
    auto archive = OpenMemoryArchive(c.zip, error);
    ASSERT_TRUE(archive) << c.what;
    uint32_t index = 0;
    Common::zip_entry entry;
    ASSERT_TRUE(Common::FindZipEntry(archive, Common::kCatalogMemberName, index, entry, error))
        << c.what;
    Common::zip_member_reader reader;
    const Error opened = reader.Open(archive, entry);
    EXPECT_EQ(opened.Code(), Common::kErrCorrupted) << c.what;
    // Only once the member is refused: otherwise this would reserve gigabytes.
    if (opened.Code() == Common::kErrCorrupted) {
      EXPECT_TRUE(Common::ReadCatalogMember(archive, {}).empty()) << c.what;
    }
  }
  // Highly compressible content near deflate's limit still opens and reads.
  const std::string zeros(1 << 20, '\0');
  Error error;
  auto archive = OpenMemoryArchive(BuildZip({{"m", zeros, 8, std::nullopt}}), error);
  ASSERT_TRUE(archive);
  std::string out;
  EXPECT_FALSE(ReadMember(archive, u"m", out, 1 << 16).IsFailure());
  EXPECT_EQ(out, zeros);
}

TEST(ZipReaderTest, DamagedDeflateDataIsCorrupted) {
  const std::string data = RandomBytes(4000, 5);
  std::string b = BuildZip({{"m", data, 8, std::nullopt}});
  for (size_t i = 31; i < 31 + 64; ++i) b[i] = static_cast<char>(0xFF);
  Error error;
  auto archive = OpenMemoryArchive(b, error);
  ASSERT_TRUE(archive);
  std::string out;
  EXPECT_EQ(ReadMember(archive, u"m", out).Code(), Common::kErrCorrupted);
}

TEST(ZipReaderTest, FailingFileReadsReportReadErrors) {
  const std::string b = BuildZip({{"m", Text(100000), 0, std::nullopt}});
  Error error;
  EXPECT_FALSE(OpenMemoryArchive(b, error, 0));
  EXPECT_EQ(error.Code(), Common::kErrRead);

  // Reads of the member's data fail once they reach beyond 50000 bytes.
  auto ok = OpenMemoryArchive(b, error);
  ASSERT_TRUE(ok);
  ok->source = std::make_unique<CatalogTest::MemorySource>(b, 50000);
  std::string out;
  Error e = ReadMember(ok, u"m", out);
  EXPECT_EQ(e.Code(), Common::kErrRead);
  EXPECT_EQ(e.Cause().Code(), Common::kErrRead);
  EXPECT_LT(out.size(), 50000u);
}

TEST(ZipReaderTest, MembersReadConcurrentlyKeepTheirOwnPositions) {
  const std::string a = RandomBytes(150000, 6), b = Text(150000);
  Error error;
  auto archive =
      OpenMemoryArchive(BuildZip({{"a", a, 8, std::nullopt}, {"b", b, 0, std::nullopt}}), error);
  ASSERT_TRUE(archive);
  std::string out_a, out_b;
  Error error_a, error_b;
  std::thread ta([&] { error_a = ReadMember(archive, u"a", out_a, 1000); });
  std::thread tb([&] { error_b = ReadMember(archive, u"b", out_b, 1337); });
  ta.join();
  tb.join();
  EXPECT_FALSE(error_a.IsFailure());
  EXPECT_FALSE(error_b.IsFailure());
  EXPECT_TRUE(out_a == a);
  EXPECT_TRUE(out_b == b);
}

}  // namespace
