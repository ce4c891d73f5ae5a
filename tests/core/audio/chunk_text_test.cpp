// Duplicate-word removal across the chunk overlap and grouping words by speaker.
#include <gtest/gtest.h>

#include "core/audio/chunk_text.h"

namespace delvanook {
namespace {

TEST(OverlapRemoval, RemovesTheRepeatedWords) {
  struct Case {
    const char* previous;
    const char* current;
    const char* expected;
  };
  const Case cases[] = {
      {"мы пошли в парк и", "в парк и там гуляли", "там гуляли"},
      // Everything up to the end of the matched window goes, including words before it.
      {"мы пошли в парк и", "ну в парк и там", "там"},
      {"мы пошли в парк и", "совсем другое дело", "совсем другое дело"},
      // Case and edge punctuation do not matter; near spellings of long words match.
      {"Оно Упало.", "«упала» на пол", "на пол"},
      {"we use Kubernetes daily", "kubernetes, daily we deploy", "we deploy"},
      // Short words must be equal.
      {"дом", "дам тебе", "дам тебе"},
      {"the cat", "the cot sat", "the cot sat"},
      // Whole text repeated: nothing left.
      {"раз два три", "раз два три", ""},
      {"", "новый текст", "новый текст"},
      {"старый текст", "", ""},
      // Spaces are normalised only when something was removed.
      {"a b", "x  y", "x  y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.previous) + " | " + c.current);
    EXPECT_EQ(remove_overlap(c.previous, c.current), c.expected);
  }
}

TEST(OverlapRemoval, LongWindowsNeedEightyPercentAndTheirFirstWord) {
  // Five words, four matching: accepted (max(2, floor(0.8 * 5)) = 4) with the first pair matching.
  EXPECT_EQ(remove_overlap("один два три четыре пять", "один два ТРИ четыре шесть дальше"), "дальше");
  // One word of three matching is not enough, and no shorter tail matches.
  EXPECT_EQ(remove_overlap("alpha beta gamma", "alpha zzz yyy rest"), "alpha zzz yyy rest");
  // The first pair must match: the three-word window at the start is refused, the
  // two-word one after it is taken.
  EXPECT_EQ(remove_overlap("x1 b2 c3", "y0 b2 c3 d4"), "d4");
}

TEST(OverlapRemoval, WordsMatchByLength) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  const Case cases[] = {
      {"упало", "упала", true},     {"кот", "кит", false},       {"кот", "Кот,", true},
      {"дома", "дома!", true},      {"дома", "дамы", false},     {"рука", "руки", true},
      {"python", "pyton", true},    {"питон", "пифон", true},    {"машина", "мишени", false},
      {"—", "-", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(overlap_words_match(c.a, c.b), c.match) << c.a << " / " << c.b;
  EXPECT_EQ(normalize_overlap_word("«Привет!»"), "привет");
}

TEST(SpeakerGrouping, AssignsWordsByTheirMidpoint) {
  const std::vector<DiarizedSegment> turns = {{0.0, 1.0, 0}, {1.0, 2.0, 1}, {3.0, 4.0, 0}};
  const std::vector<WordTiming> words = {
      {" hello", 0.1, 0.5},  {" there", 0.6, 0.9},  // speaker 0
      {" general", 1.1, 1.5},                       // speaker 1
      {" kenobi", 2.0, 2.06},                       // midpoint 2.03: the turn it touches within 0.05 s
      {" near", 2.1, 2.2},                          // midpoint 2.15: within 0.25 s but no overlap, left out
      {" lost", 2.6, 2.8},                          // midpoint 2.7: no turn near, left out
      {" again", 3.2, 3.4},
  };
  EXPECT_EQ(group_words_by_speaker(words, turns),
            (std::vector<std::string>{"[Speaker 1]: hello there", "[Speaker 2]: general kenobi", "[Speaker 1]: again"}));
  EXPECT_TRUE(group_words_by_speaker(words, {}).empty());
  EXPECT_EQ(speaker_label(2, "text"), "[Speaker 3]: text");
}

}  // namespace
}  // namespace delvanook
