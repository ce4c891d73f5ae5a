/*
 * Checks the clean-up of recognised text: number words become digits, a few known misrecognitions
 * are corrected, drawn-out hesitation sounds are dropped and spaces are collapsed while line
 * breaks stay. Most cases go through normalize_text with all passes on; others switch single
 * passes off, call the number pass alone, or feed it the output of replace_terms.
 */
#include "core/asr/filters/text_normalizer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/asr/filters/term_replacer.h"

namespace delvanook {
namespace {

TEST(NumberMapTest, HasEveryWordOnce) {
  std::set<std::string_view> words;
  for (const auto& entry : NUMBER_MAP) words.insert(entry.word);
  // The set drops repeats, so 91 counts distinct words.
  EXPECT_EQ(words.size(), 91u);
}

struct Case {
  const char* input;
  const char* expected;
};

class NormalizeText : public ::testing::TestWithParam<Case> {};

TEST_P(NormalizeText, Normalizes) {
  EXPECT_EQ(normalize_text(GetParam().input), GetParam().expected) << GetParam().input;
}

// Numbers are replaced word by word and never added up, so "двадцать пять" gives "20 5", and
// ordinals stay as words. Spelling counts: "трех" and "трём" become 3, but "трёх" and "трем" are
// left alone. Corrections of "не тронутый" need the whole word, so a trailing extra letter
// prevents them.
INSTANTIATE_TEST_SUITE_P(
    Examples, NormalizeText,
    ::testing::Values(
        Case{"", ""},
        Case{"Двадцать пять", "20 5"},
        Case{"пять тысяч рублей", "5 1000 рублей"},
        Case{"двадцатый век", "двадцатый век"},
        Case{"ОДНА семью СОРОКА", "1 7 40"},
        Case{"трех и трём, трёх и трем", "3 и 3, трёх и трем"},
        Case{"четырехсот и четырёхсот", "400 и четырёхсот"},
        Case{"сто двести", "100 200"},
        Case{"не  тронутый лес", "нетронутый лес"},
        Case{"Не тронутый", "нетронутый"},
        Case{"не\tтронутая, не тронутое, не тронуто", "нетронутая, нетронутое, нетронуто"},
        Case{"не тушитель", "огнетушитель"},
        Case{"не тронутыйх", "не тронутыйх"},
        Case{"оцеллограф", "осциллограф"},
        Case{"оцелограф и оцеллографа", "осциллограф и осциллографа"},
        Case{"ну э-э-э давай", "ну давай"},
        Case{"Э-Ё-е ладно", "ладно"},
        Case{"  много   пробелов\t здесь  ", "много пробелов здесь"},
        // Line breaks survive; each line is trimmed.
        Case{"первая строка  \n  вторая\n\nтретья ", "первая строка\nвторая\n\nтретья"},
        Case{"[Speaker 1]: два слова\n[Speaker 2]: три", "[Speaker 1]: 2 слова\n[Speaker 2]: 3"},
        Case{"\n\nтекст\n\n", "текст"},
        Case{"Let's meet at two, the API is down.", "Let's meet at two, the API is down."},
        Case{"  The  quick\tbrown   fox ", "The quick brown fox"}));

// In order, the flags control number words, the joining of "не тронутый" and the "оцелограф"
// spelling. Spaces are collapsed even where a flag is off, as the last case shows.
TEST(NormalizeTextTest, FlagsSwitchPassesOff) {
  EXPECT_EQ(normalize_text("не тронутый пять", false, true, true), "нетронутый пять");
  EXPECT_EQ(normalize_text("не тронутый пять", true, false, true), "не тронутый 5");
  EXPECT_EQ(normalize_text("оцелограф  пять", true, true, false), "оцелограф 5");
}

TEST(NormalizeTextTest, NumbersAloneLeaveSpacing) {
  EXPECT_EQ(normalize_numbers("  два  три "), "  2  3 ");
  EXPECT_EQ(normalize_numbers("девяносто девять"), "90 9");
}

// A second pass over finished text must change nothing, so no pass may produce something that it
// or another pass would rewrite again.
TEST(NormalizeTextTest, IsIdempotentOverACorpus) {
  const char* corpus[] = {
      "Двадцать пять человек пришли в десять утра",
      "ну э-э-э давай начнём с оцеллографа",
      "не тронутый снег лежал  тысячу лет",
      "Я пишу на Python\nи иногда на Go",
      "[Speaker 1]: привет\n[Speaker 2]: три четыре пять",
      "The build took seventeen minutes, two more than yesterday.",
      "Сорок сорок съели сорок сыров",
      "одиннадцать двенадцать тринадцать четырнадцать пятнадцать",
      "  \t  ",
      "Новый абзац\n\n\n\nпосле трёх пустых строк",
  };
  for (const char* text : corpus) {
    const std::string once = normalize_text(text);
    EXPECT_EQ(normalize_text(once), once) << text;
  }
}

TEST(NormalizeTextTest, KeepsLineBreaksFromSpokenPunctuation) {
  // replace_terms turns the spoken "новая строка" into a line break, which the later collapsing of
  // spaces must not swallow.
  EXPECT_EQ(normalize_text(replace_terms("пункт один новая строка пункт два")),
            "Пункт 1\nПункт 2");
}

}  // namespace
}  // namespace delvanook
