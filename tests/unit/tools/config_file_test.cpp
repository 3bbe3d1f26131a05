// The tools' own reading of a configuration file: what `info` shows, and
// that a broken file names the element that is wrong.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "tools/common/config_file.h"

namespace {

using LytTools::ParseConfigNumber;
using LytTools::ReadConfigFile;

// Each test gets its own directory from mkdtemp, so the config.xml written by Read cannot collide
// with another run. An ASSERT failure inside SetUp stops the test before its body runs.
class ToolConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lyt_tool_config_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Only config.xml is removed before rmdir, and rmdir fails on a directory that is not empty.
    // Any other file a test creates in dir_ would therefore leave the directory behind.
    unlink(path().c_str());
    rmdir(dir_.c_str());
  }
  std::string path() const { return dir_ + "/config.xml"; }
  // The temporary ofstream is destroyed at the end of its full expression, which flushes and
  // closes the file before ReadConfigFile opens it. Each call overwrites whatever the previous
  // call wrote.
  std::optional<LytTools::ConfigSummary> Read(const std::string& xml, std::string* problem) {
    std::ofstream(path()) << xml;
    return ReadConfigFile(path(), problem);
  }
  std::string dir_;
};

TEST_F(ToolConfig, TheShippedExamplesRead) {
  std::string problem;
  // The examples are read from the source tree through LYT_SOURCE_DIR, so changing a value in
  // those files breaks these expectations.
  auto emulator = ReadConfigFile(std::string(LYT_SOURCE_DIR) + "/examples/emulator.xml", &problem);
  ASSERT_TRUE(emulator) << problem;
  EXPECT_TRUE(emulator->emulated);
  EXPECT_EQ(emulator->EndpointUrl(), "http://127.0.0.1:10000/devstoreaccount1");
  EXPECT_EQ(emulator->chunk_size, 0x400000u);
  EXPECT_EQ(emulator->parallel_writes, 4u);
  auto account = ReadConfigFile(std::string(LYT_SOURCE_DIR) + "/examples/azure-account.xml", &problem);
  ASSERT_TRUE(account) << problem;
  EXPECT_FALSE(account->emulated);
  EXPECT_TRUE(account->https);
  EXPECT_EQ(account->EndpointUrl(), "https://YOUR_ACCOUNT_NAME.blob.core.windows.net");
}

TEST_F(ToolConfig, DefaultsAndValues) {
  std::string problem;
  // The document carries a declaration, a comment, an unknown root attribute, a padded value and
  // two hexadecimal numbers. "1Fh" is read as port 31 and "0x8" as 8 readers. Unset settings keep
  // their defaults: one parallel write and a chunk size of 0, which EffectiveChunkSize turns into
  // 4 MiB.
  auto c = Read(
      "<?xml version='1.0'?><!-- c --><AzureSettings a='1'>"
      "<UseAzureEmulatedStorage> 1 </UseAzureEmulatedStorage>"
      "<Endpoint><Server>10.0.0.5</Server><Port>1Fh</Port></Endpoint>"
      "<ClientSettings><MaxParallelReads>0x8</MaxParallelReads></ClientSettings>"
      "<SslSettings/></AzureSettings>",
      &problem);
  ASSERT_TRUE(c) << problem;
  EXPECT_EQ(c->EndpointUrl(), "http://10.0.0.5:31/devstoreaccount1") << "the emulator is plain HTTP";
  EXPECT_EQ(c->parallel_reads, 8u);
  EXPECT_EQ(c->parallel_writes, 1u);
  EXPECT_EQ(c->chunk_size, 0u);
  EXPECT_EQ(c->EffectiveChunkSize(), 4u << 20);
  EXPECT_EQ(c->api_version, "2015-02-21");

  // Account and AccessKey without UseAzureEmulatedStorage give the https account URL with the
  // explicit port appended. VerifyPeer 0 turns off only peer checking, and verify_host keeps its
  // true default.
  c = Read("<AzureSettings><Endpoint><Account>acct</Account><AccessKey>k</AccessKey>"
           "<Port>8443</Port></Endpoint><SslSettings><VerifyPeer>0</VerifyPeer></SslSettings>"
           "</AzureSettings>",
           &problem);
  ASSERT_TRUE(c) << problem;
  EXPECT_EQ(c->EndpointUrl(), "https://acct.blob.core.windows.net:8443");
  EXPECT_FALSE(c->verify_peer);
  EXPECT_TRUE(c->verify_host);
}

