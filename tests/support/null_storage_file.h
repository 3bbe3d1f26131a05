// A storage file whose data operations do nothing, for tests that care only
// about a few hooks (locks, remove, rename). Derive and override what the
// test watches.
#pragma once

#include "core/network/storage/common/rest/file.h"

namespace Network::Storage {

class NullStorageFile : public RestFile {
 public:
  void GetSize(uint64_t& size) override { size = 0; }
  void ChangeLockLevel(LockLevel, LockLevel) override {}
  void ReleaseLock(LockLevel) override {}
  void NotifyLockLevel(LockLevel) override {}
  void StartReadAhead(uint64_t, uint64_t) override {}
  void Read(uint64_t, void*, uint64_t, uint64_t& read, bool) override { read = 0; }
  void Append(const void*, uint64_t) override {}
  void Flush() override {}
  void SetSparse(const std::vector<SparseRange>&) override {}
  void GetAllocInfo(int64_t, uint64_t& count, uint64_t& block_size,
                    std::vector<uint64_t>& entries) override {
    count = 0;
    block_size = 0;
    entries.clear();
  }
  void GetSwapContentContext(std::vector<uint8_t>& context) override { context.clear(); }
  void SwapContent(const std::vector<uint8_t>&) override {}
  void Remove() override {}
  void Rename(const std::string&, const std::string&) override {}
};

}  // namespace Network::Storage
