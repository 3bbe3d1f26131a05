#include <gtest/gtest.h>

#include <memory>

#include "tests/support/memory_dir.h"
#include "tests/unit/catalog/zip_fixture.h"

namespace {

using Catalog::BuildZip;
using Common::Error;

class ZipDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error error;
    auto state = CatalogTest::OpenMemoryArchive(
        BuildZip({{"de/", "", 0, std::nullopt},
                  {"de/Catalog.msg", "german text", 8, std::nullopt},
                  {"root.msg", std::string(40000, 'r'), 8, std::nullopt},
                  {"bad.bin", "checked late", 0, 7u}}),
        error);
    ASSERT_TRUE(state);
    dir_ = std::make_unique<zip_file_impl>(state);
  }

  std::string ReadAll(si_file* file) {
    std::string out;
    char buffer[1000];
    for (;;) {
      size_t got = 0;
      file->Read(buffer, sizeof buffer, &got);
      out.append(buffer, got);
      if (file->Failed() || got == 0) return out;
    }
  }

  std::unique_ptr<zip_file_impl> dir_;
};

TEST_F(ZipDirTest, ListingShowsEveryMemberThenEnds) {
  std::unique_ptr<i_dir::iterator> it(dir_->GetIterator());
  ASSERT_TRUE(it);
  struct Seen {
    std::u16string name;
    uint64_t size;
    uint32_t type;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (; !it->Failed(); it->Next()) seen.push_back({it->GetName(), it->GetSize(), it->GetType()});
  EXPECT_EQ(it->LastError().Code(), Common::kErrEndOfFile);
  const std::vector<Seen> expected = {{u"de/", 0, kEntryDirectory},
                                      {u"de/Catalog.msg", 11, kEntryFile},
                                      {u"root.msg", 40000, kEntryFile},
                                      {u"bad.bin", 12, kEntryFile}};
  EXPECT_TRUE(seen == expected);
  it->Next();  // sticky: the end stays
  EXPECT_EQ(it->LastError().Code(), Common::kErrEndOfFile);
  EXPECT_EQ(it->GetName(), nullptr);
}

TEST_F(ZipDirTest, MembersOpenByPathIteratorAndIdentifier) {
  std::unique_ptr<si_file> by_path(dir_->OpenI(u"DE\\catalog.MSG", true));
  ASSERT_TRUE(by_path) << std::hex << dir_->LastError().Code();
  EXPECT_EQ(by_path->GetSize(), 11u);
  EXPECT_EQ(ReadAll(by_path.get()), "german text");

  std::unique_ptr<i_dir::iterator> single(dir_->GetIterator(u"root.msg"));
  ASSERT_TRUE(single);
  std::unique_ptr<file_identifier> id(single->GetIdentifier());
  std::unique_ptr<file_identifier> copy(id->Clone());
  std::unique_ptr<si_file> by_iterator(dir_->OpenI(single.get(), true));
  std::unique_ptr<si_file> by_id(dir_->OpenI(copy.get(), false));
  ASSERT_TRUE(by_iterator && by_id);
  EXPECT_EQ(ReadAll(by_iterator.get()), std::string(40000, 'r'));
  EXPECT_EQ(ReadAll(by_id.get()), std::string(40000, 'r'));
  EXPECT_EQ(dir_->CompareIdentifiers(id.get(), copy.get()), 0);
  single->Next();  // a single-entry iterator shows one entry
  EXPECT_EQ(single->LastError().Code(), Common::kErrEndOfFile);
}

TEST_F(ZipDirTest, FailuresLandInTheLastError) {
  struct Case {
    const char* what;
    std::function<bool()> call;  // true when the call returned an object
    uint32_t code;
  };
  std::u16string parent_path = u"de/Catalog.msg";
  const Case cases[] = {
      {"missing member", [&] { return dir_->OpenI(u"nope", true) != nullptr; },
       Common::kErrNotFound},
      {"missing single entry", [&] { return dir_->GetIterator(u"nope") != nullptr; },
       Common::kErrNotFound},
      {"subdirectory", [&] { return dir_->OpenDir(u"de") != nullptr; }, Common::kErrNotFound},
      {"self iterator", [&] { return dir_->GetSelfIterator() != nullptr; },
       Common::kErrNotSupported},
      {"directory by identifier",
       [&] { return dir_->OpenDir(static_cast<const file_identifier*>(nullptr)) != nullptr; },
       Common::kErrNotSupported},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(dir_->TakeLastError().Code(), c.code) << c.what;
  }
}

TEST_F(ZipDirTest, DirectoriesOnTheSameArchiveCompareEqual) {
  std::unique_ptr<si_dir> self(dir_->OpenDir(u"."));
  ASSERT_TRUE(self);
  EXPECT_EQ(dir_->CompareDir(self.get()), 0);

  // The archive is flat: the parent of a member is the archive, and the path
  // stays whole so that it still names the member there.
  std::u16string path = u"de/Catalog.msg";
  std::unique_ptr<si_dir> parent(dir_->OpenParentDir(path));
  ASSERT_TRUE(parent);
  EXPECT_EQ(path, u"de/Catalog.msg");
  std::unique_ptr<si_file> member(parent->OpenI(path, true));
  ASSERT_TRUE(member);
  EXPECT_EQ(ReadAll(member.get()), "german text");

  Error error;
  zip_file_impl other(
      CatalogTest::OpenMemoryArchive(BuildZip({{"x", "y", 0, std::nullopt}}), error));
  EXPECT_EQ(dir_->CompareDir(&other), 2);
}

TEST_F(ZipDirTest, MemberReadsAreSequentialAndFailuresSticky) {
  std::unique_ptr<si_file> bad(dir_->OpenI(u"bad.bin", true));
  ASSERT_TRUE(bad);
  char buffer[64];
  size_t got = 0;
  bad->Read(buffer, 5, &got);
  EXPECT_FALSE(bad->Failed());
  bad->Rewind();
  EXPECT_EQ(bad->TakeLastError().Code(), Common::kErrNotSupported);
  bad->Read(buffer, sizeof buffer, &got);  // delivers the last byte: CRC checked
  EXPECT_EQ(got, 7u);
  EXPECT_EQ(bad->LastError().Code(), Common::kErrCorrupted);
  bad->Read(buffer, sizeof buffer, &got);
  EXPECT_EQ(got, 0u);
  bad->Rewind();  // a pending failure stays
  EXPECT_EQ(bad->LastError().Code(), Common::kErrCorrupted);
}

TEST(ZipDirOverStoreTest, ArchiveFileOfAnyStoreOpensAsADirectory) {
  auto store = lyt_test::MemoryStore::Create();
  store->PutFile(u"/pkg/archive.zip",
                 std::string(3000, 'j') + BuildZip({{"a.txt", "alpha", 8, std::nullopt}}));
  std::unique_ptr<rio_dir> pkg(store->OpenDir(u"/pkg"));
  Error error;
  std::unique_ptr<zip_file_impl> zip(Common::OpenZipDir(pkg.get(), u"archive.zip", error));
  ASSERT_TRUE(zip) << std::hex << error.Code();
  std::unique_ptr<si_file> member(zip->OpenI(u"a.txt", true));
  ASSERT_TRUE(member);
  char buffer[16];
  size_t got = 0;
  member->Read(buffer, sizeof buffer, &got);
  EXPECT_EQ(std::string(buffer, got), "alpha");

  EXPECT_FALSE(Common::OpenZipDir(pkg.get(), u"missing.zip", error));
  EXPECT_EQ(error.Code(), Common::kErrNotFound);
}

}  // namespace
