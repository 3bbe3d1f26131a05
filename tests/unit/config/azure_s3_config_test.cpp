/*
 * Exercises Configuration, which loads an XML settings file whose root element must match the
 * given name and returns typed settings through its Read and Open methods, along with the free
 * helpers ParseConfigNumber and GetTagValue. The fixture creates a fresh temporary directory for
 * each test, writes documents into it and removes it afterwards. The tests check the defaults used
 * when tags are absent, the values read from a full document, and the code and site carried by
 * each load failure. They also cover relative paths and lock directory creation. LoadError runs
 * every reader in one fixed order, so a test always sees the first error thrown.
 */
#include "core/network/storage/backend/rio_dir/azure_s3_config/azure_s3_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/common/error_codes.h"
#include "core/include/file/dir.h"

namespace Network::Storage {
namespace {

// Copies each byte into one UTF-16 unit, which is exact only for ASCII paths such as the mkdtemp
// names used here.
std::u16string Widen(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

class ConfigurationTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place, so pattern holds the created directory's name
  // afterwards; the assertion stops the test before dir_ is used if creation failed.
  void SetUp() override {
    char pattern[] = "/tmp/lyt_config_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Removes the whole tree with a shell command; the single quotes keep the path a single
  // argument.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The stream temporary is flushed and closed at the end of its statement, so the file is
  // complete before its widened full path is returned.
  std::u16string Write(const std::string& xml, const std::string& name = "config.xml") {
    std::ofstream(dir_ + "/" + name) << xml;
    return Widen(dir_ + "/" + name);
  }

  // Loads a document and returns the error it throws (success when none).
  static Common::Error LoadError(const std::u16string& path) {
    // The readers run in this order and the first one that throws ends the load, so a document
    // with several faults reports the earliest reader's error.
    try {
      Configuration config(path, "AzureSettings");
      config.ReadHomeSettings();
      config.ReadAccountSettings();
      config.ReadClientSettings();
      config.ReadSslSettings();
      config.OpenLockStorageDirectory();
      config.ReadApiVersion();
    } catch (const Common::Error& e) {
      return e;
    }
    // A default-constructed Error stands for success.
    return Common::Error();
  }

  std::string dir_;
};

// Only the emulator flag is set; with it on, no endpoint is demanded and every other reader falls
// back to its default.
TEST_F(ConfigurationTest, EmulatorOnlyFileGetsEveryDefault) {
  Configuration config(
      Write("<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage></AzureSettings>"),
      "AzureSettings");
  EXPECT_TRUE(config.ReadEmulatorFlag());
  AccountSettings account = config.ReadAccountSettings();
  EXPECT_EQ(account.account, "");
  EXPECT_EQ(account.access_key, "");
  EXPECT_EQ(account.port, 0u);
  ClientSettings client = config.ReadClientSettings();
  EXPECT_EQ(client.lock_renewal_period, 180000u);
  EXPECT_EQ(client.flush_period, 600000u);
  EXPECT_EQ(client.lock_lifetime, 600000u);
  EXPECT_EQ(client.retry_count, 3u);
  EXPECT_EQ(client.chunk_size, 0u);
  EXPECT_EQ(client.parallel_writes, 1u);
  EXPECT_EQ(client.parallel_reads, 4u);
  // Absent sections give null here, unlike account and client settings, which come back by value
  // filled with defaults.
  EXPECT_EQ(config.ReadSslSettings(), nullptr);
  EXPECT_EQ(config.OpenLockStorageDirectory(), nullptr);
  EXPECT_EQ(config.ReadApiVersion(), 2u);
  HomeSettings home = config.ReadHomeSettings();
  EXPECT_TRUE(home.home_path.empty());
  EXPECT_FALSE(home.administrator);
}

// Port "1Fh" uses the h suffix and is read as hexadecimal, 0x1F = 31.
TEST_F(ConfigurationTest, FullServiceFileIsRead) {
  Configuration config(Write(R"(<?xml version="1.0" encoding="utf-8"?>
<AzureSettings>
  <ApiVersion>2014-02-14</ApiVersion>
  <Endpoint>
    <Server>core.example.net</Server><Port>1Fh</Port>
    <Account>acct&#x141;</Account><AccessKey>a2V5</AccessKey>
  </Endpoint>
  <SslSettings><VerifyPeer>0</VerifyPeer>
    <PathToFileWithCertificateAuthorityBundle>/etc/ca.pem</PathToFileWithCertificateAuthorityBundle>
  </SslSettings>
  <ClientSettings><FileChunkSize>0x100000</FileChunkSize><MaxParallelReads>8</MaxParallelReads>
    <MaxParallelWrites> 6 </MaxParallelWrites><KeepConnections>1</KeepConnections></ClientSettings>
  <UserSettings><HomePath>/home/u</HomePath><Administrator>true</Administrator></UserSettings>
</AzureSettings>)"),
                       "AzureSettings");
  EXPECT_FALSE(config.ReadEmulatorFlag());
  AccountSettings account = config.ReadAccountSettings();
  EXPECT_EQ(account.server, "core.example.net");
  EXPECT_EQ(account.port, 31u);
  EXPECT_EQ(account.account, std::string("acct\x41"));  // U+0141 cut to its low byte
  EXPECT_EQ(account.access_key, "a2V5");
  auto ssl = config.ReadSslSettings();
  ASSERT_NE(ssl, nullptr);
  // VerifyPeer is 0 and there is no VerifyHost tag, so host checking keeps its default of true.
  EXPECT_FALSE(ssl->verify_peer);
  EXPECT_TRUE(ssl->verify_host);
  EXPECT_EQ(ssl->ca_bundle, u"/etc/ca.pem");
  ClientSettings client = config.ReadClientSettings();
  // The 0x prefix makes FileChunkSize 0x100000, which is 1048576 bytes.
  EXPECT_EQ(client.chunk_size, 0x100000u);
  EXPECT_EQ(client.parallel_reads, 8u);
  // " 6 " shows that spaces around the digits are skipped.
  EXPECT_EQ(client.parallel_writes, 6u);
  EXPECT_TRUE(client.keep_connections);
  EXPECT_FALSE(ClientSettings().keep_connections);  // fresh connections unless asked
  HomeSettings home = config.ReadHomeSettings();
  EXPECT_EQ(home.home_path, u"/home/u");
  EXPECT_FALSE(home.administrator);  // "true" is not a number
  // A dated ApiVersion name gives 1, while an absent tag gives 2 in the emulator test above.
  EXPECT_EQ(config.ReadApiVersion(), 1u);
}

// An empty SslSettings element still yields an object; with no child tags, both checks stay on and
// no CA bundle is named.
TEST_F(ConfigurationTest, EmptySslSectionKeepsBothChecks) {
  Configuration config(Write("<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>"
                             "<SslSettings/></AzureSettings>"),
                       "AzureSettings");
  auto ssl = config.ReadSslSettings();
  ASSERT_NE(ssl, nullptr);
  EXPECT_TRUE(ssl->verify_host);
  EXPECT_TRUE(ssl->verify_peer);
  EXPECT_TRUE(ssl->ca_bundle.empty());
  EXPECT_EQ(ssl->path_kind, 1u);
}

// Each case expects the code together with the method and line stored in the thrown error's site,
// so moving the throwing statement inside the library breaks this table.
TEST_F(ConfigurationTest, FailuresCarryTheirCodesAndSites) {
  struct Case {
    const char* xml;
    uint32_t code;
    const char* method;
    uint32_t line;
  } cases[] = {
      // "true" is not a number: not emulated, so the endpoint is required.
      {"<AzureSettings><UseAzureEmulatedStorage>true</UseAzureEmulatedStorage></AzureSettings>",
       Common::kErrConfiguration, "GetGeneralEndpoint", 102},
      {"<AzureSettings><Endpoint><Account>a</Account></Endpoint></AzureSettings>",
       Common::kErrConfiguration, "GetTagValue", 66},
      {"<Configuration><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage></Configuration>",
       Common::kErrConfiguration, "Configuration", 132},
      {"<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>",
       Common::kErrConfiguration, "Configuration", 126},
      {"<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>"
       "<ApiVersion>LATEST</ApiVersion></AzureSettings>",
       Common::kErrUnsupportedType, "GetApiVersionByName", 112},
  };
  // Every case is written as config.xml, which replaces the previous case's file.
  for (const Case& c : cases) {
    Common::Error e = LoadError(Write(c.xml));
    EXPECT_EQ(e.Code(), c.code) << c.xml;
    EXPECT_STREQ(e.Site().method, c.method) << c.xml;
    EXPECT_EQ(e.Site().line, c.line) << c.xml;
  }
}

TEST_F(ConfigurationTest, ParseFailureReportsLineAndColumn) {
  // The Endpoint element is never closed, so parsing fails at the closing root tag on the third
  // line; the error carries line and column parameters and a module name.
  Common::Error e = LoadError(Write("<AzureSettings>\n  <Endpoint>\n</AzureSettings>"));
  EXPECT_EQ(e.Code(), Common::kErrConfiguration);
  EXPECT_EQ(e.GetParamNames(), "line,column,$module");
  EXPECT_EQ(e.GetNumberParam("line"), 3u);
}

// ToHostStatus turns the not-found code into the host status kHostNotFound.
TEST_F(ConfigurationTest, MissingFileFailsWithNotFoundStatus) {
  Common::Error e = LoadError(Widen(dir_ + "/absent.xml"));
  EXPECT_EQ(e.Code(), Common::kErrNotFound);
  EXPECT_EQ(Common::ToHostStatus(e), Common::kHostNotFound);
}

TEST_F(ConfigurationTest, RelativePathResolvesAgainstWorkingDirectory) {
  Write("<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage></AzureSettings>",
        "relative.xml");
  // The working directory is taken once per process; name the file relative to it.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Builds a path from the working directory to dir_: one "../" for each slash in cwd climbs to
  // the root, then dir_ without its leading slash goes back down. For a cwd of "/home/u" this
  // gives "../../tmp/lyt_config_…"; when cwd is the root, the path is just dir_ without its slash.
  std::string rel = std::string(cwd) == "/" ? dir_.substr(1) : "";
  if (rel.empty()) {
    std::string up;
    for (const char* p = cwd; *p; ++p)
      if (*p == '/') up += "../";
    rel = up + dir_.substr(1);
  }
  Configuration config(Widen(rel + "/relative.xml"), "AzureSettings");
  EXPECT_TRUE(config.ReadEmulatorFlag());
}

// Neither level of the target exists yet; opening the lock storage directory creates both, and
// stat confirms that the deepest one is a directory.
TEST_F(ConfigurationTest, LockStorageDirectoryIsCreatedUnderExistingParent) {
  std::string target = dir_ + "/locks/deeper";
  Configuration config(Write("<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>"
                             "<LockStorageDirectory>" +
                             target + "</LockStorageDirectory></AzureSettings>"),
                       "AzureSettings");
  auto dir = config.OpenLockStorageDirectory();
  ASSERT_NE(dir, nullptr);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ConfigurationTest, LockStorageDirectoryBlockedByFileFailsTheExistenceCheck) {
  // The creation fails (a file is in the way), its outcome is ignored, and
  // the existence check reports the missing directory.
  std::ofstream(dir_ + "/plain") << "x";
  // dir_/plain is a regular file, so dir_/plain/sub cannot be created beneath it.
  Common::Error e =
      LoadError(Write("<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>"
                      "<LockStorageDirectory>" +
                      dir_ + "/plain/sub</LockStorageDirectory></AzureSettings>"));
  EXPECT_EQ(e.Code(), Common::kHostNotFound);
  EXPECT_STREQ(e.Site().method, "EnsureDirectoryExists");
  EXPECT_EQ(e.Site().line, 35u);
}

// ParseConfigNumber reads decimal digits, or hexadecimal digits after a 0x/0X prefix or before a
// final h/H. Spaces around the number are skipped, digits stop at the first character outside the
// base, and text with no digits gives 0. For example, "00x5" reads "00", stops at x and gives 0.
// "1Fh2" has no final h, so it is decimal and stops at F, giving 1. The digit that would overflow
// UINT64_MAX ends the number, which keeps 1844674407370955161.
TEST(ConfigNumberTest, Formats) {
  struct Case {
    const char16_t* text;
    uint64_t value;
  } cases[] = {
      {u"8080", 8080},
      {u"0x1F", 31},
      {u"0X1f", 31},
      {u"1Fh", 31},
      {u"1fH", 31},
      {u"  42  ", 42},
      {u"12x", 12},
      {u"4 2", 4},
      {u"-1", 0},
      {u"", 0},
      {u"   ", 0},
      {u"true", 0},
      {u"00x5", 0},
      {u"0x", 0},
      {u"1G2h", 1},
      {u"0x1Fh", 31},
      {u"18446744073709551615", UINT64_MAX},
      {u"18446744073709551616", 1844674407370955161},
      {u"1Fh2", 1},
      {u"0xFFFFFFFF", 0xFFFFFFFF},
      // The "h" decides the base even when a space stops the digits before it.
      {u"12 h", 0x12},
      {u"1F h", 0x1F},
      {u"0x1F 2", 0x1F},
      {u" 1Fh ", 0x1F},
  };
  // The streamed index shows which case failed.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(ParseConfigNumber(cases[i].text), cases[i].value) << "case " << i;
}

// The 64-bit value 0x100000050 is narrowed into the uint32_t target, leaving 0x50. When the last
// argument is false, an absent tag leaves the target as it was and nothing is thrown.
TEST(ConfigNumberTest, PortKeepsLowThirtyTwoBits) {
  xml_document doc;
  uint32_t line, column;
  std::string xml = "<E><Port>0x100000050</Port></E>";
  ASSERT_TRUE(doc.Parse(xml.data(), xml.size(), line, column));
  uint32_t port = 7;
  GetTagValue(*doc.Root(), "Port", port, false);
  EXPECT_EQ(port, 0x50u);
  uint32_t untouched = 7;
  GetTagValue(*doc.Root(), "Absent", untouched, false);
  EXPECT_EQ(untouched, 7u);
}

}  // namespace
}  // namespace Network::Storage

namespace Network::Storage {
namespace {

// The shipped examples must stay loadable.
TEST(ConfigurationExamplesTest, ExamplesLoad) {
  // LYT_SOURCE_DIR names the source tree root. Both example files must load their account settings
  // and yield API version 2 and a 0x400000-byte chunk size, so editing either example's values
  // breaks this check.
  for (const char* name : {"emulator.xml", "azure-account.xml"}) {
    std::string path = std::string(LYT_SOURCE_DIR) + "/examples/" + name;
    Configuration config(std::u16string(path.begin(), path.end()), "AzureSettings");
    config.ReadAccountSettings();
    EXPECT_EQ(config.ReadApiVersion(), 2u) << name;
    EXPECT_EQ(config.ReadClientSettings().chunk_size, 0x400000u) << name;
  }
}

}  // namespace
}  // namespace Network::Storage
