// The storage directory adaptor and the storage file objects over the Azure
// environment against the emulator: listings, single entries, the rename and
// remove rules, opening with truncation, append-only writes, the
// asynchronous read, the refused content exchange and unlinking an open
// file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/error_codes.h"
#include "core/include/file/ioctl.h"
#include "core/network/storage/azure/client/environment.h"
#include "core/network/storage/common/dir.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/task.h"
#include "tests/e2e/core/emulator.h"
#include "tests/support/rest_context.h"

namespace {

using namespace Network::Storage;

// Checks the storage directory adaptor and the file objects it opens, over an Azure environment
// pointed at the emulator. SetUp gives each test a fresh container, made as a directory, and a
// PosixDir rooted at "/". Tests then build state straight through REST with PutBlob, which
// bypasses the adaptor. They act through Dir and the file objects, and confirm the outcome through
// env_ (DoesFileExist, GetFileInfo), so what reached the store is checked apart from what the
// objects report. TearDown deletes the container with everything a test left in it.
#define SITE (::Common::ErrorSite{1, "tests/e2e", __func__, __LINE__})

// Widens byte by byte, so only ASCII converts faithfully; every name these tests pass is ASCII.
std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}
// Narrows each unit to one byte; a null name prints as "(null)", so a comparison on an exhausted
// iterator fails readably instead of crashing.
std::string Narrow(const char16_t* text) {
  return text ? std::string(text, text + std::char_traits<char16_t>::length(text)) : "(null)";
}

class StorageObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint32_t port = LytTest::EmulatorPort("http");
    ASSERT_NE(port, 0u) << "emulator not running";
    auto context = std::const_pointer_cast<ConnectionContext>(
        LytTest::MakeContext("127.0.0.1", port, 2, "/devstoreaccount1"));
    // Static, so one task manager is created per process and shared by every test's context.
    static std::shared_ptr<TaskManager> manager = CreateTaskManager();
    context->task_manager = manager;
    env_ = std::make_shared<Azure::Environment>(context);
    // The process id and a per-process counter keep names apart across parallel test processes and
    // successive tests: pid 4242 running its third test gets "obj4242x2".
    static std::atomic<int> counter{0};
    container_ = "obj" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    env_->CreateDirectory(Path());
    root_ = std::make_unique<PosixDir>(env_, u"/");
  }
  void TearDown() override {
    // env_ is null when SetUp stopped at the port assertion; then there is no container to delete.
    if (!env_) return;
    RequestDelete del(env_->GetContext(), container_);
    // Marks the request as one on the container rather than on a blob, so the delete takes the
    // container and every blob in it.
    env_->GetContext()->traits->MarkContainerRequest(del);
    del.Execute();
  }

  void PutBlob(const std::string& name, const std::string& data = "") {
    RequestPutFromExternalBuffer put(env_->GetContext(), container_ + "/" + name, data.data(),
                                     data.size());
    // Sets the blob type on the REST request; an empty data string gives a zero-length blob, which
    // is how the tests make "name/" directory markers.
    put.SetServiceHeader("blob-type", "BlockBlob");
    put.ExecuteAndCheck(SITE);
  }
  // Path("") gives "/obj4242x2" and Path("d/a") gives "/obj4242x2/d/a", both under the root the
  // adaptor was opened on.
  std::u16string Path(const std::string& rest = "") {
    return Wide("/" + container_ + (rest.empty() ? "" : "/" + rest));
  }
  std::unique_ptr<rio_dir> Dir(const std::string& rest = "") {
    std::unique_ptr<rio_dir> dir(root_->OpenDir(Path(rest)));
    // EXPECT, not ASSERT, because gtest's ASSERT_* macros only work in functions returning void.
    EXPECT_TRUE(dir);
    return dir;
  }

  std::shared_ptr<Azure::Environment> env_;
  std::string container_;
  std::unique_ptr<PosixDir> root_;
};

