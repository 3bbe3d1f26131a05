// A read-only in-memory file over a byte range the caller keeps alive.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/include/file/file.h"

template <typename Char>
class buf_ifile : public ri_file {
 public:
  buf_ifile(const Char* data, size_t count)
      : data_(reinterpret_cast<const char*>(data)), size_(count * sizeof(Char)) {}

  // Copies min(size, bytes left) from the position and advances it; nothing
  // at or past the end, or at a negative position.
  void Read(void* buffer, size_t size, size_t* bytes_read) override {
    size_t n = 0;
    if (!Failed() && position_ >= 0 && static_cast<uint64_t>(position_) < size_) {
      uint64_t left = size_ - static_cast<uint64_t>(position_);
      n = size < left ? size : static_cast<size_t>(left);
      std::memcpy(buffer, data_ + position_, n);
      position_ += static_cast<int64_t>(n);
    }
    if (bytes_read) *bytes_read = n;
  }
  uint64_t Seek(uint64_t position) override {
    position_ = static_cast<int64_t>(position);
    return position;
  }
  uint64_t SeekCurrent(int64_t delta) override {
    position_ += delta;
    return static_cast<uint64_t>(position_);
  }
  uint64_t SeekEnd(int64_t delta) override {
    position_ = static_cast<int64_t>(size_) + delta;
    return static_cast<uint64_t>(position_);
  }
  uint64_t GetSize() override { return size_; }
  void Rewind() override { position_ = 0; }

 private:
  const char* data_;
  uint64_t size_;
  int64_t position_ = 0;
};
