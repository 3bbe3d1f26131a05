// The message catalog: UTF-16 texts addressed by numeric keys.
#pragma once

#include <cstdint>

namespace Common {

// The UTF-16 text of a catalog key, or null while no catalog is loaded. The
// first call loads the catalog. The pointer stays valid until the process ends.
const char16_t* GetMessage(uint32_t key);

// True when p points inside the loaded catalog block (text there outlives
// every error, so errors reference it instead of copying it).
bool IsInMessageCatalog(const void* p) noexcept;

}  // namespace Common