TEST_F(StorageObjects, ListingOfADirectoryWithADirectoryAndTwoFiles) {
  PutBlob("d/");
  PutBlob("d/a/");
  // Two levels down, so a one-level listing of "d" must not show it.
  PutBlob("d/a/inner", "not listed here");
  PutBlob("d/b", "bb");
  PutBlob("d/c", "ccc");
  auto dir = Dir("d");
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  ASSERT_TRUE(it) << std::hex << dir->LastError().Code();
  std::vector<std::string> seen;
  // The end of a listing is reported as a failure; the check on kErrEndOfFile below tells a clean
  // end from an error cut short.
  while (!it->Failed()) {
    seen.push_back(Narrow(it->GetName()) + ":" + std::to_string(it->GetType()) +
                   (it->GetType() == 0 ? ":" + std::to_string(it->GetSize()) : ""));
    it->Next();
  }
  // Type 128 marks a directory and 0 a file; sizes are printed for files only: "b" holds 2 bytes
  // and "c" holds 3.
  EXPECT_EQ(seen, (std::vector<std::string>{"a:128", "b:0:2", "c:0:3"}));
  EXPECT_EQ(it->LastError().Code(), Common::kErrEndOfFile);
}

TEST_F(StorageObjects, EmptyAndMissingDirectories) {
  PutBlob("e/");
  auto empty = Dir("e");
  // An empty directory still yields an iterator, already at its end with no name, unlike a missing
  // one, which yields none.
  std::unique_ptr<i_dir::iterator> it(empty->GetIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(it->LastError().Code(), Common::kErrEndOfFile);
  EXPECT_EQ(it->GetName(), nullptr);

  auto missing = Dir("nothing");
  std::unique_ptr<i_dir::iterator> none(missing->GetIterator());
  EXPECT_FALSE(none);
  EXPECT_EQ(missing->LastError().Code(), Common::kErrNotFound);
}

TEST_F(StorageObjects, SingleEntries) {
  PutBlob("x/");
  PutBlob("f", "12345");
  auto dir = Dir();
  struct Case {
    const char* name;
    uint32_t type;
  } cases[] = {{"x", 128}, {"f", 0}};
  for (const Case& c : cases) {
    // A name given to GetIterator looks up that single entry: "x" exists only as the marker "x/"
    // yet reads as a directory.
    std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(Wide(c.name)));
    ASSERT_TRUE(entry) << c.name;
    EXPECT_EQ(entry->GetType(), c.type) << c.name;
  }
  std::unique_ptr<i_dir::iterator> none(dir->GetIterator(u"nothing"));
  EXPECT_FALSE(none);
  EXPECT_EQ(dir->LastError().Code(), Common::kErrNotFound);
  // The container itself, seen from the root.
  std::unique_ptr<i_dir::iterator> container(root_->GetIterator(Path()));
  ASSERT_TRUE(container);
  EXPECT_EQ(container->GetType(), 128u);

  // Listed files come with their sizes: no properties request per entry.
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(Narrow(it->GetName()), "f");
  EXPECT_EQ(it->GetSize(), 5u);
}

TEST_F(StorageObjects, RenameAndRemoveRules) {
  PutBlob("x", "data");
  auto dir = Dir();
  // Each refusal below leaves the blob in place, as the existence check after them confirms.
  dir->Rename(u"x", u"x");
  EXPECT_EQ(dir->LastError().Code(), Common::kErrRename);
  dir->Rename(u"x", u"/");
  EXPECT_EQ(dir->LastError().Code(), Common::kErrNotSupported);
  dir->Rename(u"/", u"y");
  EXPECT_EQ(dir->LastError().Code(), Common::kErrNotSupported);
  dir->Remove(u"/");
  EXPECT_EQ(dir->LastError().Code(), Common::kErrDelete);
  EXPECT_TRUE(env_->DoesFileExist(container_, "x"));

  dir->Rename(u"x", u"y");
  ASSERT_FALSE(dir->Failed()) << std::hex << dir->LastError().Code();
  EXPECT_FALSE(env_->DoesFileExist(container_, "x"));
  std::unique_ptr<ri_file> moved(dir->OpenI(u"y", false));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->GetSize(), 4u);
}

