/*
 * Tests the safe-assert handler and the checked close and fclose wrappers. Pure functions are
 * checked in-process: turning the TRELVIO_SAFE_ASSERT value and its log-file value into a
 * SafeAssertConfig, the stack-frame line format, and SafeCloseModeFromValue. Behaviour that
 * depends on once-per-process settings, or that aborts or traps, runs in a child started by
 * RunChild. Each child body is declared with LYT_CHILD_MAIN and chosen by name. The test then
 * checks the child's exit status, stdout and stderr, and starts-with checks are written as
 * rfind(text, 0) == 0.
 */
#include "core/common/assertions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/common/child_process.h"

// Assertion messages report this name rather than the compiled path, and the default-handler test
// expects it at the start of the first stderr line.
LYT_SOURCE_FILE("tests/unit/common/assertions_test");

// Exported from the test binary so that the stack listing can name it.
namespace LytAssertFrames {
// noinline keeps this function as its own stack frame so that the listing can show it; the child
// passes 0 so that the assertion fails.
__attribute__((visibility("default"), noinline)) void FailInNamedFrame(int value) {
  LYT_SAFE_ASSERT(value == 1);
  // This is printed only if the handler returns, and the default-handler test checks that it never
  // appears.
  std::printf("not reached\n");
}
}  // namespace LytAssertFrames

