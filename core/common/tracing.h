// Trace lines, error trace texts and error reports.
//
// Trace lines are switched on by KVO_TRACE_LEVEL ("debug" or "info") and
// handed to a process-wide sink. The library installs no sink: with none
// installed, lines are formatted and then dropped. Tests install one.
#pragma once

#include <string>

#include "core/common/error.h"
#include "core/common/site.h"

namespace Common {

class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void WriteText(void* context, int level, unsigned component, unsigned flags,
                         const char16_t* text) = 0;
  virtual void WriteError(void* context, int severity, const Error& error) = 0;
};

// Installs (or with null removes) the process-wide sink. Returns the previous one.
TraceSink* SetTraceSink(TraceSink* sink) noexcept;
TraceSink* GetTraceSink() noexcept;

// 0 = off, 1 = "debug", 2 = "info"; fixed on first use.
int TraceLevel() noexcept;
// The level a KVO_TRACE_LEVEL value gives (null = unset): exactly "debug" is
// 1, exactly "info" is 2; anything else, including text that is not
// well-formed UTF-8, is 0.
int TraceLevelFromValue(const char* value) noexcept;
// For tests: forces the level (0, 1 or 2) for the whole process; -1 returns to
// the level of KVO_TRACE_LEVEL.
void SetTraceLevelForTest(int level) noexcept;

// Formats "<source path>:<line>: <message>" and hands it to the sink.
void Trace(const ErrorSite& site, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// "Error: 0x%08x, tag: %s" for the top entry of `error`.
std::string ErrorTraceText(const Error& error);

// Passes the error to the sink's WriteError, if a sink is installed.
void ReportError(int severity, const Error& error) noexcept;

}  // namespace Common

#define LYT_TRACE(...) ::Common::Trace(LYT_SITE, __VA_ARGS__)
