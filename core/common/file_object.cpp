#include "core/include/file/file_object.h"

#include "core/common/error_codes.h"

LYT_SOURCE_FILE("core/common/file_object");

file_object::~file_object() = default;

void file_object::IOCTL(ioctl_request*) {
  SetLastErrorIfClear(Common::Error::File(Common::kErrNotSupported, LYT_SITE_AT("IOCTL", 24)));
}
