// The character classes and case folding answer common code points without
// ICU; these tests hold every code point to ICU's own answer, and check the
// word vocabulary that the phrase prefilters rely on.
#include "core/asr/filters/unicode_text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "common/text.h"

namespace delvanook::text {
namespace {

TEST(UnicodeClassesTest, EveryCodePointAgreesWithIcu) {
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
    const auto c = static_cast<char32_t>(cp);
    const bool icu_word =
        cp == U'_' || (U_GET_GC_MASK(cp) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
    ASSERT_EQ(is_word(c), icu_word) << std::hex << cp;
    ASSERT_EQ(is_letter(c), (U_GET_GC_MASK(cp) & U_GC_L_MASK) != 0) << std::hex << cp;
    ASSERT_EQ(fold(c), static_cast<char32_t>(u_foldCase(cp, U_FOLD_CASE_DEFAULT))) << std::hex << cp;
    const bool icu_space =
        u_isUWhiteSpace(cp) || (cp >= 0x1C && cp <= 0x1F);  // Python's str.isspace adds these
    ASSERT_EQ(is_space(c), icu_space) << std::hex << cp;
  }
}

TEST(WordVocabularyTest, FindsWholeWordsWhateverTheirCase) {
  WordVocabulary vocabulary;
  const std::vector<std::size_t> phrase = vocabulary.add_words_of(fold_utf8("спасибо за просмотр"));
  ASSERT_EQ(phrase.size(), 3u);
  const std::size_t thanks = vocabulary.add("thanks");
  const std::size_t dont = vocabulary.add("don");
  EXPECT_EQ(vocabulary.add("за"), phrase[1]);  // an existing word keeps its id
  EXPECT_EQ(vocabulary.size(), 5u);

  const std::vector<bool> present = vocabulary.find_in("Ну, СПАСИБО за Просмотр! Don't.");
  EXPECT_TRUE(all_present(present, phrase));
  EXPECT_TRUE(present[dont]);  // "don't" is the words "don" and "t"
  EXPECT_FALSE(present[thanks]);

  // Inside a longer word a listed word does not count.
  const std::vector<bool> inside = vocabulary.find_in("заспасибо thanksgiving просмотры");
  EXPECT_FALSE(inside[phrase[0]]);
  EXPECT_FALSE(inside[phrase[2]]);
  EXPECT_FALSE(inside[thanks]);
  EXPECT_FALSE(all_present(inside, phrase));

  // Words at the very start and end, and after broken bytes.
  const std::vector<bool> edges = vocabulary.find_in("thanks\xFFза");
  EXPECT_TRUE(edges[thanks]);
  EXPECT_TRUE(edges[phrase[1]]);
}

}  // namespace
}  // namespace delvanook::text
