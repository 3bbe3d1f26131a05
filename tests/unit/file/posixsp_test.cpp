// The local store: held opens and record locks inside one process and
// between processes, names, paths and the error-number table.
#include "core/file/unix/posixsp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "core/common/error_codes.h"
#include "core/file/unix/posixsp_registry.h"
#include "tests/support/eventually.h"

namespace {

namespace fs = std::filesystem;
using Common::Error;

// Walks the cause chain from e downward and returns the "code" parameter of the first
// kErrPosixCause entry, or 0 when the chain holds none.
uint32_t PosixCauseOf(const Error& e) {
  for (Error c = e; c.IsFailure(); c = c.Cause())
    if (c.Code() == Common::kErrPosixCause) return static_cast<uint32_t>(c.GetNumberParam("code"));
  return 0;
}

// Copies each byte into one UTF-16 unit, which is exact only for ASCII names.
std::u16string U16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary read of the whole file; a missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& content) {
  // Creates or truncates the file; the stream closes when the statement ends, so the content is on
  // disk before the next line runs.
  std::ofstream(path, std::ios::binary) << content;
}

// Runs `body` in a forked child that reports 'r' when ready and then waits
// until the parent releases it; the child's result is its exit status.
class Child {
 public:
  // to_parent carries the ready byte. to_child is only ever closed by the parent, which makes the
  // child's blocking read return at end of file. Failing to create either pipe aborts the process.
  // The child never returns into the test: _exit ends it with body's result, or with 100 when the
  // ready byte cannot be sent and 101 when the wait read fails.
  explicit Child(std::function<int(std::function<void()> ready_and_wait)> body) {
    int to_parent[2], to_child[2];
    if (pipe(to_parent) != 0 || pipe(to_child) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(to_parent[0]);
      close(to_child[1]);
      auto ready_and_wait = [&] {
        char c = 'r';
        if (write(to_parent[1], &c, 1) != 1) _exit(100);
        if (read(to_child[0], &c, 1) < 0) _exit(101);
      };
      _exit(body(ready_and_wait));
    }
    // Each side closes the ends it does not use, so the parent's to_child_ is the last write end,
    // and closing it really signals end of file to the child.
    close(to_parent[1]);
    close(to_child[0]);
    from_child_ = to_parent[0];
    to_child_ = to_child[1];
  }
  // Destroying a Child releases and reaps it, so no test leaves a blocked or unreaped child
  // behind.
  ~Child() { Finish(); }

  // True when the child reached its ready point.
  bool WaitReady() {
    char c;
    // False when the child exited without sending the ready byte, because read then sees end of
    // file.
    return read(from_child_, &c, 1) == 1;
  }
  // Lets the child go on and returns its exit status.
  int Finish() {
    // Later calls return the saved status without waiting again.
    if (pid_ <= 0) return status_;
    close(to_child_);
    close(from_child_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal reports 200, outside the codes the bodies return.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 200;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int from_child_ = -1, to_child_ = -1;
  int status_ = -1;
};

// Whether another process could take a POSIX write lock on the whole file.
bool OtherProcessCanWriteLock(const std::string& path) {
  // A separate process is needed because POSIX record locks never conflict with other locks of the
  // same process. The child returns 0 when F_SETLK grants the lock, 1 when it is refused and 2
  // when the open fails; l_start and l_len left at zero cover the whole file and beyond.
  Child child([&](std::function<void()>) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return 2;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1;
  });
  return child.Finish() == 0;
}

// Each test gets a fresh temporary directory and a posix_dir rooted there; TearDown destroys the
// directory object before removing the tree.
class PosixDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lyt-posixsp-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_.reset(new posix_dir(root_));
  }
  void TearDown() override {
    dir_.reset();
    fs::remove_all(root_);
  }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  std::string root_;
  std::unique_ptr<posix_dir> dir_;
};

