// The client factory: where a mount connects for the service and for the
// emulator, as which account, with which lock journal names, API versions and
// the process-wide storage task manager. Nothing here is sent; the built
// clients are inspected through their connection contexts.
#include "core/network/storage/azure/client/client_factory.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error_codes.h"
#include "core/file/unix/posixsp.h"
#include "core/network/storage/azure/client/account_logic.h"
#include "core/network/storage/azure/client/traits.h"
#include "core/network/storage/common/rest/request.h"
#include "core/network/storage/common/rest/response_receiver.h"
#include "core/network/storage/common/task.h"

namespace Network::Storage::Azure {
namespace {

const char kAccountKey[] = "a2V5LWJ5dGVzLWZvci10aGUtdGVzdA==";  // "key-bytes-for-the-test"

// Builds account settings; an empty server and port 0 select the defaults, as the endpoint cases
// below show.
AccountSettings Account(const std::string& server, uint32_t port, const std::string& name = "acct",
                        const std::string& key = kAccountKey) {
  AccountSettings account;
  account.server = server;
  account.port = port;
  account.account = name;
  account.access_key = key;
  return account;
}

const ConnectionContext& Context(const std::shared_ptr<Client>& client) {
  return *client->GetContext();
}

// The static_cast relies on clients from this factory carrying an AccountLogic as their account
// logic.
const AccountLogic& Logic(const std::shared_ptr<Client>& client) {
  return static_cast<const AccountLogic&>(*Context(client).account_logic);
}

// A failed decode records a test failure but still returns what was decoded.
std::vector<uint8_t> Decoded(const std::string& text) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(DecodeBase64(text, bytes)) << text;
  return bytes;
}

// A fresh directory under the temporary directory, removed with its files.
class TempDir {
 public:
  // Falls back to /tmp when TMPDIR is unset or empty. mkdtemp fills in the XXXXXX in place; on
  // failure path_ stays empty, which the tests assert against.
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lyt-client-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    if (path_.empty()) return;
    // The result is ignored, so a failed cleanup does not fail the test.
    [[maybe_unused]] int rc = std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  // Returns the entry names other than "." and "..", or an empty list if the directory cannot be
  // opened.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path_.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(dir);
    }
    return names;
  }

 private:
  std::string path_;
};

