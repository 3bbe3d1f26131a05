// Mounting the test run's emulator through the stand-in host: configuration
// files that point at the emulator's port, fresh container names, and a
// helper that lists a directory through opendir/readdir/closedir.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/lyt_host.h"
#include "tests/e2e/core/emulator.h"

namespace LytTest {

// A fresh directory under the temporary directory, removed with its files.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lyt-mount-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~ScratchDir() {
    if (!path_.empty()) [[maybe_unused]]
      int rc = std::system(("rm -rf '" + path_ + "'").c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The parts of an emulator configuration a test varies.
struct EmulatorMountOptions {
  std::string home_path;  // empty: the account root
  bool administrator = false;
  std::string lock_directory;   // empty: no lock storage
  std::string api_version;      // empty: the default
  std::string client_settings;  // inner XML of "ClientSettings", if any
};

// An emulator configuration for the plain-HTTP emulator of this test run.
inline std::string EmulatorConfiguration(const EmulatorMountOptions& options) {
  std::string xml = "<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>";
  xml += "<Endpoint><Server>127.0.0.1</Server><Port>" + std::to_string(EmulatorPort("http")) +
         "</Port></Endpoint>";
  xml += "<UserSettings>";
  if (!options.home_path.empty()) xml += "<HomePath>" + options.home_path + "</HomePath>";
  xml += std::string("<Administrator>") + (options.administrator ? "1" : "0") +
         "</Administrator></UserSettings>";
  if (!options.lock_directory.empty())
    xml += "<LockStorageDirectory>" + options.lock_directory + "</LockStorageDirectory>";
  if (!options.api_version.empty()) xml += "<ApiVersion>" + options.api_version + "</ApiVersion>";
  if (!options.client_settings.empty())
    xml += "<ClientSettings>" + options.client_settings + "</ClientSettings>";
  return xml + "</AzureSettings>";
}

// Writes `xml` to `dir`/`name` and returns the file's path.
inline std::string WriteFile(const std::string& dir, const std::string& name,
                             const std::string& xml) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << xml;
  return path;
}

// A container name no other test of this run uses (lower-case letters,
// digits and single hyphens, as the service requires).
inline std::string FreshContainerName(const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  return "lyt-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// The entries of a directory of the mount, read with one readdir buffer at a
// time until the end status; the status of the first failing call, if any,
// goes to `status`.
inline std::vector<LytHost::DirEntry> ListDirectory(LytHost::Session& session,
                                                    const std::string& path, uint32_t* status) {
  std::vector<LytHost::DirEntry> entries;
  uint64_t dh = 0;
  *status = session.Opendir(path, &dh);
  if (*status != LYTFS_OK) return entries;
  std::vector<unsigned char> buffer(LYTFS_READDIR_MIN_BUFFER);
  for (;;) {
    lytfs_readdir_status_t chunk{buffer.data(), buffer.size()};
    uint32_t result = session.Readdir(dh, &chunk);
    if (result == LYTFS_ERR_READDIR_END) break;
    if (result != LYTFS_OK) {
      *status = result;
      break;
    }
    bool end = false;
    if (!LytHost::ParseDirEntries(buffer.data(), chunk.size, &entries, &end)) {
      *status = LYTFS_ERR_INVALID_USAGE;
      break;
    }
    if (end) break;
  }
  uint32_t closed = session.Closedir(dh);
  if (*status == LYTFS_OK) *status = closed;
  return entries;
}

// Writes `configuration` to a new file under `dir` and mounts it through a
// new session of `library`, kept in `sessions` (which the caller unmounts);
// null, with a test failure, when the mount fails.
inline LytHost::Session* MountConfiguration(
    const LytHost::Library& library, const std::string& dir, const std::string& configuration,
    std::vector<std::unique_ptr<LytHost::Session>>& sessions) {
  const std::string path =
      WriteFile(dir, "config" + std::to_string(sessions.size()) + ".xml", configuration);
  sessions.push_back(std::make_unique<LytHost::Session>(library));
  const uint32_t status = sessions.back()->Mount(path.c_str());
  EXPECT_EQ(status, LYTFS_OK) << LytHost::StatusName(status);
  return status == LYTFS_OK ? sessions.back().get() : nullptr;
}

// Creates (or empties) `path`, appends `data` in appends of at most `piece`
// bytes and closes it. The status of the first failing call; an append that
// takes fewer bytes than given fails with LYTFS_ERR_INVALID_USAGE.
inline uint32_t PutFile(LytHost::Session& s, const std::string& path, const std::string& data,
                        size_t piece = SIZE_MAX) {
  uint64_t fh = 0;
  uint32_t status = s.Open(path, LYTFS_O_RDWR | LYTFS_O_CREATE | LYTFS_O_TRUNC, &fh);
  if (status != LYTFS_OK) return status;
  size_t at = 0;
  do {
    lytfs_append_status_t appended{};
    const size_t n = std::min(piece, data.size() - at);
    status = s.Append(fh, data.data() + at, n, 0, &appended);
    if (status == LYTFS_OK && appended.written != n) status = LYTFS_ERR_INVALID_USAGE;
    at += n;
  } while (at < data.size() && status == LYTFS_OK);
  const uint32_t closed = s.Close(fh);
  return status != LYTFS_OK ? status : closed;
}

// The whole content of `path` in `data`, read in pieces of `piece` bytes;
// the status of the first failing call.
inline uint32_t GetFile(LytHost::Session& s, const std::string& path, std::string* data,
                        uint64_t piece = 1 << 20) {
  data->clear();
  uint64_t fh = 0;
  uint32_t status = s.Open(path, LYTFS_O_RDONLY, &fh);
  if (status != LYTFS_OK) return status;
  std::string buffer(piece, '\0');
  for (;;) {
    uint64_t count = 0;
    status = s.Read(fh, buffer.data(), piece, data->size(), &count);
    if (status != LYTFS_OK || count == 0) break;
    data->append(buffer.data(), count);
  }
  const uint32_t closed = s.Close(fh);
  return status != LYTFS_OK ? status : closed;
}

}  // namespace LytTest
