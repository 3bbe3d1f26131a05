// Build step: turns the readable message table into the binary catalog and
// the ZIP archive that the library carries in its ".zip" section.
//
//   make_catalog <messages.tsv> <out.msg> <out.zip>
//
// The table holds "key<TAB>text" lines; keys must run 8, 12, 16, ... without
// gaps, so that each key is the byte offset of its entry in the catalog table.
#include <unicode/ustring.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/archive_writer.h"

namespace {

// Name of the single member in the archive.
constexpr const char* kMemberName = "lyt_backend_azure.msg";

std::u16string FromUtf8(const std::string& text, int line) {
  // One UTF-16 unit is never needed for more than one UTF-8 byte, so text.size() units are enough;
  // the extra unit leaves room for the terminator that u_strFromUTF8 writes.
  std::u16string out(text.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length,
                text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status))
    throw std::runtime_error("line " + std::to_string(line) + ": text is not valid UTF-8");
  // `length` is the number of units converted, not counting the terminator.
  out.resize(static_cast<size_t>(length));
  return out;
}

std::vector<std::u16string> ReadTable(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  std::vector<std::u16string> texts;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Lines with CRLF endings are accepted, and blank lines and '#' lines are skipped without
    // taking a key.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos)
      throw std::runtime_error("line " + std::to_string(number) + ": no tab after the key");
    // A key that is not a number makes stoul throw, and main reports it like any other error.
    const unsigned long key = std::stoul(line.substr(0, tab));
    // The n-th kept line must have key 8 + 4n: 8 for the first, 12 for the second, and so on.
    const unsigned long expected = 8 + 4 * texts.size();
    if (key != expected)
      throw std::runtime_error("line " + std::to_string(number) + ": key " + std::to_string(key) +
                               ", expected " + std::to_string(expected));
    const std::u16string text = FromUtf8(line.substr(tab + 1), number);
    // A zero unit would end the string early, because the catalog stores each string
    // zero-terminated.
    if (text.find(u'\0') != std::u16string::npos)
      throw std::runtime_error("line " + std::to_string(number) + ": text holds a zero unit");
    texts.push_back(text);
  }
  if (texts.empty()) throw std::runtime_error("the table is empty");
  return texts;
}

void WriteFile(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: make_catalog <messages.tsv> <out.msg> <out.zip>\n";
    return 2;
  }
  try {
    // The catalog is built once and written both as the bare file and as the deflated ZIP member,
    // with its true CRC.
    const std::string catalog = Catalog::BuildCatalog(ReadTable(argv[1]));
    WriteFile(argv[2], catalog);
    WriteFile(argv[3], Catalog::BuildZip({{kMemberName, catalog, 8, std::nullopt}}));
  } catch (const std::exception& e) {
    std::cerr << "make_catalog: " << argv[1] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
