// The hallucination filter finds loop candidates with its own repeat index and
// lets the loop patterns confirm them; these tests hold it to what plain
// pattern replacement over the whole text gives.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "core/asr/filters/hallucination_filter.h"
#include "core/asr/filters/pcre2_pattern.h"

namespace delvanook {
namespace {

// The loop steps of the filter done the plain way: each loop pattern in turn,
// every match replaced by its unit, then white space collapsed. Only valid
// for texts without stock phrases.
FilterResult reference_filter(const std::string& input) {
  FilterResult result;
  if (text::is_blank(input)) return result;
  std::string text = input;
  for (std::string_view source : HallucinationFilter::LOOP_PATTERNS) {
    const Pcre2Pattern pattern(source, REGEX_CASELESS | REGEX_DOTALL, "test");
    std::optional<std::string> first;
    text = pattern.replace_all(text, [&](const RegexMatch& m) {
      std::string unit(m.group(text, 1));
      if (!first) first = unit;
      return unit;
    });
    if (first) result.removed_phrases.push_back("loop: " + text::truncate_codepoints(*first, 30) + "...");
  }
  const std::vector<std::string> words = text::split_whitespace(text);
  text = text::join(words, " ");
  if (text::codepoint_length(text) < HallucinationFilter::MIN_VALID_LENGTH) {
    result.removed_phrases.push_back("too_short: " + text::truncate_codepoints(input, 30));
    text.clear();
  }
  result.text = text;
  result.had_hallucinations = !result.removed_phrases.empty();
  return result;
}

// Texts built from a few short pieces, some repeated several times in a row,
// in mixed case, so that loops of every kind occur, overlap and nest.
std::string random_text(std::mt19937& random) {
  static const std::vector<std::string> pieces = {
      "ab",   "Ab",   "aB",  "в",    "В",     "вгд",   " ",   "  ",    ", ",  "x",
      "ладно ", "ЛАДНО ", "Ладно", "ёж", "ЁЖ", "\n", "abc ", "q", "ß", "ẞ", "σ", "Σ", "ς"};
  std::string text;
  const std::size_t count = 1 + random() % 40;
  for (std::size_t k = 0; k < count; ++k) {
    std::string piece;
    const std::size_t parts = 1 + random() % 4;
    for (std::size_t p = 0; p < parts; ++p) piece += pieces[random() % pieces.size()];
    const std::size_t repeats = (random() % 3 == 0) ? 2 + random() % 5 : 1;
    for (std::size_t r = 0; r < repeats; ++r) text += piece;
  }
  return text;
}

TEST(LoopRemovalTest, MatchesPlainPatternReplacementOnRandomTexts) {
  const HallucinationFilter filter;
  std::mt19937 random(12345);
  int with_loops = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_text(random);
    const FilterResult expected = reference_filter(text);
    const FilterResult actual = filter.filter(text);
    ASSERT_EQ(actual.text, expected.text) << "input: [" << text << "]";
    ASSERT_EQ(actual.removed_phrases, expected.removed_phrases) << "input: [" << text << "]";
    ASSERT_EQ(actual.had_hallucinations, expected.had_hallucinations);
    if (!expected.removed_phrases.empty()) ++with_loops;
  }
  // The generator must produce loops often enough for the comparison to mean something.
  EXPECT_GT(with_loops, 1000);
}

TEST(LoopRemovalTest, MatchesPlainPatternReplacementOnLongUnitsAndRuns) {
  const HallucinationFilter filter;
  std::vector<std::string> inputs;
  // Units far apart in size, the copies split across long runs of one letter.
  inputs.push_back(std::string(500, 'a'));
  inputs.push_back(std::string(37, 'a') + "b" + std::string(37, 'a') + "b" + std::string(37, 'a') + "b");
  std::string unit;
  for (int i = 0; i < 70; ++i) unit += static_cast<char>('a' + (i * 7) % 26);
  inputs.push_back("start " + unit + unit + unit + " end");
  inputs.push_back(unit + unit + unit + unit + unit + "x" + unit + unit + unit);
  inputs.push_back("xy" + unit + unit + unit.substr(0, 69) + "Z");
  std::string nested;
  for (int i = 0; i < 4; ++i) nested += "раз раз раз два " + unit;
  inputs.push_back(nested + nested + nested);
  for (const std::string& text : inputs) {
    const FilterResult expected = reference_filter(text);
    const FilterResult actual = filter.filter(text);
    EXPECT_EQ(actual.text, expected.text) << "input: [" << text << "]";
    EXPECT_EQ(actual.removed_phrases, expected.removed_phrases) << "input: [" << text << "]";
  }
}

}  // namespace
}  // namespace delvanook
