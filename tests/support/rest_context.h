// Builds connection contexts for request tests: the Shared Key account logic
// and the libcurl client pointed at a given host.
#pragma once

#include <memory>
#include <string>

#include "core/network/http/client.h"
#include "core/network/storage/azure/client/account_logic.h"
#include "core/network/storage/azure/client/traits.h"
#include "core/network/storage/common/rest/connection_context.h"
#include "core/network/storage/common/rest/request.h"

namespace LytTest {

// The storage emulator's published development account.
inline constexpr const char* kDevAccount = "devstoreaccount1";
inline constexpr const char* kDevKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

inline std::shared_ptr<const Network::Storage::ConnectionContext> MakeContext(
    const std::string& host, uint32_t port, uint32_t api_version = 2,
    const std::string& prefix = "/devstoreaccount1", const std::string& account = kDevAccount,
    const std::string& key = kDevKey, const Network::Http::SslSettings* ssl = nullptr) {
  auto context = std::make_shared<Network::Storage::ConnectionContext>();
  context->account_logic =
      std::make_shared<Network::Storage::Azure::AccountLogic>(api_version, prefix, account, key);
  Network::Http::ConnectionSettings settings;
  settings.host = host;
  settings.port = port;
  context->http_client = Network::Http::CreateClient(settings, ssl);
  context->traits = std::make_shared<Network::Storage::Azure::Traits>();
  return context;
}

}  // namespace LytTest
