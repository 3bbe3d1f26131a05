// Placeholder for the archive reader and message catalog: until the catalog
// is built, no catalog is loaded and every lookup answers null.
#include "core/common/message.h"

namespace Common {

const char16_t* GetMessage(uint32_t) {
  return nullptr;
}
bool IsInMessageCatalog(const void*) noexcept {
  return false;
}

}  // namespace Common
