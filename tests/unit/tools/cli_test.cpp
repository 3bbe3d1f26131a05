// Command lines of lytfs and lytfs-fuse: what is accepted, what is refused
// with which reason.
#include <gtest/gtest.h>

#include "tools/lytfs-fuse/options.h"
#include "tools/lytfs/cli.h"

namespace {

using LytTools::CliOptions;

// Splits on single spaces and drops empty pieces, so repeated spaces give no empty arguments and
// an empty line gives an empty vector. Arguments containing spaces cannot be expressed this way.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    if (j > i) out.push_back(line.substr(i, j - i));
    // When no space is left, j equals the size, so i passes the end and the loop stops.
    i = j + 1;
  }
  return out;
}

// Captureless lambdas convert to plain function pointers, which lets each table row pair a command
// line with its checks.
TEST(LytfsCli, AcceptedCommandLines) {
  struct Case {
    const char* line;
    void (*check)(const CliOptions&);
  } cases[] = {
      {"--config c.xml ls", [](const CliOptions& o) {
         EXPECT_EQ(o.config, "c.xml");
         EXPECT_EQ(o.command, "ls");
         EXPECT_TRUE(o.operands.empty());
         EXPECT_FALSE(o.long_listing);
       }},
      {"ls -l /c --config=c.xml", [](const CliOptions& o) {
         EXPECT_TRUE(o.long_listing);
         EXPECT_EQ(o.operands, std::vector<std::string>{"/c"});
         EXPECT_EQ(o.config, "c.xml");
       }},
      {"--config c.xml -q put - /c/x", [](const CliOptions& o) {
         // A lone '-' is taken as an operand, not as an option.
         EXPECT_TRUE(o.quiet);
         EXPECT_EQ(o.operands, (std::vector<std::string>{"-", "/c/x"}));
       }},
      {"--config c.xml get /c/x -", [](const CliOptions& o) {
         EXPECT_EQ(o.operands, (std::vector<std::string>{"/c/x", "-"}));
       }},
      {"--config c.xml mkdir -p /c/a/b /c/d", [](const CliOptions& o) {
         EXPECT_TRUE(o.parents);
         EXPECT_EQ(o.operands.size(), 2u);
       }},
      {"--config c.xml rm -r /c/a", [](const CliOptions& o) { EXPECT_TRUE(o.recursive); }},
      {"--config c.xml rm -R /c/a", [](const CliOptions& o) { EXPECT_TRUE(o.recursive); }},
      {"--config c.xml mv --no-clobber /c/a /c/b", [](const CliOptions& o) { EXPECT_TRUE(o.no_clobber); }},
      {"--config c.xml mv -n /c/a /c/b", [](const CliOptions& o) { EXPECT_TRUE(o.no_clobber); }},
      {"--config c.xml -v --library /x/lib.so info", [](const CliOptions& o) {
         EXPECT_TRUE(o.verbose);
         EXPECT_EQ(o.library, "/x/lib.so");
         EXPECT_EQ(o.command, "info");
       }},
      {"--config c.xml rm -- -odd", [](const CliOptions& o) {
         EXPECT_EQ(o.operands, std::vector<std::string>{"-odd"});
       }},
      // Help and version need no configuration and no operands.
      {"--help", [](const CliOptions& o) { EXPECT_TRUE(o.help); }},
      {"put --help", [](const CliOptions& o) {
         EXPECT_TRUE(o.help);
         EXPECT_EQ(o.command, "put");
       }},
      {"--version", [](const CliOptions& o) { EXPECT_TRUE(o.version); }},
  };
  for (const Case& c : cases) {
    CliOptions options;
    std::string error;
    ASSERT_TRUE(LytTools::ParseCli(Split(c.line), &options, &error)) << c.line << ": " << error;
    // The trace is set after the parse, so failures inside the row's checks name the command line.
    SCOPED_TRACE(c.line);
    c.check(options);
  }
}

