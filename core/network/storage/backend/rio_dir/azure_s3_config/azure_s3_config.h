// The records the mount's configuration file is read into.
#pragma once

#include <cstdint>
#include <string>

#include "core/network/http/client.h"

namespace Network::Storage {

// Where and as whom to connect.
struct AccountSettings {
  std::string server;      // host suffix for the service, or the emulator's host
  std::string account;     // storage account name
  std::string access_key;  // Base64 text of the account key
  uint32_t port = 0;       // 0 = default
};

// Time values, chunk size and parallelism, copied into every connection
// context. Only the last three come from the configuration file.
struct ClientSettings {
  uint64_t lock_renewal_period = 180000;  // milliseconds
  uint64_t flush_period = 600000;         // milliseconds
  uint64_t lock_lifetime = 600000;        // milliseconds
  uint32_t reserved1 = 42;
  uint32_t reserved2 = 3;
  uint32_t retry_count = 3;
  uint32_t chunk_size = 0;  // 0 = the default chunk size
  uint32_t parallel_writes = 1;
  uint32_t parallel_reads = 4;
};

struct HomeSettings {
  std::u16string home_path;  // empty or beginning with "/"
  bool administrator = false;
};

// TLS settings; present only when the configuration has an SSL section.
using SslSettings = Network::Http::SslSettings;

}  // namespace Network::Storage