TEST_F(StorageObjects, CreateEmptiesOrMakesTheBlobBeforeItReturns) {
  auto dir = Dir();
  // Opening without creating fails on a missing name and records kErrNotFound on the directory.
  EXPECT_EQ(dir->OpenIO(u"new", false), nullptr);
  EXPECT_EQ(dir->LastError().Code(), Common::kErrNotFound);

  std::unique_ptr<rio_file> created(dir->CreateIO(u"new", false, nullptr));
  ASSERT_TRUE(created) << std::hex << dir->LastError().Code() << " "
                       << dir->LastError().Site().method << ":" << dir->LastError().Site().line;
  EXPECT_TRUE(env_->DoesFileExist(container_, "new"));
  // Checked through the environment, not the file: the blob exists empty as soon as CreateIO
  // returns, before any flush.
  EXPECT_EQ(env_->GetFileInfo(Path("new")).size, 0);

  PutBlob("old", "old content");
  std::unique_ptr<rio_file> emptied(dir->CreateIO(u"old", false, nullptr));
  ASSERT_TRUE(emptied);
  EXPECT_EQ(env_->GetFileInfo(Path("old")).size, 0);
  EXPECT_EQ(emptied->GetSize(), 0u);
}

TEST_F(StorageObjects, WritesGoOnlyToTheEndAndReadBack) {
  auto dir = Dir();
  std::unique_ptr<rio_file> file(dir->CreateIO(u"f", false, nullptr));
  ASSERT_TRUE(file);
  size_t written = 0;
  file->Write("hello ", 6, &written);
  file->Write("world", 5, &written);
  file->Flush();
  ASSERT_FALSE(file->Failed()) << std::hex << file->LastError().Code();
  EXPECT_EQ(file->GetSize(), 11u);

  file->Seek(0);
  file->Write("X", 1, &written);
  // Files are append-only: after Seek(0) a write lands before the end and is refused.
  EXPECT_EQ(file->LastError().Code(), Common::kErrWrite);
  // TakeLastError clears the error, so the next code read is Truncate's own and the flush below is
  // not failed by the earlier refusal.
  file->TakeLastError();
  file->Truncate(0);
  EXPECT_EQ(file->TakeLastError().Code(), Common::kErrNotSupported);

  // Sparse ranges are accepted and change nothing in a blob.
  sparse_ioctl sparse;
  sparse.offset = 0;
  sparse.length = 4;
  file->IOCTL(&sparse);
  // Back to the end, offset 11, where writes are accepted again.
  file->SeekEnd(0);
  file->Write("!", 1, &written);
  file->Flush();
  ASSERT_FALSE(file->Failed()) << std::hex << file->LastError().Code();

  std::unique_ptr<ri_file> reader(dir->OpenI(u"f", false));
  ASSERT_TRUE(reader);
  char buffer[32] = {};
  size_t read = 0;
  reader->Read(buffer, sizeof buffer, &read);
  EXPECT_EQ(std::string(buffer, read), "hello world!");

  // Position reads leave the position alone; allocation queries are refused.
  pread_ioctl pread;
  reader->IOCTL(&pread);
  ASSERT_NE(pread.file, nullptr);
  // A positional read of 5 bytes at offset 6 gives "world"; the reader's own position stays at 12,
  // where the full read left it.
  EXPECT_FALSE(pread.file->Pread(buffer, 6, 5, &read).IsFailure());
  EXPECT_EQ(std::string(buffer, read), "world");
  EXPECT_EQ(reader->SeekCurrent(0), 12u);
  alloc_info_ioctl alloc;
  reader->IOCTL(&alloc);
  EXPECT_EQ(reader->TakeLastError().Code(), Common::kErrNotSupported);
}

