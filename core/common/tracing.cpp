#include "core/common/tracing.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

LYT_SOURCE_FILE("core/common/tracing");

namespace Common {
namespace {

std::atomic<TraceSink*> g_sink{nullptr};

int ReadTraceLevel() {
  const char* v = std::getenv("KVO_TRACE_LEVEL");
  if (!v) return 0;
  if (std::strcmp(v, "debug") == 0) return 1;
  if (std::strcmp(v, "info") == 0) return 2;
  return 0;
}

// Widens UTF-8 to UTF-16; malformed bytes become U+FFFD.
std::u16string Utf8ToUtf16(const char* s) {
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    uint32_t c = *p;
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0) { out.push_back(0xFFFD); ++p; continue; }
    if (extra > 0) c &= (0x3F >> extra);
    ++p;
    bool ok = true;
    for (int i = 0; i < extra; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) { ok = false; break; }
      c = (c << 6) | (*p & 0x3F);
    }
    if (!ok) { out.push_back(0xFFFD); continue; }
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace

TraceSink* SetTraceSink(TraceSink* sink) noexcept { return g_sink.exchange(sink); }
TraceSink* GetTraceSink() noexcept { return g_sink.load(); }

int TraceLevel() noexcept {
  static const int level = ReadTraceLevel();
  return level;
}

void Trace(const ErrorSite& site, const char* format, ...) noexcept {
  const int level = TraceLevel();
  if (level == 0) return;
  char buffer[4096];
  int n = std::snprintf(buffer, sizeof buffer, "%s:%u: ", site.file ? site.file : "(null)",
                        site.line);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buffer) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer + n, sizeof buffer - n, format, args);
    va_end(args);
  }
  TraceSink* sink = g_sink.load();
  if (!sink) return;
  try {
    std::u16string text = Utf8ToUtf16(buffer);
    sink->WriteText(nullptr, level, 515, 0, text.c_str());
  } catch (...) {
  }
}

std::string ErrorTraceText(const Error& error) {
  ErrorSite site = error.Site();
  char tag[1024];
  int n = std::snprintf(tag, sizeof tag, "0x%llx", static_cast<unsigned long long>(site.tag));
  if (site.file && n >= 0 && static_cast<size_t>(n) < sizeof tag)
    n += std::snprintf(tag + n, sizeof tag - n, ", %s:%u", site.file, site.line);
  if (site.method && n >= 0 && static_cast<size_t>(n) < sizeof tag)
    std::snprintf(tag + n, sizeof tag - n, ", %s", site.method);
  char text[256];
  std::snprintf(text, sizeof text, "Error: 0x%08x, tag: %s", error.Code(), tag);
  return text;
}

void ReportError(int severity, const Error& error) noexcept {
  if (TraceSink* sink = g_sink.load()) sink->WriteError(nullptr, severity, error);
}

}  // namespace Common
