// Mounting through the built library with configuration files: a broken file
// fails the mount with its status and leaves the record untouched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/lyt_host.h"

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

TEST_F(MountConfigTest, ValidEmulatorConfigurationReachesTheStorageClient) {
  // Everything up to the storage client is read and checked; the client is
  // not part of this build, so the mount ends as not supported.
  uint32_t status = MountWith(
      "<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>"
      "<LockStorageDirectory>" + dir_ + "/locks</LockStorageDirectory></AzureSettings>");
  EXPECT_EQ(status, 0x02850012u) << LytHost::StatusName(status);
  EXPECT_EQ(access((dir_ + "/locks").c_str(), F_OK), 0);
}

}  // namespace
