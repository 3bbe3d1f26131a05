// lytfs: a command-line host. Loads the backend's shared library, mounts the
// storage named by a configuration file through lytfs_mount, runs one command
// through the operations table and unmounts.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "host/lyt_host.h"
#include "tools/common/config_file.h"
#include "tools/common/handles.h"
#include "tools/common/host_setup.h"
#include "tools/common/progress.h"
#include "tools/common/status.h"
#include "tools/lytfs/cli.h"

#ifndef LYT_VERSION
// Used only when the build does not define LYT_VERSION; `--version` prints it after "lytfs ".
#define LYT_VERSION "0.0.0"
#endif

namespace {

using LytTools::CliOptions;
using LytTools::StatusText;

// Exit statuses of the tool: 1 when an operation fails, 2 for a bad command line or unknown
// command, 3 when the configuration, the library or the mount fails, and 130 when SIGINT or
// SIGTERM stopped the work.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitMount = 3;
constexpr int kExitInterrupted = 130;
// 4 << 20 is 4,194,304 bytes. It sizes the buffer of each Read in ReadTo and of each Append in
// Put.
constexpr uint64_t kTransferBlock = 4u << 20;

// Set by SIGINT/SIGTERM; transfers stop at the next block and everything
// opened is closed and unmounted before the tool exits.
std::atomic<bool> g_interrupted{false};
// Only sets the flag. The loops test it between blocks, operands and tree entries, so the call
// already in progress completes before the tool winds down and unmounts.
void OnSignal(int) { g_interrupted.store(true); }

// The host's own messages go to the original standard error, which the
// library's diagnostics no longer reach (see SeparateLibraryStderr).
int g_err = STDERR_FILENO;

// Adds the newline and sends the text with a single write() to g_err, bypassing stdio buffering. A
// failed or short write is ignored.
void Say(const std::string& line) {
  std::string text = line + "\n";
  (void)!write(g_err, text.data(), text.size());
}
void Fail(const std::string& subject, uint32_t status) {
  Say("lytfs: " + subject + ": " + StatusText(status));
}
void FailText(const std::string& subject, const std::string& what) {
  Say("lytfs: " + subject + ": " + what);
}

// Loops because write() may take fewer bytes than asked. EINTR retries; any other error returns
// false and leaves errno for the caller's strerror.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Trailing slashes are stripped except from a lone "/", then the text after the last slash is
// kept: "/c/x/" gives "x", "a" gives "a", and "/" gives "" because rfind finds the slash at 0.
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Avoids a double slash at the root: Join("/", "c") is "/c" and Join("/c", "x") is "/c/x".
std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// `ms` counts milliseconds since the epoch and is truncated to whole seconds. Zero or negative
// prints "-", which is also what a zero-initialised stat shows.
std::string FormatTime(int64_t ms) {
  if (ms <= 0) return "-";
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&seconds, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(text) + " UTC";
}

// One mount for the lifetime of a command.
class Tool {
 public:
  // Keeps references only, so the options and the session must outlive the Tool.
  Tool(const CliOptions& options, LytHost::Session* session)
      : options_(options), s_(*session) {}

  // "get", "put" and "mv" index operands[0] and operands[1] directly, so the parsed options must
  // carry two operands for them. "info" never reaches here because main answers it, and any other
  // command yields 2.
  int Run() {
    const std::string& c = options_.command;
    if (c == "ls") return Ls();
    if (c == "stat") return ForEach([this](const std::string& p) { return Stat(p); });
    if (c == "cat") return ForEach([this](const std::string& p) { return Cat(p); });
    if (c == "get") return Get(options_.operands[0], options_.operands[1]);
    if (c == "put") return Put(options_.operands[0], options_.operands[1]);
    if (c == "mkdir") return ForEach([this](const std::string& p) { return Mkdir(p); });
    if (c == "rmdir") return ForEach([this](const std::string& p) { return Simple(p, &LytHost::Session::Rmdir); });
    if (c == "rm") return ForEach([this](const std::string& p) { return Rm(p); });
    if (c == "mv") return Mv(options_.operands[0], options_.operands[1]);
    return kExitUsage;
  }

 private:
  // Normalizes each operand and keeps going after failures. It returns the first nonzero result,
  // or 130 if an interruption is seen before an operand.
  template <class Fn>
  int ForEach(Fn fn) {
    int result = 0;
    for (const std::string& operand : options_.operands) {
      if (g_interrupted) return kExitInterrupted;
      int r = fn(LytTools::NormalizeRemotePath(operand));
      if (r && !result) result = r;
    }
    return result;
  }