TEST(ClientFactory, EndpointsOfServiceAndEmulator) {
  const SslSettings ssl;
  struct Case {
    const char* what;
    bool emulated;
    AccountSettings account;
    const SslSettings* ssl;
    const char* base_url;
    const char* resource_path;  // of the resource "c/b"
    const char* signer;         // the account that signs
  } cases[] = {
      {"service, public domain, no port", false, Account("", 0), nullptr,
       "http://acct.blob.core.windows.net", "/c/b", "acct"},
      {"service over TLS", false, Account("", 0), &ssl, "https://acct.blob.core.windows.net",
       "/c/b", "acct"},
      {"service, own server and port", false, Account("example.test", 8443), &ssl,
       "https://acct.example.test:8443", "/c/b", "acct"},
      {"service, own server, no TLS", false, Account("example.test", 0), nullptr,
       "http://acct.example.test", "/c/b", "acct"},
      {"emulator, defaults", true, Account("", 0), nullptr, "http://127.0.0.1:10000",
       "/devstoreaccount1/c/b", "devstoreaccount1"},
      {"emulator, own server and port", true, Account("emu.test", 12345), nullptr,
       "http://emu.test:12345", "/devstoreaccount1/c/b", "devstoreaccount1"},
      {"emulator ignores the configured account and key", true,
       Account("", 0, "other", "not base64 at all!"), nullptr, "http://127.0.0.1:10000",
       "/devstoreaccount1/c/b", "devstoreaccount1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<Client> client =
        c.emulated ? CreateEmulatorClient(2, {}, c.account, {}, nullptr)
                   : CreateServiceClient(2, {}, c.account, {}, c.ssl, nullptr);
    ASSERT_TRUE(client);
    const ConnectionContext& context = Context(client);
    EXPECT_EQ(context.http_client->GetBaseUrl(), c.base_url);
    EXPECT_EQ(context.http_client->GetSslSettings() != nullptr, c.ssl != nullptr);
    EXPECT_EQ(context.account_logic->MakeResourcePath("c/b"), c.resource_path);
    // The key in use is the Base64 decoding of the configured key, or of the emulator key for
    // emulated clients.
    EXPECT_EQ(Logic(client).Key(),
              Decoded(c.emulated ? EmulatorAccountKey() : std::string(kAccountKey)));
    // The signing account shows in the authorization header.
    auto request = std::make_shared<RequestGet>(client->GetContext(), "c",
                                                std::make_shared<ResponseToSelfBufferReceiver>());
    // "h" is an arbitrary value; only the account part of the SharedKey header is checked.
    context.account_logic->Sign(*request, "h");
    EXPECT_EQ(request->GetHeaders()
                  .at("authorization")
                  .rfind(std::string("SharedKey ") + c.signer + ":", 0),
              0u)
        << request->GetHeaders().at("authorization");
  }
}

TEST(ClientFactory, EmulatorKeyIsThePublishedDevelopmentKey) {
  const std::string key = EmulatorAccountKey();
  // 88 Base64 characters give 88 / 4 * 3 = 66 bytes, less 2 for the "==" padding, which makes 64.
  EXPECT_EQ(key.size(), 88u);
  EXPECT_EQ(Decoded(key).size(), 64u);
  EXPECT_EQ(key.substr(0, 8), "Eby8vdM0");
  EXPECT_EQ(key.substr(80), "soGMGw==");
}

// Both settings carry the same timeouts. Only the default port differs: 0 for the service and
// 10000 for the emulator. A port set in the account is kept, so 7 stays 7.
TEST(ClientFactory, ConnectionSettingsCarryTheFixedPatience) {
  for (const auto& settings :
       {ServiceConnectionSettings(Account("", 0)), EmulatorConnectionSettings(Account("", 0))}) {
    EXPECT_EQ(settings.connect_timeout, 90);
    EXPECT_EQ(settings.low_speed_time, 60);
    EXPECT_EQ(settings.low_speed_limit, 1000);
    EXPECT_EQ(settings.max_redirects, -1);
  }
  EXPECT_EQ(ServiceConnectionSettings(Account("", 0)).port, 0u);
  EXPECT_EQ(EmulatorConnectionSettings(Account("", 0)).port, 10000u);
  EXPECT_EQ(EmulatorConnectionSettings(Account("", 7)).port, 7u);
}

TEST(ClientFactory, ContextCarriesTheConfiguredSettings) {
  HomeSettings home;
  home.home_path = u"/home/x";
  home.administrator = true;
  ClientSettings settings;
  settings.chunk_size = 0x100000;
  settings.parallel_writes = 5;
  settings.parallel_reads = 7;
  // Empty account settings are enough, since the emulator ignores them.
  std::shared_ptr<Client> client = CreateEmulatorClient(2, home, {}, settings, nullptr);
  const ConnectionContext& context = Context(client);
  EXPECT_EQ(context.home_path, u"/home/x");
  EXPECT_TRUE(context.administrator);
  EXPECT_EQ(context.client_settings.chunk_size, 0x100000u);
  EXPECT_EQ(context.client_settings.parallel_writes, 5u);
  EXPECT_EQ(context.client_settings.parallel_reads, 7u);
  // retry_count was not set above, yet the context carries 3.
  EXPECT_EQ(context.client_settings.retry_count, 3u);
  EXPECT_NE(dynamic_cast<const Traits*>(context.traits.get()), nullptr);
  // No lock directory was passed, so there is no lock storage.
  EXPECT_FALSE(context.lock_storage);
  EXPECT_TRUE(context.task_manager);
}

TEST(ClientFactory, LockJournalNamesCarryTheAccountPrefix) {
  // The prefix is followed by the account name and a hyphen, or stands alone when the name is
  // empty. Each byte of the name becomes its own UTF-16 unit rather than being decoded as UTF-8.
  EXPECT_EQ(LockNamePrefix(""), u"AZURE-");
  EXPECT_EQ(LockNamePrefix("acct"), u"AZURE-acct-");
  EXPECT_EQ(LockNamePrefix("\xC3\xA4"), std::u16string({u'A', u'Z', u'U', u'R', u'E', u'-',
                                                        char16_t{0xC3}, char16_t{0xA4}, u'-'}));
  struct Case {
    bool emulated;
    const char* prefix;
  } cases[] = {{false, "AZURE-acct-"}, {true, "AZURE-"}};
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // Passing a directory makes the factory create exactly one lock journal file in it.
    posix_dir directory(dir.path());
    std::shared_ptr<Client> client =
        c.emulated ? CreateEmulatorClient(2, {}, Account("", 0), {}, &directory)
                   : CreateServiceClient(2, {}, Account("", 0), {}, nullptr, &directory);
    EXPECT_TRUE(Context(client).lock_storage);
    std::vector<std::string> names = dir.Names();
    ASSERT_EQ(names.size(), 1u) << c.prefix;
    const std::string& name = names[0];
    EXPECT_EQ(name.rfind(c.prefix, 0), 0u) << name;
    // The emulator's prefix is followed by the GUID directly, not by a name.
    EXPECT_EQ(name.size(), std::string(c.prefix).size() + 36 + std::string(".lockstorage").size())
        << name;
  }
}

// Both failures are thrown as Common::Error by the factory; no client comes back.
TEST(ClientFactory, BadKeyOrLockDirectoryFailsTheClient) {
  try {
    CreateServiceClient(2, {}, Account("", 0, "acct", "no*base64"), {}, nullptr, nullptr);
    FAIL() << "a key that is not Base64 built a client";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), Common::kErrOutOfMemory);
  }
  TempDir dir;
  posix_dir missing(dir.path() + "/absent");
  // The lock directory does not exist, so creating the journal fails and no client is built.
  EXPECT_THROW(CreateEmulatorClient(2, {}, {}, {}, &missing), Common::Error);
}

