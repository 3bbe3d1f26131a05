// The client factory's API version vocabulary: the configuration texts that
// select an API version index, and the names of the indexes.
#pragma once

#include <cstdint>
#include <string_view>

namespace Network::Storage::Azure {

// "2015-02-21" or "latest" give 2, "2014-02-14" 1, "2013-08-15" 0; any other
// text (compared exactly) throws 0x40021 "Unsupported file type.".
uint32_t GetApiVersionByName(std::string_view name);

// The name of an index; any index but 0, 1 and 2 is an internal error that
// fails an assertion and aborts.
const char* GetApiVersionName(uint32_t index);

}  // namespace Network::Storage::Azure
