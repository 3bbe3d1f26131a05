#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "tests/unit/catalog/zip_fixture.h"

namespace {

using List = std::vector<std::string>;

struct Case {
  const char* what;
  std::optional<std::string> product;  // content of the product language file, if present
  std::optional<std::string> system;   // content of the system language file, if present
  const char* lang;                    // LANG; null: unset
  List expected;
};

TEST(LanguageListTest, SourcesMappingAndAliases) {
  const std::string dir = CatalogTest::FixtureDir("languages");
  const std::string product = dir + "/product_i18n", system = dir + "/system_i18n";
  const Case cases[] = {
      // LANG alone.
      {"zh_HK", std::nullopt, std::nullopt, "zh_HK.UTF-8", {"zh_TW", "zh"}},
      {"zh_Hant", std::nullopt, std::nullopt, "zh_Hant_TW", {"zh_TW", "zh"}},
      {"zh_CN", std::nullopt, std::nullopt, "zh_CN.UTF-8", {"zh"}},
      {"es", std::nullopt, std::nullopt, "es", {"es", "es_ES"}},
      {"es_ES", std::nullopt, std::nullopt, "es_ES.UTF-8", {"es_ES"}},
      {"pt_BR", std::nullopt, std::nullopt, "pt_BR", {"pt_BR", "pt"}},
      {"en_UK", std::nullopt, std::nullopt, "en_UK", {"en_GB"}},
      {"de_DE", std::nullopt, std::nullopt, "de_DE", {"de"}},
      {"C", std::nullopt, std::nullopt, "C", {"en"}},
      {"unset", std::nullopt, std::nullopt, nullptr, {"en"}},
      // The system file replaces LANG, even when it names no folder.
      {"system file", std::nullopt, "LANG=fr_FR.UTF-8\n", "de_DE", {"fr"}},
      {"system file without a name", std::nullopt, std::string("LANG=\0\0\n", 8), "de_DE", {"en"}},
      {"system file too short", std::nullopt, "LANG=x", "de_DE", {"de"}},
      // The product file wins when it names a folder; only 7 bytes of it count.
      {"product file", "LANG=zh_Hant_TW\n", "LANG=fr_FR\n", "de_DE", {"zh_TW", "zh"}},
      {"product file too short", "LANG=j", "LANG=fr_FR\n", "de_DE", {"fr"}},
  };
  for (const Case& c : cases) {
    ::unlink(product.c_str());
    ::unlink(system.c_str());
    if (c.product) CatalogTest::WriteFile(product, *c.product);
    if (c.system) CatalogTest::WriteFile(system, *c.system);
    Common::LanguageSources sources;
    sources.product_file = product.c_str();
    sources.system_file = system.c_str();
    sources.lang = c.lang;
    EXPECT_EQ(Common::BuildLanguageList(sources), c.expected) << c.what;
  }
}

}  // namespace
