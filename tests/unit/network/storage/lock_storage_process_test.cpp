// The lock storage across processes, over the local-disk store: a journal
// held by a live process is skipped, the journal of an ended one is read or,
// once old, removed, and no two storages ever share a journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/error_codes.h"
#include "core/file/unix/posixsp.h"
#include "core/network/storage/common/lock_storage.h"
#include "tests/support/trace_capture.h"

namespace Network::Storage {
namespace {

using Ids = std::vector<std::string>;
constexpr int64_t kLifetime = 600000;
const std::u16string kPrefix = u"AZURE-acct-";

// A fresh directory under the temporary directory, removed with its files.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lyt-locks-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::string command = "rm -rf '" + path_ + "'";
    [[maybe_unused]] int rc = std::system(command.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child process that builds a storage in `dir`, records one lock, reports
// its journal name and holds the journal until told to end.
class JournalOwner {
 public:
  explicit JournalOwner(const std::string& dir) {
    int to_parent[2], to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      std::string name;
      try {
        posix_dir directory(dir);
        FileBasedLockStorage storage(directory, kPrefix, kLifetime);
        if (!storage.RecordLock("f", "child").IsFailure())
          name = LockJournalFormat::ToNarrow(storage.JournalName());
        name += "\n";
        [[maybe_unused]] ssize_t w = ::write(to_parent[1], name.data(), name.size());
        char c;
        [[maybe_unused]] ssize_t r = ::read(to_child[0], &c, 1);  // until the parent closes it
      } catch (...) {
      }
      ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    release_ = to_child[1];
    char c;
    while (::read(to_parent[0], &c, 1) == 1 && c != '\n') name_.push_back(c);
    ::close(to_parent[0]);
  }
  ~JournalOwner() { End(); }

  const std::string& name() const { return name_; }
  // Lets the child end and waits for it.
  void End() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  std::string name_;
};

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void SetAge(const std::string& path, int64_t age_ms) {
  const int64_t ms = LockJournalFormat::NowMs() - age_ms;
  timeval times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_usec = times[1].tv_usec = (ms % 1000) * 1000;
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

std::unique_ptr<FileBasedLockStorage> MakeStorage(const std::string& dir) {
  posix_dir directory(dir);
  return std::make_unique<FileBasedLockStorage>(directory, kPrefix, kLifetime);
}

class LockStorageProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  TempDir dir_;
  lyt_test::TraceCapture traces_;
};

TEST_F(LockStorageProcessTest, LiveOwnersJournalIsSkippedAndReadAfterItEnds) {
  JournalOwner child(dir_.path());
  ASSERT_FALSE(child.name().empty());
  const std::string journal = dir_.path() + "/" + child.name();

  std::unique_ptr<FileBasedLockStorage> mine = MakeStorage(dir_.path());
  EXPECT_EQ(traces_.Count("Unable to open file '" + child.name() + "': Error: 0x00040014"), 1);
  EXPECT_EQ(traces_.Count("Parsing lock storage '" + child.name() + "'"), 0);
  EXPECT_NE(LockJournalFormat::ToNarrow(mine->JournalName()), child.name());
  EXPECT_EQ(mine->TakeStaleLocks("f"), Ids{});

  child.End();
  traces_.Clear();
  // Another storage of this process: the child's journal is now read, and the
  // journal `mine` still holds is skipped like a live process's.
  std::unique_ptr<FileBasedLockStorage> next = MakeStorage(dir_.path());
  EXPECT_EQ(traces_.Count("Parsing lock storage '" + child.name() + "'"), 1);
  EXPECT_EQ(
      traces_.Count("Unable to open file '" + LockJournalFormat::ToNarrow(mine->JournalName())), 1);
  EXPECT_EQ(next->TakeStaleLocks("f"), Ids{"child"});
  EXPECT_TRUE(FileExists(journal));
}

TEST_F(LockStorageProcessTest, EndedOwnersOldJournalIsRemoved) {
  JournalOwner child(dir_.path());
  ASSERT_FALSE(child.name().empty());
  child.End();
  const std::string journal = dir_.path() + "/" + child.name();
  SetAge(journal, kLifetime + 60000);

  std::unique_ptr<FileBasedLockStorage> mine = MakeStorage(dir_.path());
  EXPECT_EQ(traces_.Count("Removing expired file '" + child.name() + "'"), 1);
  EXPECT_FALSE(FileExists(journal));
  EXPECT_EQ(mine->TakeStaleLocks("f"), Ids{});
  EXPECT_TRUE(FileExists(dir_.path() + "/" + LockJournalFormat::ToNarrow(mine->JournalName())));
}

TEST_F(LockStorageProcessTest, StoragesInTwoProcessesNeverShareAJournal) {
  JournalOwner first(dir_.path());
  JournalOwner second(dir_.path());
  ASSERT_FALSE(first.name().empty());
  ASSERT_FALSE(second.name().empty());
  EXPECT_NE(first.name(), second.name());
  std::unique_ptr<FileBasedLockStorage> mine = MakeStorage(dir_.path());
  EXPECT_EQ(traces_.Count("Unable to open file '" + first.name() + "'"), 1);
  EXPECT_EQ(traces_.Count("Unable to open file '" + second.name() + "'"), 1);
  // Each journal holds only its own owner's record.
  for (const std::string& name : {first.name(), second.name()}) {
    std::ifstream in(dir_.path() + "/" + name);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str().find("LOCK\t"), 0u) << name;
    EXPECT_EQ(content.str().find("LOCK\t", 1), std::string::npos) << name;
  }
}

// A record cut short by a full disk is taken back out of the journal, so that
// it cannot merge with the next record into a different lock. The file-size
// limit (in a child process) stands in for the full disk.
TEST_F(LockStorageProcessTest, PartialRecordIsTakenBack) {
  std::string journal;
  pid_t pid = ::fork();
  if (pid == 0) {
    int status = 1;
    try {
      posix_dir directory(dir_.path());
      FileBasedLockStorage storage(directory, kPrefix, kLifetime);
      journal = dir_.path() + "/" + LockJournalFormat::ToNarrow(storage.JournalName());
      struct stat st;
      rlimit limit;
      if (!storage.RecordLock("f", "first").IsFailure() && ::stat(journal.c_str(), &st) == 0 &&
          ::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        rlimit tight = limit;
        tight.rlim_cur = st.st_size + 10;
        ::setrlimit(RLIMIT_FSIZE, &tight);
        Common::Error full = storage.RecordLock("f", std::string(100, 'x'));
        ::setrlimit(RLIMIT_FSIZE, &limit);
        if (full.Code() == Common::kErrDiskFull && !storage.RecordLock("f", "third").IsFailure())
          status = 0;
      }
    } catch (...) {
    }
    ::_exit(status);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::unique_ptr<FileBasedLockStorage> next = MakeStorage(dir_.path());
  EXPECT_EQ(next->TakeStaleLocks("f"), (Ids{"first", "third"}));
  EXPECT_EQ(traces_.Count("Wrong amount of arguments"), 0);
  EXPECT_EQ(traces_.Count("Got entry"), 2);
}

}  // namespace
}  // namespace Network::Storage