  // Reads a whole listing; `*status` is the first failure.
  bool List(const std::string& path, std::vector<LytHost::DirEntry>* entries, uint32_t* status) {
    // Entries are appended, not replaced, so callers pass an empty vector.
    uint64_t dh = 0;
    *status = s_.Opendir(path, &dh);
    if (*status) return false;
    std::vector<char> buffer(LYTFS_READDIR_MIN_BUFFER);
    for (;;) {
      // Rebuilt on each pass because Readdir overwrites the size field. After the call that field
      // holds the byte count handed to ParseDirEntries.
      lytfs_readdir_status_t rs{buffer.data(), buffer.size()};
      uint32_t st = s_.Readdir(dh, &rs);
      // The end status is the normal way out and is not recorded in `*status`.
      if (st == LYTFS_ERR_READDIR_END) break;
      if (st) {
        *status = st;
        break;
      }
      bool end = false;
      // Unparsable listing bytes are reported as LYTFS_ERR_INVALID_USAGE.
      if (!LytHost::ParseDirEntries(buffer.data(), rs.size, entries, &end)) {
        *status = LYTFS_ERR_INVALID_USAGE;
        break;
      }
      // An empty batch also stops the loop, so a backend that never reports the end cannot spin
      // forever.
      if (end || rs.size == 0) break;
    }
    // The handle is closed on every path. A close failure becomes the result only when nothing
    // failed earlier.
    uint32_t closed = LytTools::CloseDir(s_, dh);
    if (!*status) *status = closed;
    return *status == 0;
  }

  // Whether `path` is a directory: the root and containers always are; below
  // them the entry's type in its parent's listing decides. `*status` tells
  // why not (not found) when it is neither.
  bool IsDirectory(const std::string& path, uint32_t* status) {
    *status = 0;
    // A path with no slash after its first character, such as "/c", is a top-level entry: a
    // successful Stat is taken as "directory". Deeper paths cost a full listing of the parent.
    if (path == "/" || path.find('/', 1) == std::string::npos) {
      if (path == "/") return true;
      lytfs_stat_t st{};
      *status = s_.Stat(path, &st);
      return *status == 0;
    }
    // For "/c/x/y" the parent is "/c/x" and the name looked up is "y". The first entry with that
    // name decides.
    std::string parent = path.substr(0, path.rfind('/'));
    if (parent.empty()) parent = "/";
    std::vector<LytHost::DirEntry> entries;
    if (!List(parent, &entries, status)) return false;
    std::string name = BaseName(path);
    for (const auto& e : entries)
      if (e.name == name) return e.type == LYTFS_DT_DIR;
    *status = LYTFS_ERR_NOT_FOUND;
    return false;
  }

  // With no operands the root is listed. With several operands, each gets a "path:" header, and
  // every header after the first is preceded by a blank line.
  int Ls() {
    std::vector<std::string> paths = options_.operands;
    if (paths.empty()) paths.push_back("/");
    int result = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
      std::string path = LytTools::NormalizeRemotePath(paths[i]);
      uint32_t status = 0;
      std::vector<LytHost::DirEntry> entries;
      if (paths.size() > 1) std::printf("%s%s:\n", i ? "\n" : "", path.c_str());
      if (IsDirectory(path, &status)) {
        if (!List(path, &entries, &status)) {
          Fail(path, status);
          result = kExitFailed;
          continue;
        }
        // Entries are printed under their own names, and Join builds the full path that a long
        // listing stats.
        for (const auto& e : entries) PrintEntry(Join(path, e.name), e.name, e.type);
      } else if (status == 0) {
        // A path that exists but is not a directory is printed alone, under its full normalized
        // path.
        PrintEntry(path, path, LYTFS_DT_REG);
      } else {
        Fail(path, status);
        result = kExitFailed;
      }
    }
    std::fflush(stdout);
    return result;
  }

  // Only non-directories are stat'ed in a long listing. A directory prints from the zeroed `st`,
  // so its size is 0 and its time is "-"; a failed Stat prints "?" in every column.
  void PrintEntry(const std::string& full, const std::string& name, uint8_t type) {
    bool dir = type == LYTFS_DT_DIR;
    if (!options_.long_listing) {
      std::printf("%s%s\n", name.c_str(), dir ? "/" : "");
      return;
    }
    lytfs_stat_t st{};
    uint32_t status = dir ? 0 : s_.Stat(full, &st);
    if (status) {
      std::printf("%c %12s  %-23s  %s\n", '?', "?", "?", name.c_str());
      return;
    }
    // The columns are type, size right-aligned in 12 characters, time padded to 23 characters,
    // then the name, which gets a trailing "/" for directories.
    std::printf("%c %12llu  %-23s  %s%s\n", dir ? 'd' : '-',
                static_cast<unsigned long long>(st.size), FormatTime(st.mtime).c_str(),
                name.c_str(), dir ? "/" : "");
  }