TEST(ClientFactory, ServiceAccountNameCannotRedirectTheRequests) {
  // The account name becomes the first label of the host name: anything but
  // letters, digits and hyphens could send the signed requests elsewhere
  // ("x@evil.test#" names the host evil.test) and is refused.
  for (const char* name : {"", "x@evil.test#", "a/b", "a.b", "a:1", "a b", "a?", "-"}) {
    try {
      CreateServiceClient(2, {}, Account("", 0, name), {}, nullptr, nullptr);
      ADD_FAILURE() << "accepted '" << name << "'";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), Common::kErrConfiguration) << name;
    }
  }
  for (const char* name : {"acct", "Acct01", "my-account"}) {
    std::shared_ptr<Client> client;
    EXPECT_NO_THROW(client = CreateServiceClient(2, {}, Account("", 0, name), {}, nullptr, nullptr))
        << name;
  }
  // The emulator does not use the configured name at all.
  EXPECT_NO_THROW(CreateEmulatorClient(2, {}, Account("", 0, "x@evil.test#"), {}, nullptr));
}

// The manager is shared only while some client holds it. Once all clients are gone it is
// destroyed, and a new one is made on the next creation.
TEST(ClientFactory, MountsShareOneStorageTaskManagerWhileAnyHoldsIt) {
  std::weak_ptr<TaskManager> first;
  {
    std::shared_ptr<Client> a = CreateEmulatorClient(2, {}, {}, {}, nullptr);
    std::shared_ptr<Client> b = CreateServiceClient(2, {}, Account("", 0), {}, nullptr, nullptr);
    EXPECT_EQ(Context(a).task_manager, Context(b).task_manager);
    first = Context(a).task_manager;
    a.reset();
    // Once a is gone, b's reference alone keeps the manager alive.
    EXPECT_FALSE(first.expired()) << "b still holds it";
  }
  EXPECT_TRUE(first.expired()) << "the manager outlived every mount";
  // Clients made at the same time on several threads still share one.
  std::vector<std::shared_ptr<Client>> clients(4);
  std::vector<std::thread> threads;
  for (auto& client : clients)
    threads.emplace_back([&client] { client = CreateEmulatorClient(2, {}, {}, {}, nullptr); });
  for (auto& thread : threads) thread.join();
  for (auto& client : clients)
    EXPECT_EQ(Context(client).task_manager, Context(clients[0]).task_manager);
}

// Names must match exactly. Dated names map to 0 to 2, and "latest" is another name for index 2. A
// change of case, missing zero padding, a trailing space or an unknown date is refused with
// kErrUnsupportedType.
TEST(ApiVersions, NamesSelectIndexesExactly) {
  struct Case {
    const char* text;
    int index;  // -1: refused
  } cases[] = {
      {"2015-02-21", 2}, {"latest", 2}, {"2014-02-14", 1},   {"2013-08-15", 0}, {"LATEST", -1},
      {"2015-2-21", -1}, {"", -1},      {"2015-02-21 ", -1}, {"Latest", -1},    {"2016-05-31", -1},
  };
  for (const Case& c : cases) {
    if (c.index >= 0) {
      EXPECT_EQ(GetApiVersionByName(c.text), static_cast<uint32_t>(c.index)) << c.text;
      continue;
    }
    try {
      GetApiVersionByName(c.text);
      ADD_FAILURE() << "accepted '" << c.text << "'";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), Common::kErrUnsupportedType) << c.text;
      EXPECT_STREQ(error.Site().method, "GetApiVersionByName");
      EXPECT_EQ(error.Site().line, 112u);
    }
  }
}

TEST(ApiVersions, EachVersionBuildsAClientThatSignsWithIt) {
  // For each index, the name round-trips back to the index, and a request signed by either kind of
  // client carries that name as x-ms-version.
  for (uint32_t index : {0u, 1u, 2u}) {
    const char* name = GetApiVersionName(index);
    EXPECT_EQ(GetApiVersionByName(name), index);
    for (bool emulated : {false, true}) {
      std::shared_ptr<Client> client =
          emulated ? CreateEmulatorClient(index, {}, {}, {}, nullptr)
                   : CreateServiceClient(index, {}, Account("", 0), {}, nullptr, nullptr);
      auto request = std::make_shared<RequestGet>(client->GetContext(), "c",
                                                  std::make_shared<ResponseToSelfBufferReceiver>());
      Context(client).account_logic->Sign(*request, "h");
      EXPECT_EQ(request->GetHeaders().at("x-ms-version"), name) << index;
    }
  }
}

TEST(ApiVersionsDeathTest, UnknownIndexAborts) {
  // Index 3 is one past the highest (2); GetApiVersionName aborts with "Invalid version" instead
  // of throwing.
  EXPECT_DEATH(GetApiVersionName(3), "Invalid version");
}

}  // namespace
}  // namespace Network::Storage::Azure
