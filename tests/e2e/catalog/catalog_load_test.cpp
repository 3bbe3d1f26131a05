// The built library loads its catalog from its own file at the first message
// lookup, preferring a side file, and aborts the process when neither holds
// a valid one. A mount
// with a configuration file that does not exist makes the first lookup (its
// error carries a catalog text). Each case runs in a child process that loads
// a copy of the library from its own directory.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/archive_writer.h"
#include "lytfs.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Completion {
  std::mutex mutex;  // guards done and status (set by the library's thread)
  std::condition_variable changed;
  bool done = false;
  uint32_t status = 0;
};

// In the child: loads the library copy, mounts a missing configuration and
// exits 0 when the mount reports a failure status.
[[noreturn]] void MountMissingConfiguration(const std::string& library, const std::string& dir) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) std::_Exit(3);
  auto mount = reinterpret_cast<lytfs_mount_fn>(dlsym(handle, "lytfs_mount"));
  if (!mount) std::_Exit(4);
  const std::string config = dir + "/missing.xml";
  lytfs_params_t params{config.c_str()};
  lytfs_mount_t record{};
  static Completion completion;
  mount(
      &params, &record,
      [](void*, uint32_t status) {
        std::lock_guard<std::mutex> lock(completion.mutex);
        completion.status = status;
        completion.done = true;
        completion.changed.notify_all();
      },
      nullptr);
  std::unique_lock<std::mutex> lock(completion.mutex);
  if (!completion.changed.wait_for(lock, std::chrono::seconds(30), [] { return completion.done; }))
    std::_Exit(5);
  std::_Exit(completion.status != 0 ? 0 : 6);
}

class CatalogLoadE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string& name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = std::string(LYT_SO_PATH);
    dir_ = dir_.substr(0, dir_.rfind('/')) + "/catalog_e2e_" + name;
    mkdir(dir_.c_str(), 0755);
    library_ = dir_ + "/liblyt_backend_azure.so";
    WriteAll(library_, ReadAll(LYT_SO_PATH));
    unlink((dir_ + "/liblyt_backend_azure.dat").c_str());
  }

  void WriteSideFile(const std::string& catalog) {
    WriteAll(dir_ + "/liblyt_backend_azure.dat",
             Catalog::BuildZip({{"lyt_backend_azure.msg", catalog, 8, std::nullopt}}));
  }

  std::string dir_;
  std::string library_;
};

TEST_F(CatalogLoadE2eTest, OwnSectionServesTheFirstLookup) {
  EXPECT_EXIT(MountMissingConfiguration(library_, dir_), ::testing::ExitedWithCode(0), "");
}

TEST_F(CatalogLoadE2eTest, SideFileIsUsedInsteadOfTheSection) {
  // Break the copy's own archive: its end record no longer has its signature.
  std::string bytes = ReadAll(library_);
  const size_t record = bytes.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(record, std::string::npos);
  bytes[record + 3] = '\x07';
  WriteAll(library_, bytes);
  EXPECT_DEATH(MountMissingConfiguration(library_, dir_), "no valid message catalog");

  // A side file with an entry for every key of the library's catalog.
  WriteSideFile(Catalog::BuildCatalog(std::vector<std::u16string>(205, u"side text")));
  EXPECT_EXIT(MountMissingConfiguration(library_, dir_), ::testing::ExitedWithCode(0), "");
}

// A side file that holds no valid catalog (a damaged catalog, a file that is
// no archive, an empty one) gives way to the archive in the library's own
// file instead of taking the host process down; only when that one is broken
// too does the first lookup abort.
TEST_F(CatalogLoadE2eTest, DamagedSideFileGivesWayToTheOwnSection) {
  std::string catalog = Catalog::BuildCatalog(std::vector<std::u16string>(205, u"side text"));
  Catalog::SetU32(catalog, 4, 212);  // not the format mark
  const std::string side_files[] = {
      Catalog::BuildZip({{"lyt_backend_azure.msg", catalog, 8, std::nullopt}}),
      std::string(1000, 'x'),
      "",
  };
  for (const std::string& side : side_files) {
    WriteAll(dir_ + "/liblyt_backend_azure.dat", side);
    EXPECT_EXIT(MountMissingConfiguration(library_, dir_), ::testing::ExitedWithCode(0), "")
        << side.size() << " bytes of side file";
  }
  std::string bytes = ReadAll(library_);
  const size_t record = bytes.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(record, std::string::npos);
  bytes[record + 3] = '\x07';
  WriteAll(library_, bytes);
  EXPECT_DEATH(MountMissingConfiguration(library_, dir_), "no valid message catalog");
}

}  // namespace
