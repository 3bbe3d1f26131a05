// Bench host: drives the backend through the stand-in host (lytfs_mount and
// the operations table), the way a host framework calls it, and prints one
// JSON line with the time of the measured part, the CPU time and the peak
// RSS of this process. The mount and unmount are outside the timed part.
//
//   lyt_bench_host LIBRARY CONFIG append LOCAL REMOTE   1 MiB appends, sync, close
//   lyt_bench_host LIBRARY CONFIG read REMOTE           1 MiB reads to the end
//   lyt_bench_host LIBRARY CONFIG list DIR              readdir to the end
//   lyt_bench_host LIBRARY CONFIG populate DIR N THREADS   N empty files
//   lyt_bench_host LIBRARY CONFIG small DIR N THREADS   create+append 4 KiB+sync+close,
//                                                       then stat, then unlink each
//   lyt_bench_host LIBRARY CONFIG rm PATH...            unlink files, rmdir dirs
//   lyt_bench_host exec COMMAND...                      runs a command and reports
//                                                       its wall time and rusage
//
// Exit status 0 on success, 1 on a failed operation (the status is printed).
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/lyt_host.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The measured part: wall time and this process's CPU time around it.
struct Meter {
  double start = 0;
  rusage ru0{};
  void Start() {
    getrusage(RUSAGE_SELF, &ru0);
    start = Now();
  }
  // Prints the JSON line; `extra` is more fields, each starting with ",".
  void Print(uint64_t bytes, uint64_t ops, const std::string& extra = {}) const {
    double seconds = Now() - start;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    double user = ru.ru_utime.tv_sec - ru0.ru_utime.tv_sec +
                  (ru.ru_utime.tv_usec - ru0.ru_utime.tv_usec) / 1e6;
    double sys = ru.ru_stime.tv_sec - ru0.ru_stime.tv_sec +
                 (ru.ru_stime.tv_usec - ru0.ru_stime.tv_usec) / 1e6;
    std::printf(
        "{\"seconds\":%.6f,\"bytes\":%llu,\"ops\":%llu,\"user\":%.6f,\"sys\":%.6f,"
        "\"maxrss_kib\":%ld%s}\n",
        seconds, static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(ops), user,
        sys, ru.ru_maxrss, extra.c_str());
  }
};

[[noreturn]] void Fail(const char* what, const std::string& path, uint32_t status) {
  std::fprintf(stderr, "lyt_bench_host: %s %s: %s\n", what, path.c_str(),
               LytHost::StatusName(status).c_str());
  std::exit(1);
}

void Check(const char* what, const std::string& path, uint32_t status) {
  if (status) Fail(what, path, status);
}

// Makes the container (first path component) when it is missing.
void EnsureContainer(LytHost::Session& s, const std::string& path) {
  size_t slash = path.find('/', 1);
  std::string container = path.substr(0, slash);
  lytfs_stat_t st{};
  if (s.Stat(container, &st) == 0) return;
  uint32_t status = s.Mkdir(container);
  if (status && status != LYTFS_ERR_EXISTS) Fail("mkdir", container, status);
}

int Append(LytHost::Session& s, const std::string& local, const std::string& remote) {
  FILE* in = std::fopen(local.c_str(), "rb");
  if (!in) {
    std::perror(local.c_str());
    return 1;
  }
  EnsureContainer(s, remote);
  std::vector<char> buffer(kMiB);
  Meter m;
  m.Start();
  uint64_t fh = 0, total = 0, appends = 0;
  Check("open", remote, s.Open(remote, LYTFS_O_WRONLY | LYTFS_O_CREATE | LYTFS_O_TRUNC, &fh));
  for (;;) {
    size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n == 0) break;
    lytfs_append_status_t as{};
    Check("append", remote, s.Append(fh, buffer.data(), n, 0, &as));
    if (as.written != n) Fail("append (short)", remote, LYTFS_ERR_INVALID_USAGE);
    total += n;
    ++appends;
  }
  std::fclose(in);
  Check("sync", remote, s.Sync(fh));
  Check("close", remote, s.Close(fh));
  m.Print(total, appends);
  return 0;
}

int Read(LytHost::Session& s, const std::string& remote) {
  std::vector<char> buffer(kMiB);
  Meter m;
  m.Start();
  uint64_t fh = 0, total = 0, reads = 0;
  Check("open", remote, s.Open(remote, LYTFS_O_RDONLY | LYTFS_O_SHARE, &fh));
  for (;;) {
    uint64_t count = 0;
    Check("read", remote, s.Read(fh, buffer.data(), buffer.size(), total, &count));
    ++reads;
    if (count == 0) break;
    total += count;
  }
  Check("close", remote, s.Close(fh));
  m.Print(total, reads);
  return 0;
}

int List(LytHost::Session& s, const std::string& dir) {
  Meter m;
  m.Start();
  uint64_t dh = 0, entries = 0, calls = 0;
  Check("opendir", dir, s.Opendir(dir, &dh));
  std::vector<char> buffer(LYTFS_READDIR_MIN_BUFFER);
  std::vector<LytHost::DirEntry> parsed;
  for (;;) {
    lytfs_readdir_status_t rs{buffer.data(), buffer.size()};
    uint32_t st = s.Readdir(dh, &rs);
    ++calls;
    if (st == LYTFS_ERR_READDIR_END) break;
    Check("readdir", dir, st);
    bool end = false;
    parsed.clear();
    if (!LytHost::ParseDirEntries(buffer.data(), rs.size, &parsed, &end))
      Fail("readdir (malformed)", dir, LYTFS_ERR_INVALID_USAGE);
    entries += parsed.size();
    if (end || rs.size == 0) break;
  }
  Check("closedir", dir, s.Closedir(dh));
  m.Print(0, entries, ",\"readdir_calls\":" + std::to_string(calls));
  return 0;
}

