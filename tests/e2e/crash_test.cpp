// A host killed with SIGKILL in the middle of writing: a child process (this
// test binary again, started with LYT_CRASH_CHILD in its environment) mounts
// the emulator, commits part of a file, appends more without a flush, reports
// that on its standard output and waits to be killed. A fresh mount then must
// see exactly a committed state: at least the flushed part, the file's size
// equal to what reads back, and that content a prefix of what was written.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/lyt_host.h"
#include "tests/e2e/emulator_mount.h"

extern char** environ;

namespace {

using LytHost::Session;
using LytHost::StatusName;

std::string Random(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  return data;
}

std::vector<std::string> Split(const std::string& plan) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t bar; (bar = plan.find('|', start)) != std::string::npos; start = bar + 1)
    parts.push_back(plan.substr(start, bar - start));
  parts.push_back(plan.substr(start));
  return parts;
}

// A second host's append to an existing file: "append|config path|file
// path|bytes|seed". Reports the statuses of open, append, sync and close.
int RunAppender(const std::vector<std::string>& parts) {
  if (parts.size() != 5) return 2;
  const std::string data = Random(std::stoul(parts[3]), static_cast<unsigned>(std::stoul(parts[4])));
  auto library = LytHost::Library::Load(LYT_SO_PATH);
  if (!library) return 3;
  Session session(*library);
  if (session.Mount(parts[1].c_str()) != LYTFS_OK) return 4;
  uint64_t fh = 0;
  uint32_t st[4] = {session.Open(parts[2], LYTFS_O_RDWR, &fh), ~0u, ~0u, ~0u};
  if (st[0] == LYTFS_OK) {
    lytfs_append_status_t appended{};
    st[1] = session.Append(fh, data.data(), data.size(), 0, &appended);
    st[2] = session.Sync(fh);
    st[3] = session.Close(fh);
  }
  const std::string report = std::to_string(st[0]) + " " + std::to_string(st[1]) + " " +
                             std::to_string(st[2]) + " " + std::to_string(st[3]) + "\n";
  session.Unmount();
  return ::write(1, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 9;
}

// The child's part, run before main when LYT_CRASH_CHILD is set: either the
// appender above, or "config path|file path|flushed bytes|unflushed
// bytes|seed" for a host that is killed after unflushed appends.
int RunChild(const std::string& plan) {
  std::vector<std::string> parts = Split(plan);
  if (!parts.empty() && parts[0] == "append") return RunAppender(parts);
  if (parts.size() != 5) return 2;
  const size_t flushed = std::stoul(parts[2]), unflushed = std::stoul(parts[3]);
  const std::string data = Random(flushed + unflushed, static_cast<unsigned>(std::stoul(parts[4])));
  auto library = LytHost::Library::Load(LYT_SO_PATH);
  if (!library) return 3;
  Session session(*library);
  if (session.Mount(parts[0].c_str()) != LYTFS_OK) return 4;
  uint64_t fh = 0;
  if (session.Open(parts[1], LYTFS_O_RDWR | LYTFS_O_CREATE, &fh) != LYTFS_OK) return 5;
  lytfs_append_status_t appended{};
  if (session.Append(fh, data.data(), flushed, 0, &appended) != LYTFS_OK) return 6;
  if (session.Sync(fh) != LYTFS_OK) return 7;
  // Unflushed appends in pieces, so that chunk writes are under way.
  for (size_t at = flushed; at < data.size(); at += 1 << 20) {
    const size_t n = std::min<size_t>(1 << 20, data.size() - at);
    if (session.Append(fh, data.data() + at, n, 0, &appended) != LYTFS_OK) return 8;
  }
  if (::write(1, "ready\n", 6) != 6) return 9;
  for (;;) ::pause();
}

const bool kChildRan = [] {
  const char* plan = std::getenv("LYT_CRASH_CHILD");
  if (plan) std::_Exit(RunChild(plan));
  return false;
}();

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(LytTest::EmulatorPort("http"), 0u) << "the emulator fixture is not running";
    std::string error;
    library_ = LytHost::Library::Load(LYT_SO_PATH, &error);
    ASSERT_TRUE(library_) << error;
    container_ = LytTest::FreshContainerName("crash");
    LytTest::EmulatorMountOptions options;
    options.home_path = "/" + container_;
    config_ = LytTest::WriteFile(scratch_.path(), "mount.xml",
                                 LytTest::EmulatorConfiguration(options));
  }
  void TearDown() override {
    if (!library_) return;
    LytTest::EmulatorMountOptions admin;
    admin.administrator = true;
    const std::string path =
        LytTest::WriteFile(scratch_.path(), "admin.xml", LytTest::EmulatorConfiguration(admin));
    Session cleanup(*library_);
    if (cleanup.Mount(path.c_str()) == LYTFS_OK) {
      cleanup.Rmdir("/" + container_);
      cleanup.Unmount();
    }
  }

  // Runs the child with `plan`, waits for its report (one line) and kills
  // it. False (with the child's exit status in the message) if it never
  // reported; the report goes to `*line`.
  ::testing::AssertionResult RunAndKill(const std::string& plan, std::string* line = nullptr) {
    int out[2];
    if (::pipe(out) != 0) return ::testing::AssertionFailure() << "pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.push_back("LYT_CRASH_CHILD=" + plan);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      return ::testing::AssertionFailure() << "spawn failed";
    }
    std::string report;
    char buffer[64];
    ssize_t n;
    while (report.find('\n') == std::string::npos && (n = ::read(out[0], buffer, sizeof buffer)) > 0)
      report.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (line) *line = report;
    if (report.empty() || report.back() != '\n' || (!line && report != "ready\n")) {
      return ::testing::AssertionFailure()
             << "the child did not report; exit status "
             << (WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
    }
    return ::testing::AssertionSuccess();
  }

  LytTest::ScratchDir scratch_;
  std::unique_ptr<LytHost::Library> library_;
  std::string container_;
  std::string config_;
};

