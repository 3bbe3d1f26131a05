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

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/lyt_host.h"
#include "tests/e2e/emulator_mount.h"
#include "tests/support/fault_proxy.h"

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

// Creates `path` with `data`, committed.
uint32_t Put(Session& session, const std::string& path, const std::string& data) {
  return LytTest::PutFile(session, path, data);
}
// The whole content of `path`; the status of the first failing call goes
// to `*status`.
std::string Get(Session& session, const std::string& path, uint32_t* status) {
  std::string back;
  *status = LytTest::GetFile(session, path, &back);
  return back;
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

// A host killed in the middle of an operation, between two of its requests:
// "hold|config path|method|target text|head text|operation|path|path". The
// child mounts through a fault proxy of its own that holds (never forwards)
// the first request matching method, target text and head text (see
// FaultRule), runs the operation ("rename" of the first path to the second,
// or "truncate": open the first path truncating and append a byte), and once
// the request is held reports "held <request target>" and waits to be
// killed. An operation that ends without reaching the request reports
// "finished <status>".
int RunHolder(const std::vector<std::string>& parts) {
  if (parts.size() != 8) return 2;
  std::stringstream xml;
  xml << std::ifstream(parts[1]).rdbuf();
  std::string config = xml.str();
  const uint16_t emulator = static_cast<uint16_t>(LytTest::EmulatorPort("http"));
  LytTest::FaultProxy proxy(emulator);
  const std::string port = "<Port>" + std::to_string(emulator) + "</Port>";
  const size_t at = config.find(port);
  if (at == std::string::npos) return 10;
  config.replace(at, port.size(), "<Port>" + std::to_string(proxy.Port()) + "</Port>");
  const std::string held_config = parts[1] + ".held.xml";
  std::ofstream(held_config) << config;

  auto library = LytHost::Library::Load(LYT_SO_PATH);
  if (!library) return 3;
  Session session(*library);
  if (session.Mount(held_config.c_str()) != LYTFS_OK) return 4;
  proxy.Add({parts[2], parts[3], parts[4], -1, LytTest::Fault::kHold, 0, ""});
  std::atomic<bool> done{false};
  std::atomic<uint32_t> status{0};
  std::thread([&] {
    if (parts[5] == "rename") {
      status = session.Rename(parts[6], parts[7]);
    } else {
      uint64_t fh = 0;
      uint32_t st = session.Open(parts[6], LYTFS_O_RDWR | LYTFS_O_TRUNC, &fh);
      lytfs_append_status_t appended{};
      if (st == LYTFS_OK) st = session.Append(fh, "x", 1, 0, &appended);
      if (st == LYTFS_OK) st = session.Sync(fh);
      status = st;
    }
    done = true;
  }).detach();
  std::string report;
  for (int waited = 0; report.empty() && waited < 60000; waited += 10) {
    for (const LytTest::ProxiedRequest& request : proxy.Log()) {
      if (request.faulted) report = "held " + request.target + "\n";
    }
    if (report.empty() && done) report = "finished " + std::to_string(status) + "\n";
    if (report.empty()) ::usleep(10000);
  }
  if (report.empty()) return 11;
  if (::write(1, report.data(), report.size()) != static_cast<ssize_t>(report.size())) return 9;
  if (done) std::_Exit(0);
  for (;;) ::pause();
}

// One of two hosts working in one directory at once: "work|config
// path|directory|worker id". Each round writes a file under a temporary name
// and renames it to its name; then every even file is renamed onto the odd
// one after it, replacing it. Reports "done <first failing status>".
constexpr size_t kWorkSizes[] = {(5 << 20) + 1, 300000, (4 << 20) + 3, 1, 9 << 20, 70000};
std::string WorkName(const std::string& dir, const std::string& id, size_t round) {
  return dir + "/w" + id + "-" + std::to_string(round);
}
std::string WorkData(const std::string& id, size_t round) {
  return Random(kWorkSizes[round], static_cast<unsigned>(1000 + std::stoul(id) * 10 + round));
}

int RunWorker(const std::vector<std::string>& parts) {
  if (parts.size() != 4) return 2;
  auto library = LytHost::Library::Load(LYT_SO_PATH);
  if (!library) return 3;
  Session session(*library);
  if (session.Mount(parts[1].c_str()) != LYTFS_OK) return 4;
  const std::string& dir = parts[2];
  const std::string& id = parts[3];
  uint32_t failed = LYTFS_OK;
  auto note = [&](uint32_t status) {
    if (failed == LYTFS_OK) failed = status;
  };
  for (size_t round = 0; round < std::size(kWorkSizes); ++round) {
    const std::string name = WorkName(dir, id, round);
    note(Put(session, name + ".tmp", WorkData(id, round)));
    note(session.Rename(name + ".tmp", name));
  }
  for (size_t round = 0; round + 1 < std::size(kWorkSizes); round += 2) {
    note(session.Rename(WorkName(dir, id, round), WorkName(dir, id, round + 1)));
  }
  const std::string report = "done " + std::to_string(failed) + "\n";
  note(session.Unmount());
  return ::write(1, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 9;
}

// The child's part, run before main when LYT_CRASH_CHILD is set: the
// appender, the holder or the worker above, or "config path|file path|flushed
// bytes|unflushed bytes|seed" for a host that is killed after unflushed
// appends.
int RunChild(const std::string& plan) {
  std::vector<std::string> parts = Split(plan);
  if (!parts.empty() && parts[0] == "append") return RunAppender(parts);
  if (!parts.empty() && parts[0] == "hold") return RunHolder(parts);
  if (!parts.empty() && parts[0] == "work") return RunWorker(parts);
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

  // Starts this binary again as a child with `plan`; its standard output is
  // read from `*out`. False when it could not be started.
  static bool Spawn(const std::string& plan, pid_t* pid, int* out) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.push_back("LYT_CRASH_CHILD=" + plan);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    const int spawned = ::posix_spawn(pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
      ::close(pipe_fds[0]);
      return false;
    }
    *out = pipe_fds[0];
    return true;
  }
  // The child's first line of output (with its newline; without one when
  // the child ended first). Closes `out`.
  static std::string ReadReport(int out) {
    std::string report;
    char buffer[64];
    ssize_t n;
    while (report.find('\n') == std::string::npos && (n = ::read(out, buffer, sizeof buffer)) > 0)
      report.append(buffer, static_cast<size_t>(n));
    ::close(out);
    return report;
  }
  static std::string ExitText(int status) {
    return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
  }

  // Runs the child with `plan`, waits for its report (one line) and kills
  // it. False (with the child's exit status in the message) if it never
  // reported; the report goes to `*line`.
  ::testing::AssertionResult RunAndKill(const std::string& plan, std::string* line = nullptr) {
    pid_t pid = 0;
    int out = -1;
    if (!Spawn(plan, &pid, &out)) return ::testing::AssertionFailure() << "spawn failed";
    const std::string report = ReadReport(out);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (line) *line = report;
    if (report.empty() || report.back() != '\n' || (!line && report != "ready\n")) {
      return ::testing::AssertionFailure()
             << "the child did not report; exit status " << ExitText(status);
    }
    return ::testing::AssertionSuccess();
  }

  static std::set<std::string> Names(Session& session, const std::string& dir) {
    uint32_t status = 0;
    std::set<std::string> names;
    for (const LytHost::DirEntry& entry : LytTest::ListDirectory(session, dir, &status)) {
      if (entry.name != "." && entry.name != "..") names.insert(entry.name);
    }
    EXPECT_EQ(status, LYTFS_OK) << StatusName(status);
    return names;
  }
  // The chunk container (as "/name", seen by an administrator's mount) whose
  // chunk at 4 MiB holds `data` from 4 MiB on; empty when there is none.
  static std::string ChunkContainerOf(Session& admin, const std::string& data) {
    const std::string tail = data.substr(4 << 20);
    for (const std::string& name : Names(admin, "/")) {
      if (name.size() != 36 || name[8] != '-') continue;  // not a chunk container
      const std::string chunk = "/" + name + "/0000000000400000";
      lytfs_stat_t st{};
      if (admin.Stat(chunk, &st) != LYTFS_OK || st.size != tail.size()) continue;
      uint32_t status = 0;
      if (Get(admin, chunk, &status) == tail) return "/" + name;
    }
    return std::string();
  }
  std::string AdminConfig() {
    LytTest::EmulatorMountOptions admin;
    admin.administrator = true;
    return LytTest::WriteFile(scratch_.path(), "admin.xml", LytTest::EmulatorConfiguration(admin));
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

// A rename killed after each of its steps: the child's proxy holds the
// request of the next step, so the kill falls exactly between two steps.
// Kill points: after the source is marked (the copy is held), after the copy
// (the source's delete is held), after the source's delete (the target's
// final metadata update is held) and, when the rename replaces a file, after
// the source's delete but before the replaced file's chunk container goes.
// A fresh mount then sees one file with the data: under the new name once
// the copy was made, else under the old one (and a replaced file still
// whole); the other name is gone for good, and using it, the survivor and the
// listing again (a second fresh mount) changes nothing, so no two names
// share a chunk container.
TEST_F(CrashTest, RenameKilledAfterEachStepLeavesTheDataUnderOneName) {
  struct Case {
    const char* name;
    bool overwrite;
    const char* method;
    bool target_is_source;  // the held request's target names the source, else the target
    const char* target_suffix;
    const char* head_has;
    bool copied;
  };
  const Case cases[] = {
      {"after marking the source", false, "PUT", false, "", "x-ms-copy-source", false},
      {"after the copy", false, "DELETE", true, "", "", true},
      {"after deleting the source", false, "PUT", false, "?comp=metadata", "", true},
      {"after marking, replacing", true, "PUT", false, "", "x-ms-copy-source", false},
      {"after the copy, replacing", true, "DELETE", true, "", "", true},
      {"before the replaced chunks go", true, "DELETE", false, "", "restype=container", true},
      {"after deleting the source, replacing", true, "PUT", false, "?comp=metadata", "", true},
  };
  unsigned n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string src = "/s" + std::to_string(n) + "x", dst = "/t" + std::to_string(n) + "x";
    const std::string data = Random((5 << 20) + n, 300 + n), old = Random((5 << 20) + 7, 400 + n);
    Session admin(*library_);
    ASSERT_EQ(admin.Mount(AdminConfig().c_str()), LYTFS_OK);
    std::string replaced;  // the chunk container of the file the rename replaces
    {
      Session mine(*library_);
      ASSERT_EQ(mine.Mount(config_.c_str()), LYTFS_OK);
      ASSERT_EQ(Put(mine, src, data), LYTFS_OK);
      if (c.overwrite) {
        ASSERT_EQ(Put(mine, dst, old), LYTFS_OK);
        replaced = ChunkContainerOf(admin, old);
        ASSERT_FALSE(replaced.empty());
      }
      EXPECT_EQ(mine.Unmount(), LYTFS_OK);
    }
    std::string target_has;
    if (c.head_has == std::string("restype=container")) {
      target_has = "";
    } else if (c.target_is_source) {
      target_has = src;
    } else if (*c.target_suffix || c.head_has == std::string()) {
      target_has = dst + c.target_suffix;
    } else {
      target_has = dst;
    }
    std::string report;
    ASSERT_TRUE(RunAndKill("hold|" + config_ + "|" + c.method + "|" + target_has + "|" +
                               c.head_has + "|rename|" + src + "|" + dst,
                           &report));
    ASSERT_EQ(report.rfind("held ", 0), 0u) << report;
    std::printf("%s: killed with %s %s", c.name, c.method, report.c_str() + 5);

    for (int mount = 0; mount < 2; ++mount) {
      SCOPED_TRACE(mount == 0 ? "first mount" : "second mount");
      Session fresh(*library_);
      ASSERT_EQ(fresh.Mount(config_.c_str()), LYTFS_OK);
      // The listing first: it finishes what it finds marked.
      std::set<std::string> names = Names(fresh, "/");
      std::set<std::string> expected;
      if (c.copied || c.overwrite) expected.insert(dst.substr(1));
      if (!c.copied) expected.insert(src.substr(1));
      names.erase("");
      std::set<std::string> mine;
      for (const std::string& name : names) {
        if (name == src.substr(1) || name == dst.substr(1)) mine.insert(name);
      }
      EXPECT_EQ(mine, expected);
      lytfs_stat_t st{};
      uint32_t status = 0;
      const std::string& survivor = c.copied ? dst : src;
      EXPECT_EQ(fresh.Stat(survivor, &st), LYTFS_OK);
      EXPECT_EQ(st.size, data.size());
      EXPECT_TRUE(Get(fresh, survivor, &status) == data) << StatusName(status);
      if (c.copied) {
        EXPECT_EQ(fresh.Stat(src, &st), LYTFS_ERR_NOT_FOUND);
      } else if (c.overwrite) {
        EXPECT_TRUE(Get(fresh, dst, &status) == old) << StatusName(status);
      } else {
        EXPECT_EQ(fresh.Stat(dst, &st), LYTFS_ERR_NOT_FOUND);
      }
      // The replaced file's chunks went with it; those of a file that was
      // not replaced stay.
      if (c.overwrite) {
        EXPECT_EQ(admin.Stat(replaced, &st), c.copied ? LYTFS_ERR_NOT_FOUND : LYTFS_OK);
      }
      EXPECT_EQ(fresh.Unmount(), LYTFS_OK);
    }
    // The survivor is an ordinary file: it grows, and removing the old
    // name's leftovers (none) takes nothing of it.
    Session fresh(*library_);
    ASSERT_EQ(fresh.Mount(config_.c_str()), LYTFS_OK);
    const std::string& survivor = c.copied ? dst : src;
    uint64_t fh = 0;
    ASSERT_EQ(fresh.Open(survivor, LYTFS_O_RDWR, &fh), LYTFS_OK);
    lytfs_append_status_t appended{};
    EXPECT_EQ(fresh.Append(fh, "tail", 4, 0, &appended), LYTFS_OK);
    EXPECT_EQ(fresh.Close(fh), LYTFS_OK);
    if (c.copied) {
      EXPECT_EQ(fresh.Unlink(src), LYTFS_ERR_NOT_FOUND);
    }
    uint32_t status = 0;
    EXPECT_TRUE(Get(fresh, survivor, &status) == data + "tail") << StatusName(status);
    EXPECT_EQ(fresh.Unmount(), LYTFS_OK);
    EXPECT_EQ(admin.Unmount(), LYTFS_OK);
  }
}

// A truncation killed after the metadata write that empties the file (and
// names its old chunk container as to be deleted) and before that container
// is removed: the next listing of the directory, or the next open of the
// file, removes the container.
TEST_F(CrashTest, TruncationKilledBeforeTheOldChunksGoLeavesThemToTheNextLoadOrListing) {
  for (const char* next : {"listing", "open"}) {
    SCOPED_TRACE(next);
    const std::string path = std::string("/trunc-") + next;
    const std::string data = Random(5 << 20, 500);
    {
      Session mine(*library_);
      ASSERT_EQ(mine.Mount(config_.c_str()), LYTFS_OK);
      ASSERT_EQ(Put(mine, path, data), LYTFS_OK);
      EXPECT_EQ(mine.Unmount(), LYTFS_OK);
    }
    std::string report;
    ASSERT_TRUE(RunAndKill("hold|" + config_ + "|DELETE||restype=container|truncate|" + path +
                               "|",
                           &report));
    ASSERT_EQ(report.rfind("held ", 0), 0u) << report;
    // "held /account/<chunk container>?restype=container"
    const size_t slash = report.rfind('/'), query = report.find('?');
    ASSERT_TRUE(slash != std::string::npos && query != std::string::npos && slash < query);
    const std::string chunks = "/" + report.substr(slash + 1, query - slash - 1);

    Session admin(*library_);
    ASSERT_EQ(admin.Mount(AdminConfig().c_str()), LYTFS_OK);
    lytfs_stat_t st{};
    ASSERT_EQ(admin.Stat(chunks, &st), LYTFS_OK) << "the old chunk container is already gone";

    Session fresh(*library_);
    ASSERT_EQ(fresh.Mount(config_.c_str()), LYTFS_OK);
    if (next == std::string("listing")) {
      Names(fresh, "/");
    } else {
      uint64_t fh = 0;
      ASSERT_EQ(fresh.Open(path, LYTFS_O_RDONLY, &fh), LYTFS_OK);
      EXPECT_EQ(fresh.Close(fh), LYTFS_OK);
    }
    EXPECT_EQ(admin.Stat(chunks, &st), LYTFS_ERR_NOT_FOUND);
    // The file is empty (the truncation was committed), and it grows again.
    EXPECT_EQ(fresh.Stat(path, &st), LYTFS_OK);
    EXPECT_EQ(st.size, 0u);
    EXPECT_EQ(Put(fresh, path, "again"), LYTFS_OK);
    uint32_t status = 0;
    EXPECT_EQ(Get(fresh, path, &status), "again");
    EXPECT_EQ(fresh.Unmount(), LYTFS_OK);
    EXPECT_EQ(admin.Unmount(), LYTFS_OK);
  }
}

// Two hosts (two processes, each with its own mount of the account) write
// different files in one directory and rename them there, replacing some,
// at the same time. Afterwards every file holds exactly its data, the
// temporary and replaced names are gone, and two further mounts list the
// same names and sizes.
TEST_F(CrashTest, TwoProcessesAppendAndRenameInOneDirectory) {
  {
    Session mine(*library_);
    ASSERT_EQ(mine.Mount(config_.c_str()), LYTFS_OK);
    ASSERT_EQ(mine.Mkdir("/d"), LYTFS_OK);
    EXPECT_EQ(mine.Unmount(), LYTFS_OK);
  }
  const std::string ids[] = {"1", "2"};
  pid_t pids[2] = {};
  int outs[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Spawn("work|" + config_ + "|/d|" + ids[i], &pids[i], &outs[i]));
  }
  for (int i = 0; i < 2; ++i) {
    const std::string report = ReadReport(outs[i]);
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    EXPECT_EQ(report, "done 0\n") << "worker " << ids[i] << ", exit status " << ExitText(status);
  }

  // The model: the odd rounds' names hold the even rounds' data.
  std::map<std::string, std::string> expected;
  for (const std::string& id : ids) {
    for (size_t round = 0; round + 1 < std::size(kWorkSizes); round += 2) {
      expected[WorkName("", id, round + 1).substr(1)] = WorkData(id, round);
    }
  }
  Session first(*library_), second(*library_);
  ASSERT_EQ(first.Mount(config_.c_str()), LYTFS_OK);
  ASSERT_EQ(second.Mount(config_.c_str()), LYTFS_OK);
  std::set<std::string> names;
  for (const auto& [name, data] : expected) names.insert(name);
  EXPECT_EQ(Names(first, "/d"), names);
  EXPECT_EQ(Names(second, "/d"), names);
  for (const auto& [name, data] : expected) {
    SCOPED_TRACE(name);
    lytfs_stat_t a{}, b{};
    EXPECT_EQ(first.Stat("/d/" + name, &a), LYTFS_OK);
    EXPECT_EQ(second.Stat("/d/" + name, &b), LYTFS_OK);
    EXPECT_EQ(a.size, data.size());
    EXPECT_EQ(b.size, data.size());
    uint32_t status = 0;
    EXPECT_TRUE(Get(first, "/d/" + name, &status) == data) << StatusName(status);
  }
  EXPECT_EQ(first.Unmount(), LYTFS_OK);
  EXPECT_EQ(second.Unmount(), LYTFS_OK);
}

// Within the base blob, which is rewritten whole on every flush.
INSTANTIATE_TEST_SUITE_P(BaseBlob, SecondAppender, ::testing::Values(size_t{100000}));
// Past the base blob: the two writers rewrite the same chunk blob, which is
// not conditioned on anything, so the second writer's chunk replaces the
// first one's committed chunk before its size commit fails on the ETag.
// Known fault, not fixed yet; enable once chunk writes are conditioned.
INSTANTIATE_TEST_SUITE_P(ChunkBlob, SecondAppender, ::testing::Values(size_t{5} << 20));

}  // namespace
