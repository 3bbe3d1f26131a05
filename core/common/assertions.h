// Failed internal consistency checks (safe asserts) and the library's own
// close and fclose.
//
// A failed assertion runs the actions configured by TRELVIO_SAFE_ASSERT
// (message, stack listing, log target from TRELVIO_SAFE_ASSERT_LOGFILE,
// breakpoint trap, abort) and then ends the process. The configuration is
// read once, on the first failed assertion.
//
// Every close and fclose in the library's own objects is linked to the
// checked versions below (the linker wraps the two symbols); closing an
// invalid descriptor is caught according to TRELVIO_SAFE_CLOSE, read when the
// library is loaded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/common/site.h"

namespace Common {

// --- Safe-assert actions (bits of the 64-bit action set).
inline constexpr uint64_t kAssertBreak = 0x01;
inline constexpr uint64_t kAssertDebug = 0x02;
inline constexpr uint64_t kAssertLog = 0x04;
inline constexpr uint64_t kAssertEvent = 0x08;
inline constexpr uint64_t kAssertMsgBox = 0x10;
inline constexpr uint64_t kAssertAbort = 0x20;
inline constexpr uint64_t kAssertStack = 0x40;
inline constexpr uint64_t kAssertDefault = 0x4E;           // debug, log, event, stack
inline constexpr uint64_t kAssertDisabled = ~uint64_t{0};  // the handler does nothing

struct SafeAssertConfig {
  uint64_t actions = kAssertDefault;
  FILE* log = nullptr;  // null: standard error
  bool log_is_own_file = false;
};

// The configuration the two environment values give (null = unset). Opens the
// log file when one is named; the caller owns it (log_is_own_file).
SafeAssertConfig SafeAssertConfigFromValues(const char* value, const char* logfile);

// Called by a failed assertion: formats "Assertion failed: %s, file %s, line %d"
// and runs the handler. The caller aborts when it returns.
void SafeAssertFailed(const char* expression, const char* file, int line) noexcept;

// Performs the configured actions for a failure. Returns 0 when disabled or
// after a breakpoint trap, 1 otherwise.
int SafeAssertHandler(const char* expression, const char* file, int line,
                      const char* message) noexcept;

// An assertion that names its function: "<program>: <file>:<line>: <function>:
// Assertion `<expression>' failed." Returns the handler's result; the caller
// aborts.
int SafeAssertFailedInFunction(const char* expression, const char* file, unsigned line,
                               const char* function) noexcept;

// An unexpected system error: "<program>: <file>:<line>: <function>:
// Unexpected error: <strerror>." Returns the handler's result; the caller aborts.
int SafeUnexpectedError(int error_number, const char* file, unsigned line,
                        const char* function) noexcept;

// The process-wide event callback a failure's texts are handed to, called
// with (5, 0, 27, text). Null unless installed; the library installs none.
using SafeAssertEventCallback = void (*)(int, int, int, const char*);
SafeAssertEventCallback SetSafeAssertEventCallback(SafeAssertEventCallback callback) noexcept;

// One stack-listing line for a frame description of the C library's form
// "module(function+offset) [address]"; mangled function names are demangled.
void FormatStackFrame(const char* description, char* out, size_t out_size) noexcept;

// --- Safe close.
enum class SafeCloseMode { kOff = 0, kAbort = 1, kBreak = 2 };

// The mode a TRELVIO_SAFE_CLOSE value gives (null = unset).
SafeCloseMode SafeCloseModeFromValue(const char* value) noexcept;
// The mode read when the library was loaded.
SafeCloseMode CurrentSafeCloseMode() noexcept;

}  // namespace Common

// Checks an internal invariant; on failure reports it and ends the process.
// Needs LYT_SOURCE_FILE in the calling file.
#define LYT_SAFE_ASSERT(expression)                                      \
  do {                                                                   \
    if (!(expression)) {                                                 \
      ::Common::SafeAssertFailed(#expression, kLytSourcePath, __LINE__); \
      ::abort();                                                         \
    }                                                                    \
  } while (0)
