/*
 * Checks the translation layer: lookup and placeholder filling, the choice of language by name or
 * by locale, and the consistency of the string table itself. Language and locale port are
 * process-wide state, so tests that touch them use a fixture that resets both before and after.
 * The "auto" tests first switch to the language they don't expect, then bind a locale or set the
 * environment, and only then call `set_language("auto")`. The table tests walk the entries
 * directly and need no language.
 */
#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging.h"
#include "core/i18n/i18n.h"
#include "platform/reference/fixed_locale.h"
#include "ports/registry.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

// The active language is process-wide: every test starts in English with no locale port.
class I18nTest : public testing::Test {
 protected:
  void SetUp() override {
    detail::reset_registry_for_tests();
    set_language("en");
  }
  void TearDown() override {
    detail::reset_registry_for_tests();
    set_language("en");
  }
  // A later call replaces the provider bound before it, which lets one test go through several
  // tags.
  void bind_locale(const std::string& tag) {
    register_locale_provider(std::make_shared<reference::FixedLocale>(tag));
  }
};

TEST_F(I18nTest, FillsPlaceholderInBothLanguages) {
  EXPECT_EQ(t("state_idle", {{"hotkey", "LShift+RShift"}}), "Ready (LShift+RShift)");
  set_language("ru");
  EXPECT_EQ(t("state_idle", {{"hotkey", "LShift+RShift"}}), "Готов (LShift+RShift)");
  EXPECT_EQ(t("file_done_body", {{"name", "a.mp3"}, {"duration", "1:05"}, {"dest", "/tmp/a.md"}}),
            "a.mp3 (1:05) — сохранено в /tmp/a.md");
}

TEST_F(I18nTest, WithoutValuesTextKeepsItsBraces) {
  EXPECT_EQ(t("state_idle"), "Ready ({hotkey})");
  EXPECT_EQ(t("state_idle", {}), "Ready ({hotkey})");
}

TEST_F(I18nTest, MissingKeyYieldsTheKey) {
  EXPECT_EQ(t("no_such_key"), "no_such_key");
  // The key returned for a missing entry is still treated as a text, so its placeholders are
  // filled.
  EXPECT_EQ(t("hello {name}", {{"name", "Ann"}}), "hello Ann");
  EXPECT_EQ(t("", {{"name", "Ann"}}), "");
}

struct FillCase {
  const char* text;
  NamedValues values;
  const char* expected;
};