  // Stat must succeed first. The type then comes from IsDirectory, and if that lookup fails the
  // path is shown as "file".
  int Stat(const std::string& path) {
    lytfs_stat_t st{};
    uint32_t status = s_.Stat(path, &st);
    if (status) {
      Fail(path, status);
      return kExitFailed;
    }
    uint32_t type_status = 0;
    bool dir = IsDirectory(path, &type_status);
    // `dev` is printed as two numbers: its high 32 bits, then its low 32 bits.
    std::printf(
        "  Path: %s\n  Type: %s\n  Size: %llu\n Alloc: %llu\nBlkSize: %llu\n Inode: %llu\n"
        "Device: %llu,%llu\nAccess: %s\nModify: %s\nChange: %s\n",
        path.c_str(), dir ? "directory" : "file", static_cast<unsigned long long>(st.size),
        static_cast<unsigned long long>(st.allocated), static_cast<unsigned long long>(st.blksize),
        static_cast<unsigned long long>(st.ino), static_cast<unsigned long long>(st.dev >> 32),
        static_cast<unsigned long long>(st.dev & 0xffffffffu), FormatTime(st.atime).c_str(),
        FormatTime(st.mtime).c_str(), FormatTime(st.ctime).c_str());
    std::fflush(stdout);
    return 0;
  }

  // Copies the remote file to `fd`; `progress` sees the bytes so far.
  int ReadTo(const std::string& path, int fd, const std::string& local, bool show_progress) {
    uint64_t fh = 0;
    uint32_t status = s_.Open(path, LYTFS_O_RDONLY | LYTFS_O_SHARE, &fh);
    if (status) {
      Fail(path, status);
      return kExitFailed;
    }
    lytfs_stat_t st{};
    int64_t total = s_.Fstat(fh, &st) == 0 ? static_cast<int64_t>(st.size) : -1;
    LytTools::ProgressBar bar(g_err, show_progress, total);
    std::vector<char> buffer(kTransferBlock);
    uint64_t offset = 0;
    int result = 0;
    for (;;) {
      if (g_interrupted) {
        result = kExitInterrupted;
        break;
      }
      uint64_t count = 0;
      status = s_.Read(fh, buffer.data(), buffer.size(), offset, &count);
      if (status == 0x00040002u) break;  // end of file
      if (status) {
        Fail(path, status);
        result = kExitFailed;
        break;
      }
      // A zero-byte read also ends the copy, so the offset can never stall.
      if (count == 0) break;
      if (!WriteAll(fd, buffer.data(), count)) {
        // errno here comes from the write() inside WriteAll.
        FailText(local, std::strerror(errno));
        result = kExitFailed;
        break;
      }
      offset += count;
      bar.Update(offset);
    }
    // The bar is finished only after a complete copy. The handle is closed whatever happened, and
    // a close error is reported only if nothing failed before.
    if (!result) bar.Finish();
    status = LytTools::CloseFile(s_, fh);
    if (status && !result) {
      Fail(path, status);
      result = kExitFailed;
    }
    return result;
  }

  int Cat(const std::string& path) {
    // Anything still buffered in stdout is flushed before raw bytes go straight to descriptor 1,
    // so output keeps its order.
    std::fflush(stdout);
    return ReadTo(path, STDOUT_FILENO, "standard output", false);
  }

  // The bar is drawn only when `--quiet` is absent and the message descriptor is a terminal.
  bool ShowProgress() const { return !options_.quiet && isatty(g_err); }