namespace Common {
namespace {

using LytTest::RunChild;

// getline splits on newlines, so a trailing newline adds no empty last element and an empty text
// gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The process id makes the name differ between test binaries running at the same time; an unset or
// empty TMPDIR falls back to /tmp.
std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "_" + std::to_string(getpid());
}

// --- Configuration from the two environment values.

TEST(SafeAssertConfigTest, NumbersAndWords) {
  // 3 + 124 = 127 characters come before "bogus", so only "log" lies in the part that is read, and
  // the word past the limit is ignored rather than rejected.
  const std::string at_limit = "log" + std::string(124, ' ') + "bogus";  // bogus after 127
  // 3 + 121 = 124, so "stack" starts at column 124 and the 127-character limit cuts it to three
  // letters, which is no known word and disables the handler.
  const std::string cut_word = "log" + std::string(121, ' ') + "stack";  // cut to "sta"
  struct Case {
    const char* value;
    uint64_t actions;
  };
  // Bare digits are read as hexadecimal ("24" gives 0x24). Unset and empty both give the default
  // 0x4E. Zero, malformed hex, values wider than 64 bits, wrong case and any unknown word give
  // kAssertDisabled, while extra or trailing spaces between words are accepted.
  const Case cases[] = {
      {nullptr, 0x4E},
      {"", 0x4E},
      {"24", 0x24},
      {"0x24", 0x24},
      {"0X24", 0x24},
      {"0x7f", 0x7F},
      {"0", kAssertDisabled},  // zero is no number; as a word it is unknown
      {"0x0", kAssertDisabled},
      {"0x", kAssertDisabled},
      {"0x0x24", kAssertDisabled},
      {"ffffffffffffffff", kAssertDisabled},
      {"10000000000000000", kAssertDisabled},  // more than 64 bits
      {"log stack", 0x44},
      {"break debug log event msgbox abort stack", 0x7F},
      {"log  stack ", 0x44},
      {"log Stack", kAssertDisabled},
      {"Log stack abort", kAssertDisabled},
      {"abort bogus log", kAssertDisabled},
      {at_limit.c_str(), 0x04},
      {cut_word.c_str(), kAssertDisabled},
  };
  for (const Case& c : cases) {
    SafeAssertConfig config = SafeAssertConfigFromValues(c.value, nullptr);
    EXPECT_EQ(config.actions, c.actions) << (c.value ? c.value : "(unset)");
    // Without a log-file value no stream is chosen, whatever the actions are.
    EXPECT_EQ(config.log, nullptr);
  }
}

TEST(SafeAssertConfigTest, LogTarget) {
  const std::string path = TempPath("lyt_assert_target");
  struct Case {
    const char* value;
    const char* logfile;
    FILE* log;  // expected; &own stands for the opened file
    bool own;
  };
  // The target is opened only when the actions include logging: "log" and "0x24" do, "0x20" does
  // not. A path that cannot be opened leaves the log null, and only an opened file sets
  // log_is_own_file.
  const Case cases[] = {
      {"log", "stdout", stdout, false},
      {"log", "stderr", stderr, false},
      {"0x24", "stdout", stdout, false},
      {"0x20", "stdout", nullptr, false},         // no log bit: target untouched
      {"stack abort", "stdout", nullptr, false},  // no "log" word
      {nullptr, "stdout", nullptr, false},        // unset: defaults only
      {"log", nullptr, nullptr, false},
      {"log", "/nonexistent-dir/x.log", nullptr, false},
      {"log", path.c_str(), nullptr, true},
  };
  for (const Case& c : cases) {
    SafeAssertConfig config = SafeAssertConfigFromValues(c.value, c.logfile);
    SCOPED_TRACE(std::string(c.value ? c.value : "(unset)") + " / " +
                 (c.logfile ? c.logfile : "(unset)"));
    EXPECT_EQ(config.log_is_own_file, c.own);
    if (c.own) {
      ASSERT_NE(config.log, nullptr);
      // Only the own-file case hands back a stream that the test must close; the file itself is
      // removed after the loop.
      EXPECT_EQ(std::fclose(config.log), 0);
    } else {
      EXPECT_EQ(config.log, c.log);
    }
  }
  unlink(path.c_str());
}

// --- The stack-listing line format.

TEST(StackFrameTest, SplitsAndDemanglesDescriptions) {
  struct Case {
    const char* description;
    const char* line;
  };
  // Each description is split into module, name and offset, with the name demangled where possible
  // and the module padded to 31 columns ("./prog" plus 25 spaces). A missing offset leaves blanks
  // before the closing parenthesis, and a name that fails to demangle is kept as written. A
  // description without a parenthesised part is copied and padded with trailing spaces.
  const Case cases[] = {
      {"/lib/libx.so(_ZN6Common5Error5ThrowEv+0x1f) [0x7f00]",
       "/lib/libx.so                   ( Common::Error::Throw()                    + 0x1f  )  "
       "[0x7f00]"},
      {"./prog(main+0x10) [0x40]",
       "./prog                         ( main                                      + 0x10  )  "
       "[0x40]"},
      {"./prog(+0x1234) [0x40]",
       "./prog                         (                                           + 0x1234)  "
       "[0x40]"},
      {"./prog(_Znot_a_name) [0x40]",
       "./prog                         ( _Znot_a_name                                      )  "
       "[0x40]"},
      // The "+" in the module name is not the offset's.
      {"/lib/libstdc++.so.6(_ZSt9terminatev) [0x9]",
       "/lib/libstdc++.so.6            ( std::terminate()                                  )  "
       "[0x9]"},
      {"[0x7f00]", "[0x7f00]                                "},
      {"prog) [0x1]", "prog) [0x1]                             "},
  };
  // This is large enough for every case, so the buffer size cuts none of these lines.
  char line[4096];
  for (const Case& c : cases) {
    FormatStackFrame(c.description, line, sizeof line);
    EXPECT_EQ(std::string(line), c.line) << c.description;
  }
}

// --- The handler, in child processes.

LYT_CHILD_MAIN(AssertFails) {
  LytAssertFrames::FailInNamedFrame(0);
}

TEST(SafeAssertTest, DefaultWritesMessageAndStackToStderrThenAborts) {
  // Removing both variables makes the child use the built-in default actions and stderr.
  auto r = RunChild("AssertFails", {{"TRELVIO_SAFE_ASSERT", std::nullopt},
                                    {"TRELVIO_SAFE_ASSERT_LOGFILE", std::nullopt}});
  ASSERT_TRUE(r.KilledBy(SIGABRT)) << r.Describe();
  EXPECT_EQ(r.out.find("not reached"), std::string::npos);
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_GE(lines.size(), 3u) << r.Describe();
  EXPECT_EQ(lines[0].rfind("Assertion failed: value == 1, file tests/unit/common/assertions_test, "
                           "line ",
                           0),
            0u)
      << r.Describe();
  // Listed from the third frame: the assertion's caller, then the named frame.
  EXPECT_EQ(lines[1].find("FailInNamedFrame"), std::string::npos) << r.Describe();
  // The frame is found by its demangled name in the "( " column of the formatted line.
  EXPECT_NE(lines[2].find("( LytAssertFrames::FailInNamedFrame(int)"), std::string::npos)
      << r.Describe();
  // Every line after the message carries the ")  [" separator that FormatStackFrame puts before
  // the address.
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i].find(")  ["), std::string::npos);
}