TEST_F(ToolConfig, BrokenFilesNameTheWrongElement) {
  struct Case {
    const char* xml;
    const char* problem;
  } cases[] = {
      {"<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>",
       "element <AzureSettings> is not closed"},
      {"<AzureSettings>\n  <Endpoint></Endpoin>\n</AzureSettings>", "line 2"},
      {"<Configuration/>", "the root element is <Configuration>, not <AzureSettings>"},
      {"<AzureSettings/>", "element <Endpoint> is missing"},
      {"<AzureSettings><UseAzureEmulatedStorage>true</UseAzureEmulatedStorage></AzureSettings>",
       "element <Endpoint> is missing"},  // "true" is no number: not emulated
      {"<AzureSettings><Endpoint><Account>a</Account></Endpoint></AzureSettings>",
       "element <Endpoint><AccessKey> is missing"},
      {"<AzureSettings><Endpoint><AccessKey>k</AccessKey></Endpoint></AzureSettings>",
       "element <Endpoint><Account> is missing"},
      {"<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>"
       "<ApiVersion>2015-2-21</ApiVersion></AzureSettings>",
       "element <ApiVersion> is \"2015-2-21\""},
      {"<AzureSettings><UseAzureEmulatedStorage>1</UseAzureEmulatedStorage>"
       "<UserSettings><HomePath>c/x</HomePath></UserSettings></AzureSettings>",
       "<HomePath> must be empty or begin with \"/\""},
      {"", "no root element"},
      {"<AzureSettings>&bogus;</AzureSettings>", "unknown entity"},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_FALSE(Read(c.xml, &problem)) << c.xml;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << c.xml << " -> " << problem;
  }
  std::string problem;
  // A missing file gives a fixed message, compared exactly rather than searched for.
  EXPECT_FALSE(ReadConfigFile(dir_ + "/absent.xml", &problem));
  EXPECT_EQ(problem, "cannot read the configuration file");
}

// The number is read from its start after blanks and stops at the first character that does not
// fit. "12x" gives 12, "4 2" gives 4 and "-1" gives 0. A "0x"/"0X" prefix or an "h"/"H" suffix
// selects hexadecimal, and text with no digits gives no value.
TEST(ToolConfigNumber, TheFileFormat) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"8080", 8080},  {" 42 ", 42},     {"0x1F", 31},  {"0X1f", 31},
      {"1Fh", 31},     {"1fH", 31},      {"12x", 12},   {"4 2", 4},
      {"-1", 0},       {"", std::nullopt}, {"   ", std::nullopt},
      {"0xFFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull},
      {"184467440737095516150", 18446744073709551615ull},  // stops before overflowing
  };
  for (const Case& c : cases) EXPECT_EQ(ParseConfigNumber(c.text), c.value) << c.text;
}

TEST(ToolXml, EntitiesCdataAndComments) {
  std::string error;
  // Predefined and numeric references are expanded, CDATA is kept verbatim and comments add
  // nothing to the element's text. Child returns null for a name that is not present.
  auto root = LytTools::ParseXml(
      "<r><a>x &amp; &lt;y&gt; &#65;&#x42;<![CDATA[<raw>]]><!-- skip --></a><b/></r>", &error);
  ASSERT_TRUE(root) << error;
  ASSERT_NE(root->Child("a"), nullptr);
  EXPECT_EQ(root->Child("a")->text, "x & <y> AB<raw>");
  EXPECT_NE(root->Child("b"), nullptr);
  EXPECT_EQ(root->Child("c"), nullptr);
}

}  // namespace
