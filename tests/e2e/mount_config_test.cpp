// Mounting through the built library with configuration files: a broken file
// fails the mount with its status and leaves the record untouched; a valid
// one mounts the emulator and unmounts again.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/lyt_host.h"
#include "tests/e2e/emulator_mount.h"

namespace {

class MountConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lyt_mount_config_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string error;
    library_ = LytHost::Library::Load(LYT_SO_PATH, &error);
    ASSERT_TRUE(library_) << error;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  uint32_t MountWith(const std::string& xml) {
    std::string path = dir_ + "/config.xml";
    std::ofstream(path) << xml;
    LytHost::Session session(*library_);
    std::memset(session.mutable_record(), 0x5A, sizeof(lytfs_mount_t));
    uint32_t status = session.Mount(path.c_str());
    std::vector<unsigned char> untouched(sizeof(lytfs_mount_t), 0x5A);
    EXPECT_EQ(std::memcmp(&session.record(), untouched.data(), untouched.size()), 0)
        << "a failed mount wrote the record";
    return status;
  }

  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* entry = readdir(d))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
      closedir(d);
    }
    return names;
  }

  std::string dir_;
  std::unique_ptr<LytHost::Library> library_;
};

TEST_F(MountConfigTest, BrokenConfigurationsFailWithTheirStatus) {
  struct Case {
    std::string xml;
    uint32_t status;
  } cases[] = {
      {"<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>", 0x003b0001},
      {"<Configuration/>", 0x003b0001},
      {"<AzureSettings/>", 0x003b0001},  // not emulated: the endpoint is required
      {"<AzureSettings><Endpoint><Account>a</Account></Endpoint></AzureSettings>", 0x003b0001},
      {"<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>"
       "<ApiVersion>2015-2-21</ApiVersion></AzureSettings>",
       0x00040021},
      // An account name that would move the host part of the URL.
      {"<AzureSettings><Endpoint><Account>x@127.0.0.1:1#</Account><AccessKey>a2V5</AccessKey>"
       "</Endpoint></AzureSettings>",
       0x003b0001},
      {"<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>"
       "<LockStorageDirectory>/proc/self/lyt-locks</LockStorageDirectory></AzureSettings>",
       0},  // any failure: the directory cannot be created there
  };
  for (const Case& c : cases) {
    uint32_t status = MountWith(c.xml);
    if (c.status)
      EXPECT_EQ(status, c.status) << LytHost::StatusName(status) << " for " << c.xml;
    else
      EXPECT_NE(status, 0u) << c.xml;
  }
}

TEST_F(MountConfigTest, MissingConfigurationIsNotFound) {
  LytHost::Session session(*library_);
  EXPECT_EQ(session.Mount((dir_ + "/absent.xml").c_str()), 0x02850002u);
}

TEST_F(MountConfigTest, ValidEmulatorConfigurationMountsAndUnmounts) {
  // Each API version the configuration can name builds a client that mounts;
  // the mount itself lists nothing, so every version reaches the root.
  for (const char* version : {"2015-02-21", "latest", "2014-02-14", "2013-08-15"}) {
    LytTest::EmulatorMountOptions options;
    options.lock_directory = dir_ + "/locks";
    options.api_version = version;
    const std::string path =
        LytTest::WriteFile(dir_, "config.xml", LytTest::EmulatorConfiguration(options));
    LytHost::Session session(*library_);
    ASSERT_EQ(session.Mount(path.c_str()), 0u) << version;
    EXPECT_NE(session.record().handle, nullptr);
    EXPECT_EQ(session.record().ops_size, LYTFS_OPS_SIZE);
    // The lock storage keeps its journal in the configured directory, named
    // with the emulator's prefix.
    const std::vector<std::string> journals = Names(dir_ + "/locks");
    ASSERT_FALSE(journals.empty()) << version;
    for (const std::string& name : journals) {
      EXPECT_EQ(name.rfind("AZURE-", 0), 0u) << name;
      EXPECT_EQ(name.size(), 6 + 36 + 12u) << name;  // prefix, GUID, ".lockstorage"
    }
    // Only the version the emulator speaks is sent to it.
    if (std::string(version) == "2015-02-21") {
      uint32_t status = 0;
      LytTest::ListDirectory(session, "/", &status);
      EXPECT_EQ(status, 0u) << LytHost::StatusName(status);
    }
    EXPECT_EQ(session.Unmount(), 0u) << version;
  }
}

