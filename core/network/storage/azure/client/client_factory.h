// The storage client of a mount and the factory that builds it: where the
// mount connects (the Blob service or the local emulator), as which account,
// with which API version, and the per-mount connection context that every
// request, environment and file works through. Also the API version
// vocabulary of the configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/network/http/client.h"
#include "core/network/storage/backend/rio_dir/azure_s3_config/azure_s3_config.h"
#include "core/network/storage/common/rest/connection_context.h"

class rio_dir;

namespace Network::Storage {

class Environment;
class RestEnvironment;
class LockStorage;
class TaskManager;

// A mount's storage client: makes environments over the mount's connection
// context and the root directory. Immutable; the mount uses it on its own
// thread only, then keeps just the root directory.
class Client {
 public:
  virtual ~Client() = default;
  // The mount's root directory "/", owned by the caller. Throws Common::Error.
  virtual std::unique_ptr<rio_dir> CreateRootDirectory() = 0;
  // A new environment over the client's connection context.
  virtual std::shared_ptr<RestEnvironment> CreateEnvironment() = 0;
};

// The service-independent half of a client: the root directory is the
// storage directory adaptor for "/" over a fresh environment, after the
// HomePath has been made to exist.
class DefaultClient : public Client {
 public:
  explicit DefaultClient(std::shared_ptr<const ConnectionContext> context);
  std::unique_ptr<rio_dir> CreateRootDirectory() override;
  const std::shared_ptr<const ConnectionContext>& GetContext() const { return context_; }

 private:
  std::shared_ptr<const ConnectionContext> context_;
};

// The storage directory adaptor for the path "/" over `environment`.
std::unique_ptr<rio_dir> OpenRootDirectory(std::shared_ptr<Environment> environment);

// The process-wide storage task manager that runs the background work of
// storage files (chunk writes, read-ahead, periodic commits, lock renewals).
// Shared by every mount of the process while any holds it; a new one is
// made when the last holder has released the previous one. Any thread.
std::shared_ptr<TaskManager> GetStorageTaskManager();

// A short-lived builder of connection contexts; exists only while a client
// is made, on the mounting thread.
class ClientFactory {
 public:
  // Creates the lock storage over `lock_directory` (when given) with journal
  // names starting with `lock_prefix` and the client settings' lock lifetime.
  ClientFactory(const HomeSettings& home, const ClientSettings& client, rio_dir* lock_directory,
                const std::u16string& lock_prefix);
  virtual ~ClientFactory() = default;
  ClientFactory(const ClientFactory&) = delete;
  ClientFactory& operator=(const ClientFactory&) = delete;

  virtual std::shared_ptr<Network::Http::Client> CreateHttpClient(
      const Network::Http::ConnectionSettings& connection, const SslSettings* ssl);
  virtual std::shared_ptr<TaskManager> GetTaskManager();
  // Fills a new context with the account logic, the process-wide task
  // manager, the factory's settings and lock storage, a new HTTP client and
  // the service's traits.
  virtual std::shared_ptr<const ConnectionContext> CreateConnectionContext(
      const Network::Http::ConnectionSettings& connection, const SslSettings* ssl,
      std::shared_ptr<const AccountLogic> account_logic);
  virtual std::shared_ptr<const Traits> CreateTraits() = 0;

 protected:
  ClientSettings client_settings_;
  std::u16string home_path_;
  bool administrator_ = false;
  std::shared_ptr<LockStorage> lock_storage_;  // empty without a lock directory
};

}  // namespace Network::Storage

namespace Network::Storage::Azure {

// The Blob service's public endpoint domain: the host suffix after the
// account name when no server is configured.
inline constexpr char kPublicBlobDomain[] = "blob.core.windows.net";
// The emulator's fixed account, its resource path prefix and default address.
inline constexpr char kEmulatorAccount[] = "devstoreaccount1";
inline constexpr char kEmulatorPathPrefix[] = "/devstoreaccount1";
inline constexpr char kEmulatorHost[] = "127.0.0.1";
inline constexpr uint32_t kEmulatorPort = 10000;

// The emulator's published development account key (Base64 text).
std::string EmulatorAccountKey();

// "AZURE-", then `name` and "-" when `name` is not empty; widened byte by
// byte.
std::u16string LockNamePrefix(const std::string& name);

// Where the mount connects for the service: "<account>.<server or the
// public domain>", the configured port, and the fixed timeouts.
Network::Http::ConnectionSettings ServiceConnectionSettings(const AccountSettings& account);
// Where the mount connects for the emulator: the configured server or
// 127.0.0.1, the configured port or 10000, and the fixed timeouts.
Network::Http::ConnectionSettings EmulatorConnectionSettings(const AccountSettings& account);

// A client of the Blob service or of the emulator.
class Client : public Network::Storage::DefaultClient {
 public:
  using DefaultClient::DefaultClient;
  // A new Azure environment over the client's connection context.
  std::shared_ptr<RestEnvironment> CreateEnvironment() override;
};

class ClientFactory : public Network::Storage::ClientFactory {
 public:
  ClientFactory(uint32_t api_version, const HomeSettings& home, const ClientSettings& client,
                rio_dir* lock_directory, const std::string& lock_name);

  std::shared_ptr<const Network::Storage::Traits> CreateTraits() override;
  // The account logic for the prefix, account and key (the key text is
  // decoded there and may fail), the connection context, and the client.
  virtual std::shared_ptr<Client> CreateClient(const std::string& path_prefix,
                                               const std::string& account_name,
                                               const std::string& key_text,
                                               const Network::Http::ConnectionSettings& connection,
                                               const SslSettings* ssl);

 private:
  uint32_t api_version_;
};

// The client for the Blob service; HTTPS exactly when `ssl` is given. An
// account name that is not a host name label (letters, digits, inner
// hyphens) fails with 0x003b0001.
std::shared_ptr<Client> CreateServiceClient(uint32_t api_version, const HomeSettings& home,
                                            const AccountSettings& account,
                                            const ClientSettings& client, const SslSettings* ssl,
                                            rio_dir* lock_directory);
// The client for the local emulator, always over plain HTTP; the configured
// account name and key are not used.
std::shared_ptr<Client> CreateEmulatorClient(uint32_t api_version, const HomeSettings& home,
                                             const AccountSettings& account,
                                             const ClientSettings& client, rio_dir* lock_directory);

// "2015-02-21" or "latest" give 2, "2014-02-14" 1, "2013-08-15" 0; any other
// text (compared exactly) throws 0x40021 "Unsupported file type.".
uint32_t GetApiVersionByName(std::string_view name);

// The name of an index; any index but 0, 1 and 2 is an internal error that
// fails an assertion and aborts.
const char* GetApiVersionName(uint32_t index);

}  // namespace Network::Storage::Azure
