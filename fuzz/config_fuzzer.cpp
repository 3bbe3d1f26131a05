// The mount's configuration file: loaded from disk as at mount time, then
// read by every reader the mount calls, and the account key handed to the
// account logic as the client factory does. Each step either succeeds or
// throws one of the documented configuration errors; nothing else escapes.
// The lock storage directory is not opened: it would create the directories
// that the file names.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/common/error.h"
#include "core/common/error_codes.h"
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

// Runs one reader; a failure must be a configuration error of a known kind.
template <typename Step>
bool Try(Step step) {
  try {
    step();
    return true;
  } catch (const Common::Error& error) {
    const uint32_t code = error.Code();
    FUZZ_CHECK(code == Common::kErrConfiguration || code == Common::kErrUnsupportedType ||
               code == Common::kErrOutOfMemory || code == Common::kErrOpen);
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ConfigFile file;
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
  if (have_account && !emulated) {
    Try([&] { Azure::AccountLogic(api_version, "", account.account, account.access_key); });
  }
  return 0;
}
