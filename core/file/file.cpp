// Default bodies of the file interfaces (core/include/file/file.h); the
// not-supported defaults are written in the header, whose errors name it.
#include "core/include/file/file.h"

void raccess_file::Rewind() {
  Seek(0);
}

uint64_t raccess_file::GetSize() {
  const uint64_t position = SeekCurrent(0);
  const uint64_t size = SeekEnd(0);
  Seek(position);
  return size;
}
