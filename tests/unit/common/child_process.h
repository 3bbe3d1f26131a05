// Runs a piece of test code in a fresh process of the test binary, with
// changed environment variables, and collects its exit status and output.
//
// Code meant for the child is declared with LYT_CHILD_MAIN(Name) { ... } at
// namespace scope; RunChild("Name", ...) starts this binary again, and before
// any test runs the child executes that body and exits with status 0 (unless
// the body exits, aborts or is killed first). A fresh process reads every
// once-per-process setting (trace level, safe-assert and safe-close modes)
// from the environment it is given.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LytTest {

struct ChildResult {
  int status = -1;  // as waitpid reports it
  std::string out;  // standard output
  std::string err;  // standard error

  bool ExitedWith(int code) const;
  bool KilledBy(int signal) const;
  std::string Describe() const;  // for failure messages
};

// Name/value pairs; a value of nullopt removes the variable.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

ChildResult RunChild(const char* name, const EnvChanges& env = {});

using ChildMain = void (*)();
bool RegisterChildMain(const char* name, ChildMain body);

}  // namespace LytTest

#define LYT_CHILD_MAIN(Name)                                      \
  static void LytChildMain_##Name();                              \
  [[maybe_unused]] static const bool kLytChildRegistered_##Name = \
      ::LytTest::RegisterChildMain(#Name, &LytChildMain_##Name);  \
  static void LytChildMain_##Name()