  // "-" streams to standard output without a bar. If the local path is an existing directory the
  // remote base name is appended, so "get /c/x/a.bin /tmp" writes "/tmp/a.bin".
  int Get(const std::string& remote_arg, const std::string& local_arg) {
    std::string remote = LytTools::NormalizeRemotePath(remote_arg);
    if (local_arg == "-") return ReadTo(remote, STDOUT_FILENO, "standard output", false);
    std::string local = local_arg;
    struct stat st {};
    if (stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) local += "/" + BaseName(remote);
    // Written under a temporary name and renamed once complete, so a failed
    // copy never leaves a truncated file under the wanted name.
    std::string temp = local + ".lytfs-part";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      FailText(local, std::strerror(errno));
      return kExitFailed;
    }
    int result = ReadTo(remote, fd, local, ShowProgress());
    // A failing close() counts as a failed copy, since the data may not all have reached the file.
    if (close(fd) != 0 && !result) {
      FailText(local, std::strerror(errno));
      result = kExitFailed;
    }
    // The temporary file is renamed only after both the copy and the close succeeded. On any
    // failure it is unlinked, so nothing partial remains under either name.
    if (!result && rename(temp.c_str(), local.c_str()) != 0) {
      FailText(local, std::strerror(errno));
      result = kExitFailed;
    }
    if (result) unlink(temp.c_str());
    return result;
  }

  // A destination ending in "/", or one IsDirectory confirms, gets the local base name appended.
  // "put a.txt /c/" writes "/c/a.txt"; standard input has no name, so it is refused.
  int Put(const std::string& local, const std::string& remote_arg) {
    std::string remote = LytTools::NormalizeRemotePath(remote_arg);
    bool into_dir = !remote_arg.empty() && remote_arg.back() == '/';
    uint32_t status = 0;
    if (into_dir || IsDirectory(remote, &status)) {
      if (local == "-") {
        FailText(remote, "is a directory; name the file to write standard input to");
        return kExitFailed;
      }
      remote = Join(remote, BaseName(local));
    }
    int fd = STDIN_FILENO;
    int64_t total = -1;
    if (local != "-") {
      fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || fstat(fd, &st) != 0) {
        FailText(local, std::strerror(errno));
        if (fd >= 0) close(fd);
        return kExitFailed;
      }
      if (S_ISDIR(st.st_mode)) {
        FailText(local, "is a directory");
        close(fd);
        return kExitFailed;
      }
      // A size, and so a bounded bar, is known only for regular files. Pipes and devices keep -1.
      if (S_ISREG(st.st_mode)) total = st.st_size;
    }
    uint64_t fh = 0;
    // The local source is checked before the remote file is opened, because the open creates and
    // truncates the destination.
    status = s_.Open(remote, LYTFS_O_WRONLY | LYTFS_O_CREATE | LYTFS_O_TRUNC, &fh);
    if (status) {
      Fail(remote, status);
      if (fd != STDIN_FILENO) close(fd);
      return kExitFailed;
    }
    LytTools::ProgressBar bar(g_err, ShowProgress(), total);
    std::vector<char> buffer(kTransferBlock);
    uint64_t done = 0;
    int result = 0;
    for (;;) {
      if (g_interrupted) {
        result = kExitInterrupted;
        break;
      }
      // Fill the block (pipes deliver little at a time) so appends stay large.
      size_t filled = 0;
      bool eof = false;
      // EINTR is retried only while no interruption is pending. Otherwise it ends the copy with
      // 130.
      while (filled < buffer.size()) {
        ssize_t n = read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR && !g_interrupted) continue;
        if (n < 0) {
          FailText(local, std::strerror(errno));
          result = g_interrupted ? kExitInterrupted : kExitFailed;
          break;
        }
        if (n == 0) {
          eof = true;
          break;
        }
        filled += static_cast<size_t>(n);
      }
      if (result) break;
      if (filled) {
        lytfs_append_status_t as{};
        status = s_.Append(fh, buffer.data(), filled, 0, &as);
        // Fewer bytes written than sent is turned into a failure status even when the call itself
        // succeeded.
        if (!status && as.written != filled) status = 0x00040003u;  // short append: write error
        if (status) {
          Fail(remote, status);
          result = kExitFailed;
          break;
        }
        done += filled;
        bar.Update(done);
      }
      if (eof) break;
    }
    if (fd != STDIN_FILENO) close(fd);
    // Sync runs only when every block was appended. The bar completes after it, and the handle is
    // closed on every path.
    if (!result) {
      status = s_.Sync(fh);
      if (status) {
        Fail(remote, status);
        result = kExitFailed;
      }
    }
    if (!result) bar.Finish();
    status = LytTools::CloseFile(s_, fh);
    if (status && !result) {
      Fail(remote, status);
      result = kExitFailed;
    }
    return result;
  }

  // Without -p, an existing path is refused before Mkdir is called; the root skips that check.
  // With -p each prefix is made in turn: "/c/x" tries "/c" at i=2 and then "/c/x" at i=4, which
  // equals the size.
  int Mkdir(const std::string& path) {
    if (!options_.parents) {
      // Blob storage makes a directory marker whether or not it exists; a
      // person asking for a new directory wants to hear that it was there.
      lytfs_stat_t st{};
      if (path != "/" && s_.Stat(path, &st) == 0) {
        Fail(path, LYTFS_ERR_EXISTS);
        return kExitFailed;
      }
      return Simple(path, &LytHost::Session::Mkdir);
    }
    std::string prefix;
    for (size_t i = 1; i <= path.size(); ++i) {
      if (i < path.size() && path[i] != '/') continue;
      prefix = path.substr(0, i);
      uint32_t status = s_.Mkdir(prefix);
      // Prefixes that already exist are passed over.
      if (status == LYTFS_ERR_EXISTS) continue;
      if (status) {
        // An existing directory may answer otherwise (a container, say).
        uint32_t type_status = 0;
        // Any other error is forgiven when the prefix turns out to be a directory anyway.
        if (IsDirectory(prefix, &type_status)) continue;
        Fail(prefix, status);
        return kExitFailed;
      }
    }
    return 0;
  }

  // Calls the Session member chosen by the caller and converts a nonzero status into a message and
  // exit status 1.
  int Simple(const std::string& path, uint32_t (LytHost::Session::*op)(const std::string&)) {
    uint32_t status = (s_.*op)(path);
    if (status) {
      Fail(path, status);
      return kExitFailed;
    }
    return 0;
  }

  // A failed type lookup, such as "not found", is reported before anything is removed. A directory
  // needs -r.
  int Rm(const std::string& path) {
    uint32_t status = 0;
    bool dir = IsDirectory(path, &status);
    if (status) {
      Fail(path, status);
      return kExitFailed;
    }
    if (!dir) return Simple(path, &LytHost::Session::Unlink);
    if (!options_.recursive) {
      FailText(path, "is a directory (use rm -r)");
      return kExitFailed;
    }
    return RemoveTree(path);
  }

  // Removes depth-first from a single listing per directory. A failing child does not stop its
  // siblings, but it keeps the directory itself from being removed. An interruption returns at
  // once and leaves a partial tree.
  int RemoveTree(const std::string& path) {
    std::vector<LytHost::DirEntry> entries;
    uint32_t status = 0;
    if (!List(path, &entries, &status)) {
      Fail(path, status);
      return kExitFailed;
    }
    int result = 0;
    for (const auto& e : entries) {
      if (g_interrupted) return kExitInterrupted;
      std::string child = Join(path, e.name);
      int r = e.type == LYTFS_DT_DIR ? RemoveTree(child) : Simple(child, &LytHost::Session::Unlink);
      if (r && !result) result = r;
    }
    if (result) return result;
    return Simple(path, &LytHost::Session::Rmdir);
  }

  int Mv(const std::string& old_arg, const std::string& new_arg) {
    std::string from = LytTools::NormalizeRemotePath(old_arg);
    std::string to = LytTools::NormalizeRemotePath(new_arg);
    uint32_t status = 0;
    // As in Put, a trailing "/" or an existing directory destination gets the source name: "mv
    // /c/a /c/d" becomes "/c/d/a" when "/c/d" is a directory.
    if ((!new_arg.empty() && new_arg.back() == '/') || IsDirectory(to, &status))
      to = Join(to, BaseName(from));
    // With -n, RenameSafe is used in place of Rename.
    status = options_.no_clobber ? s_.RenameSafe(from, to) : s_.Rename(from, to);
    if (status) {
      // A "not found" names only the source. Other failures show both paths.
      Fail(status == LYTFS_ERR_NOT_FOUND ? from : from + " -> " + to, status);
      return kExitFailed;
    }
    return 0;
  }

  const CliOptions& options_;
  LytHost::Session& s_;
};