TEST_F(MountConfigTest, UnreachableEmulatorStillMountsAndFailsItsOperations) {
  // Mounting sends nothing without a HomePath; the first path operation
  // reports the connection failure as its status.
  const std::string path = LytTest::WriteFile(
      dir_, "config.xml",
      "<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>"
      "<Endpoint><Server>127.0.0.1</Server><Port>1</Port></Endpoint></AzureSettings>");
  LytHost::Session session(*library_);
  ASSERT_EQ(session.Mount(path.c_str()), 0u);
  lytfs_stat_t st;
  const uint32_t status = session.Stat("c", &st);
  EXPECT_EQ(status & 0xFFFF0000u, 0x02260000u) << LytHost::StatusName(status);
  EXPECT_EQ(session.Unmount(), 0u);
}

TEST_F(MountConfigTest, HomePathOnAnUnreachableEmulatorFailsTheMount) {
  // With a HomePath the mount makes sure it exists, so the connection
  // failure becomes the mount's status and the record stays untouched.
  uint32_t status = MountWith(
      "<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>"
      "<Endpoint><Server>127.0.0.1</Server><Port>1</Port></Endpoint>"
      "<UserSettings><HomePath>/home</HomePath></UserSettings></AzureSettings>");
  EXPECT_EQ(status & 0xFFFF0000u, 0x02260000u) << LytHost::StatusName(status);
}

TEST_F(MountConfigTest, ServiceKeyThatIsNotBase64FailsTheMount) {
  uint32_t status = MountWith(
      "<AzureSettings><Endpoint><Account>acct</Account><AccessKey>not*base64</AccessKey>"
      "</Endpoint></AzureSettings>");
  EXPECT_NE(status, 0u);
}

TEST_F(MountConfigTest, ServiceEndpointOverTlsReachesTheAccount) {
  // The service form of the endpoint against the TLS emulator: the host is
  // the account name, ".", and the configured server ("blob.localhost",
  // which resolves to the loopback address), HTTPS because of the SSL
  // section, the account's own name and key for signing, and an empty path
  // prefix. The emulator's certificate names 127.0.0.1, so the host check is
  // off and the peer is checked against the emulator's own bundle; with a
  // bundle that does not trust it, the first request fails.
  const uint32_t port = LytTest::EmulatorPort("https");
  ASSERT_NE(port, 0u);
  struct Case {
    const char* bundle;
    bool ok;
  } cases[] = {{"cert.pem", true}, {"other.pem", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    const std::string xml =
        "<AzureSettings><Endpoint><Server>blob.localhost</Server><Port>" + std::to_string(port) +
        "</Port><Account>devstoreaccount1</Account><AccessKey>"
        "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/"
        "K1SZFPTOtr/KBHBeksoGMGw==</AccessKey></Endpoint>"
        "<SslSettings><VerifyHost>0</VerifyHost><PathToFileWithCertificateAuthorityBundle>" +
        LytTest::EmulatorDir("https") + "/" + c.bundle +
        "</PathToFileWithCertificateAuthorityBundle></SslSettings></AzureSettings>";
    const std::string path = LytTest::WriteFile(dir_, "service.xml", xml);
    LytHost::Session session(*library_);
    ASSERT_EQ(session.Mount(path.c_str()), 0u);
    const std::string container = LytTest::FreshContainerName("tls");
    const uint32_t made = session.Mkdir("/" + container);
    if (c.ok) {
      ASSERT_EQ(made, 0u) << LytHost::StatusName(made);
      uint32_t status = 0;
      auto entries = LytTest::ListDirectory(session, "/", &status);
      EXPECT_EQ(status, 0u) << LytHost::StatusName(status);
      EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                              [&](const LytHost::DirEntry& e) { return e.name == container; }));
      EXPECT_EQ(session.Rmdir("/" + container), 0u);
    } else {
      EXPECT_EQ(made & 0xFFFF0000u, 0x02260000u) << LytHost::StatusName(made);
    }
    EXPECT_EQ(session.Unmount(), 0u);
  }
}

}  // namespace
