// Build step: adds a file to a linked ELF64 object as a non-loaded section,
// placed at the very end of the file (followed only by the section header
// table), where a reader that searches the last 64 KiB of the file for a ZIP
// end record can find it.
//
//   embed_section <elf file> <section name> <content file>
//
// The object's existing bytes stay where they are: the section name table and
// the section header table are rewritten after the end of the file, and the
// ELF header is pointed at them.
#include <elf.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Pad(std::string& out, size_t alignment) {
  while (out.size() % alignment) out.push_back('\0');
}

std::string Embed(std::string elf, const std::string& name, const std::string& content) {
  Elf64_Ehdr header;
  if (elf.size() < sizeof header) throw std::runtime_error("not an ELF file");
  std::memcpy(&header, elf.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB)
    throw std::runtime_error("not a little-endian ELF64 file");
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
      header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum ||
      header.e_shoff + header.e_shnum * sizeof(Elf64_Shdr) > elf.size())
    throw std::runtime_error("unsupported section header table");

  std::vector<Elf64_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), elf.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_offset + names.sh_size > elf.size())
    throw std::runtime_error("section name table out of the file");
  std::string name_table = elf.substr(names.sh_offset, names.sh_size);
  for (const Elf64_Shdr& s : sections)
    if (s.sh_name < name_table.size() && name == name_table.c_str() + s.sh_name)
      throw std::runtime_error("the file already has a section " + name);

  Elf64_Shdr added{};
  added.sh_name = static_cast<Elf64_Word>(name_table.size());
  name_table += name;
  name_table.push_back('\0');

  Pad(elf, 8);
  names.sh_offset = elf.size();
  names.sh_size = name_table.size();
  elf += name_table;

  Pad(elf, 8);
  added.sh_type = SHT_PROGBITS;
  added.sh_flags = 0;  // not allocated: never mapped into memory
  added.sh_offset = elf.size();
  added.sh_size = content.size();
  added.sh_addralign = 1;
  elf += content;
  sections.push_back(added);

  Pad(elf, 8);
  header.e_shoff = elf.size();
  header.e_shnum = static_cast<Elf64_Half>(sections.size());
  elf.append(reinterpret_cast<const char*>(sections.data()), sections.size() * sizeof(Elf64_Shdr));
  std::memcpy(elf.data(), &header, sizeof header);
  return elf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_section <elf file> <section name> <content file>\n";
    return 2;
  }
  try {
    const std::string target = argv[1];
    const std::string result = Embed(ReadAll(target), argv[2], ReadAll(argv[3]));
    struct stat info;
    if (::stat(target.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + target);
    const std::string temporary = target + ".embedding";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out.write(result.data(), static_cast<std::streamsize>(result.size()));
      if (!out.flush()) throw std::runtime_error("cannot write " + temporary);
    }
    // The replacement keeps the target's permissions.
    if (::chmod(temporary.c_str(), info.st_mode & 07777) != 0 ||
        std::rename(temporary.c_str(), target.c_str()) != 0)
      throw std::runtime_error("cannot replace " + target);
  } catch (const std::exception& e) {
    std::cerr << "embed_section: " << argv[1] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
