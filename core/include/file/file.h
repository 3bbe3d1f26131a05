// File interfaces. Level letters: i = input, o = output, s = sequential,
// r = random access, io = both. Virtual bases keep exactly one file_object,
// sized_file and raccess_file part in every object, so a concrete class
// implements each operation once and reaches it from every side.
//
// Every operation follows the last-error convention of file_object; file
// operations are sticky (nothing is done while a failure is pending).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common/error.h"
#include "core/include/file/file_object.h"
#include "core/include/file/ioctl.h"

class i_file : public virtual file_object {
 public:
  // Reads at the current position and advances it.
  virtual void Read(void* buffer, size_t size, size_t* bytes_read) = 0;
  ~i_file() override = default;
};

class o_file : public virtual file_object {
 public:
  // Writes at the current position and advances it.
  virtual void Write(const void* data, size_t size, size_t* bytes_written) = 0;
  virtual void Flush() = 0;
  ~o_file() override = default;
};

class sized_file : public virtual file_object {
 public:
  // Position 0.
  virtual void Rewind() = 0;
  // Size in bytes.
  virtual uint64_t GetSize() = 0;
};

class raccess_file : public virtual sized_file {
 public:
  // Seek(0).
  void Rewind() override;
  // SeekEnd(0), restoring the position the file had before the call.
  uint64_t GetSize() override;
  ~raccess_file() override = default;
  // Each returns the new position (0 on failure).
  virtual uint64_t Seek(uint64_t position) = 0;
  virtual uint64_t SeekCurrent(int64_t delta) = 0;
  virtual uint64_t SeekEnd(int64_t delta) = 0;
  // Not supported unless overridden (a pending failure stays in place).
  virtual void Unlock(uint64_t /*offset*/, uint64_t /*length*/) {
    SetLastErrorIfClear(NotSupportedAt(LYT_HEADER_SITE("core/include/file/file")));
  }
};

class si_file : public i_file, public virtual sized_file {};

class ri_file : public si_file, public virtual raccess_file {
 public:
  // Not supported unless overridden (a pending failure stays in place).
  virtual void LockShared(uint64_t /*offset*/, uint64_t /*length*/, bool /*wait*/) {
    SetLastErrorIfClear(NotSupportedAt(LYT_HEADER_SITE("core/include/file/file")));
  }
};

class ro_file : public o_file, public virtual raccess_file {
 public:
  virtual void Truncate(uint64_t size) = 0;
  virtual void LockExclusive(uint64_t offset, uint64_t length, bool wait) = 0;
};

class rio_file : public ri_file, public ro_file {};

// Positional reads that neither use nor move the file position. A file class
// adds it as a second base and hands it out through the "PRED" request.
class pread_file {
 public:
  virtual ~pread_file() = default;
  virtual Common::Error Pread(void* buffer, uint64_t offset, size_t size, size_t* bytes_read) = 0;
};

// Names one entry of the store that made it; only that store accepts it.
class file_identifier {
 public:
  virtual ~file_identifier() = default;
  virtual file_identifier* Clone() const = 0;
};

// Attributes given to CreateIO/CreateO/CreateDir; only the Unix mode is used.
struct file_attributes {
  uint32_t unix_mode = 0644;
  // The caller looked the name up just before and found nothing: a store
  // whose create is conditioned on absence need not look again.
  bool known_absent = false;
};
