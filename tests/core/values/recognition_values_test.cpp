/*
 * Checks the text spellings of the recognition settings and the rules that pick a speech backend.
 * Text goes through a parse function to an enum value and back through to_string, while unknown
 * text gives nullopt or, through one helper, auto detection. A table then feeds a configured
 * backend, a language mode and a GPU flag to resolve_backend. The tests share no state, so their
 * order does not matter.
 */
#include "core/values/recognition_values.h"

#include <gtest/gtest.h>

namespace delvanook {
namespace {

// Every spelling the configuration file uses must survive a parse and a print unchanged.
TEST(RecognitionValues, ConfigurationSpellingsRoundTrip) {
  for (const char* text : {"auto", "ru", "en", "ru+en", "ru-en"})
    EXPECT_EQ(to_string(*parse_language_mode(text)), text);
  for (const char* text : {"cuda", "cpu", "auto"}) EXPECT_EQ(to_string(*parse_device(text)), text);
  for (const char* text :
       {"float16", "int8", "int8_float16", "int8_float32", "int8_bfloat16", "bfloat16", "float32", "default"})
    EXPECT_EQ(to_string(*parse_compute_type(text)), text);
  for (const char* text : {"fast", "cpu_fast", "balanced", "accurate"})
    EXPECT_EQ(to_string(*parse_quality_mode(text)), text);
  for (const char* text : {"transcribe", "translate"}) EXPECT_EQ(to_string(*parse_task(text)), text);
  for (const char* text : {"whisper", "gigaam", "hybrid", "cascade", "auto"})
    EXPECT_EQ(to_string(*parse_asr_backend(text)), text);
}

TEST(RecognitionValues, ParsersTrimFoldCaseAndRefuseUnknownText) {
  EXPECT_EQ(parse_language_mode(" RU+EN "), LanguageMode::ru_en);
  EXPECT_EQ(parse_device("CPU"), Device::cpu);
  // "auto" is accepted as a compute type too, although it is not among the spellings that must
  // print back unchanged.
  EXPECT_EQ(parse_compute_type("auto"), ComputeType::default_stored);
  EXPECT_EQ(parse_language_mode("de"), std::nullopt);
  EXPECT_EQ(parse_language_mode(""), std::nullopt);
  EXPECT_EQ(parse_asr_backend("vosk"), std::nullopt);
  EXPECT_EQ(parse_task("summarise"), std::nullopt);
  // This helper never reports failure for bad text: unknown and empty input both fall back to auto
  // detection.
  EXPECT_EQ(language_mode_or_auto("nonsense"), LanguageMode::auto_detect);
  EXPECT_EQ(language_mode_or_auto(""), LanguageMode::auto_detect);
}

TEST(RecognitionValues, AllowedLanguagesPerMode) {
  // Auto detection gives an empty set, not the full list, so a membership test against it would
  // refuse every language.
  EXPECT_TRUE(allowed_languages(LanguageMode::auto_detect).empty());
  EXPECT_EQ(allowed_languages(LanguageMode::ru), (std::set<std::string>{"ru"}));
  EXPECT_EQ(allowed_languages(LanguageMode::en), (std::set<std::string>{"en"}));
  EXPECT_EQ(allowed_languages(LanguageMode::ru_en), (std::set<std::string>{"en", "ru"}));
  EXPECT_EQ(allowed_languages(LanguageMode::translate), (std::set<std::string>{"en", "ru"}));
}

struct AutoCase {
  AsrBackend configured;
  LanguageMode mode;
  bool gpu;
  AsrBackend expected;
};

TEST(RecognitionValues, AutoBackendPicksWhisperForGpuOrEnglishElseGigaam) {
  // With auto_select a GPU gives whisper even for ru; without one, only ru and auto_detect go to
  // gigaam. The last two rows show that an explicit choice is returned as it stands: gigaam with
  // en and a GPU stays gigaam, where auto_select would give whisper.
  const AutoCase cases[] = {
      {AsrBackend::auto_select, LanguageMode::ru, false, AsrBackend::gigaam},
      {AsrBackend::auto_select, LanguageMode::auto_detect, false, AsrBackend::gigaam},
      {AsrBackend::auto_select, LanguageMode::ru, true, AsrBackend::whisper},
      {AsrBackend::auto_select, LanguageMode::en, false, AsrBackend::whisper},
      {AsrBackend::auto_select, LanguageMode::ru_en, false, AsrBackend::whisper},
      {AsrBackend::auto_select, LanguageMode::translate, false, AsrBackend::whisper},
      {AsrBackend::gigaam, LanguageMode::en, true, AsrBackend::gigaam},
      {AsrBackend::hybrid, LanguageMode::ru, false, AsrBackend::hybrid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_backend(c.configured, c.mode, c.gpu), c.expected)
        << to_string(c.configured) << " " << to_string(c.mode) << " gpu=" << c.gpu;
  }
  // Hybrid and cascade run on both engines, so both predicates must hold for them.
  EXPECT_TRUE(uses_whisper(AsrBackend::hybrid) && uses_gigaam(AsrBackend::hybrid));
  EXPECT_TRUE(uses_whisper(AsrBackend::cascade) && uses_gigaam(AsrBackend::cascade));
  EXPECT_FALSE(uses_gigaam(AsrBackend::whisper));
  EXPECT_FALSE(uses_whisper(AsrBackend::gigaam));
}

}  // namespace
}  // namespace delvanook
