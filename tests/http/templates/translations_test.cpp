// The translated texts: the fallback of translate() and the invariants of the whole table.
#include "http/templates/translations.hpp"

#include <gtest/gtest.h>


namespace tovek::http::templates {
namespace {

TEST(Translations, FallBackFromRegionToLanguageToEnglish) {
  struct Case {
    const char* locale;
    const char* key;
    std::string expect;
  } cases[] = {
      {"pt-BR", "Log in", "Entrar"},
      {"pt-PT", "Log in", "Log in"},  // neither pt-PT nor pt is in the table
      {"zh-CN", "Not Found", "未找到"},
      {"zh-TW", "Not Found", "找不到"},
      {"en-x-foo", "Log in", "Log in"},  // en-x, then the trailing -x goes: en
      {"nb-NO", "Username", "Brukernavn"},
      {"no", "Username", "Username"},
      {"de", "Error", "Fehler:"},
      {"fr", "Nonexistent", "fr.Nonexistent"},
      {"", "Nonexistent", "Nonexistent"},
      {"", "Log in", "Log in"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate(c.locale, c.key), c.expect) << c.locale << " " << c.key;
}

TEST(Translations, FooterFillsItsTwoPlaceholders) {
  const std::string en = copyright_footer("en");
  EXPECT_EQ(en, translate("en", "Copyright") + ". All rights reserved.");
  EXPECT_EQ(copyright_footer("de"), translate("en", "Copyright") + ". Alle Rechte vorbehalten.");
  EXPECT_EQ(copyright_footer("xx"), en);
}

// Every locale holds every key; the copyright texts are the same everywhere; the titles keep the
// product's name; every "Error" ends with a colon (full width in Chinese); no locale but English
// leaves a sentence in English; only the footer pattern has placeholders.
TEST(Translations, WholeTableInvariants) {
  const TranslationTable table = build_translations();
  const std::vector<std::string_view> expected_locales = {
      "fr", "sv", "ja", "ca", "hu", "th", "nl", "fi", "da", "zh", "nb", "pl", "ru",
      "it", "ko", "cs", "es", "en", "he", "zh-TW", "de", "ar", "pt-BR", "tr", "sl"};
  EXPECT_EQ(translation_locales(), expected_locales);
  ASSERT_EQ(table.size(), 25u);
  const auto& en = table.at("en");
  ASSERT_EQ(en.size(), 17u);
  const std::vector<std::string> sentences = {"Please enter a valid username", "Something went wrong",
                                              "The requested resource doesn't exist", "Unauthorized request"};
  for (const auto& [locale, texts] : table) {
    SCOPED_TRACE(locale);
    EXPECT_EQ(texts.size(), 17u);
    for (const auto& [key, value] : en) {
      ASSERT_TRUE(texts.count(key)) << key;
      EXPECT_FALSE(texts.at(key).empty()) << key;
    }
    EXPECT_EQ(texts.at("Copyright"), en.at("Copyright"));
    EXPECT_EQ(texts.at("copyright_one_line"), "%{Copyright}. %{All rights reserved}.");
    EXPECT_NE(texts.at("Zorvik Tovek Log In").find("Zorvik Tovek"), std::string::npos);
    EXPECT_NE(texts.at("Log in to Zorvik Tovek").find("Zorvik Tovek"), std::string::npos);
    const std::string& error = texts.at("Error");
    const std::string colon = locale == "zh" || locale == "zh-TW" ? "：" : ":";
    EXPECT_TRUE(error.size() > colon.size() && error.compare(error.size() - colon.size(), colon.size(), colon) == 0)
        << error;
    for (const auto& [key, value] : texts) {
      if (key != "copyright_one_line") {
        EXPECT_EQ(value.find("%{"), std::string::npos) << key;
      }
    }
    if (locale == "en") continue;
    for (const auto& key : sentences) EXPECT_NE(texts.at(key), en.at(key)) << key;
    for (const auto& [key, value] : texts) {
      // "Password" is a loan word and "Error:" a shared spelling in some languages.
      if (key != "Copyright" && key != "copyright_one_line" && key != "Password" && key != "Error") {
        EXPECT_NE(value, en.at(key)) << key;
      }
    }
  }
  EXPECT_EQ(en.at("Please enter a valid username"), "Please enter a valid username.");
  EXPECT_EQ(en.at("Error"), "Error:");
}

}  // namespace
}  // namespace tovek::http::templates