TEST(SafeAssertTest, LogAndStackWordsWithStdoutTarget) {
  // With the log target set to stdout, both the message and the listing go there, and nothing
  // about the assertion reaches stderr.
  auto r = RunChild("AssertFails", {{"TRELVIO_SAFE_ASSERT", "log stack"},
                                    {"TRELVIO_SAFE_ASSERT_LOGFILE", "stdout"}});
  ASSERT_TRUE(r.KilledBy(SIGABRT)) << r.Describe();  // aborted by the caller
  EXPECT_NE(r.out.find("Assertion failed: value == 1"), std::string::npos) << r.Describe();
  EXPECT_NE(r.out.find("( LytAssertFrames::FailInNamedFrame(int)"), std::string::npos)
      << r.Describe();
  EXPECT_EQ(r.err.find("Assertion failed"), std::string::npos) << r.Describe();
}

// Calls the handler directly and reports what it returned.
void CallHandler() {
  // The callback prints every event it receives to stdout, so the parent can read the event's
  // numbers and its text.
  SetSafeAssertEventCallback([](int a, int b, int c, const char* text) {
    std::printf("event %d %d %d [%s]\n", a, b, c, text);
  });
  // The result is printed only when the handler returns; 0 and 1 are the values the action sets
  // below expect.
  int result = SafeAssertHandler("expr", "file", 1, "the message");
  std::printf("returned %d\n", result);
}
LYT_CHILD_MAIN(Handler) {
  CallHandler();
}

TEST(SafeAssertTest, ActionSets) {
  struct Case {
    const char* value;
    bool aborted;
    const char* out;  // expected in stdout, or null
    const char* err;  // expected in stderr, or null
    bool listing;     // stack lines on stderr
  };
  // A disabled value ("0", or "log Stack" with its wrong case) makes the handler do nothing and
  // return 0, while any accepted set that does not abort returns 1. "debug" alone prints nothing
  // here, and "stack" gives a listing only together with "log" or "event".
  const Case cases[] = {
      {"24", true, nullptr, "the message\n", false},
      {"0x24", true, nullptr, "the message\n", false},
      {"0", false, "returned 0", nullptr, false},
      {"log Stack", false, "returned 0", nullptr, false},
      {"4", false, "returned 1", "the message\n", false},
      {"debug", false, "returned 1", nullptr, false},
      {"event", false, "event 5 0 27 [the message]\nreturned 1", nullptr, false},
      {"event stack", false, "]\nreturned 1", nullptr, false},
      {"stack", false, "returned 1", nullptr, false},  // stack alone lists nothing
      {"log stack abort", true, nullptr, "the message\n", true},
  };
  for (const Case& c : cases) {
    auto r = RunChild("Handler", {{"TRELVIO_SAFE_ASSERT", c.value},
                                  {"TRELVIO_SAFE_ASSERT_LOGFILE", std::nullopt}});
    SCOPED_TRACE(c.value);
    if (c.aborted) {
      EXPECT_TRUE(r.KilledBy(SIGABRT)) << r.Describe();
      // An aborting handler never returns, so "returned" must not reach stdout.
      EXPECT_EQ(r.out.find("returned"), std::string::npos) << r.Describe();
    } else {
      EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
    }
    if (c.out) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.Describe();
    }
    if (c.err) {
      // rfind at position 0 matches only at the start, so stderr must begin with the expected
      // text.
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.Describe();
    } else {
      EXPECT_EQ(r.err.find("the message"), std::string::npos) << r.Describe();
    }
    // A listing must show up on stderr exactly when the case expects one.
    EXPECT_EQ(r.err.find(")  [") != std::string::npos, c.listing) << r.Describe();
  }
  // "event stack": the listing arrives as one text after the message.
  auto r = RunChild("Handler", {{"TRELVIO_SAFE_ASSERT", "event stack"}});
  std::vector<std::string> lines = Lines(r.out);
  int events = 0;
  // This counts the lines that start with the event prefix: one for the message and one for the
  // listing text.
  for (const auto& line : lines) events += line.rfind("event 5 0 27 [", 0) == 0;
  EXPECT_EQ(events, 2) << r.Describe();
}

