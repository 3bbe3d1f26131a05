// The storage directory adaptor over an in-memory environment: path rules,
// listings through the cache (completion, vanished entries, iterators that
// survive a re-listing), single-entry iterators, comparisons, rename and
// remove rules and the error sites.
#include "core/network/storage/common/dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/common/error_codes.h"
#include "tests/support/memory_storage.h"

namespace Network::Storage {
namespace {

using lyt_test::MemoryStorage;

// Each char16_t is cast to char, so only ASCII names come out intact; every name in these tests is
// ASCII.
std::string Narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}

// Each test gets a fresh in-memory environment holding the directory /c.
class StorageDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage = std::make_shared<MemoryStorage>();
    storage->PutDir(u"/c");
  }
  // The path is not checked here: a PosixDir over a missing path is made all the same and fails
  // only when it is listed.
  std::unique_ptr<PosixDir> Dir(const std::u16string& path) {
    return std::make_unique<PosixDir>(storage, path);
  }
  // Walks an iterator to its end: "name:type:size" per entry.
  static std::vector<std::string> Walk(i_dir::iterator* it) {
    std::vector<std::string> seen;
    while (!it->Failed()) {
      seen.push_back(Narrow(it->GetName()) + ":" + std::to_string(it->GetType()) + ":" +
                     std::to_string(static_cast<int64_t>(it->GetSize())));
      it->Next();
    }
    return seen;
  }

  std::shared_ptr<MemoryStorage> storage;
};

