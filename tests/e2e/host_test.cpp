// The stand-in host against the built shared library.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/lyt_host.h"

namespace {

// Loads the library at LYT_SO_PATH; a failure is recorded as non-fatal with the loader's error
// text and null is returned, so callers must ASSERT_TRUE before use.
std::unique_ptr<LytHost::Library> LoadBuiltLibrary() {
  std::string error;
  auto library = LytHost::Library::Load(LYT_SO_PATH, &error);
  EXPECT_TRUE(library) << error;
  return library;
}

// A missing file must both fail the load and fill in the error text.
TEST(HostLibrary, LoadReportsMissingFile) {
  std::string error;
  EXPECT_FALSE(LytHost::Library::Load("/nonexistent/liblyt_backend_azure.so", &error));
  EXPECT_FALSE(error.empty());
}

TEST(HostLibrary, MountWithMissingConfigurationFailsAndLeavesRecord) {
  auto library = LoadBuiltLibrary();
  ASSERT_TRUE(library);
  for (const char* config : {"/nonexistent/lyt-config.xml", static_cast<const char*>(nullptr)}) {
    LytHost::Session session(*library);
    // The record is filled with 0xA5 first, so the memcmp below shows that a failed mount, whether
    // from a missing file or a null path, wrote nothing into it.
    std::memset(session.mutable_record(), 0xA5, sizeof(lytfs_mount_t));
    uint32_t status = session.Mount(config);
    EXPECT_NE(status, LYTFS_OK) << (config ? config : "(null)");
    std::vector<unsigned char> expected(sizeof(lytfs_mount_t), 0xA5);
    EXPECT_EQ(std::memcmp(&session.record(), expected.data(), expected.size()), 0);
  }
}

// Known codes print as their name followed by the code padded to eight hex digits, as 0x4001f
// shows; unknown codes print as the padded hex alone.
TEST(HostStatus, NamesKnownAndUnknownCodes) {
  EXPECT_EQ(LytHost::StatusName(0), "LYTFS_OK (0x00000000)");
  EXPECT_EQ(LytHost::StatusName(0x02850004), "LYTFS_ERR_OBJECTS_OPEN (0x02850004)");
  EXPECT_EQ(LytHost::StatusName(0x4001f), "LYTFS_ERR_INVALID_USAGE (0x0004001f)");
  EXPECT_EQ(LytHost::StatusName(0x12345678), "0x12345678");
}

// Builds a readdir buffer from (id, type, name) entries, optionally ended.
std::vector<unsigned char> DirBuffer(const std::vector<LytHost::DirEntry>& entries, bool end) {
  std::vector<unsigned char> out;
  for (const auto& e : entries) {
    // Each entry is written as the 8-byte id at offset 0, the 2-byte name size (counting the
    // terminator, so "a.txt" gives 6) at 8, the type byte at 10 and the name from 11, in host byte
    // order.
    size_t pos = out.size();
    uint16_t name_size = static_cast<uint16_t>(e.name.size() + 1);
    out.resize(pos + LYTFS_DIRENT_NAME_OFFSET + name_size);
    std::memcpy(&out[pos], &e.id, 8);
    std::memcpy(&out[pos + 8], &name_size, 2);
    out[pos + 10] = e.type;
    std::memcpy(&out[pos + 11], e.name.c_str(), name_size);
  }
  // The end record is LYTFS_DIRENT_END_SIZE zero bytes.
  if (end) out.resize(out.size() + LYTFS_DIRENT_END_SIZE, 0);
  return out;
}

TEST(HostDirEntries, ParsesEntriesAndEndRecord) {
  std::vector<LytHost::DirEntry> in = {{7, LYTFS_DT_REG, "a.txt"}, {9, LYTFS_DT_DIR, "sub"}};
  struct Case {
    bool end;
    int trim;  // bytes cut from the end
    bool ok;
    bool saw_end;
    size_t count;
  } cases[] = {
      {true, 0, true, true, 2},
      {false, 0, true, false, 2},
      {true, 1, false, false, 2},   // truncated end record
      {false, 1, false, false, 1},  // name runs past the end
  };
  for (const Case& c : cases) {
    auto buffer = DirBuffer(in, c.end);
    std::vector<LytHost::DirEntry> out;
    bool end = false;
    // Trimming one byte either cuts the end record, leaving both entries parsed, or cuts the
    // terminator of "sub", leaving only "a.txt"; either way the parse fails.
    EXPECT_EQ(LytHost::ParseDirEntries(buffer.data(), buffer.size() - c.trim, &out, &end), c.ok);
    EXPECT_EQ(end, c.saw_end);
    ASSERT_EQ(out.size(), c.count);
    EXPECT_EQ(out[0].id, 7u);
    EXPECT_EQ(out[0].name, "a.txt");
    if (c.count == 2) {
      EXPECT_EQ(out[1].type, LYTFS_DT_DIR);
    }
  }
}

}  // namespace
