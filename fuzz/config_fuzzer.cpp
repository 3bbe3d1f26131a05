// The mount's configuration file: loaded from disk as at mount time, then
// read by every reader the mount calls, and the account key handed to the
// account logic as the client factory does. Each step either succeeds or
// throws one of the documented configuration errors; nothing else escapes.
// The lock storage directory is opened (and created) only when it names a
// place below the working directory, which is a private folder emptied after
// every input: the fuzzer must not create directories elsewhere.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/include/file/dir.h"
#include "core/network/storage/azure/client/account_logic.h"
#include "core/network/storage/backend/rio_dir/azure_s3_config/azure_s3_config.h"
#include "fuzz/fuzz_check.h"

using namespace Network::Storage;

namespace {

// One file per process, rewritten for every input and removed at exit.
struct ConfigFile {
  ConfigFile() {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/lyt_config_fuzz_XXXXXX";
    fd = mkstemp(path.data());
    FUZZ_CHECK(fd >= 0);
  }
  ~ConfigFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  void Write(const uint8_t* data, size_t size) {
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    size_t done = 0;
    while (done < size) {
      ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      FUZZ_CHECK(n > 0);
      done += static_cast<size_t>(n);
    }
  }
  std::string path;
  int fd = -1;
};

// A private working directory, emptied after each input and removed at exit.
struct Sandbox {
  Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/lyt_config_fuzz_dir_XXXXXX";
    FUZZ_CHECK(mkdtemp(path.data()) != nullptr);
    FUZZ_CHECK(chdir(path.c_str()) == 0);
  }
  ~Sandbox() {
    if (chdir("/") == 0) std::filesystem::remove_all(path);
  }
  void Clear() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
      std::filesystem::remove_all(entry.path(), error);
  }
  std::string path;
};

// Whether a lock directory path stays below the working directory.
bool StaysInSandbox(const std::u16string& path) {
  return !path.empty() && path.size() <= 512 && path[0] != u'/' &&
         path.find(u"..") == std::u16string::npos;
}

// Runs one reader; a failure must be a configuration error of a known kind.
template <typename Step>
bool Try(Step step) {
  try {
    step();
    return true;
  } catch (const Common::Error& error) {
    const uint32_t code = error.Code();
    // Configuration errors, the key decoder's error, and file errors
    // (0x0004xxxx, 0x0285xxxx) from opening or creating the lock directory.
    FUZZ_CHECK(code == Common::kErrConfiguration || code == Common::kErrUnsupportedType ||
               code == Common::kErrOutOfMemory || (code & 0xFFFF0000u) == 0x00040000u ||
               (code & 0xFFFF0000u) == 0x02850000u);
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ConfigFile file;
  static Sandbox sandbox;
  file.Write(data, size);
  const std::u16string path(file.path.begin(), file.path.end());

  std::unique_ptr<Configuration> config;
  if (!Try([&] { config = std::make_unique<Configuration>(path, "AzureSettings"); })) return 0;
  FUZZ_CHECK(config->Root().name == "AzureSettings");

  Try([&] { config->ReadHomeSettings(); });
  AccountSettings account;
  const bool have_account = Try([&] { account = config->ReadAccountSettings(); });
  Try([&] { config->ReadClientSettings(); });
  Try([&] { config->ReadSslSettings(); });
  bool emulated = false;
  Try([&] { emulated = config->ReadEmulatorFlag(); });
  uint32_t api_version = Azure::kApiVersion20150221;
  Try([&] { api_version = config->ReadApiVersion(); });
  FUZZ_CHECK(api_version <= Azure::kApiVersion20150221);
  std::u16string lock_path;
  GetTagValue(config->Root(), "LockStorageDirectory", lock_path, false);
  if (StaysInSandbox(lock_path)) {
    Try([&] { config->OpenLockStorageDirectory(); });
    sandbox.Clear();
  }
  if (have_account && !emulated) {
    Try([&] { Azure::AccountLogic(api_version, "", account.account, account.access_key); });
  }
  return 0;
}
