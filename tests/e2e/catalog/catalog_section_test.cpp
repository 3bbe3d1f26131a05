// The built shared library carries its message catalog: a ZIP archive in a
// non-loaded section ".zip" at the end of the file, read here with the
// library's own archive reader pointed at the library file.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "catalog/archive_writer.h"
#include "core/file/zipfile.h"

namespace {

constexpr const char* kLibrary = LYT_SO_PATH;

// Returns the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Result of a section lookup; header stays zero-filled when found is false.
struct Section {
  bool found = false;
  Elf64_Shdr header{};
};

// Walks the section header table and compares each section's name, read from the section-name
// string table, with name; a later match overwrites an earlier one, so the last section of that
// name wins. A file shorter than an ELF header, or one whose table runs past its end, gives not
// found.
Section FindSection(const std::string& file, const char* name) {
  Section result;
  const auto* ehdr = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  if (file.size() < sizeof *ehdr ||
      ehdr->e_shoff + ehdr->e_shnum * sizeof(Elf64_Shdr) > file.size())
    return result;
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + ehdr->e_shoff);
  const Elf64_Shdr& names = sections[ehdr->e_shstrndx];
  for (int i = 0; i < ehdr->e_shnum; ++i) {
    if (std::strcmp(file.data() + names.sh_offset + sections[i].sh_name, name) == 0) {
      result.found = true;
      result.header = sections[i];
    }
  }
  return result;
}

// Reads the 4-byte distance stored at byte key and returns the zero-terminated UTF-16 text that
// starts that many bytes after key: key 8 with distance d gives the text at byte 8 + d.
std::u16string Text(const std::vector<uint8_t>& catalog, uint32_t key) {
  uint32_t distance;
  std::memcpy(&distance, catalog.data() + key, 4);
  return reinterpret_cast<const char16_t*>(catalog.data() + key + distance);
}

TEST(CatalogSectionTest, SectionIsNotLoadedAndSitsWithinTheSearchedTail) {
  const std::string file = ReadAll(kLibrary);
  const Section zip = FindSection(file, ".zip");
  ASSERT_TRUE(zip.found);
  // A clear SHF_ALLOC flag and a zero address mean the loader reserves no memory for the section.
  EXPECT_EQ(zip.header.sh_flags & SHF_ALLOC, 0u);
  EXPECT_EQ(zip.header.sh_addr, 0u);
  // The reader searches the last 64 KiB of the file for the end record.
  EXPECT_LE(file.size() - (zip.header.sh_offset + zip.header.sh_size), 65535u);
  const auto* ehdr = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  const auto* segments = reinterpret_cast<const Elf64_Phdr*>(file.data() + ehdr->e_phoff);
  // Each PT_LOAD segment must lie wholly before or wholly after the archive's byte range, so
  // loading the library maps no part of it.
  for (int i = 0; i < ehdr->e_phnum; ++i) {
    if (segments[i].p_type != PT_LOAD) continue;
    EXPECT_TRUE(zip.header.sh_offset >= segments[i].p_offset + segments[i].p_filesz ||
                zip.header.sh_offset + zip.header.sh_size <= segments[i].p_offset)
        << "segment " << i << " maps the archive";
  }
}

TEST(CatalogSectionTest, LibraryArchiveHoldsTheCatalog) {
  // A side file would be read in place of the section, so the test first requires that none
  // exists.
  ASSERT_NE(access(Common::SideFileName(kLibrary).c_str(), F_OK), 0)
      << "a side file next to the built library would hide its section";
  auto archive = Common::OpenLibraryArchive(kLibrary);
  ASSERT_TRUE(archive);
  // The archive the reader finds must begin at the section's file offset.
  EXPECT_EQ(archive->base, FindSection(ReadAll(kLibrary), ".zip").header.sh_offset);

  const std::vector<uint8_t> catalog = Common::ReadCatalogMember(archive, {"de", "en"});
  ASSERT_TRUE(Common::IsValidCatalog(catalog));
  uint32_t first;
  // Keys are 4-byte entries from byte 8 up to the first text, so the first key's distance over 4
  // counts them: 205 entries put the first text 820 bytes past byte 8.
  std::memcpy(&first, catalog.data() + 8, 4);
  EXPECT_EQ(first / 4, 205u);  // entries: the table ends where the first string begins
  const struct {
    uint32_t key;
    const char16_t* text;
  } samples[] = {
      {8, u"Trelvio"},
      {252, u"The file is corrupted."},
      {324, u"The specified file does not exist."},
      {388, u"The operation is not supported."},
      {432, u"Unexpected response has been received from network storage server."},
  };
  for (const auto& s : samples) EXPECT_EQ(Text(catalog, s.key), s.text) << s.key;
}

TEST(CatalogSectionTest, SideFileOverridesTheSectionOfACopiedLibrary) {
  // A directory named after the process id keeps parallel runs apart.
  const std::string dir = testing::TempDir() + "lyt_catalog_e2e_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string copy = dir + "/liblyt_backend_azure.so";
  {
    std::ofstream out(copy, std::ios::binary);
    out << ReadAll(kLibrary);
  }
  // With no side file yet, the copy reads the catalog from its own section.
  auto archive = Common::OpenLibraryArchive(copy);
  ASSERT_TRUE(archive);
  EXPECT_EQ(Text(Common::ReadCatalogMember(archive, {"en"}), 8), u"Trelvio");

  // The side file carries the copy's base name and sits beside it; reopening the archive picks it
  // up, so key 8 of its single-entry catalog now reads the new text.
  const std::string side = dir + "/liblyt_backend_azure.dat";
  {
    std::ofstream out(side, std::ios::binary);
    out << Catalog::BuildZip(
        {{"lyt_backend_azure.msg", Catalog::BuildCatalog({u"Overridden"}), 8, std::nullopt}});
  }
  archive = Common::OpenLibraryArchive(copy);
  ASSERT_TRUE(archive);
  EXPECT_EQ(Text(Common::ReadCatalogMember(archive, {"en"}), 8), u"Overridden");
  // The files go first because rmdir removes only an empty directory.
  unlink(side.c_str());
  unlink(copy.c_str());
  rmdir(dir.c_str());
}

}  // namespace