// A chunk size of 0 in the configuration is shown as the effective size marked "default".
void PrintInfo(const LytTools::ConfigSummary& c, const std::string& library) {
  auto yes = [](bool b) { return b ? "yes" : "no"; };
  std::printf("Endpoint:          %s%s\n", c.EndpointUrl().c_str(), c.emulated ? " (emulator)" : "");
  std::printf("Account:           %s\n", c.emulated ? "devstoreaccount1" : c.account.c_str());
  std::printf("API version:       %s\n", c.api_version.c_str());
  std::printf("Transport:         %s", c.https ? "HTTPS" : "HTTP");
  if (c.https)
    std::printf(" (verify host %s, verify peer %s, CA bundle %s)", yes(c.verify_host),
                yes(c.verify_peer), c.ca_bundle.empty() ? "libcurl's default" : c.ca_bundle.c_str());
  std::printf("\n");
  std::printf("Chunk size:        %s (%u bytes)%s\n",
              LytTools::FormatBytes(c.EffectiveChunkSize()).c_str(), c.EffectiveChunkSize(),
              c.chunk_size ? "" : " default");
  std::printf("Parallel reads:    %u\n", c.parallel_reads);
  std::printf("Parallel writes:   %u\n", c.parallel_writes);
  if (!c.home_path.empty()) std::printf("Home path:         %s\n", c.home_path.c_str());
  if (c.administrator) std::printf("Administrator:     yes\n");
  std::printf("Lock storage:      %s\n", c.lock_directory.empty() ? "none" : c.lock_directory.c_str());
  std::printf("Library:           %s\n", library.c_str());
}