LYT_CHILD_MAIN(HandlerThenExit) {
  SafeAssertHandler(nullptr, "f", 1, "to the file");
  // exit runs the exit-time cleanup that the dispatcher's _Exit would skip, and that cleanup is
  // what closes the log file.
  std::exit(0);  // the log file is closed at exit through the checked fclose
}

TEST(SafeAssertTest, LogFileIsAppendedAndUnopenableFileKeepsStderr) {
  // The file is seeded with a line first, so finding that line still there afterwards shows that
  // the handler appends rather than truncates.
  const std::string path = TempPath("lyt_assert_log");
  { std::ofstream(path) << "earlier\n"; }
  auto r = RunChild("HandlerThenExit",
                    {{"TRELVIO_SAFE_ASSERT", "log"}, {"TRELVIO_SAFE_ASSERT_LOGFILE", path}});
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), "earlier\nto the file\n");
  EXPECT_EQ(r.err.find("to the file"), std::string::npos);
  unlink(path.c_str());

  // With a path that cannot be opened, the message falls back to stderr and is the only text
  // written there.
  r = RunChild("HandlerThenExit", {{"TRELVIO_SAFE_ASSERT", "log"},
                                   {"TRELVIO_SAFE_ASSERT_LOGFILE", "/nonexistent-dir/x.log"}});
  EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_EQ(r.err, "to the file\n");
}

LYT_CHILD_MAIN(FurtherEntryPoints) {
  std::printf("r=%d\n", SafeAssertFailedInFunction("x > 0", "core/a", 12, "Run"));
  SafeAssertFailedInFunction("y", "core/b", 7, nullptr);
  SafeUnexpectedError(ENOENT, "core/c", 3, "Open");
}

TEST(SafeAssertTest, FurtherEntryPointsFormatTheirMessages) {
  // readlink writes no terminator, so the zeroed buffer and the size minus one keep one in place.
  char exe[4097] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // RunChild starts the child with this same path as argv[0], so its basename is the program name
  // that the messages begin with.
  const std::string program = std::string(exe).substr(std::string(exe).rfind('/') + 1);
  auto r = RunChild("FurtherEntryPoints", {{"TRELVIO_SAFE_ASSERT", "log"}});
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_NE(r.out.find("r=1"), std::string::npos);
  // Each message reads "program: file:line: function: text", and the function part is dropped when
  // it is null. The unexpected-error form gives the strerror text for its code.
  EXPECT_EQ(r.err, program + ": core/a:12: Run: Assertion `x > 0' failed.\n" + program +
                       ": core/b:7: Assertion `y' failed.\n" + program +
                       ": core/c:3: Open: Unexpected error: No such file or directory.\n");
}

// --- The checked close and fclose.

TEST(SafeCloseTest, ModeFromValue) {
  struct Case {
    const char* value;
    SafeCloseMode mode;
  };
  // Matching looks for the words inside the value and is case-sensitive. "xabortx" still aborts,
  // "nobreakpoints" breaks, and "break" wins over "abort" when both appear. An empty or unknown
  // value turns checking off, while an unset value means abort.
  const Case cases[] = {
      {nullptr, SafeCloseMode::kAbort},       {"abort", SafeCloseMode::kAbort},
      {"break", SafeCloseMode::kBreak},       {"nobreakpoints", SafeCloseMode::kBreak},
      {"abort,break", SafeCloseMode::kBreak}, {"xabortx", SafeCloseMode::kAbort},
      {"off", SafeCloseMode::kOff},           {"", SafeCloseMode::kOff},
      {"ABORT", SafeCloseMode::kOff},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SafeCloseModeFromValue(c.value), c.mode) << (c.value ? c.value : "(unset)");
}

