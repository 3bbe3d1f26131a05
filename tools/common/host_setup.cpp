/*
 * Finds the backend's shared library by trying a fixed order of places, and points descriptor 2
 * away from the terminal so the library's diagnostics go elsewhere, while keeping a duplicate of
 * the old standard error for the host's own messages.
 */
#include "tools/common/host_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace LytTools {

namespace {

constexpr const char* kLibraryName = "liblyt_backend_azure.so";

bool Exists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

std::string FindBackendLibrary(const std::string& requested) {
  if (!requested.empty()) return requested;
  if (const char* env = std::getenv("LYTFS_LIBRARY"); env && *env) return env;
  char self[4096];
  // readlink does not terminate its result, so one byte is left spare and the string is built from
  // the returned length; erasing after the last slash keeps the directory with its trailing slash.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    if (Exists(dir + kLibraryName)) return dir + kLibraryName;
  }
#ifdef LYT_BUILD_LIBRARY
  if (Exists(LYT_BUILD_LIBRARY)) return LYT_BUILD_LIBRARY;
#endif
  return kLibraryName;
}

int SeparateLibraryStderr(bool keep, const std::string& log_path) {
  if (keep) return STDERR_FILENO;
  int original = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (original < 0) return -1;
  int sink = log_path.empty()
                 ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                 : open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (sink < 0 || dup2(sink, STDERR_FILENO) < 0) {
    if (sink >= 0) close(sink);
    close(original);
    return -1;
  }
  close(sink);
  return original;
}

}  // namespace LytTools
