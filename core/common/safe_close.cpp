// The library's own close and fclose.
//
// The library's objects are linked with --wrap=close,--wrap=fclose, so every
// close and fclose they make arrives here as __wrap_close/__wrap_fclose. The
// two are hidden: the host process and the shared libraries the library uses
// keep the C library's functions. Each call goes to the C library's function
// and then checks for the closing of an invalid descriptor, which is a bug
// (most often a double close that may hit a descriptor reused by another
// thread).
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/common/assertions.h"

LYT_SOURCE_FILE("core/common/safe_close");

namespace Common {
namespace {

// Written once while the library is loaded, before any other thread of the
// library runs; read without locks afterwards.
SafeCloseMode g_mode = SafeCloseMode::kAbort;

__attribute__((constructor)) void ReadSafeCloseMode() {
  g_mode = SafeCloseModeFromValue(std::getenv("TRELVIO_SAFE_CLOSE"));
}

using CloseFunction = int (*)(int);
using FcloseFunction = int (*)(FILE*);

// The C library's functions, looked up on first use. Racing first calls look
// up the same address, so a plain atomic store is enough.
std::atomic<CloseFunction> g_close{nullptr};
std::atomic<FcloseFunction> g_fclose{nullptr};

void* LookUp(const char* name) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer runtimes track descriptors through their own close and fclose;
  // going around them would leave their bookkeeping stale.
  void* function = dlsym(RTLD_DEFAULT, name);
#else
  static void* const libc = dlopen("libc.so.6", RTLD_NOW);
  void* function = libc ? dlsym(libc, name) : nullptr;
#endif
  if (!function) {
    if (g_mode == SafeCloseMode::kBreak) std::raise(SIGTRAP);
    std::abort();
  }
  return function;
}

template <typename Function>
Function Resolve(std::atomic<Function>& slot, const char* name) {
  Function function = slot.load(std::memory_order_acquire);
  if (!function) {
    function = reinterpret_cast<Function>(LookUp(name));
    slot.store(function, std::memory_order_release);
  }
  return function;
}

// The reaction to closing an invalid descriptor; returns when the mode lets
// the caller go on with the C library's result.
void OnFault() {
  switch (g_mode) {
    case SafeCloseMode::kBreak:
      std::raise(SIGTRAP);
      return;
    case SafeCloseMode::kAbort:
      std::abort();
    case SafeCloseMode::kOff:
      return;
  }
}

}  // namespace

SafeCloseMode SafeCloseModeFromValue(const char* value) noexcept {
  if (!value) return SafeCloseMode::kAbort;
  if (std::strstr(value, "break")) return SafeCloseMode::kBreak;
  if (std::strstr(value, "abort")) return SafeCloseMode::kAbort;
  return SafeCloseMode::kOff;
}

SafeCloseMode CurrentSafeCloseMode() noexcept {
  return g_mode;
}

}  // namespace Common

extern "C" {

__attribute__((visibility("hidden"))) int __wrap_close(int fd) {
  const int result = Common::Resolve(Common::g_close, "close")(fd);
  const int error = errno;
  if (result == -1 && error == EBADF) Common::OnFault();
  errno = error;
  return result;
}

// Only a stream whose descriptor was invalid counts as a fault: a failure to
// write out the last buffered data (a full disk, say) is an ordinary error
// the caller handles, not a reason to end the host process.
__attribute__((visibility("hidden"))) int __wrap_fclose(FILE* stream) {
  const int result = Common::Resolve(Common::g_fclose, "fclose")(stream);
  const int error = errno;
  if (result == EOF && error == EBADF) Common::OnFault();
  errno = error;
  return result;
}

}  // extern "C"
