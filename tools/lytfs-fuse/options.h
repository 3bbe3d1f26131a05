// The command line of `lytfs-fuse`.
#pragma once

#include <string>
#include <vector>

namespace LytTools {

struct FuseOptions {
  std::string config;      // --config FILE
  std::string library;     // --library FILE
  std::string log;         // --log FILE: where the library's stderr goes (default: nowhere)
  std::string mountpoint;  // the one operand
  bool foreground = false; // -f
  bool single_thread = false;  // -s
  bool debug = false;      // -d: FUSE's request trace (implies -f)
  bool verbose = false;    // --verbose: the library's stderr stays where it is
  bool direct_io = false;  // -o direct_io: no page cache; large writes arrive in parallel pieces
  bool help = false;
  bool version = false;
  std::vector<std::string> fuse_options;  // the other -o values, passed to FUSE
};

// Parses the arguments after the program name; false with `error` set for a
// bad command line.
bool ParseFuseCli(const std::vector<std::string>& args, FuseOptions* options, std::string* error);

std::string FuseHelp();

}  // namespace LytTools
