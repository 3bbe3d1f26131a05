// Default bodies of the directory, file and iterator interfaces and the
// last-error convention they follow.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error_codes.h"
#include "core/include/file/dir.h"
#include "tests/support/memory_dir.h"

LYT_SOURCE_FILE("tests/unit/file/interfaces_test");

namespace {

using Common::Error;

// A file-category read failure that serves as the error already pending before a default body
// runs; its site points into this file.
Error Pending() {
  return Error::File(Common::kErrRead, LYT_SITE);
}

// Checks that a site's line lies inside the body of the site's method in the
// source file the site names (".h" under core/include, ".cpp" elsewhere): the
// nearest line at or above it that names the method opens a body that is
// still open at the site's line.
void ExpectSiteInsideItsMethod(const Common::ErrorSite& site) {
  ASSERT_NE(site.file, nullptr);
  ASSERT_NE(site.method, nullptr);
  const std::string file = site.file;
  // Site file names carry no extension: names under core/include/ map to headers and all others to
  // .cpp files, so "core/file/dir" is looked for as core/file/dir.cpp under the source root.
  const std::string path = std::string(LYT_SOURCE_DIR) + "/" + file +
                           (file.rfind("core/include/", 0) == 0 ? ".h" : ".cpp");
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(site.line, 1u) << path;
  ASSERT_LE(site.line, lines.size()) << path;
  const std::string opening = std::string(site.method) + "(";
  // start is 1-based like site.line; it walks upward until a line contains "Method(" and ends at 0
  // when no such line exists.
  size_t start = site.line;
  while (start >= 1 && lines[start - 1].find(opening) == std::string::npos) --start;
  ASSERT_GE(start, 1u) << file << ":" << site.line << " follows no " << site.method;
  // Braces are counted from the method's line through the site's line. A body that closes before
  // the site's line clears opened, and a later '{' sets it again, so only a body still open at the
  // site passes. For example, "void Unlock(...) {" with the site two lines below and no '}'
  // between leaves depth 1 and opened true.
  int depth = 0;
  bool opened = false;
  for (size_t i = start; i <= site.line; ++i) {
    for (char c : lines[i - 1]) {
      if (c == '{') {
        ++depth;
        opened = true;
      } else if (c == '}' && --depth == 0 && i < site.line) {
        opened = false;  // that body ended before the site's line
      }
    }
  }
  EXPECT_TRUE(opened && depth > 0)
      << file << ":" << site.line << " is not inside " << site.method << " (line " << start << ")";
}

// Both the code and the site's source file must match, and the site must lie inside its method's
// body there, so the check follows the default bodies if they move.
void ExpectNotSupportedFrom(const Error& e, const char* file) {
  EXPECT_EQ(e.Code(), Common::kErrNotSupported);
  ASSERT_NE(e.Site().file, nullptr);
  EXPECT_STREQ(e.Site().file, file);
  ExpectSiteInsideItsMethod(e.Site());
}

// A random-access file over a string that supplies only the pure operations,
// so that the raccess_file and ri_file defaults are the ones reached.
class StringFile : public rio_file {
 public:
  explicit StringFile(std::string data) : data_(std::move(data)) {}
  void Read(void*, size_t, size_t* n) override { *n = 0; }
  void Write(const void*, size_t, size_t* n) override { *n = 0; }
  void Flush() override {}
  // Every seek only moves pos_, and SeekEnd measures from data_.size(), so seeking to the end of
  // the fixture's data gives 10.
  uint64_t Seek(uint64_t p) override { return pos_ = p; }
  uint64_t SeekCurrent(int64_t d) override { return pos_ += d; }
  uint64_t SeekEnd(int64_t d) override { return pos_ = data_.size() + d; }
  void Truncate(uint64_t) override {}
  void LockExclusive(uint64_t, uint64_t, bool) override {}
  // Public so that tests can see whether default operations put the position back.
  uint64_t pos_ = 0;

