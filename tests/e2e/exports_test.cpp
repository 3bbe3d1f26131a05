// The built shared library exports exactly its two entry points: nothing
// else (C++ runtime pieces, helpers, the checked close and fclose) may reach
// the host's symbol namespace.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

struct DynamicSymbols {
  std::set<std::string> defined;    // defined and not local: what the file exports
  std::set<std::string> undefined;  // what the file imports
};

// The .dynsym table of an ELF64 file.
DynamicSymbols ReadDynamicSymbols(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  DynamicSymbols names;
  if (file.size() < sizeof(Elf64_Ehdr)) {
    ADD_FAILURE() << "cannot read " << path;
    return names;
  }
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_shoff + header->e_shnum * sizeof(Elf64_Shdr) > file.size()) {
    ADD_FAILURE() << path << " is not a well-formed ELF64 file";
    return names;
  }
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + header->e_shoff);
  bool found = false;
  for (int i = 0; i < header->e_shnum; ++i) {
    const Elf64_Shdr& table = sections[i];
    if (table.sh_type != SHT_DYNSYM) continue;
    found = true;
    const Elf64_Shdr& strings = sections[table.sh_link];
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file.data() + table.sh_offset);
    const size_t count = table.sh_size / sizeof(Elf64_Sym);
    for (size_t s = 1; s < count; ++s) {
      const Elf64_Sym& symbol = symbols[s];
      const char* name = file.data() + strings.sh_offset + symbol.st_name;
      if (symbol.st_shndx == SHN_UNDEF) {
        names.undefined.insert(name);
      } else if (ELF64_ST_BIND(symbol.st_info) != STB_LOCAL) {
        names.defined.insert(name);
      }
    }
  }
  EXPECT_TRUE(found) << path << " has no .dynsym";
  return names;
}

TEST(ExportsTest, OnlyTheTwoEntryPointsAreExported) {
  const DynamicSymbols symbols = ReadDynamicSymbols(LYT_SO_PATH);
  EXPECT_EQ(symbols.defined, (std::set<std::string>{"lytfs_mount", "lytfs_umount"}));
  // Every close and fclose of the library goes through its checked versions,
  // which find the C library's at run time: none is imported directly.
  EXPECT_EQ(symbols.undefined.count("close"), 0u);
  EXPECT_EQ(symbols.undefined.count("fclose"), 0u);
}

// The library's checked close and fclose are its own: the process that loads
// it keeps the C library's, so closing an invalid descriptor there is an
// ordinary EBADF, not an abort.
TEST(ExportsTest, LoadingLeavesTheProcessCloseAlone) {
  void* library = dlopen(LYT_SO_PATH, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_NE(dlsym(library, "lytfs_mount"), nullptr);
  EXPECT_NE(dlsym(library, "lytfs_umount"), nullptr);
  for (const char* name : {"close", "fclose"}) {
    void* function = dlsym(library, name);
    Dl_info info{};
    ASSERT_NE(function, nullptr) << name;
    ASSERT_NE(dladdr(function, &info), 0) << name;
    EXPECT_EQ(std::strstr(info.dli_fname, "lyt_backend_azure"), nullptr)
        << name << " resolves into " << info.dli_fname;
  }
  errno = 0;
  EXPECT_EQ(close(-1), -1);
  EXPECT_EQ(errno, EBADF);
  // The library stays mapped after dlclose: its threads may still be running
  // its code when the host lets go of it.
  dlclose(library);
  void* still_loaded = dlopen(LYT_SO_PATH, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still_loaded, nullptr);
  if (still_loaded) dlclose(still_loaded);
}

}  // namespace