// A share flag of false makes an open held. Within one process, only two held readers may coexist;
// a writer, a read-write open or a create conflicts with any other held open. Each refusal is
// kErrAccessDenied caused by kErrLockFailed, with EAGAIN underneath.
TEST_F(PosixDirTest, HeldOpensInOneProcessExcludeEachOther) {
  enum Mode { kRead, kWrite, kReadWrite, kCreate };
  struct Case {
    Mode first, second;
    bool second_allowed;
  };
  const Case cases[] = {
      {kRead, kRead, true},    {kRead, kWrite, false},     {kWrite, kRead, false},
      {kWrite, kWrite, false}, {kReadWrite, kRead, false}, {kRead, kReadWrite, false},
      {kRead, kCreate, false},
  };
  auto open = [&](Mode m) -> file_object* {
    switch (m) {
      case kRead:
        return dir_->OpenI(u"f", false);
      case kWrite:
        return dir_->OpenO(u"f", false);
      case kReadWrite:
        return dir_->OpenIO(u"f", false);
      case kCreate:
        return dir_->CreateIO(u"f", false, nullptr);
    }
    return nullptr;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "," << c.second);
    // Rewritten for every case so a refused create can be checked to have truncated nothing.
    WriteAll(Path("f"), "content");
    std::unique_ptr<file_object> first(open(c.first));
    ASSERT_NE(first, nullptr);
    std::unique_ptr<file_object> second(open(c.second));
    EXPECT_EQ(second != nullptr, c.second_allowed);
    if (!c.second_allowed) {
      EXPECT_EQ(dir_->LastError().Code(), Common::kErrAccessDenied);
      EXPECT_EQ(dir_->LastError().Cause().Code(), Common::kErrLockFailed);
      EXPECT_EQ(PosixCauseOf(dir_->LastError()), static_cast<uint32_t>(EAGAIN));
      EXPECT_EQ(ReadAll(Path("f")), "content");  // a refused create truncates nothing
    }
    // Opens without a hold are never refused.
    std::unique_ptr<rio_file> unheld(dir_->OpenIO(u"f", true));
    EXPECT_NE(unheld, nullptr);
  }
}

// POSIX drops every lock a process holds on a file when any of that process's descriptors for the
// file is closed. Two unheld readers are opened and closed while the held open exists, and the
// lock must survive both. Once the held file is gone, the registry's file, descriptor and pooled
// counts must be back at their starting values.
TEST_F(PosixDirTest, ClosingOneDescriptorKeepsAnotherDescriptorsLock) {
  WriteAll(Path("f"), "x");
  const auto before = posix_registry::CountsForTest();
  std::unique_ptr<rio_file> held(dir_->OpenIO(u"f", false));
  ASSERT_NE(held, nullptr);
  for (int i = 0; i < 2; ++i) {
    // Plain close() of these descriptors would drop the process's lock.
    std::unique_ptr<ri_file> reader(dir_->OpenI(u"f", true));
    ASSERT_NE(reader, nullptr);
    reader.reset();
    EXPECT_FALSE(OtherProcessCanWriteLock(Path("f")));
  }
  EXPECT_GE(posix_registry::CountsForTest().pooled, 1u);
  held.reset();
  EXPECT_TRUE(OtherProcessCanWriteLock(Path("f")));
  const auto after = posix_registry::CountsForTest();
  EXPECT_EQ(after.files, before.files);
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.pooled, before.pooled);  // pooled descriptors closed with the last lock
}

