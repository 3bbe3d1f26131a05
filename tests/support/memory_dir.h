// An in-memory rio_dir for tests of code that works through the directory
// and file interfaces (handlers, file objects, configuration readers).
//
// One MemoryStore holds a tree of directories and files; any number of
// MemoryDir objects look into it. Files opened with the share flag false are
// held like the local store holds them: shared for reading, exclusive
// otherwise, failing at once with 0x40014 on a conflict. Failures can be
// injected per operation name ("OpenIO", "Read", "Write", "CreateDir", ...);
// "Entry" makes a single-entry lookup return an iterator holding the failure.
//
// Thread safety: the store's mutex guards the tree, the holds and the
// injected failures; directory, file and iterator objects are used by one
// thread at a time, as the interfaces require.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/include/file/dir.h"

namespace lyt_test {

class MemoryStore : public std::enable_shared_from_this<MemoryStore> {
 public:
  struct Node {
    bool is_dir = false;
    std::vector<uint8_t> data;
    int64_t mtime_ms = 0;
    uint32_t mode = 0644;
    uint64_t id = 0;
    int readers = 0;  // share-flag-false holds
    int writers = 0;
  };

  static std::shared_ptr<MemoryStore> Create();

  // Test helpers working on absolute paths ("/a/b").
  void PutFile(const std::u16string& path, const std::string& content);
  void PutDir(const std::u16string& path);
  bool Exists(const std::u16string& path);
  bool IsDir(const std::u16string& path);
  std::string Content(const std::u16string& path);
  void SetModificationTime(const std::u16string& path, int64_t ms);
  // The next `times` calls of `operation` (any number when times < 0) fail
  // with `error`; with a path, only calls on that absolute path count.
  void InjectFailure(const std::string& operation, const Common::Error& error,
                     const std::u16string& path = {}, int times = 1);

  // Opens a directory object on `path` (need not exist).
  rio_dir* OpenDir(const std::u16string& path);

  // Internal to the store's objects.
  std::mutex mutex;
  std::map<std::u16string, std::shared_ptr<Node>> nodes;  // by absolute path
  struct Injection {
    std::string operation;
    std::u16string path;
    int times;
    Common::Error error;
  };
  std::vector<Injection> injected;
  uint64_t next_id = 1;
  Common::Error TakeInjected(const std::string& operation, const std::u16string& path = {});
  std::shared_ptr<Node> Find(const std::u16string& path);
  static std::u16string Parent(const std::u16string& path);
  static std::u16string Resolve(const std::u16string& base, const std::u16string& path);

 private:
  MemoryStore() = default;
};

}  // namespace lyt_test