// Reports a failed mount: the status, and which element of the configuration
// is wrong when the host's own reading of the file can tell.
void ReportMountFailure(const std::string& config, uint32_t status) {
  // The file is read again only for statuses that point at the configuration. When that reading
  // fails, its reason is appended to the message.
  std::string problem;
  bool config_status = status == LYTFS_ERR_CONFIGURATION || status == 0x00040021u ||
                       status == LYTFS_ERR_NOT_FOUND;
  std::string line = "lytfs: " + config + ": mount failed: " + StatusText(status);
  if (config_status && !LytTools::ReadConfigFile(config, &problem)) line += ": " + problem;
  Say(line);
}

}  // namespace

// The order is: parse, then --version and --help, which need no configuration; then read the
// configuration, send library diagnostics away, install signal handlers, load the library, mount,
// run, and unmount.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CliOptions options;
  std::string error;
  if (!LytTools::ParseCli(args, &options, &error)) {
    // Usage errors go to plain stderr because diagnostics have not been redirected yet.
    std::fprintf(stderr, "lytfs: %s\n", error.c_str());
    return kExitUsage;
  }
  if (options.version) {
    std::printf("lytfs %s\n", LYT_VERSION);
    return 0;
  }
  if (options.help) {
    std::string text = options.command.empty() ? LytTools::ToolHelp()
                                                : LytTools::CommandHelp(options.command);
    std::fputs(text.c_str(), stdout);
    return 0;
  }

  std::string problem;
  std::optional<LytTools::ConfigSummary> config = LytTools::ReadConfigFile(options.config, &problem);
  std::string library_path = LytTools::FindBackendLibrary(options.library);
  // A configuration that cannot be read stops only "info". Other commands let the mount fail and
  // explain why in ReportMountFailure.
  if (options.command == "info" && !config) {
    FailText(options.config, problem);
    return kExitMount;
  }

  // Host messages go to the descriptor returned here; a negative result falls back to standard
  // error.
  g_err = LytTools::SeparateLibraryStderr(options.verbose, "");
  if (g_err < 0) g_err = STDERR_FILENO;
  // sa_flags stays 0, without SA_RESTART, so a signal interrupts blocking reads with EINTR and
  // Put's read loop can stop.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, writing into a closed pipe fails with an error instead of killing the
  // tool, so the file is still closed and the storage unmounted.
  signal(SIGPIPE, SIG_IGN);

  auto library = LytHost::Library::Load(library_path, &error);
  if (!library) {
    FailText(library_path, "cannot load the backend library: " + error);
    return kExitMount;
  }
  LytHost::Session session(*library);
  uint32_t status = session.Mount(options.config.c_str());
  // "info" prints the summary even when the mount failed. It unmounts only a successful mount.
  if (options.command == "info") {
    PrintInfo(*config, library_path);
    std::printf("Mount:             %s\n", status ? StatusText(status).c_str() : "ok");
    std::fflush(stdout);
    if (status == 0) session.Unmount();
    return status ? kExitMount : 0;
  }
  if (status) {
    ReportMountFailure(options.config, status);
    return kExitMount;
  }
  // Unmount follows every command. An unmount failure turns success into 1 but never replaces an
  // earlier nonzero status.
  int result = Tool(options, &session).Run();
  std::fflush(stdout);
  status = session.Unmount();
  if (status) {
    FailText("unmount", StatusText(status));
    if (!result) result = kExitFailed;
  }
  if (result == kExitInterrupted) Say("lytfs: interrupted");
  return result;
}