// Holds taken in another process are enforced too: the child keeps a shared hold, so a held create
// is refused without truncating, while a held read is allowed alongside it.
TEST_F(PosixDirTest, HeldOpensExcludeOtherProcesses) {
  WriteAll(Path("f"), "content");
  const std::string root = root_;
  // The child holds the file shared (read-only, share flag false).
  Child child([&](std::function<void()> ready_and_wait) {
    posix_dir dir(root);
    std::unique_ptr<ri_file> f(dir.OpenI(u"f", false));
    if (!f) return 1;
    ready_and_wait();
    return 0;
  });
  ASSERT_TRUE(child.WaitReady());
  EXPECT_EQ(dir_->CreateIO(u"f", false, nullptr), nullptr);
  EXPECT_EQ(dir_->LastError().Code(), Common::kErrAccessDenied);
  EXPECT_EQ(ReadAll(Path("f")), "content");
  std::unique_ptr<ri_file> reader(dir_->OpenI(u"f", false));  // shared with shared
  EXPECT_NE(reader, nullptr);
  reader.reset();
  EXPECT_EQ(child.Finish(), 0);

  // After the child exits, its hold is gone and the create succeeds and empties the file; the
  // earlier refused create left the content intact, so the truncation waits until the lock is
  // taken.
  std::unique_ptr<rio_file> created(dir_->CreateIO(u"f", false, nullptr));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->GetSize(), 0u);  // the deferred truncation ran once the lock was held
}

// Unheld opens take explicit ranges given as offset and length. b's shared [5,15) overlaps a's
// exclusive [0,10) and fails with EAGAIN, while [10,15) only touches it and succeeds.
TEST_F(PosixDirTest, RangeLocksOnUnheldFiles) {
  WriteAll(Path("f"), "0123456789");
  std::unique_ptr<rio_file> a(dir_->OpenIO(u"f", true));
  std::unique_ptr<rio_file> b(dir_->OpenIO(u"f", true));
  ASSERT_TRUE(a && b);

  a->LockExclusive(0, 10, false);
  ASSERT_FALSE(a->Failed());
  b->LockShared(5, 10, false);
  EXPECT_EQ(b->LastError().Code(), Common::kErrLockFailed);
  EXPECT_EQ(PosixCauseOf(b->LastError()), static_cast<uint32_t>(EAGAIN));
  b->ClearLastError();
  b->LockShared(10, 5, false);  // no overlap
  EXPECT_FALSE(b->Failed());
  // Both ranges are real POSIX locks, so another process cannot write-lock the whole file.
  EXPECT_FALSE(OtherProcessCanWriteLock(Path("f")));

  // Hold counts: a second identical shared request needs a second unlock.
  a->Unlock(0, 10);
  b->Unlock(10, 5);
  // Two identical shared requests of length 0 count twice: after one Unlock the range still blocks
  // b's exclusive [0,1), and only the second Unlock frees the file.
  a->LockShared(0, 0, false);
  a->LockShared(0, 0, false);
  a->Unlock(0, 0);
  b->LockExclusive(0, 1, false);
  EXPECT_EQ(b->LastError().Code(), Common::kErrLockFailed);
  b->ClearLastError();
  a->Unlock(0, 0);
  ASSERT_FALSE(a->Failed());
  EXPECT_TRUE(OtherProcessCanWriteLock(Path("f")));
  b->LockExclusive(0, 1, false);
  EXPECT_FALSE(b->Failed());

  // Unlocking a range that is not held fails.
  a->Unlock(3, 1);
  EXPECT_EQ(a->LastError().Code(), Common::kErrLockFailed);
  EXPECT_EQ(PosixCauseOf(a->LastError()), static_cast<uint32_t>(EINVAL));
}

