// IOCTL request records. Every record begins with a 64-bit field whose low 32
// bits hold a four-character tag: the little-endian value whose bytes, in
// memory order, spell the name. A handler checks the tag, then casts the
// record to its type; unknown tags go to file_object::IOCTL (not-supported).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/common/error.h"

class pread_file;
class rio_file;

constexpr uint32_t IoctlTag(const char (&name)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(name[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(name[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(name[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(name[3])) << 24;
}

inline constexpr uint32_t kIoctlPad = IoctlTag("WPAD");
inline constexpr uint32_t kIoctlSparse = IoctlTag("SDAT");
inline constexpr uint32_t kIoctlAllocInfo = IoctlTag("ALCI");
inline constexpr uint32_t kIoctlPread = IoctlTag("PRED");
inline constexpr uint32_t kIoctlReadAsync = IoctlTag("REAS");
inline constexpr uint32_t kIoctlAdvise = IoctlTag("ADVS");
inline constexpr uint32_t kIoctlSwap = IoctlTag("SFDT");
inline constexpr uint32_t kIoctlSwapStep = IoctlTag("SFDM");
inline constexpr uint32_t kIoctlAppendMode = IoctlTag("SAMI");

static_assert(kIoctlPad == 0x44415057 && kIoctlSparse == 0x54414453 &&
              kIoctlAllocInfo == 0x49434c41 && kIoctlPread == 0x44455250 &&
              kIoctlReadAsync == 0x53414552 && kIoctlAdvise == 0x53564441 &&
              kIoctlSwap == 0x54444653 && kIoctlSwapStep == 0x4d444653 &&
              kIoctlAppendMode == 0x494d4153);

struct ioctl_request {
  explicit ioctl_request(uint32_t request_tag) : tag(request_tag) {}
  uint32_t Tag() const noexcept { return static_cast<uint32_t>(tag); }
  uint64_t tag;
};

// "WPAD": pad request of the host's pad operation.
struct pad_ioctl : ioctl_request {
  pad_ioctl() : ioctl_request(kIoctlPad) {}
  uint64_t size = 8;
  uint64_t value = 0;
  uint32_t count = 1;
  uint8_t flag = 0;
};

// "SDAT": make the range [offset, offset + length) sparse.
struct sparse_ioctl : ioctl_request {
  sparse_ioctl() : ioctl_request(kIoctlSparse) {}
  uint64_t offset = 0;
  uint64_t length = 0;
};

// "ALCI": allocation query. `start` is in/out; the rest is out.
struct alloc_info_ioctl : ioctl_request {
  alloc_info_ioctl() : ioctl_request(kIoctlAllocInfo) {}
  int64_t start = 0;
  uint64_t count = 0;
  uint64_t block_size = 0;
  std::vector<uint64_t> entries;
};

// "PRED": out: the file's pread_file interface.
struct pread_ioctl : ioctl_request {
  pread_ioctl() : ioctl_request(kIoctlPread) {}
  pread_file* file = nullptr;
};

// "REAS": asynchronous read; the callback runs on another thread.
struct read_async_ioctl : ioctl_request {
  class callback {
   public:
    virtual ~callback() = default;
    virtual void OnData(uint64_t offset, const void* buffer, size_t count) = 0;
    virtual void OnComplete(const Common::Error& error) = 0;
  };
  read_async_ioctl() : ioctl_request(kIoctlReadAsync) {}
  int64_t offset = 0;
  int64_t length = 0;
  callback* target = nullptr;
};

// "ADVS": access advice; advice 1 asks for read-ahead.
struct advise_ioctl : ioctl_request {
  advise_ioctl() : ioctl_request(kIoctlAdvise) {}
  int64_t offset = 0;
  int64_t length = 0;
  uint32_t advice = 0;
};

// "SFDT": exchange contents with another file.
struct swap_ioctl : ioctl_request {
  swap_ioctl() : ioctl_request(kIoctlSwap) {}
  rio_file* other = nullptr;
};

// "SFDM": one internal step of "SFDT", sent between the two files.
struct swap_step_ioctl : ioctl_request {
  static constexpr uint32_t kFirstStep = 4660;
  static constexpr uint32_t kSecondStep = 4661;
  swap_step_ioctl() : ioctl_request(kIoctlSwapStep) {}
  rio_file* sender = nullptr;
  std::vector<uint8_t> context;
  uint32_t step = kFirstStep;
};

// "SAMI": switch the open file to append mode.
struct append_mode_ioctl : ioctl_request {
  append_mode_ioctl() : ioctl_request(kIoctlAppendMode) {}
};