// Gathers the pieces of an asynchronous read. The mutex guards against callbacks arriving on
// another thread, and OnComplete wakes Wait.
class Collector : public read_async_ioctl::callback {
 public:
  void OnData(uint64_t offset, const void* buffer, size_t count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pieces.emplace_back(offset, count);
    data.append(static_cast<const char*>(buffer), count);
  }
  void OnComplete(const Common::Error& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome = error;
    done = true;
    changed_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wakeups and a completion that came before Wait started; false
    // means 60 seconds passed without one.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
  }
  std::vector<std::pair<uint64_t, size_t>> pieces;
  std::string data;
  Common::Error outcome;
  bool done = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

TEST_F(StorageObjects, AsynchronousReadOfFiveMebibytesOnAThreeMebibyteFile) {
  std::string content(3 << 20, '\0');
  // The i / 65536 term makes each 64 KiB block differ from the last, so a misplaced piece shows:
  // byte 0 is 0, byte 65536 is 1.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 65536);
  PutBlob("big", content);
  auto dir = Dir();
  std::unique_ptr<ri_file> file(dir->OpenI(u"big", false));
  ASSERT_TRUE(file) << std::hex << dir->LastError().Code();
  Collector collector;
  read_async_ioctl request;
  request.offset = 0;
  // Asks for 5 MiB of a 3 MiB file, so the read has to stop at the end of the file without an
  // error.
  request.length = 5 << 20;
  request.target = &collector;
  file->IOCTL(&request);
  ASSERT_FALSE(file->Failed());
  ASSERT_TRUE(collector.Wait());
  EXPECT_FALSE(collector.outcome.IsFailure()) << std::hex << collector.outcome.Code();
  // Two pieces, 2 MiB then 1 MiB, with nothing delivered past the end.
  EXPECT_EQ(collector.pieces,
            (std::vector<std::pair<uint64_t, size_t>>{{0, 2 << 20}, {2 << 20, 1 << 20}}));
  EXPECT_TRUE(collector.data == content);
}

TEST_F(StorageObjects, ContentExchangeIsRefusedAfterTheOtherFileIsFlushed) {
  auto dir = Dir();
  std::unique_ptr<rio_file> a(dir->CreateIO(u"a", false, nullptr));
  std::unique_ptr<rio_file> b(dir->CreateIO(u"b", false, nullptr));
  ASSERT_TRUE(a && b);
  size_t written = 0;
  // Left pending in b's buffer, not flushed.
  b->Write("pending", 7, &written);
  swap_ioctl swap;
  swap.other = b.get();
  a->IOCTL(&swap);
  EXPECT_EQ(a->LastError().Code(), Common::kErrNotSupported);
  EXPECT_FALSE(b->Failed());
  // b's 7 pending bytes reached the blob, so the refused exchange still flushed the other file and
  // left it unfailed.
  EXPECT_EQ(env_->GetFileInfo(Path("b")).size, 7);
}

TEST_F(StorageObjects, UnlinkOfAnOpenFile) {
  auto dir = Dir();
  std::unique_ptr<rio_file> file(dir->CreateIO(u"open", false, nullptr));
  ASSERT_TRUE(file);
  size_t written = 0;
  file->Write("abc", 3, &written);
  file->Flush();
  ASSERT_FALSE(file->Failed());
  dir->Remove(u"open");
  ASSERT_FALSE(dir->Failed()) << std::hex << dir->LastError().Code();
  EXPECT_FALSE(env_->DoesFileExist(container_, "open"));
  // The open goes on without its blob, but its next flush must not bring
  // the removed file back: it fails with "the file does not exist", and the
  // name stays free.
  file->Write("def", 3, &written);
  // The write is still accepted into the open file's buffer; only the flush reaches the store.
  EXPECT_EQ(written, 3u);
  file->Flush();
  ASSERT_TRUE(file->Failed());
  EXPECT_EQ(file->LastError().Code(), Common::kErrNotFound) << std::hex << file->LastError().Code();
  file.reset();
  // Closing the file does not recreate the blob either.
  EXPECT_FALSE(env_->DoesFileExist(container_, "open"));
  std::unique_ptr<ri_file> reader(dir->OpenI(u"open", false));
  EXPECT_FALSE(reader);
  EXPECT_EQ(dir->LastError().Code(), Common::kErrNotFound);
}

// The same for a file whose data lies in chunk blobs beyond the base blob:
// its chunk container went with it, and the flush fails the same way.
TEST_F(StorageObjects, UnlinkOfAnOpenChunkedFile) {
  auto dir = Dir();
  std::unique_ptr<rio_file> file(dir->CreateIO(u"chunked", false, nullptr));
  ASSERT_TRUE(file);
  const std::string data(0x400000 + 10, 'x');  // the default chunk size, and a chunk more
  size_t written = 0;
  file->Write(data.data(), data.size(), &written);
  file->Flush();
  ASSERT_FALSE(file->Failed()) << std::hex << file->LastError().Code();
  // Removing the file also takes its chunk container, so the flush of the extra data below has
  // nowhere to go and fails with kErrNotFound.
  dir->Remove(u"chunked");
  ASSERT_FALSE(dir->Failed()) << std::hex << dir->LastError().Code();
  file->Write("more", 4, &written);
  file->Flush();
  ASSERT_TRUE(file->Failed());
  EXPECT_EQ(file->LastError().Code(), Common::kErrNotFound) << std::hex << file->LastError().Code();
  file.reset();
  EXPECT_FALSE(env_->DoesFileExist(container_, "chunked"));
}

}  // namespace