// Reasons are matched as substrings, so the error text may say more than the row gives.
TEST(LytfsCli, RefusedCommandLines) {
  struct Case {
    const char* line;
    const char* reason;  // a part of the error text
  } cases[] = {
      {"", "no command"},
      {"--config c.xml", "no command"},
      {"--config c.xml frobnicate", "unknown command 'frobnicate'"},
      {"ls /c", "--config FILE is required"},
      {"--config", "needs a value"},
      {"--config c.xml ls -x", "unknown option '-x' for ls"},
      {"--config c.xml cat -l /c/x", "unknown option '-l' for cat"},
      {"--config c.xml mkdir", "usage: lytfs --config FILE mkdir [-p] PATH..."},
      {"--config c.xml get /c/x", "usage: lytfs --config FILE get REMOTE LOCAL"},
      {"--config c.xml put a b c", "usage: lytfs --config FILE put LOCAL REMOTE"},
      {"--config c.xml info extra", "usage: lytfs --config FILE info"},
      {"--config c.xml ls --no-clobber", "unknown option '--no-clobber' for ls"},
      {"--config c.xml --quiet=1 ls", "unknown option"},
  };
  for (const Case& c : cases) {
    CliOptions options;
    std::string error;
    // Options are checked per command: -l is valid for ls but refused for cat, and a flag given a
    // value such as --quiet=1 is refused.
    EXPECT_FALSE(LytTools::ParseCli(Split(c.line), &options, &error)) << c.line;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.line << ": " << error;
  }
}

TEST(LytfsCli, EveryCommandHasItsOwnHelp) {
  for (const char* command : {"ls", "stat", "cat", "get", "put", "mkdir", "rmdir", "rm", "mv", "info"}) {
    std::string help = LytTools::CommandHelp(command);
    // rfind with position 0 is a starts-with test: every command's help opens with its usage line,
    // and the tool help lists each command indented by two spaces.
    EXPECT_EQ(help.rfind(std::string("usage: lytfs --config FILE ") + command, 0), 0u) << help;
    EXPECT_NE(LytTools::ToolHelp().find(std::string("  ") + command), std::string::npos) << command;
  }
  EXPECT_EQ(LytTools::CommandHelp("nope"), "");
}

TEST(LytfsCli, RemotePathsAreMadeAbsoluteAndTidy) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "/"}, {"/", "/"}, {"c", "/c"}, {"/c/", "/c"}, {"c//x///y/", "/c/x/y"},
               {"/c/./x", "/c/x"}, {"/c/a b/ü", "/c/a b/ü"}};
  // Normalizing adds a leading slash, drops a trailing one, collapses repeated slashes and removes
  // "." segments. Spaces and non-ASCII characters are kept, and an empty path becomes "/".
  for (const Case& c : cases) EXPECT_EQ(LytTools::NormalizeRemotePath(c.in), c.out) << c.in;
}

TEST(LytfsFuseCli, AcceptedAndRefused) {
  LytTools::FuseOptions o;
  std::string error;
  ASSERT_TRUE(LytTools::ParseFuseCli(
      Split("--config c.xml /mnt -f -o allow_other -oro,noatime --log /tmp/l -s"), &o, &error))
      << error;
  EXPECT_EQ(o.config, "c.xml");
  EXPECT_EQ(o.mountpoint, "/mnt");
  EXPECT_TRUE(o.foreground);
  EXPECT_TRUE(o.single_thread);
  EXPECT_EQ(o.log, "/tmp/l");
  // -o values are kept in order, and the attached form -oro,noatime is read like a separate value.
  EXPECT_EQ(o.fuse_options, (std::vector<std::string>{"allow_other", "ro,noatime"}));

  ASSERT_TRUE(LytTools::ParseFuseCli(Split("--config c.xml /mnt -o direct_io -o ro,direct_io,x"), &o, &error));
  EXPECT_TRUE(o.direct_io);
  // direct_io is taken out of the -o values and set as a flag, so "ro,direct_io,x" becomes "ro,x".
  // The list from the previous parse of the same object is not kept.
  EXPECT_EQ(o.fuse_options, (std::vector<std::string>{"ro,x"}));
  ASSERT_TRUE(LytTools::ParseFuseCli(Split("-d --config=c.xml m"), &o, &error));
  EXPECT_TRUE(o.debug);
  EXPECT_TRUE(o.foreground) << "-d implies -f";
  // --help is accepted without a configuration or a mount point.
  ASSERT_TRUE(LytTools::ParseFuseCli(Split("--help"), &o, &error));
  EXPECT_TRUE(o.help);

  struct Case {
    const char* line;
    const char* reason;
  } refused[] = {
      {"/mnt", "--config FILE is required"},
      {"--config c.xml", "no mount point"},
      {"--config c.xml /a /b", "more than one mount point"},
      {"--config c.xml /mnt -o", "option -o needs a value"},
      {"--config c.xml /mnt --bogus", "unknown option '--bogus'"},
  };
  for (const Case& c : refused) {
    // The same options object is reused for each refused line.
    EXPECT_FALSE(LytTools::ParseFuseCli(Split(c.line), &o, &error)) << c.line;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.line << ": " << error;
  }
}

}  // namespace
