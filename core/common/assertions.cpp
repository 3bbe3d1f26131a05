// Failed assertions: configuration, the handler and its stack listing.
#include "core/common/assertions.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/file/zipfile.h"

LYT_SOURCE_FILE("core/common/assertions");

namespace Common {
namespace {

// The event callback; installed by tests only, read without locks.
std::atomic<SafeAssertEventCallback> g_event_callback{nullptr};

// The log target once the configuration is fixed; an own log file is swapped
// back to standard error before it is closed at exit.
std::atomic<FILE*> g_log{nullptr};

constexpr struct {
  const char* word;
  uint64_t bit;
} kWords[] = {{"break", kAssertBreak}, {"debug", kAssertDebug},   {"log", kAssertLog},
              {"event", kAssertEvent}, {"msgbox", kAssertMsgBox}, {"abort", kAssertAbort},
              {"stack", kAssertStack}};

// A whole hexadecimal number, with an optional "0x"/"0X" in front.
bool ParseHex(std::string_view text, uint64_t* value) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

void ApplyLogFile(const char* logfile, SafeAssertConfig* config) {
  if (!logfile) return;
  if (std::strcmp(logfile, "stdout") == 0) {
    config->log = stdout;
  } else if (std::strcmp(logfile, "stderr") == 0) {
    config->log = stderr;
  } else if (FILE* file = std::fopen(logfile, "a")) {
    config->log = file;
    config->log_is_own_file = true;
  }
}

void CloseLogFile() {
  FILE* file = g_log.exchange(stderr);
  if (file && file != stdout && file != stderr) std::fclose(file);
}

// Fixed on the first failed assertion; safe against concurrent first calls.
const SafeAssertConfig& Config() {
  static const SafeAssertConfig config = [] {
    SafeAssertConfig c = SafeAssertConfigFromValues(std::getenv("TRELVIO_SAFE_ASSERT"),
                                                    std::getenv("TRELVIO_SAFE_ASSERT_LOGFILE"));
    g_log.store(c.log ? c.log : stderr);
    if (c.log_is_own_file) std::atexit(CloseLogFile);
    return c;
  }();
  return config;
}

bool DebuggerAttached() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char status[4096];
  ssize_t n = ::read(fd, status, sizeof status - 1);
  ::close(fd);
  if (n <= 0) return false;
  status[n] = '\0';
  const char* p = std::strstr(status, "TracerPid:");
  if (!p) return false;
  p += std::strlen("TracerPid:");
  while (*p == ' ' || *p == '\t') ++p;
  return *p >= '1' && *p <= '9';
}

// The last path component of the library's own file, as the message catalog
// finds it (the executable's when the code is linked into a program).
void ProgramFileName(char* out, size_t size) {
  const std::string& path = OwnPath();
  const size_t slash = path.rfind('/');
  std::snprintf(out, size, "%s", path.c_str() + (slash == std::string::npos ? 0 : slash + 1));
}

const char* OrNull(const char* s) {
  return s ? s : "(null)";
}

// Lists the calling thread's stack. Frame 0 is this function (the walk) and
// frame 1 the handler; both are left out. Not inlined, so that the frames are where the
// listing expects them.
__attribute__((noinline)) void ListStack(uint64_t actions, FILE* log,
                                         SafeAssertEventCallback callback) {
  void* frames[32];
  int count = backtrace(frames, 32);
  char** descriptions = backtrace_symbols(frames, count);
  if (!descriptions) return;
  const bool to_log = actions & kAssertLog;
  bool to_event = (actions & kAssertEvent) && callback;
  std::string joined;
  char line[4096];
  // The walk may itself take more than one frame (sanitizer runtimes wrap
  // backtrace), so the handler's frame is found by its return address.
  int first = 2;
  for (int i = 0; i < count; ++i) {
    if (frames[i] == __builtin_return_address(0)) {
      first = i + 1;
      break;
    }
  }
  for (int i = first; i < count; ++i) {
    FormatStackFrame(descriptions[i], line, sizeof line);
    if (to_log) std::fprintf(log, "%s\n", line);
    if (to_event) {
      try {
        if (!joined.empty()) joined += '\n';
        joined += line;
      } catch (...) {
        to_event = false;
      }
    }
  }
  std::free(descriptions);
  if (to_log) std::fflush(log);
  if (to_event) callback(5, 0, 27, joined.c_str());
}

}  // namespace

SafeAssertConfig SafeAssertConfigFromValues(const char* value, const char* logfile) {
  SafeAssertConfig config;
  if (!value || !*value) return config;
  uint64_t number = 0;
  if (ParseHex(value, &number) && number != 0) {
    config.actions = number;
    if (number & kAssertLog) ApplyLogFile(logfile, &config);
    return config;
  }
  // A list of words separated by spaces; only the first 127 characters count.
  const std::string_view words(value, strnlen(value, 127));
  config.actions = 0;
  bool log_word = false;
  for (size_t start = 0; start <= words.size();) {
    size_t end = words.find(' ', start);
    if (end == std::string_view::npos) end = words.size();
    const std::string_view word = words.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;  // repeated or trailing blanks
    uint64_t bit = kAssertDisabled;
    for (const auto& known : kWords)
      if (word == known.word) bit = known.bit;
    config.actions |= bit;
    if (bit == kAssertLog) log_word = true;
  }
  if (log_word) ApplyLogFile(logfile, &config);
  return config;
}