// A placeholder is a plain name between braces. "{a b}" and "{a:02d}" are no such names and stay
// as written, while "{{a}}" has its inner "{a}" replaced and keeps the outer braces, giving "{x}".
TEST(FillPlaceholdersTest, SubstitutesInOnePass) {
  const FillCase cases[] = {
      // Inserted values are never parsed again.
      {"{name}: {error}", {{"name", "{error}"}, {"error", "disk {full}"}}, "{error}: disk {full}"},
      // Placeholders without a value stay as written.
      {"{name} ({duration})", {{"name", "a"}}, "a ({duration})"},
      {"{a}{a}", {{"a", "x"}}, "xx"},
      {"{} {", {{"a", "x"}}, "{} {"},
      {"{a b} {a:02d} {{a}}", {{"a", "x"}}, "{a b} {a:02d} {x}"},
      {"}{a", {{"a", "x"}}, "}{a"},
      {"Ошибка: {msg}", {{"msg", "нет"}}, "Ошибка: нет"},
      {"{msg}", {{"msg", ""}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_placeholders(c.text, c.values), c.expected) << c.text;
}

// An unknown value is ignored rather than falling back to English: "de" after "ru" leaves "ru"
// active.
TEST_F(I18nTest, SetLanguageAcceptsOnlyKnownValues) {
  set_language("ru");
  EXPECT_EQ(get_language(), "ru");
  set_language("de");
  EXPECT_EQ(get_language(), "ru");
  set_language("RU");
  EXPECT_EQ(get_language(), "ru");
  set_language("en");
  EXPECT_EQ(get_language(), "en");
  EXPECT_EQ(t("menu_exit"), "Exit");
}

TEST_F(I18nTest, UnknownLanguageIsLogged) {
  test::TempDir logs;
  LoggingOptions options;
  options.log_dir = logs.path();
  options.console = false;
  const auto file = setup_logging(options);
  set_language("ru");
  set_language("de");
  // Logging is shut down before the file is read, so the check doesn't depend on lines still
  // waiting to be written.
  shutdown_logging();
  const std::string log = test::read_text(file);
  EXPECT_NE(log.find("i18n - INFO - i18n: active language = ru"), std::string::npos) << log;
  EXPECT_NE(log.find("i18n - WARNING - i18n: unknown language 'de', keeping 'ru'"), std::string::npos)
      << log;
}

struct TagCase {
  const char* tag;
  const char* expected;
};

// Language names in either case, with "-" or "_", and the long Windows form all select Russian.
// Related languages such as uk and be don't, and an empty tag gives English.
const TagCase TAG_CASES[] = {
    {"ru-RU", "ru"}, {"ru", "ru"},    {"RU_ru", "ru"},    {"Russian_Russia.1251", "ru"},
    {"en-US", "en"}, {"uk-UA", "en"}, {"be-BY", "en"},    {"", "en"},
};

TEST_F(I18nTest, AutoFollowsTheLocalePort) {
  for (const auto& c : TAG_CASES) {
    // Starts from the opposite language, so "auto" has to make a real change: for "ru-RU" the test
    // begins in English.
    set_language(std::string(c.expected) == "ru" ? "en" : "ru");
    bind_locale(c.tag);
    set_language("auto");
    EXPECT_EQ(get_language(), c.expected) << c.tag;
  }
}

TEST_F(I18nTest, AutoUsesProcessLocaleWhenPortIsNotBound) {
  const std::pair<const char*, const char*> cases[] = {
      {"ru_RU.UTF-8", "ru"}, {"uk_UA.UTF-8", "en"}, {"C", "en"}};
  for (const auto& [locale, expected] : cases) {
    // LC_ALL takes precedence over LC_CTYPE and LANG, so the settings of the machine running the
    // test don't affect the result.
    test::ScopedEnv all("LC_ALL", locale);
    set_language(std::string(expected) == "ru" ? "en" : "ru");
    set_language("auto");
    EXPECT_EQ(get_language(), expected) << locale;
  }
  test::ScopedEnv all("LC_ALL", nullptr);
  test::ScopedEnv ctype("LC_CTYPE", nullptr);
  test::ScopedEnv lang("LANG", nullptr);
  test::ScopedEnv language("LANGUAGE", nullptr);
  // Russian is set first so that the English result must come from "auto" and not from the state
  // left by the loop.
  set_language("ru");
  set_language("auto");
  EXPECT_EQ(get_language(), "en");
}

TEST(StringTableTest, HasEveryEntryOnceWithBothTexts) {
  const auto table = string_table();
  // The exact count has to be changed together with the table whenever an entry is added or
  // removed.
  EXPECT_EQ(table.size(), 69u);
  std::set<std::string_view> keys;
  for (const auto& entry : table) {
    // `insert` reports false in `second` for a key already present, which exposes duplicates.
    EXPECT_TRUE(keys.insert(entry.key).second) << entry.key;
    EXPECT_FALSE(entry.en.empty()) << entry.key;
    EXPECT_FALSE(entry.ru.empty()) << entry.key;
  }
  for (const char* key : {"status_prefix", "speaker_unknown", "overlay_countdown_go",
                          "file_failed_body", "onboarding_mic_body", "menu_voice_enroll"}) {
    EXPECT_TRUE(keys.count(key)) << key;
  }
}

TEST(StringTableTest, RussianAndEnglishTextsHaveTheSamePlaceholders) {
  // A placeholder name new to the table must be added here as well, so a misspelt name fails even
  // when both languages share the mistake.
  const std::set<std::string> known = {"hotkey", "state", "msg",  "path", "name",
                                       "duration", "dest", "error", "n"};
  for (const auto& entry : string_table()) {
    auto en = placeholder_names(entry.en);
    auto ru = placeholder_names(entry.ru);
    // Word order differs between the languages, so the names are compared sorted.
    std::sort(en.begin(), en.end());
    std::sort(ru.begin(), ru.end());
    EXPECT_EQ(en, ru) << entry.key;
    for (const auto& name : en) EXPECT_TRUE(known.count(name)) << entry.key << ": " << name;
  }
}

TEST_F(I18nTest, TranslatesWhileLanguageChangesOnAnotherThread) {
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    for (int i = 0; i < 200; ++i) set_language(i % 2 ? "ru" : "en");
    done = true;
  });
  // The body runs at least once even if the other thread finishes first. The checks are EXPECT,
  // not ASSERT: an early return would destroy a thread that is still joinable and end the process.
  do {
    const std::string text = t("state_error");
    EXPECT_TRUE(text == "Error" || text == "Ошибка") << text;
  } while (!done.load());
  switcher.join();
}

}  // namespace
}  // namespace delvanook