TEST_F(CrashTest, KilledWhileAppendingLeavesACommittedStateOnly) {
  struct Case {
    size_t flushed;
    size_t unflushed;
  };
  // Within the first chunk; unflushed data filling chunks past the base blob;
  // a flushed part that already has a chunk, then more chunks.
  const Case cases[] = {{100000, 200000}, {1 << 20, 9 << 20}, {5 << 20, 6 << 20}};
  unsigned seed = 1;
  for (const Case& c : cases) {
    const std::string path = "/f" + std::to_string(seed);
    SCOPED_TRACE(path);
    ASSERT_TRUE(RunAndKill(config_ + "|" + path + "|" + std::to_string(c.flushed) + "|" +
                           std::to_string(c.unflushed) + "|" + std::to_string(seed)));
    const std::string written = Random(c.flushed + c.unflushed, seed++);

    Session fresh(*library_);
    ASSERT_EQ(fresh.Mount(config_.c_str()), LYTFS_OK);
    lytfs_stat_t st{};
    ASSERT_EQ(fresh.Stat(path, &st), LYTFS_OK);
    uint64_t fh = 0;
    ASSERT_EQ(fresh.Open(path, LYTFS_O_RDONLY, &fh), LYTFS_OK);
    std::string back;
    std::string buffer(1 << 20, '\0');
    for (;;) {
      uint64_t count = 0;
      ASSERT_EQ(fresh.Read(fh, buffer.data(), buffer.size(), back.size(), &count), LYTFS_OK);
      if (count == 0) break;
      back.append(buffer.data(), count);
    }
    EXPECT_EQ(fresh.Close(fh), LYTFS_OK);
    EXPECT_EQ(st.size, back.size());
    EXPECT_GE(back.size(), c.flushed);
    EXPECT_LE(back.size(), written.size());
    EXPECT_TRUE(back == written.substr(0, back.size())) << "content differs from what was written";
    // The file stays usable: an append after the crash commits.
    ASSERT_EQ(fresh.Open(path, LYTFS_O_RDWR, &fh), LYTFS_OK);
    lytfs_append_status_t appended{};
    EXPECT_EQ(fresh.Append(fh, "tail", 4, 0, &appended), LYTFS_OK);
    EXPECT_EQ(fresh.Close(fh), LYTFS_OK);
    ASSERT_EQ(fresh.Stat(path, &st), LYTFS_OK);
    EXPECT_EQ(st.size, back.size() + 4);
    EXPECT_EQ(fresh.Unmount(), LYTFS_OK);
  }
}

