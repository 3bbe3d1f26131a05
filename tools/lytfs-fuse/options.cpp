/*
 * Turns the lytfs-fuse argument list into a FuseOptions record and supplies the tool's fixed help
 * text. ParseFuseCli resets the record and walks the arguments once, left to right. It accepts the
 * value options both as "--name=value" and as "--name value", collects the single mount point, and
 * splits -o lists so that direct_io is kept apart from what is handed to FUSE. Required fields are
 * checked only after the walk, and not at all when help or version was asked for, so those two
 * work without a configuration.
 */
#include "tools/lytfs-fuse/options.h"

namespace LytTools {

bool ParseFuseCli(const std::vector<std::string>& args, FuseOptions* options, std::string* error) {
  *options = FuseOptions{};
  // Once "--" is seen, every later argument is taken as the mount point, even one that starts with
  // '-'.
  bool only_operands = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Uses the next argument as the option's value and advances the loop index, so the outer loop
    // skips that argument. A missing or empty next argument is an error, not a blank value.
    auto value = [&](const std::string& name, std::string* out) {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = "option " + name + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    // An empty argument also lands here as a mount point, while a lone "-" falls through to the
    // unknown-option error.
    if (only_operands || arg.empty() || arg[0] != '-') {
      if (!options->mountpoint.empty()) {
        *error = "more than one mount point given ('" + options->mountpoint + "', '" + arg + "')";
        return false;
      }
      options->mountpoint = arg;
    } else if (arg == "--") {
      only_operands = true;
    } else if (arg.compare(0, 9, "--config=") == 0 && arg.size() > 9) {
      options->config = arg.substr(9);
    } else if (arg == "--config") {
      if (!value(arg, &options->config)) return false;
    } else if (arg.compare(0, 10, "--library=") == 0 && arg.size() > 10) {
      options->library = arg.substr(10);
    } else if (arg == "--library") {
      if (!value(arg, &options->library)) return false;
    } else if (arg.compare(0, 6, "--log=") == 0 && arg.size() > 6) {
      options->log = arg.substr(6);
    } else if (arg == "--log") {
      if (!value(arg, &options->log)) return false;
    } else if (arg == "--verbose" || arg == "-v") {
      options->verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      options->help = true;
    } else if (arg == "--version" || arg == "-V") {
      options->version = true;
    } else if (arg == "-f") {
      options->foreground = true;
    } else if (arg == "-s") {
      options->single_thread = true;
    } else if (arg == "-d" || arg == "--debug") {
      options->debug = true;
      options->foreground = true;
    } else if (arg.compare(0, 2, "-o") == 0) {
      std::string list = arg.substr(2);
      if (list.empty() && !value(arg, &list)) return false;
      // direct_io is this program's own; the rest goes to FUSE as given.
      std::string rest;
      // The bound is <= so the item after the last comma is processed. Example:
      // "allow_other,direct_io,ro" yields direct_io=true and rest "allow_other,ro". Empty items,
      // as from ",,", are dropped.
      for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(start, comma - start);
        if (item == "direct_io")
          options->direct_io = true;
        else if (!item.empty())
          rest += (rest.empty() ? "" : ",") + item;
        start = comma + 1;
      }
      // Each -o that leaves anything adds one entry, so repeated -o options stay separate entries.
      // An -o holding only direct_io adds none.
      if (!rest.empty()) options->fuse_options.push_back(rest);
    } else {
      *error = "unknown option '" + arg + "' (see lytfs-fuse --help)";
      return false;
    }
  }
  if (options->help || options->version) return true;
  if (options->config.empty()) {
    *error = "--config FILE is required (for example examples/emulator.xml)";
    return false;
  }
  if (options->mountpoint.empty()) {
    *error = "no mount point given (see lytfs-fuse --help)";
    return false;
  }
  return true;
}

// The text is fixed and not built from the parser: it shows -d but not the --debug spelling, and
// it does not show the "=" forms.
std::string FuseHelp() {
  return "usage: lytfs-fuse --config FILE MOUNTPOINT [-f] [-s] [-d] [-o OPTION[,OPTION...]]\n"
         "\n"
         "Mounts the storage described by the configuration FILE on MOUNTPOINT through the\n"
         "backend's shared library. Unmount with: fusermount3 -u MOUNTPOINT (or send\n"
         "SIGINT/SIGTERM to the process); open files are flushed and closed first.\n"
         "\n"
         "Files only grow at the end: a write anywhere else and a truncate to a size\n"
         "other than 0 fail with EOPNOTSUPP; chmod, chown and utimens change nothing.\n"
         "\n"
         "Options:\n"
         "  --config FILE    the mount's XML configuration (required)\n"
         "  --library FILE   the backend's shared library\n"
         "  --log FILE       append the library's diagnostic lines to FILE\n"
         "  -v, --verbose    leave the library's diagnostic lines on stderr\n"
         "  -f               stay in the foreground\n"
         "  -s               serve requests on one thread\n"
         "  -d               print FUSE's request trace (implies -f)\n"
         "  -o OPTION        a FUSE mount option (for example allow_other), or direct_io:\n"
         "                   no kernel page cache for file data\n"
         "  -h, --help       this text\n"
         "  -V, --version    the tool's version\n";
}

}  // namespace LytTools
