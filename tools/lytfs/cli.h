// The command line of `lytfs`: global options, the command and its own
// options and operands. Parsing is separate from running so it can be tested.
#pragma once

#include <string>
#include <vector>

namespace LytTools {

struct CliOptions {
  // Global options (accepted before or after the command).
  std::string config;   // --config FILE
  std::string library;  // --library FILE
  bool quiet = false;   // --quiet, -q: no progress bar
  bool verbose = false; // --verbose, -v: the library's own diagnostics stay on stderr
  bool help = false;    // --help, -h (with a command: that command's help)
  bool version = false; // --version
  // The command and what follows it.
  std::string command;
  bool long_listing = false;  // ls -l
  bool parents = false;       // mkdir -p
  bool recursive = false;     // rm -r / -R
  bool no_clobber = false;    // mv --no-clobber / -n
  std::vector<std::string> operands;
};

// Parses the arguments after the program name. Returns false and sets `error`
// to a one-line reason for a bad command line. `--help` and `--version` are
// valid without a configuration; every command needs --config.
bool ParseCli(const std::vector<std::string>& args, CliOptions* options, std::string* error);

// The tool's usage text, and one command's (empty for an unknown command).
std::string ToolHelp();
std::string CommandHelp(const std::string& command);

// A remote path made absolute and tidy: "c//x/" is "/c/x"; "" is "/".
std::string NormalizeRemotePath(const std::string& path);

}  // namespace LytTools
