/*
 * Builds a mount's storage client. CreateServiceClient or CreateEmulatorClient makes a short-lived
 * Azure ClientFactory, which creates the lock storage, then works out the connection settings.
 * CreateClient then decodes the account key into an AccountLogic and packs it into a new
 * connection context with a fresh HTTP client, the traits, the factory's settings and lock
 * storage, and the process-wide task manager. The Client keeps only that context, and every
 * environment it makes shares it. The task manager lives behind a mutex-guarded weak reference, so
 * every context made while any manager is alive shares the same one. The file also maps API
 * version names to their indexes and back.
 */
#include "core/network/storage/azure/client/client_factory.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/common/assertions.h"
#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/common/unix/mutex_unix.h"
#include "core/include/file/dir.h"
#include "core/network/storage/azure/client/account_logic.h"
#include "core/network/storage/azure/client/environment.h"
#include "core/network/storage/azure/client/traits.h"
#include "core/network/storage/common/dir.h"
#include "core/network/storage/common/lock_storage.h"
#include "core/network/storage/common/task.h"

LYT_SOURCE_FILE("core/network/storage/azure/client/client_factory");

namespace Network::Storage {

namespace {

// The process-wide storage task manager, held weakly so that it stops once
// no mount uses it any more. The mutex guards the weak reference: two mounts
// may be made at the same time on two pool threads, and both must end up with
// the same manager.
Common::RecursiveMutex g_task_manager_mutex;
std::weak_ptr<TaskManager> g_task_manager;

}  // namespace

// A weak reference cannot keep the manager alive: when the last context releases it, the manager
// is destroyed and the next call makes a new one. Holding the lock across both the check and the
// creation stops two callers from each making a manager at the same moment.
std::shared_ptr<TaskManager> GetStorageTaskManager() {
  std::lock_guard<Common::RecursiveMutex> lock(g_task_manager_mutex);
  std::shared_ptr<TaskManager> manager = g_task_manager.lock();
  // lock() returns empty both before the first call and after the last holder has let go, so both
  // cases take this branch.
  if (!manager) {
    manager = CreateTaskManager();
    g_task_manager = manager;
  }
  return manager;
}

// --- Clients

DefaultClient::DefaultClient(std::shared_ptr<const ConnectionContext> context)
    : context_(std::move(context)) {}

// Goes through the virtual CreateEnvironment, so an Azure client gets an Azure environment. The
// home path is made to exist before the root directory is opened over that environment.
std::unique_ptr<rio_dir> DefaultClient::CreateRootDirectory() {
  std::shared_ptr<RestEnvironment> environment = CreateEnvironment();
  environment->EnsureHomePath();
  return OpenRootDirectory(std::move(environment));
}

std::unique_ptr<rio_dir> OpenRootDirectory(std::shared_ptr<Environment> environment) {
  return std::make_unique<PosixDir>(std::move(environment), u"/");
}

// --- Factory

ClientFactory::ClientFactory(const HomeSettings& home, const ClientSettings& client,
                             rio_dir* lock_directory, const std::u16string& lock_prefix)
    : client_settings_(client), home_path_(home.home_path), administrator_(home.administrator) {
  // With no lock directory, lock_storage_ stays empty, and every context this factory fills
  // carries that empty pointer.
  if (lock_directory) {
    lock_storage_ = std::make_shared<FileBasedLockStorage>(
        *lock_directory, lock_prefix, static_cast<int64_t>(client_settings_.lock_lifetime));
  }
}

std::shared_ptr<Network::Http::Client> ClientFactory::CreateHttpClient(
    const Network::Http::ConnectionSettings& connection, const SslSettings* ssl) {
  return Network::Http::CreateClient(connection, ssl);
}

std::shared_ptr<TaskManager> ClientFactory::GetTaskManager() {
  return GetStorageTaskManager();
}

std::shared_ptr<const ConnectionContext> ClientFactory::CreateConnectionContext(
    const Network::Http::ConnectionSettings& connection, const SslSettings* ssl,
    std::shared_ptr<const AccountLogic> account_logic) {
  // The context is filled while it can still be changed and is returned as const, so nothing can
  // alter it afterwards.
  auto context = std::make_shared<ConnectionContext>();
  // Each context gets a new HTTP client, while the task manager is shared across the whole
  // process.
  context->http_client = CreateHttpClient(connection, ssl);
  context->task_manager = GetTaskManager();
  context->traits = CreateTraits();
  context->account_logic = std::move(account_logic);
  context->client_settings = client_settings_;
  context->home_path = home_path_;
  context->administrator = administrator_;
  // Every context made by this factory shares one lock storage object.
  context->lock_storage = lock_storage_;
  return context;
}

}  // namespace Network::Storage