// Each handle's shared range is tracked separately, so releasing a's [0,10) must not release
// [5,10), which b still covers.
TEST_F(PosixDirTest, ReleasingOneOfOverlappingSharedLocksKeepsTheOther) {
  WriteAll(Path("f"), "0123456789");
  std::unique_ptr<rio_file> a(dir_->OpenIO(u"f", true));
  std::unique_ptr<rio_file> b(dir_->OpenIO(u"f", true));
  a->LockShared(0, 10, false);
  b->LockShared(5, 10, false);
  a->Unlock(0, 10);
  ASSERT_FALSE(a->Failed() || b->Failed());
  // [5, 15) is still locked for other processes; [0, 5) is free.
  Child probe([&](std::function<void()>) {
    int fd = open(Path("f").c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 5;
    if (fcntl(fd, F_SETLK, &fl) != 0) return 1;
    fl.l_start = 5;
    return fcntl(fd, F_SETLK, &fl) == 0 ? 2 : 0;
  });
  EXPECT_EQ(probe.Finish(), 0);
}

// A held open already locks the whole file, so lock and unlock calls on it take no ranges and do
// not fail, even for a range that was never requested.
TEST_F(PosixDirTest, LockRequestsOnHeldFilesDoNothing) {
  WriteAll(Path("f"), "x");
  std::unique_ptr<rio_file> held(dir_->OpenIO(u"f", false));
  held->LockShared(0, 1, false);
  held->Unlock(0, 1);
  held->Unlock(7, 7);  // nothing was locked by these calls, and nothing fails
  EXPECT_FALSE(held->Failed());
}

// b's blocking exclusive request runs on its own thread; the registry's waiting count shows it
// queue behind a's lock and leave the queue once a unlocks.
TEST_F(PosixDirTest, WaitingLockIsGrantedOnRelease) {
  WriteAll(Path("f"), "x");
  std::unique_ptr<rio_file> a(dir_->OpenIO(u"f", true));
  std::unique_ptr<rio_file> b(dir_->OpenIO(u"f", true));
  const size_t waiting_before = posix_registry::CountsForTest().waiting;
  a->LockExclusive(0, 0, false);
  rio_file* contender = b.get();
  std::thread waiter([contender] { contender->LockExclusive(0, 0, true); });
  // The request is queued behind the held lock before the release, so only
  // the release can grant it.
  const bool queued = lyt_test::Eventually(
      [&] { return posix_registry::CountsForTest().waiting == waiting_before + 1; });
  a->Unlock(0, 0);
  const bool granted = lyt_test::Eventually(
      [&] { return posix_registry::CountsForTest().waiting == waiting_before; });
  // If either wait timed out, the waiter may still be blocked inside b. Releasing b without
  // deleting it and detaching the thread avoids destroying the file under a running call, at the
  // cost of a leak.
  if (!queued || !granted) {
    // Leave the stuck waiter its file rather than destroy it under the thread.
    b.release();
    waiter.detach();
    FAIL() << (queued ? "the release did not grant the waiting request"
                      : "the request never waited");
  }
  waiter.join();
  EXPECT_FALSE(b->Failed());
  EXPECT_FALSE(OtherProcessCanWriteLock(Path("f")));
  b->Unlock(0, 0);
  EXPECT_TRUE(OtherProcessCanWriteLock(Path("f")));
}

TEST_F(PosixDirTest, ReadWriteSeekAndRequests) {
  // A share flag of true makes the create unheld, so no hold stands in the way of the later
  // requests.
  std::unique_ptr<rio_file> f(dir_->CreateIO(u"data", true, nullptr));
  ASSERT_NE(f, nullptr);
  size_t n = 0;
  f->Write("hello world", 11, &n);
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(f->Seek(6), 6u);
  char buffer[16] = {};
  f->Read(buffer, sizeof buffer, &n);
  EXPECT_EQ(std::string(buffer, n), "world");
  EXPECT_EQ(f->GetSize(), 11u);

  // A pread request returns an object that reads at an explicit offset.
  pread_ioctl pread_request;
  f->IOCTL(&pread_request);
  ASSERT_NE(pread_request.file, nullptr);
  EXPECT_FALSE(pread_request.file->Pread(buffer, 0, 5, &n).IsFailure());
  EXPECT_EQ(std::string(buffer, n), "hello");
  EXPECT_EQ(f->SeekCurrent(0), 11u);  // Pread leaves the position alone

  // With append mode set, a write at position 0 still lands at the end, giving the 12 bytes "hello
  // world!", so Truncate(12) changes nothing.
  append_mode_ioctl append;
  f->IOCTL(&append);
  f->Seek(0);
  f->Write("!", 1, &n);
  f->Truncate(12);
  f->Flush();
  EXPECT_FALSE(f->Failed());
  EXPECT_EQ(ReadAll(Path("data")), "hello world!");

  // The unsupported request records kErrNotSupported. While that failure is set, the next Write
  // transfers nothing and the file is unchanged.
  sparse_ioctl sparse;  // not a request of this store
  f->IOCTL(&sparse);
  EXPECT_EQ(f->LastError().Code(), Common::kErrNotSupported);
  f->Write("x", 1, &n);  // sticky: nothing happens
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ReadAll(Path("data")), "hello world!");

  struct stat st;
  ASSERT_EQ(stat(Path("data").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
}

// Bytes 0xFF and 0x80 are not valid UTF-8 and come back as 0xF800 plus the byte, that is 0xF8FF
// and 0xF880; opening by that name reaches the same file, and encoding it back gives the original
// bytes.
TEST_F(PosixDirTest, UndecodableBytesRoundTripThroughNames) {
  const std::string raw = std::string("n\xff") + "\x80z";
  WriteAll(Path(raw), "raw");
  std::unique_ptr<i_dir::iterator> it(dir_->GetIterator());
  ASSERT_NE(it, nullptr);
  ASSERT_FALSE(it->Failed());
  const std::u16string name = it->GetName();
  EXPECT_EQ(name, (std::u16string{u'n', 0xF8FF, 0xF880, u'z'}));
  it->Next();
  EXPECT_EQ(it->LastError().Code(), Common::kErrEndOfFile);

  std::unique_ptr<ri_file> f(dir_->OpenI(name, false));
  ASSERT_NE(f, nullptr);
  char buffer[8];
  size_t n = 0;
  f->Read(buffer, sizeof buffer, &n);
  EXPECT_EQ(std::string(buffer, n), "raw");

  std::string bytes;
  EXPECT_TRUE(PosixNameFromUtf16(name, &bytes));
  EXPECT_EQ(bytes, raw);
  // A lone surrogate has no encoding: the open fails instead of guessing.
  EXPECT_EQ(dir_->OpenI(std::u16string{u'a', 0xD800}, true), nullptr);
  EXPECT_TRUE(dir_->Failed());
}

// Whatever the platform's character set, every byte it cannot decode comes
// back as U+F880..U+F8FF and the name encodes back to the same bytes.
TEST(PosixNameTest, AnyByteStringSurvivesTheRoundTrip) {
  // Invalid, truncated, overlong, surrogate-encoding and out-of-range UTF-8 sequences, plus a long
  // run of continuation bytes.
  const std::string cases[] = {
      "\xff",         "a\xe2\x82",        "\xe2\x82z",     "\xc0\x80",
      "\xed\xa0\x80", "\xf4\x90\x80\x80", "x\xf0\x9f\x98", "\x80\x80\x80\x80\x80\x80\x80\x80\x80",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    const std::u16string name = PosixNameToUtf16(bytes);
    for (char16_t unit : name)
      EXPECT_FALSE(unit >= 0xF800 && unit < 0xF880) << static_cast<int>(unit);
    std::string back;
    ASSERT_TRUE(PosixNameFromUtf16(name, &back));
    EXPECT_EQ(back, bytes);
  }
}

// The C calls would stop at an embedded NUL and name "a". The conversion refuses the name instead,
// so the open and the remove both fail and the file a survives.
TEST_F(PosixDirTest, NameWithNulIsRefusedNotCutShort) {
  WriteAll(Path("a"), "a");
  std::string bytes;
  EXPECT_FALSE(PosixNameFromUtf16(std::u16string(u"a\0b", 3), &bytes));
  EXPECT_EQ(dir_->OpenI(std::u16string(u"a\0b", 3), true), nullptr);
  EXPECT_TRUE(dir_->Failed());
  dir_->Remove(std::u16string(u"a\0b", 3));
  EXPECT_TRUE(dir_->Failed());
  EXPECT_TRUE(fs::exists(Path("a")));
}

// Runs of slashes and "." segments collapse, ".." removes one component but never climbs above
// "/", an absolute relative path replaces the base, and an empty one returns the base.
TEST(PosixPathTest, JoinAndNormalise) {
  const struct {
    const char *base, *relative, *expected;
  } cases[] = {
      {"/a", "b", "/a/b"},      {"/a", "b//c/", "/a/b/c"}, {"/a", "./b/./c", "/a/b/c"},
      {"/a/b", "../c", "/a/c"}, {"/a", "../..", "/"},      {"/", "..", "/"},
      {"/a", "/x/y", "/x/y"},   {"/a", "", "/a"},          {"/a/b", "c/../../d", "/a/d"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JoinPosixPath(c.base, c.relative), c.expected) << c.relative;
}

// A name with no separator leaves both the path and the directory as they are; "a/b/c" opens
// root/a/b/ and leaves "c". CompareDir gives 0 for the same directory, and 1 and 2 for the two
// directions of an ancestor pair.
TEST_F(PosixDirTest, OpenParentDirAdvancesThePath) {
  std::u16string path = u"name";
  std::unique_ptr<rio_dir> same(dir_->OpenParentDir(path));
  EXPECT_EQ(path, u"name");
  EXPECT_EQ(dir_->CompareDir(same.get()), 0);

  path = u"a/b/c";
  std::unique_ptr<rio_dir> parent(dir_->OpenParentDir(path));
  EXPECT_EQ(path, u"c");
  EXPECT_EQ(parent->GetDirPath(), U16(root_ + "/a/b/"));
  EXPECT_EQ(dir_->CompareDir(parent.get()), 1);
  EXPECT_EQ(parent->CompareDir(dir_.get()), 2);
}

// Each failing call's code must match the errno found in its cause chain, and the error must name
// the path involved, as "path" or, for two-path calls, "path1".
TEST_F(PosixDirTest, ErrorNumbersMapToFileCodes) {
  WriteAll(Path("file"), "x");
  fs::create_directory(Path("full"));
  WriteAll(Path("full/inner"), "x");
  const struct {
    const char* name;
    std::function<void(posix_dir&)> call;
    uint32_t code;
    int error_number;
  } cases[] = {
      {"open missing", [](posix_dir& d) { delete d.OpenI(u"missing", true); }, Common::kErrNotFound,
       ENOENT},
      {"create in missing dir", [](posix_dir& d) { delete d.CreateIO(u"no/f", true, nullptr); },
       Common::kErrNotFound, ENOENT},
      {"mkdir existing", [](posix_dir& d) { d.CreateDir(u"file", nullptr); }, Common::kErrExists,
       EEXIST},
      {"remove missing", [](posix_dir& d) { d.Remove(u"missing"); }, Common::kErrNotFound, ENOENT},
      {"rename missing", [](posix_dir& d) { d.Rename(u"missing", u"other"); }, Common::kErrNotFound,
       ENOENT},
      {"rmdir non-empty", [](posix_dir& d) { d.RemoveDir(u"full"); }, Common::kErrDelete,
       ENOTEMPTY},
      {"open file as dir entry", [](posix_dir& d) { delete d.OpenI(u"file/x", true); },
       Common::kErrOpen, ENOTDIR},
      {"create over a directory", [](posix_dir& d) { delete d.CreateIO(u"full", true, nullptr); },
       Common::kErrCreate, EISDIR},
      {"open a directory for writing", [](posix_dir& d) { delete d.OpenO(u"full", true); },
       Common::kErrOpen, EISDIR},
      {"stat missing", [](posix_dir& d) { delete d.GetIterator(u"missing"); }, Common::kErrNotFound,
       ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call(*dir_);
    EXPECT_EQ(dir_->LastError().Code(), c.code);
    EXPECT_EQ(PosixCauseOf(dir_->LastError()), static_cast<uint32_t>(c.error_number));
    const Error& e = dir_->LastError();
    EXPECT_TRUE(e.GetTextParam("path") || e.GetTextParam("path1")) << e.GetParamNames();
  }
}

TEST_F(PosixDirTest, DirectoryOperationsAndIterators) {
  dir_->CreateDir(u"sub", nullptr);
  ASSERT_FALSE(dir_->Failed());
  std::unique_ptr<rio_dir> sub(dir_->OpenDir(u"sub"));
  // The returned file is deleted at once; only the entry it created matters.
  delete sub->CreateIO(u"one", false, nullptr);
  dir_->Rename(u"sub/one", u"sub/two");
  // The link target is stored as given, so sub/link points to the relative name "two".
  EXPECT_TRUE(dir_->CreateSymLink(u"two", u"sub/link"));

  std::set<std::u16string> names;
  std::unique_ptr<i_dir::iterator> it(sub->GetIterator());
  for (; !it->Failed(); it->Next()) {
    names.insert(it->GetName());
    if (std::u16string(it->GetName()) == u"link") {
      EXPECT_EQ(it->GetType(), kEntrySymLink);
      EXPECT_EQ(std::u16string(it->GetSymLinkTarget()), u"two");
    } else {
      EXPECT_EQ(it->GetType(), kEntryFile);
      EXPECT_GT(it->GetModificationTime(), 0);
    }
  }
  EXPECT_EQ(names, (std::set<std::u16string>{u"two", u"link"}));

  // The self iterator describes sub as an entry of its parent, and its identifier reopens the same
  // directory through dir_.
  std::unique_ptr<i_dir::iterator> self(sub->GetSelfIterator());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(std::u16string(self->GetName()), u"sub");
  EXPECT_EQ(self->GetType(), kEntryDirectory);
  std::unique_ptr<file_identifier> id(self->GetIdentifier());
  std::unique_ptr<rio_dir> again(dir_->OpenDir(id.get()));
  EXPECT_EQ(again->CompareDir(sub.get()), 0);

  std::unique_ptr<i_dir::iterator> two(sub->GetIterator(u"two"));
  // Opening through an iterator positioned on "two" opens that entry.
  std::unique_ptr<ri_file> f(sub->OpenI(two.get(), false));
  EXPECT_NE(f, nullptr);
  f.reset();

  sub->Remove(u"two");
  sub->Remove(u"link");
  dir_->RemoveDir(u"sub");
  EXPECT_FALSE(dir_->Failed());
  EXPECT_FALSE(fs::exists(Path("sub")));
}

TEST_F(PosixDirTest, SpecialDirectories) {
  std::unique_ptr<rio_dir> tmp(dir_->OpenSpecialDir(149));
  ASSERT_NE(tmp, nullptr);
  EXPECT_EQ(tmp->GetDirPath(), u"/tmp/");
  EXPECT_EQ(dir_->OpenSpecialDir(1), nullptr);
  EXPECT_EQ(dir_->LastError().Code(), Common::kErrNotSupported);
  EXPECT_EQ(dir_->GetDirKind(), 131u);
  EXPECT_TRUE(dir_->GetDirFlag());
  // This store accepts only '/' as a separator, unlike the default, which also accepts backslash.
  EXPECT_FALSE(dir_->IsSeparator(u'\\'));
}

TEST_F(PosixDirTest, CreateDirWithParentsOnDisk) {
  fs::create_directory(Path("a"));
  std::unique_ptr<rio_dir> deep(dir_->OpenDir(u"a/b/c"));
  EXPECT_FALSE(CreateDirWithParents(deep.get(), nullptr).IsFailure());
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  // A second call on a path that already exists succeeds without creating anything.
  EXPECT_FALSE(CreateDirWithParents(deep.get(), nullptr).IsFailure());

  // A file in the way of an ancestor: that failure comes back, nothing below.
  WriteAll(Path("blocker"), "x");
  // blocker is a regular file, so creating blocker/x fails; that error is returned, and blocker
  // stays a file.
  std::unique_ptr<rio_dir> blocked(dir_->OpenDir(u"blocker/x/y"));
  const Error e = CreateDirWithParents(blocked.get(), nullptr);
  EXPECT_TRUE(e.IsFailure());
  EXPECT_TRUE(fs::is_regular_file(Path("blocker")));
}

}  // namespace
