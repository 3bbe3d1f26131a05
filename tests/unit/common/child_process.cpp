/*
 * Runs registered test bodies in fresh copies of the test binary. LYT_CHILD_MAIN registers each
 * body by name at static initialisation. RunChild then re-executes the binary with LYT_TEST_CHILD
 * set to that name, and the global environment's SetUp in the child runs the body before any test
 * and exits. The child's stdout and stderr go to unlinked temporary files, which the parent reads
 * back after waitpid into a ChildResult.
 */
#include "tests/unit/common/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace LytTest {
namespace {

constexpr const char* kChildVariable = "LYT_TEST_CHILD";

// A function-local static is already constructed when registrations from other files arrive during
// their static initialisation.
std::map<std::string, ChildMain>& Registry() {
  static std::map<std::string, ChildMain> registry;
  return registry;
}

// Runs before the first test: in a child, runs the requested body and exits.
class ChildDispatch : public testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv(kChildVariable);
    if (!name) return;
    auto it = Registry().find(name);
    if (it == Registry().end()) {
      std::fprintf(stderr, "no child main named %s\n", name);
      // Exit code 99 marks a name that has no registered body.
      std::_Exit(99);
    }
    it->second();
    // _Exit skips stdio cleanup, so all streams are flushed first or buffered output would be
    // lost.
    std::fflush(nullptr);
    std::_Exit(0);
  }
};

// gtest takes ownership of the environment, and registering it at static initialisation makes
// SetUp run before the first test.
[[maybe_unused]] testing::Environment* const kDispatch =
    testing::AddGlobalTestEnvironment(new ChildDispatch);

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  // The child wrote through a duplicate of this descriptor, which shares its file offset, so
  // reading must restart from the beginning.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

int TempFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/lyt_child_XXXXXX";
  // Unlinking right after creation leaves a file that disappears once its last descriptor closes;
  // -1 is returned if mkstemp fails.
  int fd = mkstemp(path.data());
  if (fd >= 0) unlink(path.c_str());
  return fd;
}

}  // namespace

bool RegisterChildMain(const char* name, ChildMain body) {
  Registry()[name] = body;
  return true;
}

bool ChildResult::ExitedWith(int code) const {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool ChildResult::KilledBy(int signal) const {
  return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

std::string ChildResult::Describe() const {
  std::string text = "status ";
  if (WIFEXITED(status)) {
    text += "exit " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    text += "signal " + std::to_string(WTERMSIG(status));
  } else {
    text += std::to_string(status);
  }
  return text + "\n--- stdout:\n" + out + "\n--- stderr:\n" + err;
}

ChildResult RunChild(const char* name, const EnvChanges& env) {
  ChildResult result;
  // The child's environment: ours without the changed names, then the changes.
  std::vector<std::string> entries;
  // Any variable named in env is dropped whether its change is a value or nullopt. LYT_TEST_CHILD
  // is always dropped, so the child sees only the name added below.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    bool changed = key == kChildVariable;
    for (const auto& [name_, value] : env) changed = changed || key == name_;
    if (!changed) entries.push_back(entry);
  }
  for (const auto& [key, value] : env)
    if (value) entries.push_back(key + "=" + *value);
  entries.push_back(std::string(kChildVariable) + "=" + name);
  std::vector<char*> envp;
  // envp points into the strings in entries, which must stay alive until posix_spawn has run.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Only the current test is selected, so the child starts its test run
  // (where the dispatch runs) without running anything else.
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = "--gtest_filter=";
  filter += test ? std::string(test->test_suite_name()) + "." + test->name() : "*";
  // The program's real path, so that the child sees its own name in argv[0].
  char program[4097] = {};
  // readlink writes no terminator, so the zeroed buffer with one byte kept back supplies it.
  if (readlink("/proc/self/exe", program, sizeof program - 1) <= 0)
    std::snprintf(program, sizeof program, "/proc/self/exe");
  char* argv[] = {program, filter.data(), nullptr};

  const int out = TempFile();
  const int err = TempFile();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  pid_t pid = -1;
  // If either temporary file could not be made, the spawn is skipped and reported as EIO.
  int rc =
      (out < 0 || err < 0) ? EIO : posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    // The wait is retried when a signal interrupts it, so the status always comes from the
    // finished child.
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    result.out = ReadAll(out);
    result.err = ReadAll(err);
  } else {
    // status stays -1, and the spawn error is the only stderr text.
    result.err = std::string("spawn failed: ") + std::strerror(rc);
  }
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  return result;
}

}  // namespace LytTest
