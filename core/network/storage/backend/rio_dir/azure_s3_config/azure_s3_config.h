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

// Time values, chunk size, parallelism and connection reuse, copied into
// every connection context. Only the last four come from the configuration
// file.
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
  bool keep_connections = false;  // opt-in: reuse connections between requests
};

struct HomeSettings {
  std::u16string home_path;  // empty or beginning with "/"
  bool administrator = false;
};

// TLS settings; present only when the configuration has an SSL section.
using SslSettings = Network::Http::SslSettings;

}  // namespace Network::Storage

// ---- Reading the configuration file.

#include <memory>
#include <string_view>

#include "core/common/xml/xml.h"

class rio_dir;

namespace Network::Storage {

// The mount's XML configuration file, read once on the mount thread. Every
// failure is thrown as a Common::Error. Not shared between threads.
class Configuration {
 public:
  // Loads `path` (resolved against the process's working directory) and
  // checks that the root element is named `root_name`.
  Configuration(const std::u16string& path, std::string_view root_name);

  const xml_element& Root() const { return *root_; }

  // The readers the mount calls, in this order.
  HomeSettings ReadHomeSettings() const;
  // Reads the emulator flag first: with it, "Endpoint", "Account" and
  // "AccessKey" become optional.
  AccountSettings ReadAccountSettings() const;
  ClientSettings ReadClientSettings() const;
  // Null when the file has no "SslSettings" section.
  std::unique_ptr<SslSettings> ReadSslSettings() const;
  // Null when no lock storage directory is configured; created (with its
  // parents) when missing.
  std::unique_ptr<rio_dir> OpenLockStorageDirectory() const;
  bool ReadEmulatorFlag() const;
  // The API version index of "ApiVersion" (default "2015-02-21").
  uint32_t ReadApiVersion() const;

 private:
  xml_document document_;
  const xml_element* root_ = nullptr;
};

// Element readers. A missing element leaves `value` unchanged, unless it is
// required, which throws 0x003b0001. A value is the element's text.
void GetTagValue(const xml_element& parent, std::string_view name, std::u16string& value,
                 bool required);
// Each UTF-16 unit cut to its low byte.
void GetTagValue(const xml_element& parent, std::string_view name, std::string& value,
                 bool required);
// A number in the configuration's number format, low 32 bits.
void GetTagValue(const xml_element& parent, std::string_view name, uint32_t& value,
                 bool required);
// A number; any non-zero value is true.
void GetTagValue(const xml_element& parent, std::string_view name, bool& value, bool required);

// Reads "Server", "Port", "Account" and "AccessKey" from the child "Endpoint"
// of `parent`; "Account" and "AccessKey" are required exactly when `required`.
void GetGeneralEndpoint(const xml_element& parent, AccountSettings& settings, bool required);

// Throws unless `dir` exists.
void EnsureDirectoryExists(rio_dir& dir);

// The configuration's number format: decimal, "0x" + hex, or hex + "h", with
// spaces around. Reading stops at the first character that does not fit and
// keeps what was read up to there (so "12x" is 12, "4 2" is 4, "-1" is 0).
uint64_t ParseConfigNumber(std::u16string_view text);

}  // namespace Network::Storage
