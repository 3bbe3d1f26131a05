#include "core/common/tracing.h"

#include <unicode/ustring.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

LYT_SOURCE_FILE("core/common/tracing");

namespace Common {
namespace {

// The process-wide sink; read without locks by any thread that traces.
std::atomic<TraceSink*> g_sink{nullptr};
// A level set by tests; -1 leaves the level of KVO_TRACE_LEVEL in force.
std::atomic<int> g_level_for_test{-1};

// The component number trace lines carry.
constexpr unsigned kTraceComponent = 515;

// UTF-8 to UTF-16 into `out` (capacity in units, NUL included). With
// `substitute`, malformed sequences become U+FFFD; without, they fail the
// conversion. Returns false on failure or when the text does not fit.
bool Utf8ToUtf16(const char* s, char16_t* out, int32_t capacity, bool substitute) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(out, capacity, &length, s, -1, substitute ? 0xFFFD : U_SENTINEL, nullptr,
                       &status);
  return U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING && length < capacity;
}

int ReadTraceLevel() {
  return TraceLevelFromValue(std::getenv("KVO_TRACE_LEVEL"));
}

}  // namespace

int TraceLevelFromValue(const char* value) noexcept {
  if (!value) return 0;
  // The value counts only when it is well-formed UTF-8; both known words
  // are short, so anything that does not fit here is neither of them.
  char16_t wide[8];
  if (!Utf8ToUtf16(value, wide, 8, /*substitute=*/false)) return 0;
  const std::u16string_view text(wide);
  if (text == u"debug") return 1;
  if (text == u"info") return 2;
  return 0;
}

TraceSink* SetTraceSink(TraceSink* sink) noexcept {
  return g_sink.exchange(sink);
}
TraceSink* GetTraceSink() noexcept {
  return g_sink.load();
}

int TraceLevel() noexcept {
  if (int forced = g_level_for_test.load(std::memory_order_relaxed); forced >= 0) return forced;
  static const int level = ReadTraceLevel();
  return level;
}

void SetTraceLevelForTest(int level) noexcept { g_level_for_test.store(level); }

void Trace(const ErrorSite& site, const char* format, ...) noexcept {
  const int level = TraceLevel();
  if (level == 0) return;
  char buffer[4096];
  int n =
      std::snprintf(buffer, sizeof buffer, "%s:%u: ", site.file ? site.file : "(null)", site.line);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buffer) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer + n, sizeof buffer - n, format, args);
    va_end(args);
  }
  TraceSink* sink = g_sink.load();
  if (!sink) return;
  // At most 4095 bytes give at most 4095 UTF-16 units plus the NUL.
  char16_t text[sizeof buffer];
  if (!Utf8ToUtf16(buffer, text, sizeof buffer, /*substitute=*/true)) return;
  sink->WriteText(nullptr, level, kTraceComponent, 0, text);
}

std::string ErrorTraceText(const Error& error) {
  ErrorSite site = error.Site();
  char tag[1024];
  int n = std::snprintf(tag, sizeof tag, "0x%llx", static_cast<unsigned long long>(site.tag));
  if (site.file && *site.file && n >= 0 && static_cast<size_t>(n) < sizeof tag)
    n += std::snprintf(tag + n, sizeof tag - n, ", %s:%u", site.file, site.line);
  if (site.method && *site.method && n >= 0 && static_cast<size_t>(n) < sizeof tag)
    std::snprintf(tag + n, sizeof tag - n, ", %s", site.method);
  char text[256];
  std::snprintf(text, sizeof text, "Error: 0x%08x, tag: %s", error.Code(), tag);
  return text;
}

void ReportError(int severity, const Error& error) noexcept {
  if (TraceSink* sink = g_sink.load()) sink->WriteError(nullptr, severity, error);
}

}  // namespace Common
