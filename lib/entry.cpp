// The two entry points a host resolves. Until the mount is built they answer
// that the operation is not supported.
#include <cstdint>

#include "core/common/error_codes.h"

extern "C" {
__attribute__((visibility("default"))) int lytfs_mount(const void*, void*, void*) {
  return static_cast<int>(Common::kHostNotSupported);
}
__attribute__((visibility("default"))) int lytfs_umount(void*, void*, void*) {
  return static_cast<int>(Common::kHostNotSupported);
}
}
