/*
 * Feeds transcripts to the hallucination filter and checks both the cleaned text and the list of
 * what was taken out. The tables show the effects of filtering: known phrases are removed, loops
 * collapse, and a remainder that is too short is dropped. A second table covers the yes-or-no
 * judgement, which weighs the text against the recogniser's probabilities. The fixture classes
 * share one constant filter, and the last tests use long or malformed input.
 */
#include "core/asr/filters/hallucination_filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/text.h"

namespace delvanook {
namespace {

class HallucinationFilterTest : public ::testing::Test {
 protected:
  // Built on first use and kept for the whole run. Sharing is possible because the tests reach it
  // only through a const reference.
  static const HallucinationFilter& filter() {
    static const HallucinationFilter instance;
    return instance;
  }
};

// Pins the table sizes, so adding or dropping a phrase means updating the counts here. A phrase in
// the bag must be lower case and must also be in KNOWN_HALLUCINATIONS; adding it to the bag alone
// fails the lookup.
TEST_F(HallucinationFilterTest, TablesHaveTheirSizes) {
  EXPECT_EQ(filter().exact_phrase_count(), 34u);
  EXPECT_EQ(filter().search_phrase_count(), 132u);
  EXPECT_EQ(KNOWN_HALLUCINATIONS.size(), 199u);
  for (std::string_view phrase : HallucinationFilter::BAG_OF_HALLUCINATIONS) {
    EXPECT_EQ(text::to_lower(phrase), phrase);
    EXPECT_TRUE(KNOWN_HALLUCINATIONS.count(std::string(phrase))) << phrase;
  }
}

// removed lists the records in the order the filter makes them. An empty list also means that
// had_hallucinations must be false.
struct FilterCase {
  const char* input;
  const char* expected;
  std::vector<std::string> removed;
};

class FilterCases : public HallucinationFilterTest,
                    public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterCases, CleansText) {
  const FilterCase& c = GetParam();
  FilterResult result = filter().filter(c.input);
  EXPECT_EQ(result.text, c.expected);
  EXPECT_EQ(result.removed_phrases, c.removed);
  EXPECT_EQ(result.had_hallucinations, !c.removed.empty());
}

// A loop needs three full copies, separator included. "это тест, " three times collapses, but
// without a separator at the end the last copy is incomplete and the text stays. Five "ну вот" are
// four copies with a space, cut to one, plus the last without it, so two remain. The 42 letters of
// "abc" are three units of 12, cut to one, and 6 left over, giving 18. Four "да" stay, as the unit
// is too short. A too_short record quotes the input with its outer spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterCases,
    ::testing::Values(
        FilterCase{"", "", {}},
        FilterCase{"   \n ", "", {}},
        FilterCase{"Thank you.", "", {"Thank you", "too_short: Thank you."}},
        FilterCase{"  СУБТИТРЫ!!  ", "", {"СУБТИТРЫ", "too_short:   СУБТИТРЫ!!  "}},
        FilterCase{"Thank you, that helps", "Thank you, that helps", {}},
        FilterCase{"Ну всё, спасибо за просмотр", "Ну всё,", {"спасибо за просмотр"}},
        FilterCase{"Ну всё, СПАСИБО ЗА ПРОСМОТР. Пока", "Ну всё, . Пока", {"СПАСИБО ЗА ПРОСМОТР"}},
        // A phrase inside a longer word is not a phrase.
        FilterCase{"неподписывайтесь", "неподписывайтесь", {}},
        // Every occurrence goes, the first one is recorded.
        FilterCase{"Please subscribe, then please subscribe again", ", then again",
                   {"Please subscribe"}},
        // A phrase ending in a full stop needs a word character right after it.
        FilterCase{"ok thanks. thanks. done", "ok thanks. thanks. done", {}},
        FilterCase{"ok thanks. thanks.done", "ok done", {"thanks. thanks."}},
        FilterCase{"это тест, это тест, это тест, ", "это тест,", {"loop: это тест, ..."}},
        FilterCase{"это тест это тест это тест", "это тест это тест это тест", {}},
        FilterCase{"ладно ладно ладно", "ладно", {"loop: ладно..."}},
        FilterCase{"Ладно ладно ЛАДНО, хорошо", "Ладно, хорошо", {"loop: Ладно..."}},
        FilterCase{"ладно ладно ладно ладно", "ладно ладно", {"loop: ладно..."}},
        FilterCase{"да да да да", "да да да да", {}},
        FilterCase{"ну вот ну вот ну вот ну вот ну вот", "ну вот ну вот", {"loop: ну вот ..."}},
        FilterCase{"abcabcabcabcabcabcabcabcabcabcabcabcabcabc tail",
                   "abcabcabcabcabcabc tail", {"loop: abcabcabcabc..."}},
        FilterCase{"я", "", {"too_short: я"}},
        FilterCase{"thanks for watching! Ok", "! Ok", {"thanks for watching"}}));

TEST_F(HallucinationFilterTest, TooShortAfterRemovalKeepsTheInputInTheRecord) {
  FilterResult result = filter().filter("thanks for watching!");
  EXPECT_EQ(result.text, "");
  ASSERT_EQ(result.removed_phrases.size(), 2u);
  // Only "!" is left once the phrase is gone, yet the record quotes the whole input so that the
  // dropped text can be traced.
  EXPECT_EQ(result.removed_phrases[1], "too_short: thanks for watching!");
}