namespace Network::Storage::Azure {

namespace {

// The fixed patience of every connection: connect timeout and low-speed
// window in seconds, low-speed limit in bytes per second, and no limit on
// redirects.
Network::Http::ConnectionSettings WithFixedTimeouts(std::string host, uint32_t port) {
  Network::Http::ConnectionSettings settings;
  settings.host = std::move(host);
  settings.port = port;
  settings.connect_timeout = 90;
  settings.low_speed_time = 60;
  settings.low_speed_limit = 1000;
  settings.max_redirects = -1;
  return settings;
}

// The account name is the first label of the service's host name, so it
// must be one: letters, digits and inner hyphens. Anything else (an "@", "/",
// ":", "#" or ".") would let the name choose another host, or another port or
// path, for the signed requests.
bool IsHostLabel(const std::string& name) {
  // The 63 limit is the length of a host name label. For example, "my-acct" passes, while "-acct"
  // fails on its leading hyphen and "acct.other" fails on the dot.
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  // The explicit ranges accept only ASCII letters and digits, whatever the locale.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

std::string EmulatorAccountKey() {
  // The key every emulator installation accepts for its development account,
  // as published with the emulator; assembled here from its parts.
  std::string key = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq";
  key += "/K1SZFPTOtr/KBHBeksoGMGw==";
  return key;
}

std::u16string LockNamePrefix(const std::string& name) {
  // For example, "prod" gives u"AZURE-prod-" and "" gives u"AZURE-". Each byte is widened as it
  // stands, so a multi-byte UTF-8 character becomes several char16_t units rather than one decoded
  // code point.
  std::string prefix = "AZURE-";
  if (!name.empty()) prefix += name + "-";
  std::u16string wide;
  for (char c : prefix) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  return wide;
}

Network::Http::ConnectionSettings ServiceConnectionSettings(const AccountSettings& account) {
  // For example, account "acct" with no server gives "acct.blob.core.windows.net". A configured
  // server replaces only the part after the dot. The port is passed as configured and gets no
  // default.
  std::string host = account.account + ".";
  host += account.server.empty() ? std::string(kPublicBlobDomain) : account.server;
  return WithFixedTimeouts(std::move(host), account.port);
}

Network::Http::ConnectionSettings EmulatorConnectionSettings(const AccountSettings& account) {
  // The emulator falls back to its own host and port when they are not set; the service path has
  // no such fallback.
  return WithFixedTimeouts(account.server.empty() ? std::string(kEmulatorHost) : account.server,
                           account.port != 0 ? account.port : kEmulatorPort);
}

std::shared_ptr<RestEnvironment> Client::CreateEnvironment() {
  // make_shared is needed here: the environment's Self() needs a shared owner before any file or
  // listing can be made.
  return std::make_shared<Environment>(GetContext());
}

// The lock name becomes the journal prefix before the base constructor runs, and that constructor
// creates the lock storage.
ClientFactory::ClientFactory(uint32_t api_version, const HomeSettings& home,
                             const ClientSettings& client, rio_dir* lock_directory,
                             const std::string& lock_name)
    : Network::Storage::ClientFactory(home, client, lock_directory, LockNamePrefix(lock_name)),
      api_version_(api_version) {}

std::shared_ptr<const Network::Storage::Traits> ClientFactory::CreateTraits() {
  return std::make_shared<Traits>();
}

std::shared_ptr<Client> ClientFactory::CreateClient(
    const std::string& path_prefix, const std::string& account_name, const std::string& key_text,
    const Network::Http::ConnectionSettings& connection, const SslSettings* ssl) {
  // The account logic is made first. A key that is not valid Base64 throws here, before any HTTP
  // client or context exists.
  auto account_logic =
      std::make_shared<AccountLogic>(api_version_, path_prefix, account_name, key_text);
  return std::make_shared<Client>(
      CreateConnectionContext(connection, ssl, std::move(account_logic)));
}

std::shared_ptr<Client> CreateServiceClient(uint32_t api_version, const HomeSettings& home,
                                            const AccountSettings& account,
                                            const ClientSettings& client, const SslSettings* ssl,
                                            rio_dir* lock_directory) {
  // Checked before anything is made, so that a refused name leaves no lock
  // journal behind.
  if (!IsHostLabel(account.account))
    Common::Error::Description(Common::kErrConfiguration,
                               "The account name is not a valid host name label.", LYT_SITE)
        .Throw();
  // The factory lasts only for this call. The client's context keeps the lock storage and the task
  // manager alive after it is gone.
  ClientFactory factory(api_version, home, client, lock_directory, account.account);
  Network::Http::ConnectionSettings connection = ServiceConnectionSettings(account);
  // keep_connections is not part of the fixed settings, so it is copied from the client settings
  // after they are built.
  connection.keep_connections = client.keep_connections;
  // The service uses an empty resource path prefix, with the configured account name and key.
  return factory.CreateClient("", account.account, account.access_key, connection, ssl);
}

std::shared_ptr<Client> CreateEmulatorClient(uint32_t api_version, const HomeSettings& home,
                                             const AccountSettings& account,
                                             const ClientSettings& client,
                                             rio_dir* lock_directory) {
  // An empty lock name gives the bare "AZURE-" prefix, so every emulator mount shares it.
  ClientFactory factory(api_version, home, client, lock_directory, std::string());
  Network::Http::ConnectionSettings connection = EmulatorConnectionSettings(account);
  connection.keep_connections = client.keep_connections;
  // The emulator always uses its fixed account, path prefix and key. ssl is always null, and the
  // configured name and key are never read.
  return factory.CreateClient(kEmulatorPathPrefix, kEmulatorAccount, EmulatorAccountKey(),
                              connection, nullptr);
}

// Names are compared exactly, so "Latest" or " 2014-02-14" throws.
uint32_t GetApiVersionByName(std::string_view name) {
  if (name == "2015-02-21" || name == "latest") return kApiVersion20150221;
  if (name == "2014-02-14") return kApiVersion20140214;
  if (name == "2013-08-15") return kApiVersion20130815;
  Common::Error::File(Common::kErrUnsupportedType, LYT_SITE_AT("GetApiVersionByName", 112)).Throw();
}

const char* GetApiVersionName(uint32_t index) {
  // The index is unsigned, so the single upper bound covers the whole valid range 0..2.
  if (index <= kApiVersion20150221) return ApiVersionName(index);
  Common::SafeAssertFailed("!\"Invalid version\"", kLytSourcePath, 100);
  // abort ends the process even if the failed assertion returns.
  std::abort();
}

}  // namespace Network::Storage::Azure