// A second process appends to a file this one holds open for writing; then
// this one appends and flushes again. The second process is refused, or one
// of the two flushes fails on the changed ETag; what was committed is never
// overwritten, and every flush that reported success shows in the content.
class SecondAppender : public CrashTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(SecondAppender, NeverOverwritesCommittedDataOfAFileOpenElsewhere) {
  unsigned seed = 100 + static_cast<unsigned>(GetParam() % 1000);
  for (size_t size : {GetParam()}) {
    const std::string path = "/shared" + std::to_string(seed);
    SCOPED_TRACE(path);
    const std::string first = Random(size, seed), second = Random(size, seed + 1);
    Session mine(*library_);
    ASSERT_EQ(mine.Mount(config_.c_str()), LYTFS_OK);
    uint64_t fh = 0;
    ASSERT_EQ(mine.Open(path, LYTFS_O_RDWR | LYTFS_O_CREATE, &fh), LYTFS_OK);
    lytfs_append_status_t appended{};
    ASSERT_EQ(mine.Append(fh, first.data(), first.size(), 0, &appended), LYTFS_OK);
    ASSERT_EQ(mine.Sync(fh), LYTFS_OK);

    std::string report;
    ASSERT_TRUE(RunAndKill("append|" + config_ + "|" + path + "|" + std::to_string(size) + "|" +
                               std::to_string(seed + 2),
                           &report));
    const std::string theirs = Random(size, seed + 2);
    unsigned long st[4] = {};
    ASSERT_EQ(std::sscanf(report.c_str(), "%lu %lu %lu %lu", &st[0], &st[1], &st[2], &st[3]), 4)
        << report;
    const bool their_flush_ok = st[0] == LYTFS_OK && st[1] == LYTFS_OK && st[2] == LYTFS_OK;

    uint32_t status = mine.Append(fh, second.data(), second.size(), 0, &appended);
    if (status == LYTFS_OK) status = mine.Sync(fh);
    const bool my_flush_ok = status == LYTFS_OK;
    mine.Close(fh);
    EXPECT_EQ(mine.Unmount(), LYTFS_OK);

    Session fresh(*library_);
    ASSERT_EQ(fresh.Mount(config_.c_str()), LYTFS_OK);
    std::string back;
    ASSERT_EQ(fresh.Open(path, LYTFS_O_RDONLY, &fh), LYTFS_OK);
    std::string buffer(1 << 20, '\0');
    for (;;) {
      uint64_t count = 0;
      ASSERT_EQ(fresh.Read(fh, buffer.data(), buffer.size(), back.size(), &count), LYTFS_OK);
      if (count == 0) break;
      back.append(buffer.data(), count);
    }
    fresh.Close(fh);
    lytfs_stat_t stat{};
    EXPECT_EQ(fresh.Stat(path, &stat), LYTFS_OK);
    EXPECT_EQ(stat.size, back.size());
    EXPECT_TRUE(back.compare(0, first.size(), first) == 0) << "the first commit was overwritten";
    if (their_flush_ok) {
      EXPECT_NE(back.find(theirs), std::string::npos) << "the other process's flush succeeded "
                                                         "but its data is gone";
    }
    if (my_flush_ok) {
      EXPECT_NE(back.find(second), std::string::npos) << "the second flush succeeded but its "
                                                         "data is gone";
    }
    EXPECT_FALSE(their_flush_ok && my_flush_ok && back.size() < 3 * size)
        << "both flushes succeeded over one another";
    std::printf("size %zu: other process open/append/sync/close %s; my second flush %s\n", size,
                report.substr(0, report.size() - 1).c_str(), StatusName(status).c_str());
    EXPECT_EQ(fresh.Unmount(), LYTFS_OK);
    seed += 10;
  }
}

// Within the base blob, which is rewritten whole on every flush.
INSTANTIATE_TEST_SUITE_P(BaseBlob, SecondAppender, ::testing::Values(size_t{100000}));
// Past the base blob: the two writers rewrite the same chunk blob, which is
// not conditioned on anything, so the second writer's chunk replaces the
// first one's committed chunk before its size commit fails on the ETag.
// Known fault, not fixed yet; enable once chunk writes are conditioned.
INSTANTIATE_TEST_SUITE_P(ChunkBlob, SecondAppender, ::testing::Values(size_t{5} << 20));

}  // namespace
