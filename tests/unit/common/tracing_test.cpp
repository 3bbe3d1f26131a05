/*
 * Tests how the trace level is read from a string, how Trace formats text and delivers it to a
 * TraceSink, ErrorTraceText and ReportError. Output tests run the LYT_CHILD_MAIN bodies as child
 * processes through RunChild, with KVO_TRACE_LEVEL set or unset. The child prints what a
 * RecordingSink received to stdout, and the parent searches that output.
 */
#include "core/common/tracing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/common/child_process.h"

// Sets the source path that appears in site prefixes; the expected lines start with it.
LYT_SOURCE_FILE("tests/unit/common/tracing_test");

namespace Common {
namespace {

// Only the exact words "debug" (1) and "info" (2) enable tracing. Any other value, including null,
// other letter cases, spaces, prefixes and extra bytes, gives 0.
TEST(TraceLevelTest, OnlyExactWordsEnableTracing) {
  struct Case {
    const char* value;
    int level;
  };
  const Case cases[] = {
      {"debug", 1},
      {"info", 2},
      {nullptr, 0},
      {"", 0},
      {"Debug", 0},
      {"DEBUG", 0},
      {"debug ", 0},
      {" info", 0},
      {"debugx", 0},
      {"inf", 0},
      {"1", 0},
      {"debug\xff", 0},
      {"\xc3", 0},
      {"info\xed\xa0\x80", 0},  // truncated sequence, encoded surrogate
      {"a very long value that is neither word", 0},
  };
  // A null value is printed as "(unset)", because streaming a null char pointer is undefined.
  for (const Case& c : cases)
    EXPECT_EQ(TraceLevelFromValue(c.value), c.level) << (c.value ? c.value : "(unset)");
}

// Records what reaches the sink.
class RecordingSink : public TraceSink {
 public:
  // Each argument goes to its own parallel vector, so index i of every vector describes the same
  // line. The context is expected to be null.
  void WriteText(void* context, int level, unsigned component, unsigned flags,
                 const char16_t* text) override {
    EXPECT_EQ(context, nullptr);
    levels.push_back(level);
    components.push_back(component);
    flag_values.push_back(flags);
    texts.emplace_back(text);
  }
  void WriteError(void* context, int severity, const Error& error) override {
    EXPECT_EQ(context, nullptr);
    severities.push_back(severity);
    errors.push_back(error);
  }
  std::vector<int> levels, severities;
  std::vector<unsigned> components, flag_values;
  std::vector<std::u16string> texts;
  std::vector<Error> errors;
};

// Prints what the sink received, so that the parent can check it.
void PrintSinkLines(const RecordingSink& sink) {
  for (size_t i = 0; i < sink.texts.size(); ++i) {
    std::string narrow;
    // Non-ASCII code units print as '?' so that the output stays single-byte; size is the UTF-16
    // length before this narrowing.
    for (char16_t c : sink.texts[i]) narrow += c < 0x80 ? static_cast<char>(c) : '?';
    std::printf("line level=%d component=%u flags=%u size=%zu text=%s\n", sink.levels[i],
                sink.components[i], sink.flag_values[i], sink.texts[i].size(), narrow.c_str());
  }
}

LYT_CHILD_MAIN(TraceLines) {
  RecordingSink sink;
  SetTraceSink(&sink);
  Trace(LYT_SITE_AT("Test", 77), "value %d and %s", 42, "text");
  // ErrorSite{} has no file or line; the parent expects the prefix "(null):0:".
  Trace(ErrorSite{}, "no site");
  std::string long_text(5000, 'x');
  // 5000 characters exceed the line limit; the parent expects a size of 4095.
  Trace(LYT_SITE_AT("Test", 9), "%s", long_text.c_str());
  Trace(LYT_SITE_AT("Test", 10), "wide \xc3\xa9 bad \xff end");
  // Removes the sink, so the next line must not reach the recording.
  SetTraceSink(nullptr);
  Trace(LYT_SITE_AT("Test", 11), "dropped");
  PrintSinkLines(sink);
  // Prints "converted" when one received line contains both UTF-16 characters searched for,
  // showing the narrow bytes were converted.
  for (const auto& text : sink.texts)
    if (text.find(u"\u00e9") != std::u16string::npos &&
        text.find(u"\ufffd") != std::u16string::npos)
      std::printf("converted\n");
}

TEST(TraceTest, EnabledLinesCarrySitePrefixAndFixedArguments) {
  for (const char* level : {"debug", "info"}) {
    auto r = LytTest::RunChild("TraceLines", {{"KVO_TRACE_LEVEL", level}});
    ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
    // "debug" must give level 1 and "info" level 2.
    const std::string expected_level = level[0] == 'd' ? "level=1" : "level=2";
    // size is the length of the expected text, so the line carries nothing beyond it. The parent
    // also expects flags=0 and the component shown.
    EXPECT_NE(r.out.find(expected_level + " component=515 flags=0 size=" +
                         std::to_string(std::string("tests/unit/common/tracing_test:77: value 42 "
                                                    "and text")
                                            .size()) +
                         " text=tests/unit/common/tracing_test:77: value 42 and text\n"),
              std::string::npos)
        << r.Describe();
    // A site without a source path still gets its prefix.
    EXPECT_NE(r.out.find("text=(null):0: no site\n"), std::string::npos) << r.Describe();
    // An over-long line is cut to 4095 characters plus the NUL.
    EXPECT_NE(r.out.find("size=4095 text=tests/unit/common/tracing_test:9: xxx"), std::string::npos)
        << r.Describe();
    EXPECT_NE(r.out.find("converted\n"), std::string::npos) << r.Describe();
    EXPECT_EQ(r.out.find("dropped"), std::string::npos) << r.Describe();
  }
}

TEST(TraceTest, DisabledLevelsSendNothing) {
  // std::nullopt unsets the variable. The other values are spellings that are not accepted, so no
  // line may reach the sink.
  for (const LytTest::EnvChanges& env :
       std::vector<LytTest::EnvChanges>{{{"KVO_TRACE_LEVEL", std::nullopt}},
                                        {{"KVO_TRACE_LEVEL", "Debug"}},
                                        {{"KVO_TRACE_LEVEL", "debug "}},
                                        {{"KVO_TRACE_LEVEL", "info\xff"}}}) {
    auto r = LytTest::RunChild("TraceLines", env);
    ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
    EXPECT_EQ(r.out.find("line level="), std::string::npos) << r.Describe();
  }
}

LYT_CHILD_MAIN(TraceWithoutSink) {
  Trace(LYT_SITE, "formatted %s", "and dropped");
  // Printing the level shows that tracing was enabled while nothing was written.
  std::printf("level=%d\n", TraceLevel());
}

TEST(TraceTest, EnabledWithoutSinkProducesNoOutput) {
  auto r = LytTest::RunChild("TraceWithoutSink", {{"KVO_TRACE_LEVEL", "debug"}});
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_NE(r.out.find("level=1"), std::string::npos);
  EXPECT_EQ(r.out.find("dropped"), std::string::npos) << r.Describe();
  // Nothing from the dropped line reaches stdout or stderr.
  EXPECT_EQ(r.err.find("dropped"), std::string::npos) << r.Describe();
}

TEST(ErrorTraceTextTest, TopEntryCodeAndTag) {
  // The code has eight hex digits and the tag has no padding. "file:line" is added only when a
  // file is given, and the method only when present. A chained error shows only its top entry.
  EXPECT_EQ(ErrorTraceText(Error()), "Error: 0x00000000, tag: 0x0");
  EXPECT_EQ(ErrorTraceText(Error(0x40011, ErrorSite{0xabc, nullptr, nullptr, 5})),
            "Error: 0x00040011, tag: 0xabc");
  EXPECT_EQ(ErrorTraceText(Error(0x7, ErrorSite{0x1f, "core/x", nullptr, 12})),
            "Error: 0x00000007, tag: 0x1f, core/x:12");
  EXPECT_EQ(ErrorTraceText(Error(0x7, ErrorSite{0x1f, nullptr, "Run", 12})),
            "Error: 0x00000007, tag: 0x1f, Run");
  Error chained(0x2, ErrorSite{0x10, "core/a", "Outer", 3});
  chained.AddCause(Error(0x3, ErrorSite{0x20, "core/b", "Inner", 4}));
  EXPECT_EQ(ErrorTraceText(chained), "Error: 0x00000002, tag: 0x10, core/a:3, Outer");
  // Long texts are cut at 255 characters.
  std::string method(400, 'm');
  std::string text = ErrorTraceText(Error(0x1, ErrorSite{0x1, "f", method.c_str(), 1}));
  EXPECT_EQ(text.size(), 255u);
  EXPECT_EQ(text.rfind("Error: 0x00000001, tag: 0x1, f:1, mmm", 0), 0u);
}

TEST(ReportErrorTest, GoesToSinkWithSeverity) {
  ReportError(1, Error(0x5, LYT_SITE));  // no sink: nothing happens
  RecordingSink sink;
  // The earlier sink is restored afterwards, so later tests in the process find it unchanged.
  TraceSink* previous = SetTraceSink(&sink);
  ReportError(1, Error(0x5, LYT_SITE));
  SetTraceSink(previous);
  ASSERT_EQ(sink.errors.size(), 1u);
  EXPECT_EQ(sink.severities[0], 1);
  EXPECT_EQ(sink.errors[0].Code(), 0x5u);
}

}  // namespace
}  // namespace Common