 private:
  std::string data_;
};

class FileDefaultsTest : public ::testing::Test {
 protected:
  StringFile file_{"0123456789"};
};

// Seeking to 3 first shows that the default GetSize measures the size and then seeks back: it
// returns 10 and leaves pos_ at 3, whether it is called through rio_file or through sized_file.
TEST_F(FileDefaultsTest, GetSizeRestoresThePosition) {
  file_.Seek(3);
  EXPECT_EQ(file_.GetSize(), 10u);
  EXPECT_EQ(file_.pos_, 3u);
  sized_file& sized = file_;  // reached through the shared virtual base
  EXPECT_EQ(sized.GetSize(), 10u);
  sized.Rewind();
  EXPECT_EQ(file_.pos_, 0u);
  EXPECT_FALSE(file_.Failed());
}

// Each default first records kErrNotSupported from its own method. Then, with a read failure
// already set, the same call must leave that failure on top, so these file defaults keep a pending
// error instead of replacing it.
TEST_F(FileDefaultsTest, NotSupportedOnlyWhenNoFailureIsPending) {
  struct Case {
    const char* name;
    void (*call)(rio_file&);
    const char* site_file;
  };
  const Case cases[] = {
      {"Unlock", [](rio_file& f) { f.Unlock(0, 1); }, "core/include/file/file"},
      {"LockShared", [](rio_file& f) { f.LockShared(0, 1, false); }, "core/include/file/file"},
      {"IOCTL",
       [](rio_file& f) {
         // An IOCTL request this file does not handle; its site lies in core/common/file_object
         // rather than the file header.
         append_mode_ioctl request;
         f.IOCTL(&request);
       },
       "core/common/file_object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringFile f("x");
    c.call(f);
    ExpectNotSupportedFrom(f.LastError(), c.site_file);
    EXPECT_STREQ(f.LastError().Site().method, c.name);

    const Error pending = Pending();
    f.SetLastError(pending);
    c.call(f);
    EXPECT_TRUE(f.LastError().SharesTopWith(pending));
  }
}

// A directory that supplies only the pure operations, counting OpenDir calls.
class BareDir : public rio_dir {
 public:
  ri_file* OpenI(const std::u16string&, bool) override { return nullptr; }
  ri_file* OpenI(iterator*, bool) override { return nullptr; }
  ri_file* OpenI(const file_identifier*, bool) override { return nullptr; }
  ro_file* OpenO(const std::u16string&, bool) override { return nullptr; }
  ro_file* OpenO(iterator*, bool) override { return nullptr; }
  ro_file* OpenO(const file_identifier*, bool) override { return nullptr; }
  rio_file* OpenIO(const std::u16string&, bool) override { return nullptr; }
  rio_file* OpenIO(iterator*, bool) override { return nullptr; }
  rio_file* OpenIO(const file_identifier*, bool) override { return nullptr; }
  // Records the path and returns a real object, so the o_dir conversion test can own and delete
  // what it gets back.
  rio_file* CreateIO(const std::u16string& path, bool, const file_attributes*) override {
    created = path;
    return new StringFile("");
  }
  // Records the requested path in opened; with fail_open set, it returns null without recording a
  // failure, so any failure seen afterwards comes from the caller.
  rio_dir* OpenDir(const std::u16string& path) override {
    opened = path;
    return fail_open ? nullptr : new BareDir();
  }
  rio_dir* OpenDir(iterator*) override { return nullptr; }
  rio_dir* OpenDir(const file_identifier*) override { return nullptr; }
  // Passes the path through unchanged, so opened shows exactly what a default body asked for.
  rio_dir* OpenParentDir(std::u16string& path) override { return OpenDir(path); }
  iterator* GetIterator() override { return nullptr; }
  iterator* GetIterator(const std::u16string&) override { return nullptr; }
  iterator* GetIterator(const file_identifier*) override { return nullptr; }
  iterator* GetSelfIterator() override { return nullptr; }
  int CompareDir(i_dir*) override { return 2; }
  int CompareIdentifiers(const file_identifier*, const file_identifier*) override { return 0; }
  void Remove(const std::u16string&) override {}
  void Rename(const std::u16string&, const std::u16string&) override {}
  void CreateDir(const std::u16string&, const file_attributes*) override {}
  void RemoveDir(const std::u16string&) override {}

  // opened holds the last OpenDir path and created holds the last CreateIO path.
  std::u16string opened, created;
  bool fail_open = false;
};

// Unlike the file defaults, these bodies replace a pending failure: each case starts with
// Pending() set and must end with kErrNotSupported from its own method. Each lambda returns true
// when the call produced its empty result, whether zero, null, a cleared label or zeroed sizes.
TEST(DirDefaultsTest, NotSupportedDefaultsOverwriteAPendingFailure) {
  struct Case {
    const char* name;
    bool (*call)(rio_dir&);  // true when the call returned a null/zero value
    const char* site_file;
  };
  const Case cases[] = {
      {"SetDOSAttributes", [](rio_dir& d) { return !d.SetDOSAttributes(u"a", 1); },
       "core/include/file/dir"},
      {"SetUnixPermissions", [](rio_dir& d) { return !d.SetUnixPermissions(u"a", 0600); },
       "core/include/file/dir"},
      {"SetUnixOwner", [](rio_dir& d) { return !d.SetUnixOwner(u"a", 1, 1); },
       "core/include/file/dir"},
      {"CreateHardLink", [](rio_dir& d) { return !d.CreateHardLink(u"a", u"b"); },
       "core/include/file/dir"},
      {"CreateSymLink", [](rio_dir& d) { return !d.CreateSymLink(u"a", u"b"); },
       "core/include/file/dir"},
      {"SetAccessRights", [](rio_dir& d) { return !d.SetAccessRights(u"a", nullptr); },
       "core/include/file/dir"},
      {"CreateDeviceNode", [](rio_dir& d) { return !d.CreateDeviceNode(u"a", 0, 1, 2); },
       "core/include/file/dir"},
      {"OpenSpecialDir", [](rio_dir& d) { return d.OpenSpecialDir(143) == nullptr; },
       "core/include/file/dir"},
      {"IOCTL",
       [](rio_dir& d) {
         pread_ioctl r;
         d.IOCTL(&r);
         // pread_ioctl's file stays null when nothing fills in the request.
         return r.file == nullptr;
       },
       "core/include/file/dir"},
      {"EnableNotification",
       [](rio_dir& d) {
         d.EnableNotification(nullptr);
         return true;
       },
       "core/include/file/dir"},
      {"GetVolumeLabel",
       [](rio_dir& d) {
         // Starts with text so the check proves the default clears the caller's label rather than
         // leaving it.
         std::u16string label = u"old";
         d.GetVolumeLabel(label, true);
         return label.empty();
       },
       "core/file/dir"},
      {"GetDriveSize",
       [](rio_dir& d) {
         // All three outputs start at 7, so the check proves each one is written as 0.
         uint64_t t = 7, f = 7, a = 7;
         d.GetDriveSize(&t, &f, &a);
         return t == 0 && f == 0 && a == 0;
       },
       "core/file/dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BareDir dir;
    dir.SetLastError(Pending());
    EXPECT_TRUE(c.call(dir));
    ExpectNotSupportedFrom(dir.LastError(), c.site_file);
    EXPECT_STREQ(dir.LastError().Site().method, c.name);
  }
}

TEST(DirDefaultsTest, QueriesAndRioDirConversions) {
  BareDir dir;
  // 137 is the value this interface reports by default; both slash kinds count as separators, and
  // backslash is the one returned.
  EXPECT_EQ(dir.GetDirKind(), 137u);
  EXPECT_TRUE(dir.IsSeparator(u'/'));
  EXPECT_TRUE(dir.IsSeparator(u'\\'));
  EXPECT_FALSE(dir.IsSeparator(u':'));
  EXPECT_EQ(dir.GetSeparator(), u'\\');
  EXPECT_FALSE(dir.GetDirFlag());
  EXPECT_TRUE(dir.GetDirPath().empty());
  EXPECT_EQ(dir.ReservedQuery26(), nullptr);
  EXPECT_EQ(dir.ReservedQuery27(), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(dir.ReservedQuery28(), nullptr);

  // Duplicate is built from OpenDir("."), as opened shows, and the caller owns the copy.
  std::unique_ptr<rio_dir> dup(dir.Duplicate());
  EXPECT_NE(dup, nullptr);
  EXPECT_EQ(dir.opened, u".");

  // The o_dir side reaches the input side's operations.
  o_dir& out = dir;
  std::unique_ptr<ro_file> created(out.CreateO(u"new", false, nullptr));
  EXPECT_NE(created, nullptr);
  EXPECT_EQ(dir.created, u"new");
  std::unique_ptr<ro_dir> sub(out.OpenDirO(u"sub"));
  EXPECT_NE(sub, nullptr);
  EXPECT_EQ(dir.opened, u"sub");
  // With OpenDir failing, OpenParentDirO returns null and adds no failure of its own, so Failed()
  // stays false.
  dir.fail_open = true;
  std::u16string path = u"a/b";
  EXPECT_EQ(out.OpenParentDirO(path), nullptr);
  EXPECT_FALSE(dir.Failed());
}

// ResolveSymLinks first opens ".". With no resolver, it returns that directory. With a resolver, a
// nonzero result is written to *value and the directory is returned. A zero result destroys the
// directory, returns null and records kErrNoMemory from core/file/dir.
TEST(DirDefaultsTest, ResolveSymLinks) {
  struct Resolver : symlink_resolver {
    explicit Resolver(uint64_t v) : value(v) {}
    uint64_t Resolve() override { return value; }
    uint64_t value;
  };
  BareDir dir;
  uint64_t value = 99;
  std::unique_ptr<i_dir> plain(dir.ResolveSymLinks(nullptr, &value));
  EXPECT_NE(plain, nullptr);
  EXPECT_EQ(dir.opened, u".");

  Resolver yes(5);
  std::unique_ptr<i_dir> resolved(dir.ResolveSymLinks(&yes, &value));
  EXPECT_NE(resolved, nullptr);
  EXPECT_EQ(value, 5u);
  EXPECT_FALSE(dir.Failed());

  Resolver no(0);
  EXPECT_EQ(dir.ResolveSymLinks(&no, &value), nullptr);  // the opened directory is destroyed
  EXPECT_EQ(dir.LastError().Code(), Common::kErrNoMemory);
  EXPECT_STREQ(dir.LastError().Site().file, "core/file/dir");
  ExpectSiteInsideItsMethod(dir.LastError().Site());
}

// The stub supplies only name, size and type. The defaults reuse the name as the display name and
// the size as the allocated size, give 0 for times, all ones for attributes, mode, owner and
// group, 1 for the link count, and 0 or null for the rest.
TEST(IteratorDefaultsTest, DefaultsOfTheOptionalQueries) {
  struct OneEntry : i_dir::iterator {
    void Next() override {}
    file_identifier* GetIdentifier() override { return nullptr; }
    const char16_t* GetName() override { return u"name"; }
    uint64_t GetSize() override { return 42; }
    uint32_t GetType() override { return kEntryFile; }
  } it;
  EXPECT_EQ(std::u16string(it.GetDisplayName()), u"name");
  EXPECT_EQ(it.GetAllocatedSize(), 42u);
  EXPECT_EQ(it.GetModificationTime(), 0);
  EXPECT_EQ(it.GetChangeTime(), 0);
  EXPECT_EQ(it.GetCreationTime(), 0);
  EXPECT_EQ(it.GetAccessTime(), 0);
  EXPECT_EQ(it.GetDOSAttributes(), 0xFFFFFFFFu);
  EXPECT_EQ(it.GetUnixMode(), 0xFFFFFFFFu);
  EXPECT_FALSE(it.IsHidden());
  EXPECT_EQ(it.GetUnixOwner(), 0xFFFFFFFFu);
  EXPECT_EQ(it.GetUnixGroup(), 0xFFFFFFFFu);
  EXPECT_EQ(it.GetLinkCount(), 1u);
  EXPECT_EQ(it.GetDeviceMajor(), 0u);
  EXPECT_EQ(it.GetDeviceMinor(), 0u);
  EXPECT_EQ(it.GetFileId(), 0u);
  EXPECT_EQ(it.GetSymLinkTarget(), nullptr);
  EXPECT_EQ(it.ReservedQuery5(), nullptr);
  EXPECT_EQ(it.ReservedQuery7(), nullptr);
  EXPECT_EQ(it.ReservedQuery20(), 0u);
  EXPECT_EQ(it.ReservedQuery24(), 1u);
}

// memcpy copies each tag's bytes in memory order, so each constant must lay out the four letters
// of its name in that order on the machine running the test.
TEST(IoctlTest, TagsSpellTheirNamesInMemoryOrder) {
  const struct {
    uint32_t tag;
    const char* name;
  } tags[] = {{kIoctlPad, "WPAD"},   {kIoctlSparse, "SDAT"},    {kIoctlAllocInfo, "ALCI"},
              {kIoctlPread, "PRED"}, {kIoctlReadAsync, "REAS"}, {kIoctlAdvise, "ADVS"},
              {kIoctlSwap, "SFDT"},  {kIoctlSwapStep, "SFDM"},  {kIoctlAppendMode, "SAMI"}};
  for (const auto& t : tags) {
    char bytes[4];
    std::memcpy(bytes, &t.tag, 4);
    EXPECT_EQ(std::string(bytes, 4), t.name);
  }
  // A default pad_ioctl carries size 8 and count 1 along with its tag.
  pad_ioctl pad;
  EXPECT_EQ(pad.Tag(), kIoctlPad);
  EXPECT_EQ(pad.size, 8u);
  EXPECT_EQ(pad.count, 1u);
}

// ---- CreateDirWithParents over the in-memory store.

class CreateDirWithParentsTest : public ::testing::Test {
 protected:
  // A fresh store for each test; OpenDir on it can name directories that do not exist yet, which
  // the creation tests rely on.
  std::shared_ptr<lyt_test::MemoryStore> store_ = lyt_test::MemoryStore::Create();
};

// Only /a exists; both /a/b and /a/b/c must appear, and the directory object must end with no
// failure recorded.
TEST_F(CreateDirWithParentsTest, CreatesMissingParentsOutermostFirst) {
  store_->PutDir(u"/a");
  std::unique_ptr<rio_dir> dir(store_->OpenDir(u"/a/b/c"));
  EXPECT_FALSE(CreateDirWithParents(dir.get(), nullptr).IsFailure());
  EXPECT_TRUE(store_->IsDir(u"/a/b"));
  EXPECT_TRUE(store_->IsDir(u"/a/b/c"));
  EXPECT_FALSE(dir->Failed());
}

TEST_F(CreateDirWithParentsTest, ExistingDirectoryCreatesNothing) {
  store_->PutDir(u"/a");
  // Any CreateDir would fail: success proves that none was attempted.
  store_->InjectFailure("CreateDir", Error::File(Common::kErrAccessDenied, LYT_SITE), {}, -1);
  std::unique_ptr<rio_dir> dir(store_->OpenDir(u"/a"));
  EXPECT_FALSE(CreateDirWithParents(dir.get(), nullptr).IsFailure());
}

TEST_F(CreateDirWithParentsTest, AncestorFailureIsReturnedAndNothingBelowIsCreated) {
  store_->PutDir(u"/a");
  // Only the CreateDir of /a/x fails. That error comes back, and neither /a/x nor anything below
  // it exists afterwards, so creation stops at the first failing ancestor.
  store_->InjectFailure("CreateDir", Error::File(Common::kErrAccessDenied, LYT_SITE), u"/a/x", -1);
  std::unique_ptr<rio_dir> dir(store_->OpenDir(u"/a/x/y/z"));
  Error e = CreateDirWithParents(dir.get(), nullptr);
  EXPECT_EQ(e.Code(), Common::kErrAccessDenied);
  EXPECT_FALSE(store_->Exists(u"/a/x"));
  EXPECT_FALSE(store_->Exists(u"/a/x/y"));
}

TEST_F(CreateDirWithParentsTest, TopOfTheTreeStopsTheClimb) {
  // Nothing can be created anywhere: the climb ends at the root.
  store_->InjectFailure("CreateDir", Error::File(Common::kErrAccessDenied, LYT_SITE), {}, -1);
  std::unique_ptr<rio_dir> dir(store_->OpenDir(u"/p/q"));
  // Nothing exists under the root, so the climb reaches the top, the outermost CreateDir fails,
  // and its error is returned.
  EXPECT_EQ(CreateDirWithParents(dir.get(), nullptr).Code(), Common::kErrAccessDenied);
}

}  // namespace