TEST_F(HallucinationFilterTest, LongRepeatedUnitIsCutToThirtyCharacters) {
  // The unit is 42 characters with its trailing space. Three copies collapse to one, and the space
  // at the end is trimmed from the result.
  const std::string unit = "раз два три четыре пять шесть семь восемь ";
  FilterResult result = filter().filter(unit + unit + unit);
  EXPECT_EQ(result.text, "раз два три четыре пять шесть семь восемь");
  ASSERT_FALSE(result.removed_phrases.empty());
  // The limit of 30 counts code points, not bytes; Cyrillic letters take two bytes each, so a byte
  // cut would keep about half as much.
  EXPECT_EQ(result.removed_phrases[0], "loop: " + text::truncate_codepoints(unit, 30) + "...");
}

struct LikelyCase {
  const char* text;
  double avg_logprob;
  double no_speech_prob;
  bool expected;
};

class LikelyCases : public HallucinationFilterTest,
                    public ::testing::WithParamInterface<LikelyCase> {};

TEST_P(LikelyCases, Judges) {
  const LikelyCase& c = GetParam();
  EXPECT_EQ(filter().is_likely_hallucination(c.text, 3.0, c.avg_logprob, c.no_speech_prob),
            c.expected)
      << c.text << " " << c.avg_logprob << " " << c.no_speech_prob;
}

// The limits are strict. An average log probability of -1.5 is still accepted and -1.6 is not. A
// weaker -0.6 is enough only when the no-speech probability is above 0.6: 0.7 is flagged and
// exactly 0.6 is not. With 0.0 for both, the text alone decides: 19 / 22 is about 0.86, while 19 /
// 31 is about 0.61.
INSTANTIATE_TEST_SUITE_P(
    Table, LikelyCases,
    ::testing::Values(LikelyCase{"hello", -1.6, 0.0, true}, LikelyCase{"hello", -1.4, 0.0, false},
                      LikelyCase{"hello", -0.6, 0.7, true}, LikelyCase{"hello", -0.4, 0.7, false},
                      LikelyCase{"hello", -0.6, 0.6, false}, LikelyCase{"hello", -1.5, 0.0, false},
                      LikelyCase{"", 0.0, 0.0, false}, LikelyCase{"  Thank you!  ", 0.0, 0.0, true},
                      LikelyCase{"Спасибо за просмотр!", 0.0, 0.0, true},
                      // The phrase is 19 of 22 characters (more than 0.7).
                      LikelyCase{"ну спасибо за просмотр", 0.0, 0.0, true},
                      // 19 of 31 characters: the phrase is not most of the text.
                      LikelyCase{"Мы обсудили спасибо за просмотр", 0.0, 0.0, false}));

// Case and closing punctuation are ignored, but any further word makes the text unknown, and empty
// text never matches.
TEST_F(HallucinationFilterTest, KnownHallucinationsAreWholeTextOnly) {
  EXPECT_TRUE(is_known_hallucination("Goodbye!"));
  EXPECT_TRUE(is_known_hallucination("ПОДПИСКА."));
  EXPECT_TRUE(is_known_hallucination("thanks for watching"));
  EXPECT_FALSE(is_known_hallucination("goodbye everyone"));
  EXPECT_FALSE(is_known_hallucination(""));
}

TEST_F(HallucinationFilterTest, AdversarialInputFinishes) {
  // Long texts made to defeat naive repetition search: near-repeats that fail
  // late, one long word, white-space runs and an unbroken run of one letter.
  std::vector<std::string> inputs;
  std::string near;
  // The words share ten letters and then differ in their number, so a comparison runs on for a
  // while before it fails.
  for (int i = 0; near.size() < 20000; ++i) near += "aaaaaaaaaa" + std::to_string(i) + " ";
  inputs.push_back(near);
  inputs.push_back(std::string(20000, 'x'));
  inputs.push_back(std::string(10000, ' ') + "thanks for watching" + std::string(10000, ' '));
  std::string distinct;
  for (int i = 0; distinct.size() < 20000; ++i) distinct += "слово" + std::to_string(i * 7919) + " ";
  inputs.push_back(distinct);
  for (const std::string& input : inputs) {
    FilterResult result = filter().filter(input);
    // Holds because these inputs are valid UTF-8; repairing a broken byte can lengthen the text,
    // as the next test shows.
    EXPECT_LE(result.text.size(), input.size());
    // Called only to see that it returns on long input; its answer does not matter here.
    filter().is_likely_hallucination(input, 1.0);
  }
  // The one-letter run collapses to a short unit.
  EXPECT_LT(filter().filter(std::string(20000, 'x')).text.size(), 40u);
}

TEST_F(HallucinationFilterTest, InvalidUtf8IsHandled) {
  // Each invalid byte becomes its own three-byte U+FFFD. The phrase after them is still found and
  // removed, along with the space before it.
  FilterResult result = filter().filter("ok \xff\xfe спасибо за просмотр");
  EXPECT_EQ(result.text, "ok \xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace delvanook