TEST(SafeCloseTest, ValidDescriptorsAndStreamsCloseNormally) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(close(fd), 0);
  FILE* stream = std::fopen("/dev/null", "r");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(std::fclose(stream), 0);
}

LYT_CHILD_MAIN(CloseTwice) {
  std::printf("mode %d\n", static_cast<int>(CurrentSafeCloseMode()));
  // The flush comes before the faulty close, because an abort or trap would lose output still
  // buffered for the file-backed stdout.
  std::fflush(stdout);
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  // The second close meets a descriptor that is already closed and fails with EBADF; the checked
  // close then acts according to the mode.
  int result = close(fd);
  std::printf("result %d errno %d\n", result, errno);
}

LYT_CHILD_MAIN(FcloseBadStream) {
  FILE* stream = std::fopen("/dev/null", "r");
  // Closing the descriptor under the stream makes fclose meet EBADF.
  close(fileno(stream));
  int result = std::fclose(stream);
  std::printf("result %d errno %d\n", result, errno);
}

TEST(SafeCloseTest, InvalidDescriptorByMode) {
  const std::string ebadf = "result -1 errno " + std::to_string(EBADF);
  struct Case {
    const char* value;  // null: unset
    int mode;
    int signal;  // 0: returns
  };
  // Mode holds the integer value of CurrentSafeCloseMode: off is 0, abort 1 and break 2. Abort
  // ends the child with SIGABRT and break with SIGTRAP, while off lets the call return -1 with
  // errno EBADF.
  const Case cases[] = {
      {nullptr, 1, SIGABRT},
      {"abort", 1, SIGABRT},
      {"debugbreak", 2, SIGTRAP},
      {"none", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    LytTest::EnvChanges env = {
        {"TRELVIO_SAFE_CLOSE", c.value ? std::optional<std::string>(c.value) : std::nullopt}};
    auto r = RunChild("CloseTwice", env);
    EXPECT_NE(r.out.find("mode " + std::to_string(c.mode)), std::string::npos) << r.Describe();
    if (c.signal) {
      EXPECT_TRUE(r.KilledBy(c.signal)) << r.Describe();
    } else {
      EXPECT_TRUE(r.ExitedWith(0)) << r.Describe();
      EXPECT_NE(r.out.find(ebadf), std::string::npos) << r.Describe();
    }
    r = RunChild("FcloseBadStream", env);
    if (c.signal) {
      EXPECT_TRUE(r.KilledBy(c.signal)) << r.Describe();
    } else {
      EXPECT_NE(r.out.find(ebadf), std::string::npos) << r.Describe();
    }
  }
}

LYT_CHILD_MAIN(FcloseFullDisk) {
  // The stream buffers the write, so /dev/full's ENOSPC appears only when fclose flushes it.
  FILE* stream = std::fopen("/dev/full", "w");
  if (!stream) return;
  std::fputs("data", stream);
  int result = std::fclose(stream);
  std::printf("result %d errno %d\n", result, errno);
}

// A failed final flush is the caller's error to handle, not a bad descriptor.
TEST(SafeCloseTest, FcloseWriteFailureIsReturned) {
  // With the mode unset the default is abort, so a clean exit shows that the write error was
  // returned and not treated as a bad descriptor.
  auto r = RunChild("FcloseFullDisk", {{"TRELVIO_SAFE_CLOSE", std::nullopt}});
  ASSERT_TRUE(r.ExitedWith(0)) << r.Describe();
  EXPECT_NE(r.out.find("result -1 errno " + std::to_string(ENOSPC)), std::string::npos)
      << r.Describe();
}

}  // namespace
}  // namespace Common