TEST_F(StorageDirTest, ResolvePathAppliesDotsAndSeparators) {
  struct Case {
    std::u16string dir, path, resolved;
  } cases[] = {
      {u"/c/d", u"../e//./f/", u"/c/e/f"}, {u"/c/d", u"/", u"/"},
      {u"/c/d", u"../../..", u"/"},        {u"/c/d", u"x", u"/c/d/x"},
      {u"/c/d", u"/a/b/", u"/a/b"},        {u"/c/d", u"", u"/c/d"},
      {u"/", u"a", u"/a"},                 {u"/", u"..", u"/"},
      {u"/c/d/", u".", u"/c/d"},           {u"/", u"//a//b", u"/a/b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Narrow(Dir(c.dir)->ResolvePath(c.path)), Narrow(c.resolved))
        << Narrow(c.dir) << " + " << Narrow(c.path);
}

TEST_F(StorageDirTest, PathsAndSplitting) {
  // The directory path keeps a trailing separator, and the root stays "/".
  EXPECT_EQ(Narrow(Dir(u"/c/d/")->GetDirPath()), "/c/d/");
  EXPECT_EQ(Narrow(Dir(u"/")->GetDirPath()), "/");
  struct Case {
    std::u16string path, parent, last;
  } cases[] = {{u"/c/d", u"/c/", u"d"}, {u"/", u"/", u""}, {u"x", u"", u""}, {u"/c", u"/", u"c"}};
  for (const Case& c : cases) {
    std::u16string parent = u"junk", last = u"junk";
    PosixDir::SplitParent(c.path, parent, last);
    EXPECT_EQ(Narrow(parent), Narrow(c.parent));
    EXPECT_EQ(Narrow(last), Narrow(c.last));
  }
}

TEST_F(StorageDirTest, CompareDirAndIdentifiers) {
  auto a = Dir(u"/a");
  struct Case {
    std::u16string other;
    int expected;
  } cases[] = {{u"/a/b", 1}, {u"/ab", 2}, {u"/a", 0}, {u"/", 2}, {u"/b/c", 2}};
  for (const Case& c : cases) EXPECT_EQ(a->CompareDir(Dir(c.other).get()), c.expected);
  EXPECT_EQ(Dir(u"/")->CompareDir(Dir(u"/x/y").get()), 1);
  EXPECT_EQ(Dir(u"/")->CompareDir(Dir(u"/").get()), 0);

  // Siblings give -1 or 1 by order. When one path is the other plus more characters, "/a/bcd"
  // against "/a/b", the result is 2, or -2 with the operands swapped. A clone compares as 0.
  Identifier ab(u"/a/b"), ac(u"/a/c"), abc(u"/a/bcd");
  EXPECT_EQ(a->CompareIdentifiers(&ab, &ac), -1);
  EXPECT_EQ(a->CompareIdentifiers(&ac, &ab), 1);
  EXPECT_EQ(a->CompareIdentifiers(&abc, &ab), 2);
  EXPECT_EQ(a->CompareIdentifiers(&ab, &abc), -2);
  std::unique_ptr<file_identifier> copy(ab.Clone());
  EXPECT_EQ(a->CompareIdentifiers(&ab, copy.get()), 0);
  // None of these comparisons leaves an error on the directory.
  EXPECT_FALSE(a->Failed());
}

TEST_F(StorageDirTest, ListingShowsDirectoriesThenCompletedFilesInOrder) {
  storage->PutDir(u"/c/a");
  storage->PutFile(u"/c/b", "bb");
  storage->PutFile(u"/c/c", "ccc");
  storage->PutFile(u"/c/a/inner", "not shown");
  auto dir = Dir(u"/c");
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  ASSERT_TRUE(it);
  // Directories come first, then files in name order; "inner" sits in a subdirectory and is not
  // listed. One listing call is made, and one info call completes each file.
  EXPECT_EQ(Walk(it.get()), (std::vector<std::string>{"a:128:0", "b:0:2", "c:0:3"}));
  EXPECT_EQ(it->LastError().Code(), Common::kErrEndOfFile);
  EXPECT_EQ(storage->GetStats().list_calls, 1);
  EXPECT_EQ(storage->GetStats().info_calls, 2);  // one per file, none for the directory

  // A host that takes the end and advances again sees the end again, not
  // the listing from the top.
  it->TakeLastError();
  it->Next();
  EXPECT_EQ(it->LastError().Code(), Common::kErrEndOfFile);
  EXPECT_EQ(it->GetName(), nullptr);
  EXPECT_EQ(storage->GetStats().list_calls, 1);
}

TEST_F(StorageDirTest, EmptyDirectoryYieldsAnIteratorAlreadyAtItsEnd) {
  // An empty directory gives a valid iterator that is already at its end, not a null.
  std::unique_ptr<i_dir::iterator> it(Dir(u"/c")->GetIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(it->LastError().Code(), Common::kErrEndOfFile);
  EXPECT_EQ(it->LastError().Site().line, 48u);
  EXPECT_EQ(it->GetName(), nullptr);
}

TEST_F(StorageDirTest, MissingDirectoryOpensAndFailsAtItsFirstListing) {
  auto root = Dir(u"/");
  // Opening a missing directory succeeds; the failure appears as a null iterator and kErrNotFound
  // when it is first listed.
  std::unique_ptr<rio_dir> missing(root->OpenDir(u"nothing/here"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(Narrow(missing->GetDirPath()), "/nothing/here/");
  std::unique_ptr<i_dir::iterator> it(missing->GetIterator());
  EXPECT_FALSE(it);
  EXPECT_EQ(missing->LastError().Code(), Common::kErrNotFound);
  // The next operation starts from success.
  std::unique_ptr<rio_dir> again(missing->OpenDir(u".."));
  EXPECT_TRUE(again);
  EXPECT_FALSE(missing->Failed());
}

TEST_F(StorageDirTest, FileDeletedBeforeItIsShownIsSkipped) {
  for (const char16_t* name : {u"/c/a", u"/c/b", u"/c/c"}) storage->PutFile(name, "x");
  auto dir = Dir(u"/c");
  // Completing "a" removes "b", so when "b" is completed it is found gone and skipped instead of
  // shown.
  storage->before_info = [&](const std::u16string& path) {
    if (path == u"/c/a") storage->RemoveFile(u"/c/b");
  };
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(Walk(it.get()), (std::vector<std::string>{"a:0:1", "c:0:1"}));
  EXPECT_EQ(it->LastError().Code(), Common::kErrEndOfFile);
}

TEST_F(StorageDirTest, FailureWhileCompletingAnEntryEndsTheIteratorWithIt) {
  storage->PutFile(u"/c/a", "x");
  storage->PutFile(u"/c/b", "x");
  auto dir = Dir(u"/c");
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  ASSERT_TRUE(it);
  // The injected code ends the iterator as its own error with no current name. Once that error is
  // taken, the next step reaches the plain end.
  storage->Inject("GetFileInfo", lyt_test::StorageError(0x02800000 + 503));
  it->Next();
  EXPECT_EQ(it->LastError().Code(), 0x02800000u + 503);
  EXPECT_EQ(it->GetName(), nullptr);
  it->TakeLastError();
  it->Next();
  EXPECT_EQ(it->LastError().Code(), Common::kErrEndOfFile);
}

TEST_F(StorageDirTest, IteratorWalksOnThroughARelisting) {
  for (const char16_t* name : {u"/c/a", u"/c/b", u"/c/d"}) storage->PutFile(name, "x");
  auto dir = Dir(u"/c");
  std::unique_ptr<i_dir::iterator> first(dir->GetIterator());
  ASSERT_TRUE(first);
  first->Next();
  EXPECT_EQ(Narrow(first->GetName()), "b");
  // A second listing of the same directory replaces the cache: "a" and "b"
  // are gone, "c" is new.
  storage->RemoveFile(u"/c/a");
  storage->RemoveFile(u"/c/b");
  storage->PutFile(u"/c/c", "new");
  std::unique_ptr<i_dir::iterator> second(dir->GetIterator());
  ASSERT_TRUE(second);
  EXPECT_EQ(Narrow(second->GetName()), "c");
  first->Next();
  ASSERT_FALSE(first->Failed());
  EXPECT_EQ(Narrow(first->GetName()), "c");
  first->Next();
  EXPECT_EQ(Narrow(first->GetName()), "d");
}

TEST_F(StorageDirTest, IteratorStaysUsableAfterItsDirectoryIsGone) {
  storage->PutFile(u"/c/a", "x");
  storage->PutFile(u"/c/b", "yy");
  std::unique_ptr<i_dir::iterator> it;
  {
    // The iterator outlives the directory it came from and can still be walked to the end.
    auto dir = Dir(u"/c");
    it.reset(dir->GetIterator());
  }
  ASSERT_TRUE(it);
  EXPECT_EQ(Walk(it.get()), (std::vector<std::string>{"a:0:1", "b:0:2"}));
}

TEST_F(StorageDirTest, NewerCachedValuesSurviveAStaleListing) {
  // The file carries modification time 5000, and completing it costs one info call.
  storage->PutFile(u"/c/a", "x", 5000);
  auto dir = Dir(u"/c");
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(storage->GetStats().info_calls, 1);
  // The next listing reports an older time: the completed entry is kept and
  // not asked for again.
  storage->listing_time_lag = 1000;
  it.reset(dir->GetIterator());
  EXPECT_EQ(it->GetModificationTime(), 5000);
  EXPECT_EQ(it->GetType(), 0u);
  EXPECT_EQ(storage->GetStats().info_calls, 1);
  // A listing as new as the cache is taken as it is and completed again.
  storage->listing_time_lag = 0;
  it.reset(dir->GetIterator());
  EXPECT_EQ(storage->GetStats().info_calls, 2);
}

TEST_F(StorageDirTest, SingleEntryIterators) {
  storage->PutDir(u"/c/x");
  storage->PutFile(u"/c/f", "12345", 7000);
  auto root = Dir(u"/");
  struct Case {
    std::u16string name;
    uint32_t type;
    uint64_t size;
    std::u16string path;
  } cases[] = {
      // Listed directories carry no size: they show 0.
      {u"c/x", 128, 0, u"/c/x"},
      {u"c/f", 0, 5, u"/c/f"},
      {u"c", 128, 0, u"/c"},
      // The root (here resolved from "c/..") describes itself, with the
      // path its self iterator gives (which resolves to "/").
      {u"c/..", 128, 0, u"//"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<i_dir::iterator> it(root->GetIterator(c.name));
    ASSERT_TRUE(it) << Narrow(c.name);
    EXPECT_EQ(it->GetType(), c.type);
    EXPECT_EQ(it->GetSize(), c.size);
    std::unique_ptr<file_identifier> id(it->GetIdentifier());
    ASSERT_TRUE(id);
    EXPECT_EQ(Narrow(static_cast<Identifier*>(id.get())->GetEntryPath()), Narrow(c.path));
  }
  std::unique_ptr<i_dir::iterator> none(root->GetIterator(u"c/nothing"));
  // A missing entry gives a null iterator, and the error is recorded on the directory that was
  // asked, with its site in GetExact.
  EXPECT_FALSE(none);
  EXPECT_EQ(root->LastError().Code(), Common::kErrNotFound);
  EXPECT_EQ(root->LastError().Site().line, 226u);
  EXPECT_STREQ(root->LastError().Site().method, "GetExact");

  // The directory itself, and the root.
  auto f = Dir(u"/c/x");
  // The self iterator names the directory by its last path component.
  std::unique_ptr<i_dir::iterator> self(f->GetSelfIterator());
  ASSERT_TRUE(self);
  EXPECT_EQ(Narrow(self->GetName()), "x");
  EXPECT_EQ(self->GetType(), 128u);
  std::unique_ptr<i_dir::iterator> top(root->GetSelfIterator());
  ASSERT_TRUE(top);
  EXPECT_EQ(top->GetType(), 128u);
  EXPECT_EQ(top->GetSize(), 0u);
  // A single-entry iterator is not advanced; if it is, it ends.
  top->Next();
  EXPECT_EQ(top->LastError().Code(), Common::kErrEndOfFile);

  // Opening through an identifier of an entry.
  std::unique_ptr<i_dir::iterator> fx(root->GetIterator(u"c/x"));
  std::unique_ptr<file_identifier> xid(fx->GetIdentifier());
  // Opening through an identifier yields the entry's path with the trailing separator.
  std::unique_ptr<rio_dir> opened(root->OpenDir(xid.get()));
  ASSERT_TRUE(opened);
  EXPECT_EQ(Narrow(opened->GetDirPath()), "/c/x/");
}

TEST_F(StorageDirTest, OpenParentDirAdvancesThePathOnSuccessOnly) {
  auto dir = Dir(u"/c");
  std::u16string path = u"a/b/name";
  // OpenParentDir opens the directory holding the last component and cuts path down to that
  // component. A bare name opens the same directory and leaves the string as it was.
  std::unique_ptr<rio_dir> parent(dir->OpenParentDir(path));
  ASSERT_TRUE(parent);
  EXPECT_EQ(Narrow(parent->GetDirPath()), "/c/a/b/");
  EXPECT_EQ(Narrow(path), "name");
  std::u16string plain = u"name";
  std::unique_ptr<rio_dir> same(dir->OpenParentDir(plain));
  ASSERT_TRUE(same);
  EXPECT_EQ(Narrow(same->GetDirPath()), "/c/");
  EXPECT_EQ(Narrow(plain), "name");
}

TEST_F(StorageDirTest, ErrorSitesOfTheRootAndRenameRules) {
  storage->PutFile(u"/c/x", "data");
  auto dir = Dir(u"/c");
  struct Case {
    const char* what;
    std::function<void()> call;
    uint32_t code;
    const char* method;
    uint32_t line;
  } cases[] = {
      {"open root for reading", [&] { delete dir->OpenI(u"/", false); }, Common::kErrOpen,
       "OpenForRead", 481},
      {"create root", [&] { delete dir->CreateIO(u"/", false, nullptr); },
       Common::kErrNotSupported, "OpenForReadAppend", 499},
      {"open root for writing", [&] { delete dir->OpenIO(u"..", false); }, Common::kErrOpen,
       "OpenForReadAppend", 506},
      {"remove root", [&] { dir->Remove(u"../.."); }, Common::kErrDelete, "Remove", 407},
      {"rename root", [&] { dir->Rename(u"/", u"y"); }, Common::kErrNotSupported, "Rename", 424},
      {"rename onto itself", [&] { dir->Rename(u"x", u"./x"); }, Common::kErrRename, "Rename",
       438},
  };
  for (const Case& c : cases) {
    c.call();
    EXPECT_EQ(dir->LastError().Code(), c.code) << c.what;
    EXPECT_STREQ(dir->LastError().Site().method, c.method) << c.what;
    EXPECT_EQ(dir->LastError().Site().line, c.line) << c.what;
    EXPECT_STREQ(dir->LastError().Site().file, "core/network/storage/common/dir");
  }
  EXPECT_TRUE(storage->renames.empty());
  // A rename that passes the rules reaches the environment with full paths
  // and clears the previous failure.
  dir->Rename(u"x", u"../c/y");
  EXPECT_FALSE(dir->Failed());
  ASSERT_EQ(storage->renames.size(), 1u);
  EXPECT_EQ(Narrow(storage->renames[0].first), "/c/x");
  EXPECT_EQ(Narrow(storage->renames[0].second), "/c/y");
  // The root as target is the environment's to refuse.
  dir->Rename(u"y", u"/");
  EXPECT_EQ(Narrow(storage->renames.back().second), "/");
}

TEST_F(StorageDirTest, DriveSizeFailsWithAllOnes) {
  auto dir = Dir(u"/c");
  uint64_t total = 1, free = 2, available = 3;
  // The call is unsupported: all three outputs are overwritten with all ones, replacing 1, 2 and
  // 3, and kErrNotSupported is recorded.
  dir->GetDriveSize(&total, &free, &available);
  EXPECT_EQ(total, ~uint64_t{0});
  EXPECT_EQ(free, ~uint64_t{0});
  EXPECT_EQ(available, ~uint64_t{0});
  EXPECT_EQ(dir->LastError().Code(), Common::kErrNotSupported);
  EXPECT_EQ(dir->GetDirKind(), 132u);
  // Only '/' counts as a separator; a backslash is an ordinary character.
  EXPECT_TRUE(dir->IsSeparator(u'/'));
  EXPECT_FALSE(dir->IsSeparator(u'\\'));
}

TEST_F(StorageDirTest, ForeignOrMissingIteratorsAndIdentifiersAreRefused) {
  // An identifier of another store.
  class Foreign : public file_identifier {
   public:
    file_identifier* Clone() const override { return new Foreign; }
  } foreign;
  auto dir = Dir(u"/c");
  // An identifier not made by this store, or a null identifier or iterator, is refused with
  // kErrInvalidUsage and a null result.
  EXPECT_EQ(dir->OpenI(&foreign, false), nullptr);
  EXPECT_EQ(dir->LastError().Code(), Common::kErrInvalidUsage);
  EXPECT_EQ(dir->OpenDir(static_cast<const file_identifier*>(nullptr)), nullptr);
  EXPECT_EQ(dir->LastError().Code(), Common::kErrInvalidUsage);
  EXPECT_EQ(dir->OpenIO(static_cast<i_dir::iterator*>(nullptr), false), nullptr);
  EXPECT_EQ(dir->LastError().Code(), Common::kErrInvalidUsage);
  EXPECT_EQ(dir->GetIterator(static_cast<const file_identifier*>(nullptr)), nullptr);
  EXPECT_EQ(dir->LastError().Code(), Common::kErrInvalidUsage);
  // Cleared so that the next error can only come from CompareIdentifiers.
  dir->ClearLastError();
  Identifier mine(u"/c/a");
  // A foreign identifier compares as 0 but also records kErrInvalidUsage, so the result is only
  // meaningful when Failed() is false.
  EXPECT_EQ(dir->CompareIdentifiers(&mine, &foreign), 0);
  EXPECT_EQ(dir->LastError().Code(), Common::kErrInvalidUsage);
}

TEST_F(StorageDirTest, DirectoriesAreCreatedAndRemovedByFullPath) {
  auto dir = Dir(u"/c");
  // The relative path is normalised and the directory is created under its full path, /c/new/sub.
  dir->CreateDir(u"new//sub/", nullptr);
  EXPECT_FALSE(dir->Failed());
  EXPECT_TRUE(storage->dirs.count(u"/c/new/sub"));
  dir->RemoveDir(u"new/sub");
  EXPECT_FALSE(dir->Failed());
  EXPECT_FALSE(storage->dirs.count(u"/c/new/sub"));
  // Removing the same directory a second time reports kErrNotFound.
  dir->RemoveDir(u"new/sub");
  EXPECT_EQ(dir->LastError().Code(), Common::kErrNotFound);
}

}  // namespace
}  // namespace Network::Storage
