// Concurrent load on mounts of the emulator: 32 host threads issue mixed
// operations (open, append, read, stat, readdir, rename, unlink) for a few
// seconds, half of them through a second mount of the same container in this
// process. Each thread owns a directory, so a simple model (name -> content)
// per thread predicts every result. Checked: each callback arrives exactly
// once, results match the model (also as seen through the other mount), a
// watchdog fails the test if operations stop completing, and the resident
// memory at the end stays within a bound of what it was after a warm-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/lyt_host.h"
#include "tests/e2e/emulator_mount.h"

namespace {

using LytHost::Session;
using LytHost::StatusName;
using LytTest::EmulatorMountOptions;

constexpr int kThreads = 32;

uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Counts issued operations and their callbacks across all threads.
struct Tally {
  std::atomic<uint64_t> issued{0};
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> doubled{0};
  std::atomic<uint64_t> progress{0};  // bumped by every completion, read by the watchdog
};

// One asynchronous call waited for: the callback may come on any thread, and
// a second call of it is counted, not crashed on (the state is shared).
template <class Issue>
uint32_t Call(Tally& tally, Issue&& issue) {
  struct State {
    std::mutex mutex;  // guards calls, status
    std::condition_variable cv;
    int calls = 0;
    uint32_t status = 0;
  };
  auto state = std::make_shared<State>();
  tally.issued++;
  issue([state, &tally](uint32_t status) {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (++state->calls > 1) {
      tally.doubled++;
      return;
    }
    state->status = status;
    tally.completed++;
    tally.progress++;
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  state->cv.wait(lock, [&] { return state->calls > 0; });
  return state->status;
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(LytTest::EmulatorPort("http"), 0u) << "the emulator fixture is not running";
    std::string error;
    library_ = LytHost::Library::Load(LYT_SO_PATH, &error);
    ASSERT_TRUE(library_) << error;
    container_ = LytTest::FreshContainerName("load");
  }
  void TearDown() override {
    for (auto& s : sessions_) {
      if (s->record().handle) s->Unmount();
    }
    if (!library_) return;
    EmulatorMountOptions admin;
    admin.administrator = true;
    if (Session* cleanup = Mount(admin)) {
      cleanup->Rmdir("/" + container_);
      cleanup->Unmount();
    }
  }
  Session* Mount(const EmulatorMountOptions& options) {
    return LytTest::MountConfiguration(*library_, scratch_.path(),
                                       LytTest::EmulatorConfiguration(options), sessions_);
  }

  LytTest::ScratchDir scratch_;
  std::unique_ptr<LytHost::Library> library_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::string container_;
};

// The work of one thread in its own directory, checked against its model.
class Worker {
 public:
  Worker(Session& session, Tally& tally, int index)
      : s_(session), tally_(tally), dir_("/t" + std::to_string(index)), gen_(index + 1) {}

  std::vector<std::string> failures;
  std::map<std::string, std::string> model;  // name -> content
  const std::string& dir() const { return dir_; }

  void Setup() { Check(Call(tally_, [&](auto done) { s_.MkdirAsync(dir_, done); }), "mkdir"); }

  void Step() {
    const int op = static_cast<int>(gen_() % 7);
    const std::string name = "f" + std::to_string(gen_() % 4);
    const std::string path = dir_ + "/" + name;
    const bool exists = model.count(name) != 0;
    switch (op) {
      case 0:
      case 1: {  // open (creating), append, close
        uint64_t fh = 0;
        uint32_t st = Call(tally_, [&](auto done) {
          s_.OpenAsync(path, LYTFS_O_RDWR | LYTFS_O_CREATE, &fh, done);
        });
        if (!Check(st, "open " + path)) return;
        std::string data(1 + gen_() % 20000, '\0');
        for (char& c : data) c = static_cast<char>(gen_());
        lytfs_append_status_t appended{};
        st = Call(tally_, [&](auto done) {
          s_.AppendAsync(fh, data.data(), data.size(), 0, &appended, done);
        });
        if (Check(st, "append " + path)) model[name] += data;
        Check(Call(tally_, [&](auto done) { s_.CloseAsync(fh, done); }), "close " + path);
        break;
      }
      case 2: {  // read the whole file
        uint64_t fh = 0;
        uint32_t st = Call(tally_, [&](auto done) { s_.OpenAsync(path, LYTFS_O_RDONLY, &fh, done); });
        if (!exists) {
          Expect(st == LYTFS_ERR_NOT_FOUND, "open of missing " + path + ": " + StatusName(st));
          if (st == LYTFS_OK) Call(tally_, [&](auto done) { s_.CloseAsync(fh, done); });
          return;
        }
        if (!Check(st, "open for read " + path)) return;
        std::string buffer(model[name].size() + 10, '\0');
        uint64_t count = 0;
        st = Call(tally_, [&](auto done) {
          s_.ReadAsync(fh, buffer.data(), buffer.size(), 0, &count, done);
        });
        if (Check(st, "read " + path)) {
          Expect(count == model[name].size() && buffer.compare(0, count, model[name]) == 0,
                 "content of " + path);
        }
        Check(Call(tally_, [&](auto done) { s_.CloseAsync(fh, done); }), "close " + path);
        break;
      }
      case 3: {  // stat
        lytfs_stat_t st{};
        uint32_t status = Call(tally_, [&](auto done) { s_.StatAsync(path, &st, done); });
        if (exists) {
          if (Check(status, "stat " + path)) Expect(st.size == model[name].size(), "size of " + path);
        } else {
          Expect(status == LYTFS_ERR_NOT_FOUND, "stat of missing " + path + ": " + StatusName(status));
        }
        break;
      }
      case 4: {  // readdir
        uint32_t status = 0;
        auto entries = LytTest::ListDirectory(s_, dir_, &status);
        if (!Check(status, "list " + dir_)) return;
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.name);
        std::vector<std::string> expected;
        for (const auto& [n, _] : model) expected.push_back(n);
        Expect(names == expected, "listing of " + dir_);
        break;
      }
      case 5: {  // rename to another of its names
        const std::string to = "f" + std::to_string(gen_() % 4);
        if (to == name) return;
        uint32_t status = Call(tally_, [&](auto done) {
          s_.RenameAsync(path, dir_ + "/" + to, done);
        });
        if (exists) {
          if (Check(status, "rename " + path + " to " + to)) {
            model[to] = model[name];
            model.erase(name);
          }
        } else {
          Expect(status == LYTFS_ERR_NOT_FOUND, "rename of missing " + path + ": " +
                                                    StatusName(status));
        }
        break;
      }
      default: {  // unlink
        uint32_t status = Call(tally_, [&](auto done) { s_.UnlinkAsync(path, done); });
        if (exists) {
          if (Check(status, "unlink " + path)) model.erase(name);
        } else {
          Expect(status == LYTFS_ERR_NOT_FOUND, "unlink of missing " + path + ": " +
                                                    StatusName(status));
        }
        break;
      }
    }
  }

 private:
  bool Check(uint32_t status, const std::string& what) {
    return Expect(status == LYTFS_OK, what + ": " + StatusName(status));
  }
  bool Expect(bool ok, const std::string& what) {
    if (!ok && failures.size() < 10) failures.push_back(what);
    return ok;
  }

  Session& s_;
  Tally& tally_;
  const std::string dir_;
  std::mt19937 gen_;
};

TEST_F(LoadTest, ThirtyTwoThreadsOnTwoMountsMatchTheirModels) {
  EmulatorMountOptions options;
  options.home_path = "/" + container_;
  Session* first = Mount(options);
  ASSERT_TRUE(first);
  Session* second = Mount(options);
  ASSERT_TRUE(second);

  Tally tally;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.push_back(std::make_unique<Worker>(i % 2 ? *second : *first, tally, i));
  }

