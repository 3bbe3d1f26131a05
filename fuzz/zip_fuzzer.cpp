// The archive reader over an arbitrary file: the end record and central
// directory, a walk over every member with its name, each member read to its
// end (inflated and checked), the archive as a directory, and the catalog
// lookup that runs at start-up. Every failure must come back as an error;
// a member that reads to its end delivers exactly its recorded size. The
// archive opened as a file of a directory (as the library opens its side
// file) reads exactly like the same bytes served from memory.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/file/zipfile.h"
#include "fuzz/fuzz_check.h"
#include "tests/support/memory_dir.h"

using namespace Common;

namespace {

class MemorySource final : public zip_source {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  Error ReadAt(uint64_t offset, void* buffer, size_t size, size_t& done) override {
    done = 0;
    if (offset >= size_) return Success();
    done = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
    std::memcpy(buffer, data_ + offset, done);
    return Success();
  }
  Error GetSize(uint64_t& size) override {
    size = size_;
    return Success();
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Members and bytes read per input stay bounded whatever sizes the archive
// claims (a small deflated member can expand a thousandfold).
constexpr uint32_t kMaxMembers = 64;
constexpr uint64_t kMaxBytesPerMember = 1 << 20;

void ReadMember(const std::shared_ptr<zip_file_state>& state, const zip_entry& entry,
                fuzz::PieceSizes& sizes) {
  zip_member_reader reader;
  if (reader.Open(state, entry).IsFailure()) return;
  FUZZ_CHECK(reader.Size() == entry.uncompressed_size);
  std::vector<uint8_t> buffer(64);
  uint64_t total = 0;
  while (total < kMaxBytesPerMember) {
    size_t done = 0;
    const size_t want = sizes.Next() * 4;
    Error error = reader.Read(buffer.data(), want, done);
    FUZZ_CHECK(done <= want);
    total += done;
    if (error.IsFailure()) return;
    if (done == 0) {
      // The end: the whole recorded size arrived and its checksum matched.
      FUZZ_CHECK(total == entry.uncompressed_size);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Error error;
  std::shared_ptr<zip_file_state> state =
      ReadZipArchive(std::make_unique<MemorySource>(data, size), error);
  // The same bytes as a file of a directory, as the library opens its side file.
  auto store = lyt_test::MemoryStore::Create();
  store->PutDir(u"/lib");
  store->PutFile(u"/lib/a.dat", std::string(fuzz::AsText(data, size)));
  std::unique_ptr<rio_dir> lib(store->OpenDir(u"/lib"));
  Error file_error;
  std::unique_ptr<zip_file_impl> from_file(OpenZipDir(lib.get(), u"a.dat", file_error));
  if (!state) {
    FUZZ_CHECK(error.IsFailure() && !from_file && file_error.Code() == error.Code());
    return 0;
  }
  FUZZ_CHECK(from_file);
  fuzz::PieceSizes sizes(data, size);

  uint32_t walked = 0;
  for (zip_cursor cursor(state); cursor.Valid() && walked < kMaxMembers; cursor.Next(), ++walked) {
    FUZZ_CHECK(cursor.Index() == walked);
    ZipNameToUtf16(cursor.Entry());
    ReadMember(state, cursor.Entry(), sizes);
  }

  // The archive as a directory: list it and open members by their names.
  zip_file_impl dir(state);
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  uint32_t listed = 0;
  while (it && !it->Failed() && listed++ < kMaxMembers) {
    const char16_t* name = it->GetName();
    if (!name || it->Failed()) break;
    it->GetSize();
    it->GetType();
    std::unique_ptr<si_file> member(dir.OpenI(std::u16string(name), true));
    if (member) {
      uint8_t buffer[256];
      size_t got = 0;
      member->Read(buffer, sizeof buffer, &got);
      FUZZ_CHECK(got <= sizeof buffer);
    } else {
      FUZZ_CHECK(dir.Failed());
      dir.ClearLastError();
    }
    it->Next();
  }

  uint32_t index = 0;
  zip_entry entry;
  Error find_error;
  FindZipEntry(state, kCatalogMemberName, index, entry, find_error);
  const std::vector<std::string> languages{"de_DE", "de", "en"};
  const std::vector<uint8_t> catalog = ReadCatalogMember(state, languages);
  IsValidCatalog(catalog);

  const zip_file_state& other = *from_file->State();
  FUZZ_CHECK(other.base == state->base && other.entry_count == state->entry_count &&
             other.central_dir == state->central_dir);
  FUZZ_CHECK(ReadCatalogMember(from_file->State(), languages) == catalog);
  return 0;
}