SafeAssertEventCallback SetSafeAssertEventCallback(SafeAssertEventCallback callback) noexcept {
  return g_event_callback.exchange(callback);
}

void FormatStackFrame(const char* description, char* out, size_t out_size) noexcept {
  const char* open = nullptr;
  const char* plus = nullptr;
  const char* close_paren = nullptr;
  for (const char* p = description; *p; ++p) {
    if (*p == '(') {
      open = p;
    } else if (*p == '+') {
      plus = p;
    } else if (*p == ')' && (open || plus)) {
      close_paren = p;
    }
  }
  if (!open || !close_paren || close_paren < open) {
    std::snprintf(out, out_size, "%-40s", description);
    return;
  }
  // A "+" outside the parentheses (say in "libstdc++") is not the offset's.
  if (plus && (plus < open || plus > close_paren)) plus = nullptr;
  const int module_length = static_cast<int>(open - description);
  const char* function_end = plus ? plus : close_paren;
  char function[2048];
  std::snprintf(function, sizeof function, "%.*s", static_cast<int>(function_end - open - 1),
                open + 1);
  // Itanium-ABI names are demangled; anything else is kept as it is.
  char* demangled = nullptr;
  if (std::strncmp(function, "_Z", 2) == 0) {
    size_t length = 2048;
    char* buffer = static_cast<char*>(std::malloc(length));
    int status = -1;
    char* result = buffer ? abi::__cxa_demangle(function, buffer, &length, &status) : nullptr;
    if (result && status == 0) {
      demangled = result;
    } else {
      std::free(result ? result : buffer);
    }
  }
  const char* name = demangled ? demangled : function;
  const char* rest = close_paren + 1;
  if (plus) {
    std::snprintf(out, out_size, "%-30.*s ( %-40s  + %-6.*s) %s", module_length, description, name,
                  static_cast<int>(close_paren - plus - 1), plus + 1, rest);
  } else {
    std::snprintf(out, out_size, "%-30.*s ( %-40s    %-6s) %s", module_length, description, name,
                  "", rest);
  }
  std::free(demangled);
}

__attribute__((noinline)) int SafeAssertHandler(const char* expression, const char*, int,
                                                const char* message) noexcept {
  const uint64_t actions = Config().actions;
  if (actions == kAssertDisabled) return 0;
  FILE* log = g_log.load();
  const SafeAssertEventCallback callback = g_event_callback.load();
  if (message) {
    // "debug" (kAssertDebug) has nothing to show on this platform.
    if (actions & kAssertLog) {
      std::fprintf(log, "%s\n", message);
      std::fflush(log);
    }
    if ((actions & kAssertEvent) && callback) callback(5, 0, 27, message);
  }
  if ((actions & kAssertStack) && (actions & (kAssertDebug | kAssertLog | kAssertEvent)))
    ListStack(actions, log, callback);
  if (((actions & kAssertMsgBox) && expression) || (actions & kAssertBreak)) {
    if (DebuggerAttached()) {
      std::raise(SIGTRAP);
      return 0;
    }
  }
  if (actions & kAssertAbort) std::abort();
  return 1;
}

void SafeAssertFailed(const char* expression, const char* file, int line) noexcept {
  char message[540];
  const int n = std::snprintf(message, sizeof message, "Assertion failed: %s, file %s, line %d",
                              OrNull(expression), OrNull(file), line);
  SafeAssertHandler(expression, file, line, n < 0 ? nullptr : message);
}

int SafeAssertFailedInFunction(const char* expression, const char* file, unsigned line,
                               const char* function) noexcept {
  char program[4096];
  ProgramFileName(program, sizeof program);
  const bool named = function && *function;
  char message[4096];
  const int n = std::snprintf(message, sizeof message, "%s: %s:%u: %s%sAssertion `%s' failed.",
                              program, OrNull(file), line, named ? function : "", named ? ": " : "",
                              OrNull(expression));
  return SafeAssertHandler(expression, file, static_cast<int>(line), n < 0 ? nullptr : message);
}

int SafeUnexpectedError(int error_number, const char* file, unsigned line,
                        const char* function) noexcept {
  char program[4096];
  ProgramFileName(program, sizeof program);
  const bool named = function && *function;
  char error_text[256];
  const char* text = strerror_r(error_number, error_text, sizeof error_text);
  char message[4096];
  const int n =
      std::snprintf(message, sizeof message, "%s: %s:%u: %s%sUnexpected error: %s.", program,
                    OrNull(file), line, named ? function : "", named ? ": " : "", text);
  return SafeAssertHandler(nullptr, file, static_cast<int>(line), n < 0 ? nullptr : message);
}

}  // namespace Common