  // The watchdog: when no operation completes for two minutes the mount has
  // deadlocked; the test cannot unwind then, so it ends the process.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    uint64_t seen = tally.progress.load();
    auto last = std::chrono::steady_clock::now();
    while (!finished.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const uint64_t now_seen = tally.progress.load();
      if (now_seen != seen) {
        seen = now_seen;
        last = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last > std::chrono::minutes(2)) {
        std::fprintf(stderr, "watchdog: no operation completed for two minutes (%llu of %llu)\n",
                     static_cast<unsigned long long>(tally.completed.load()),
                     static_cast<unsigned long long>(tally.issued.load()));
        std::_Exit(3);
      }
    }
  });

  std::atomic<int> phase{0};  // 0 warm-up, 1 measured run, 2 stop
  std::vector<std::thread> threads;
  for (auto& worker : workers) {
    threads.emplace_back([&, w = worker.get()] {
      w->Setup();
      while (phase.load() < 2) w->Step();
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t warm = ResidentBytes();
  phase = 1;
  std::this_thread::sleep_for(std::chrono::seconds(4));
  phase = 2;
  for (auto& t : threads) t.join();
  const uint64_t end = ResidentBytes();
  finished = true;
  watchdog.join();

  for (auto& worker : workers) {
    for (const auto& failure : worker->failures) ADD_FAILURE() << worker->dir() << ": " << failure;
  }
  EXPECT_EQ(tally.completed.load(), tally.issued.load());
  EXPECT_EQ(tally.doubled.load(), 0u);
  EXPECT_GT(tally.completed.load(), static_cast<uint64_t>(kThreads));
  RecordProperty("operations", std::to_string(tally.completed.load()));

  // Each directory as the other mount sees it.
  for (int i = 0; i < kThreads; ++i) {
    Session& other = i % 2 ? *first : *second;
    uint32_t status = 0;
    auto entries = LytTest::ListDirectory(other, workers[i]->dir(), &status);
    ASSERT_EQ(status, LYTFS_OK) << StatusName(status);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    std::vector<std::string> expected;
    for (const auto& [n, _] : workers[i]->model) expected.push_back(n);
    EXPECT_EQ(names, expected) << workers[i]->dir();
    for (const auto& [n, content] : workers[i]->model) {
      lytfs_stat_t st{};
      EXPECT_EQ(other.Stat(workers[i]->dir() + "/" + n, &st), LYTFS_OK);
      EXPECT_EQ(st.size, content.size()) << workers[i]->dir() << "/" << n;
    }
  }

  // Sanitizer runtimes keep freed memory in quarantine; the bound holds for
  // plain builds only.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(end, warm + (96u << 20)) << "resident " << (warm >> 20) << " MiB after warm-up, "
                                     << (end >> 20) << " MiB at the end";
#else
  (void)warm;
  (void)end;
#endif
}

}  // namespace
