#include "core/network/storage/azure/client/client_factory.h"

#include <cstdlib>

#include "core/common/assertions.h"
#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/network/storage/azure/client/account_logic.h"

LYT_SOURCE_FILE("core/network/storage/azure/client/client_factory");

namespace Network::Storage::Azure {

uint32_t GetApiVersionByName(std::string_view name) {
  if (name == "2015-02-21" || name == "latest") return kApiVersion20150221;
  if (name == "2014-02-14") return kApiVersion20140214;
  if (name == "2013-08-15") return kApiVersion20130815;
  Common::Error::File(Common::kErrUnsupportedType, LYT_SITE_AT("GetApiVersionByName", 112))
      .Throw();
}

const char* GetApiVersionName(uint32_t index) {
  if (index <= kApiVersion20150221) return ApiVersionName(index);
  Common::SafeAssertFailed("!\"Invalid version\"", kLytSourcePath, 100);
  std::abort();
}

}  // namespace Network::Storage::Azure
