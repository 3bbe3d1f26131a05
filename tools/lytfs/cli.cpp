/*
 * Parses the lytfs command line into CliOptions against a table of commands, and builds the tool's
 * help and each command's help from that same table. The first non-option argument selects the
 * command and later ones become its operands. Global options may appear anywhere, but command
 * letters such as -l or -p are accepted only once the command is known and only if it lists them.
 * After the walk, the operand count is checked against the command's bounds and --config is
 * required, unless help or version was requested. NormalizeRemotePath separately canonicalizes
 * slash-separated remote paths.
 */
#include "tools/lytfs/cli.h"

#include <algorithm>

namespace LytTools {

namespace {

// One row per command. flags lists the letters SetFlag accepts, and min/max_operands bound the
// count checked at the end of ParseCli. usage feeds the usage error and both help texts, brief
// feeds ToolHelp and summary feeds CommandHelp.
struct Command {
  const char* name;
  const char* flags;  // command options it accepts, as letters
  int min_operands;
  int max_operands;  // -1: any number
  const char* usage;
  const char* brief;    // one line for the tool's help
  const char* summary;  // the command's own help
};

// ToolHelp lists the commands in this order. FindCommand returns the first row whose name matches.
constexpr Command kCommands[] = {
    {"ls", "l", 0, -1, "ls [-l] [PATH...]", "list directories",
     "List directories (the root when no path is given); -l adds type, size and time."},
    {"stat", "", 1, -1, "stat PATH...", "show entries' sizes and times", "Show size, allocation, identifiers and times of entries."},
    {"cat", "", 1, -1, "cat PATH...", "write files to standard output", "Write files to standard output."},
    {"get", "", 2, 2, "get REMOTE LOCAL", "copy a file out (- for stdout)",
     "Copy a file out of the storage; LOCAL may be a directory, or - for standard output."},
    {"put", "", 2, 2, "put LOCAL REMOTE", "copy a file in (- for stdin)",
     "Copy a local file (or - for standard input) into the storage, streaming it through\n"
     "appends; REMOTE may be an existing directory or end in /."},
    {"mkdir", "p", 1, -1, "mkdir [-p] PATH...", "create directories",
     "Create directories (a top-level name is a container); -p creates missing parents and\n"
     "accepts existing ones."},
    {"rmdir", "", 1, -1, "rmdir PATH...", "remove empty directories", "Remove empty directories."},
    {"rm", "r", 1, -1, "rm [-r] PATH...", "remove files (-r: and directories)", "Remove files; -r removes directories with their content."},
    {"mv", "n", 2, 2, "mv [-n|--no-clobber] OLD NEW", "rename",
     "Rename a file; NEW may be an existing directory. --no-clobber refuses to replace an\n"
     "existing NEW."},
    {"info", "", 0, 0, "info", "show the configuration, try a mount",
     "Show the configuration (endpoint, account, API version, chunk size, parallelism) and\n"
     "whether a mount succeeds."},
};

// Linear search by exact name. It returns nullptr for an unknown name, which ParseCli reports as
// an error and CommandHelp turns into an empty string.
const Command* FindCommand(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// Rejects any letter missing from the command's flags before setting anything, so -l is an error
// for stat. The switch then maps the accepted letter to its field.
bool SetFlag(const Command& command, char letter, CliOptions* options) {
  bool accepted = false;
  for (const char* f = command.flags; *f; ++f) accepted = accepted || *f == letter;
  if (!accepted) return false;
  switch (letter) {
    case 'l': options->long_listing = true; break;
    case 'p': options->parents = true; break;
    case 'r': options->recursive = true; break;
    case 'n': options->no_clobber = true; break;
  }
  return true;
}

}  // namespace

bool ParseCli(const std::vector<std::string>& args, CliOptions* options, std::string* error) {
  *options = CliOptions{};
  const Command* command = nullptr;
  bool only_operands = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is an operand, standing for standard input or output in put and get, as is
    // anything after "--". The first operand is looked up as the command name.
    if (only_operands || arg == "-" || arg.empty() || arg[0] != '-') {
      if (!command) {
        command = FindCommand(arg);
        if (!command) {
          *error = "unknown command '" + arg + "' (see lytfs --help)";
          return false;
        }
        options->command = arg;
      } else {
        options->operands.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      only_operands = true;
      continue;
    }
    // Long options, with "--name=value" or "--name value".
    if (arg.compare(0, 2, "--") == 0) {
      std::string name = arg.substr(2), value;
      bool has_value = false;
      // Splits "--name=value". has_value marks an attached value, which also rules the name out of
      // the flag-only options below, so "--quiet=1" is an unknown option.
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.erase(eq);
        has_value = true;
      }
      // Uses the attached value or else the next argument, advancing i so the loop skips it. An
      // empty value in either form is rejected. Example: "--config" "a.xml" sets config to a.xml
      // and resumes after it.
      auto take_value = [&](std::string* out) {
        if (!has_value) {
          if (i + 1 >= args.size()) {
            *error = "option --" + name + " needs a value";
            return false;
          }
          value = args[++i];
        }
        if (value.empty()) {
          *error = "option --" + name + " needs a value";
          return false;
        }
        *out = value;
        return true;
      };
      bool flag_only = !has_value;
      if (name == "config") {
        if (!take_value(&options->config)) return false;
      } else if (name == "library") {
        if (!take_value(&options->library)) return false;
      } else if (name == "quiet" && flag_only) {
        options->quiet = true;
      } else if (name == "verbose" && flag_only) {
        options->verbose = true;
      } else if (name == "help" && flag_only) {
        options->help = true;
      } else if (name == "version" && flag_only) {
        options->version = true;
      } else if (name == "no-clobber" && flag_only && command && SetFlag(*command, 'n', options)) {
      } else {
        *error = "unknown option '" + arg + "'" +
                 (command ? " for " + options->command : std::string()) + " (see lytfs --help)";
        return false;
      }
      continue;
    }
    // Short options, possibly grouped: -lq.
    for (size_t k = 1; k < arg.size(); ++k) {
      char letter = arg[k];
      if (letter == 'h') {
        options->help = true;
      } else if (letter == 'q') {
        options->quiet = true;
      } else if (letter == 'v') {
        options->verbose = true;
      } else if (letter == 'R' && command && SetFlag(*command, 'r', options)) {
      } else if (!command || !SetFlag(*command, letter, options)) {
        *error = std::string("unknown option '-") + letter + "'" +
                 (command ? " for " + options->command : std::string()) + " (see lytfs --help)";
        return false;
      }
    }
  }
  // Help and version skip every check below, so "lytfs -h" works without a command or --config.
  if (options->help || options->version) return true;
  if (!command) {
    *error = "no command given (see lytfs --help)";
    return false;
  }
  int count = static_cast<int>(options->operands.size());
  // A max_operands of -1 means no upper bound. For example, get with one operand fails here and
  // reports its usage line.
  if (count < command->min_operands ||
      (command->max_operands >= 0 && count > command->max_operands)) {
    *error = std::string("usage: lytfs --config FILE ") + command->usage;
    return false;
  }
  if (options->config.empty()) {
    *error = "--config FILE is required (for example examples/emulator.xml)";
    return false;
  }
  return true;
}

std::string ToolHelp() {
  std::string text =
      "usage: lytfs --config FILE [OPTIONS] COMMAND [ARGS...]\n"
      "\n"
      "Mounts the storage described by the configuration FILE through the backend's\n"
      "shared library, runs one command on it and unmounts. Remote paths begin with\n"
      "/CONTAINER.\n"
      "\n"
      "Commands:\n";
  for (const Command& c : kCommands) {
    std::string usage = c.usage;
    // Pads each usage to the larger of 32 characters and its length plus two, so the briefs line
    // up in a column. "info" becomes 32 wide, and a 33-character usage becomes 35.
    usage.resize(std::max<size_t>(usage.size() + 2, 32), ' ');
    text += "  " + usage + c.brief + "\n";
  }
  text +=
      "\n"
      "Options:\n"
      "  --config FILE     the mount's XML configuration (required)\n"
      "  --library FILE    the backend's shared library (default: next to this program,\n"
      "                    then the build tree, then the loader's search path)\n"
      "  -q, --quiet       no progress bar\n"
      "  -v, --verbose     let the library's own diagnostic lines through to stderr\n"
      "  -h, --help        this text; after a command, that command's help\n"
      "  --version         the tool's version\n"
      "\n"
      "Exit status: 0 success, 1 an operation failed, 2 bad command line,\n"
      "3 the mount failed (configuration or storage).\n";
  return text;
}

std::string CommandHelp(const std::string& name) {
  const Command* command = FindCommand(name);
  if (!command) return {};
  return std::string("usage: lytfs --config FILE ") + command->usage + "\n\n" + command->summary +
         "\n";
}

// Builds an absolute path from any input by dropping empty and "." segments and joining the rest
// with single slashes; ".." is kept as a plain segment. "a//b/./c/" gives "/a/b/c", and "" or "/"
// gives "/".
std::string NormalizeRemotePath(const std::string& path) {
  std::string out = "/";
  for (size_t i = 0; i < path.size();) {
    size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(i, next - i);
    if (!part.empty() && part != ".") {
      // A separator is added only after the first segment, so the result never has a doubled or
      // trailing slash.
      if (out.size() > 1) out += '/';
      out += part;
    }
    i = next + 1;
  }
  return out;
}

}  // namespace LytTools
