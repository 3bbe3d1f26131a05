#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/common/error.h"
#include "core/common/message.h"
#include "tests/unit/catalog/zip_fixture.h"

LYT_SOURCE_FILE("tests/unit/catalog/catalog_test");

namespace {

using Catalog::BuildZip;
using Catalog::ZipMember;
using CatalogTest::FixtureDir;
using CatalogTest::SmallCatalog;
using CatalogTest::WriteFile;
using Common::GetMessage;

constexpr const char* kMember = "lyt_backend_azure.msg";

std::u16string ProductText(const std::vector<uint8_t>& catalog) {
  if (catalog.size() < 12) return u"<none>";
  uint32_t v;
  std::memcpy(&v, catalog.data() + 8, 4);
  return reinterpret_cast<const char16_t*>(catalog.data() + 8 + v);
}

// The texts this library looks up, by key.
const struct {
  uint32_t key;
  const char16_t* text;
} kUsedMessages[] = {
    {8, u"Trelvio"},
    {212, u"Failed to parse XML."},
    {216, u"Access to the file is denied."},
    {220, u"The file (folder) already exists."},
    {228, u"Error occurred while backing up."},
    {240, u"Canceled."},
    {244, u"The file has changed."},
    {248, u"Error occurred while copying the file."},
    {252, u"The file is corrupted."},
    {256, u"Error occurred while creating the file."},
    {268, u"The disk is full."},
    {280, u"The end of the file has been reached."},
    {296, u"Invalid file handle."},
    {304, u"Invalid usage."},
    {308, u"Failed to lock the file."},
    {312, u"Cannot resolve the file name."},
    {324, u"The specified file does not exist."},
    {332, u"The drive is not ready."},
    {340, u"Error occurred while opening the file."},
    {344, u"Not enough memory to complete the operation."},
    {352, u"The file is read-only."},
    {356, u"Error occurred while reading the file."},
    {360, u"Error occurred while deleting the file."},
    {364, u"Error occurred while renaming the file."},
    {368, u"Error occurred while recovering."},
    {372, u"Security error occurred while opening the file for writing."},
    {376, u"Error occurred while searching in the file."},
    {388, u"The operation is not supported."},
    {392, u"Unsupported file type."},
    {408, u"Error occurred while writing the file."},
    {412, u"Failed to parse XML received in response from network storage server."},
    {416, u"Mandatory parameter is expected."},
    {420, u"Mandatory network storage file metadata is absent."},
    {424, u"Mandatory tag is absent in XML received in response from network storage server."},
    {428, u"Serialized network storage file lock state has unrecognized format."},
    {432, u"Unexpected response has been received from network storage server."},
};

TEST(MessageCatalogTest, EveryUsedKeyGivesItsText) {
  for (const auto& m : kUsedMessages) {
    const char16_t* text = GetMessage(m.key);
    ASSERT_NE(text, nullptr) << m.key;
    EXPECT_EQ(std::u16string(text), m.text) << m.key;
    EXPECT_TRUE(Common::IsInMessageCatalog(text));
  }
  const char16_t local[] = u"Trelvio";
  EXPECT_FALSE(Common::IsInMessageCatalog(local));
}

TEST(MessageCatalogTest, BuiltCatalogHas205EntriesEachWithText) {
  auto archive = Common::OpenLibraryArchive(Common::OwnPath());
  ASSERT_TRUE(archive);
  const std::vector<uint8_t> catalog = Common::ReadCatalogMember(archive, {"en"});
  ASSERT_TRUE(Common::IsValidCatalog(catalog));
  uint32_t first;
  std::memcpy(&first, catalog.data() + 8, 4);
  const uint32_t entries = first / 4;  // the table ends where the first string begins
  EXPECT_EQ(entries, 205u);
  for (uint32_t i = 0; i < entries; ++i) {
    const char16_t* text = GetMessage(8 + 4 * i);
    EXPECT_GT(std::char_traits<char16_t>::length(text), 0u) << "key " << 8 + 4 * i;
  }
}

TEST(MessageCatalogTest, FileErrorsCarryTheirCatalogText) {
  struct Case {
    uint32_t code;
    const char16_t* text;
  } cases[] = {
      {Common::kErrRead, u"Error occurred while reading the file."},
      {Common::kErrNotSupported, u"The operation is not supported."},
      {Common::kErrMissingTag,
       u"Mandatory tag is absent in XML received in response from network storage server."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Common::Error::File(c.code, LYT_SITE).GetMessageText(), c.text) << c.code;
}

TEST(LibraryArchiveTest, SideFileNames) {
  struct Case {
    const char* library;
    const char* side;
  } cases[] = {
      {"/opt/x/liblyt_backend_azure.so", "/opt/x/liblyt_backend_azure.dat"},
      {"/opt/x/lib.so.1", "/opt/x/lib.so.dat"},
      {"/opt/x.d/lyt_unit_tests", "/opt/x.d/lyt_unit_tests.dat"},
      {"/opt/x/.hidden", "/opt/x/.dat"},
      {".hidden", ".hidden.dat"},
      {"plain", "plain.dat"},
  };
  for (const Case& c : cases) EXPECT_EQ(Common::SideFileName(c.library), c.side) << c.library;
}

TEST(LibraryArchiveTest, OwnPathIsAbsoluteAndNormalised) {
  char cwd[PATH_MAX];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  char exe[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  struct Case {
    const char* loader;
    std::string expected;
  } cases[] = {
      {"/a/./b//c/../lib.so", "/a/b/lib.so"},
      {"/../a/..", "/"},
      {"x/./../y/lib.so", std::string(cwd) + "/y/lib.so"},
      {"lyt_unit_tests", exe},  // a bare name: the main program
      {nullptr, exe},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Common::ResolveOwnPath(c.loader), c.expected) << (c.loader ? c.loader : "null");

  char own[PATH_MAX], real_exe[PATH_MAX];
  ASSERT_TRUE(realpath(Common::OwnPath().c_str(), own));
  ASSERT_TRUE(realpath(exe, real_exe));
  EXPECT_STREQ(own, real_exe);
}

TEST(LibraryArchiveTest, SideFileIsPreferredOverTheSectionInsideTheLibrary) {
  const std::string dir = FixtureDir("side_file");
  const std::string library = dir + "/libfake.so";
  // A "library" whose archive sits after other bytes, as a section would.
  WriteFile(library, std::string(4096, '\x7f') +
                         BuildZip({{kMember, SmallCatalog(u"from section"), 8, std::nullopt}}));
  ::unlink((dir + "/libfake.dat").c_str());
  auto archive = Common::OpenLibraryArchive(library);
  ASSERT_TRUE(archive);
  EXPECT_EQ(ProductText(Common::ReadCatalogMember(archive, {"en"})), u"from section");

  WriteFile(dir + "/libfake.dat",
            BuildZip({{kMember, SmallCatalog(u"from side file"), 0, std::nullopt}}));
  archive = Common::OpenLibraryArchive(library);
  ASSERT_TRUE(archive);
  EXPECT_EQ(ProductText(Common::ReadCatalogMember(archive, {"en"})), u"from side file");

  EXPECT_FALSE(Common::OpenLibraryArchive(dir + "/missing.so"));

  // Paths are bytes: any byte sequence reaches the file, valid UTF-8 or not.
  const std::string odd = dir + "/caf\xC3\xA9";
  ::mkdir(odd.c_str(), 0755);
  WriteFile(odd + "/lib\xFF.dat",
            BuildZip({{kMember, SmallCatalog(u"odd name"), 8, std::nullopt}}));
  archive = Common::OpenLibraryArchive(odd + "/lib\xFF.so");
  ASSERT_TRUE(archive);
  EXPECT_EQ(ProductText(Common::ReadCatalogMember(archive, {"en"})), u"odd name");
}

TEST(CatalogMemberTest, LanguageFolderFirstThenTheRoot) {
  Common::Error error;
  auto full = CatalogTest::OpenMemoryArchive(
      BuildZip({{"de/lyt_backend_azure.msg", SmallCatalog(u"de"), 8, std::nullopt},
                {kMember, SmallCatalog(u"root"), 8, std::nullopt},
                {"zh/LYT_BACKEND_AZURE.MSG", SmallCatalog(u"zh"), 8, std::nullopt}}),
      error);
  auto root_only = CatalogTest::OpenMemoryArchive(
      BuildZip({{kMember, SmallCatalog(u"root"), 8, std::nullopt}}), error);
  auto no_root = CatalogTest::OpenMemoryArchive(
      BuildZip({{"de/lyt_backend_azure.msg", SmallCatalog(u"de"), 8, std::nullopt}}), error);
  ASSERT_TRUE(full && root_only && no_root);
  struct Case {
    std::shared_ptr<Common::zip_file_state> archive;
    std::vector<std::string> languages;
    std::u16string expected;
  } cases[] = {
      {full, {"de"}, u"de"},         {full, {"zh_TW", "zh"}, u"zh"},
      {full, {"en", "de"}, u"root"},  // "en" is the root member
      {full, {"fr"}, u"root"},       {full, {}, u"root"},
      {root_only, {"de"}, u"root"},  {no_root, {"fr"}, u"<none>"},
  };
  for (const Case& c : cases) {
    std::string langs;
    for (const auto& l : c.languages) langs += l + ",";
    EXPECT_EQ(ProductText(Common::ReadCatalogMember(c.archive, c.languages)), c.expected) << langs;
  }
}

// The first message lookup of a fresh process, through the library path the
// process believes is its own. Each case runs in a child process, which reads
// its language files from the fixture directory (absent unless a case writes
// them) instead of the machine's, so the machine's settings change nothing.
class CatalogLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, catalog not yet loaded
  }

  // In the child, before the first lookup.
  static void UseLibrary(const std::string& library) {
    const std::string dir = library.substr(0, library.rfind('/'));
    Common::SetLanguageFilesForTest(dir + "/product_i18n", dir + "/system_i18n");
    Common::SetOwnPathForTest(library);
  }

  // A library path in a fresh fixture directory, with `side` as its side file
  // (none when empty) and `library` as the library's own bytes (none when empty).
  std::string Library(const std::string& name, const std::string& side,
                      const std::string& library = std::string()) {
    const std::string dir = FixtureDir(name);
    const std::string path = dir + "/liblyt.so";
    for (const char* file : {"/liblyt.so", "/liblyt.dat", "/product_i18n", "/system_i18n"})
      ::unlink((dir + file).c_str());
    if (!side.empty()) WriteFile(dir + "/liblyt.dat", side);
    if (!library.empty()) WriteFile(path, library);
    return path;
  }
};

std::string PatchedCatalog(size_t at, uint32_t value) {
  std::string c = SmallCatalog(u"bad");
  Catalog::SetU32(c, at, value);
  return c;
}

TEST_F(CatalogLoadTest, MissingOrDamagedCatalogAbortsAtTheFirstLookup) {
  const std::string good = SmallCatalog(u"good");
  struct Case {
    const char* name;
    std::string side;
  } cases[] = {
      {"wrong_mark", BuildZip({{kMember, PatchedCatalog(4, 210), 8, std::nullopt}})},
      {"wrong_size", BuildZip({{kMember, PatchedCatalog(0, good.size() + 2), 8, std::nullopt}})},
      {"too_short", BuildZip({{kMember, std::string("\x07\0\0\0\xd3\0\0", 7), 0, std::nullopt}})},
      {"bad_crc", BuildZip({{kMember, good, 8, 1u}})},
      {"other_member", BuildZip({{"other.msg", good, 8, std::nullopt}})},
      // A side file of a few hundred bytes whose member claims almost 4 GB.
      {"size_beyond_archive",
       CatalogTest::WithRecordedSizes(BuildZip({{kMember, good, 0, std::nullopt}}), 0xFFFFFFF0,
                                      0xFFFFFFF0)},
      {"not_an_archive", std::string(1000, 'x')},
      {"nothing", ""},
  };
  for (const Case& c : cases) {
    const std::string library = Library(std::string("abort_") + c.name, c.side);
    EXPECT_DEATH(
        {
          UseLibrary(library);
          GetMessage(8);
        },
        "no valid message catalog")
        << c.name;
  }
}

TEST_F(CatalogLoadTest, LookupsUseTheLanguageFolderOfLang) {
  const std::string side =
      BuildZip({{kMember, SmallCatalog(u"root"), 8, std::nullopt},
                {"DE/Lyt_Backend_Azure.MSG", SmallCatalog(u"german"), 8, std::nullopt}});
  const std::string library = Library("language", side);
  // A language file: five bytes the reader skips, then the locale name.
  static constexpr const char* kGermanFile = "12345de_DE";
  struct Case {
    const char* lang;
    const char16_t* expected;
    const char* system_file;  // the language file's content, if there is one
  } cases[] = {{"de_DE.UTF-8", u"german", nullptr},
               {"fr_FR", u"root", nullptr},
               {nullptr, u"root", nullptr},
               {"fr_FR", u"german", kGermanFile}};  // the file wins over LANG
  const std::string system_file = library.substr(0, library.rfind('/')) + "/system_i18n";
  for (const Case& c : cases) {
    ::unlink(system_file.c_str());
    if (c.system_file) WriteFile(system_file, c.system_file);
    EXPECT_EXIT(
        {
          UseLibrary(library);
          if (c.lang)
            setenv("LANG", c.lang, 1);
          else
            unsetenv("LANG");
          errno = 77;
          const char16_t* text = GetMessage(8);
          const bool ok = text && std::u16string(text) == c.expected && errno == 77 &&
                          std::u16string(GetMessage(12)) == u"second";
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.lang ? c.lang : "unset");
  }
}

TEST_F(CatalogLoadTest, TheArchiveInsideTheLibraryServesWithoutASideFile) {
  const std::string library = Library(
      "section", "",
      std::string(10000, '\x01') + BuildZip({{kMember, SmallCatalog(u"inside"), 8, std::nullopt}}));
  EXPECT_EXIT(
      {
        UseLibrary(library);
        const char16_t* text = GetMessage(8);
        std::_Exit(text && std::u16string(text) == u"inside" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
