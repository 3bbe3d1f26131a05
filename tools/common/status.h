// Host statuses as a person and as the kernel see them: a short meaning for
// messages ("not found (0x02850002)") and the errno a file system returns.
#pragma once

#include <cstdint>
#include <string>

namespace LytTools {

// A short, lower-case meaning of a host status, e.g. "not found"; a status
// without a known meaning reads "error".
std::string StatusMeaning(uint32_t status);

// The meaning followed by the code in parentheses: "not found (0x02850002)".
std::string StatusText(uint32_t status);

// The positive errno for a failed host status (0 for success). The one table
// both hosts use; anything it does not name is EIO.
int StatusToErrno(uint32_t status);

}  // namespace LytTools