// Runs fn(i) for i in [0, n) on `threads` threads, each issuing synchronous
// operations, as a host framework serving several callers does.
template <class Fn>
void Parallel(uint64_t n, unsigned threads, Fn fn) {
  std::atomic<uint64_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (uint64_t i; (i = next.fetch_add(1)) < n;) fn(i);
    });
  for (auto& t : pool) t.join();
}

std::string Child(const std::string& dir, uint64_t i) { return dir + "/f" + std::to_string(i); }

void CreateOne(LytHost::Session& s, const std::string& path, const char* data, uint64_t size) {
  uint64_t fh = 0;
  Check("open", path, s.Open(path, LYTFS_O_WRONLY | LYTFS_O_CREATE | LYTFS_O_TRUNC, &fh));
  if (size) {
    lytfs_append_status_t as{};
    Check("append", path, s.Append(fh, data, size, 0, &as));
  }
  Check("sync", path, s.Sync(fh));
  Check("close", path, s.Close(fh));
}

void MakeDirs(LytHost::Session& s, const std::string& dir) {
  EnsureContainer(s, dir);
  if (dir.find('/', 1) != std::string::npos) {
    uint32_t st = s.Mkdir(dir);
    if (st && st != LYTFS_ERR_EXISTS) Fail("mkdir", dir, st);
  }
}

int Populate(LytHost::Session& s, const std::string& dir, uint64_t n, unsigned threads) {
  MakeDirs(s, dir);
  Meter m;
  m.Start();
  Parallel(n, threads, [&](uint64_t i) { CreateOne(s, Child(dir, i), nullptr, 0); });
  m.Print(0, n);
  return 0;
}

int Small(LytHost::Session& s, const std::string& dir, uint64_t n, unsigned threads) {
  MakeDirs(s, dir);
  std::vector<char> data(4096, 'x');
  Meter m;
  m.Start();
  double t0 = Now();
  Parallel(n, threads, [&](uint64_t i) { CreateOne(s, Child(dir, i), data.data(), data.size()); });
  double t1 = Now();
  Parallel(n, threads, [&](uint64_t i) {
    lytfs_stat_t st{};
    std::string path = Child(dir, i);
    Check("stat", path, s.Stat(path, &st));
    if (st.size != data.size()) Fail("stat (size)", path, LYTFS_ERR_INVALID_USAGE);
  });
  double t2 = Now();
  Parallel(n, threads, [&](uint64_t i) {
    std::string path = Child(dir, i);
    Check("unlink", path, s.Unlink(path));
  });
  double t3 = Now();
  char extra[160];
  std::snprintf(extra, sizeof extra,
                ",\"create_seconds\":%.6f,\"stat_seconds\":%.6f,\"unlink_seconds\":%.6f",
                t1 - t0, t2 - t1, t3 - t2);
  m.Print(n * 4096, 3 * n, extra);
  return 0;
}

int Remove(LytHost::Session& s, int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    std::string path = argv[i];
    uint32_t st = s.Unlink(path);
    if (st) st = s.Rmdir(path);
    if (st && st != LYTFS_ERR_NOT_FOUND) Fail("rm", path, st);
  }
  return 0;
}

// Runs a command and reports its wall time and its rusage (from wait4), so
// peers measured as whole processes are counted the same way.
int Exec(char** argv) {
  double start = Now();
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    execvp(argv[0], argv);
    std::perror(argv[0]);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) < 0) {
    std::perror("wait4");
    return 1;
  }
  double seconds = Now() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf(
      "{\"seconds\":%.6f,\"user\":%.6f,\"sys\":%.6f,\"maxrss_kib\":%ld,\"exit\":%d}\n", seconds,
      ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6, ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6,
      ru.ru_maxrss, code);
  return code == 0 ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: lyt_bench_host LIBRARY CONFIG append LOCAL REMOTE | read REMOTE | list DIR"
               " | populate DIR N THREADS | small DIR N THREADS | rm PATH...\n"
               "       lyt_bench_host exec COMMAND...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "exec") == 0) return Exec(argv + 2);
  if (argc < 4) return Usage();
  std::string error;
  auto library = LytHost::Library::Load(argv[1], &error);
  if (!library) {
    std::fprintf(stderr, "lyt_bench_host: %s\n", error.c_str());
    return 1;
  }
  LytHost::Session s(*library);
  uint32_t status = s.Mount(argv[2]);
  if (status) Fail("mount", argv[2], status);
  std::string cmd = argv[3];
  int rc;
  if (cmd == "append" && argc == 6)
    rc = Append(s, argv[4], argv[5]);
  else if (cmd == "read" && argc == 5)
    rc = Read(s, argv[4]);
  else if (cmd == "list" && argc == 5)
    rc = List(s, argv[4]);
  else if (cmd == "populate" && argc == 7)
    rc = Populate(s, argv[4], std::strtoull(argv[5], nullptr, 10), std::atoi(argv[6]));
  else if (cmd == "small" && argc == 7)
    rc = Small(s, argv[4], std::strtoull(argv[5], nullptr, 10), std::atoi(argv[6]));
  else if (cmd == "rm")
    rc = Remove(s, argc - 4, argv + 4);
  else
    rc = Usage();
  status = s.Unmount();
  if (status) Fail("unmount", argv[2], status);
  return rc;
}
