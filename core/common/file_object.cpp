/*
 * Default file_object behaviour: IOCTL rejects every request, handing SetLastErrorIfClear a
 * not-supported file error made at its own site.
 */
#include "core/include/file/file_object.h"

#include "core/common/error_codes.h"

LYT_SOURCE_FILE("core/common/file_object");

file_object::~file_object() = default;

void file_object::IOCTL(ioctl_request*) {
  SetLastErrorIfClear(NotSupportedAt(LYT_SITE));
}

Common::Error file_object::NotSupportedAt(const Common::ErrorSite& site) {
  return Common::Error::File(Common::kErrNotSupported, site);
}
