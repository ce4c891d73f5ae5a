#include "common/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace delvanook::text {
namespace {

constexpr char32_t BAD = REPLACEMENT_CHARACTER;

// Every walker in the toolkit must agree on where code points start, valid or not.
TEST(Text, DecodingTreatsEachInvalidByteAsOneReplacementCharacter) {
  struct Case {
    std::string input;
    std::u32string expected;
    bool valid;
  };
  const Case cases[] = {
      {"", U"", true},
      {"Az", U"Az", true},
      {"ж€😀", U"ж€😀", true},                         // two, three and four bytes
      {"\xEF\xBF\xBD", U"\uFFFD", true},               // U+FFFD written out is valid
      {"a\xFF" "b", {U'a', BAD, U'b'}, false},
      {"\x80" "a", {BAD, U'a'}, false},                // stray continuation byte
      {"\xE2\x82", {BAD}, false},                      // cut short at the end: one piece
      {"\xE2" "A", {BAD, U'A'}, false},                // continuation missing
      {"\xE2\x82" "A", {BAD, U'A'}, false},            // cut short by a letter: one piece
      {"\xC0\xAF", {BAD, BAD}, false},                 // overlong slash
      {"\xED\xA0\x80", {BAD, BAD, BAD}, false},        // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", {BAD, BAD, BAD, BAD}, false},  // above U+10FFFF
      {"Я\xD0", {U'Я', BAD}, false},                   // last character cut in half
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(decode(c.input), c.expected);
    EXPECT_EQ(codepoint_length(c.input), c.expected.size());
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(valid_utf8(c.input), encode(c.expected));
    std::size_t count = 0;
    for (std::size_t i = 0; i < c.input.size(); i = next_codepoint(c.input, i)) ++count;
    EXPECT_EQ(count, c.expected.size());
  }
}

TEST(Text, IncompleteTailIsWhatALaterPieceCanComplete) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", 0},
      {"abc", 0},
      {"\xD0\xBF", 0},                 // complete
      {"a\xD0", 1},                     // 2-byte lead alone
      {"a\xE2\x82", 2},                 // 3-byte sequence missing its last byte
      {"\xF0\x9F\x98", 3},             // 4-byte sequence missing its last byte
      {"\xF0\x9F\x98\x80", 0},         // complete emoji
      {"a\xBF", 0},                     // stray continuation: broken, not incomplete
      {"\xE0\x80", 0},                 // overlong start: can never become valid
      {"\xC0", 0},                      // never-valid lead
      {"\xD0\xBF\xD1", 1},
  };
  for (const auto& [utf8, tail] : cases) EXPECT_EQ(text::incomplete_utf8_tail(utf8), tail) << testing::PrintToString(utf8);
}

TEST(Text, WithoutReplacementCharactersDropsBrokenAndReplacedPieces) {
  EXPECT_EQ(text::without_replacement_characters("pus\xEF\xBF\xBD\xEF\xBF\xBD\xD1\x80ой"), "pusрой");
  EXPECT_EQ(text::without_replacement_characters("a\xFF\xD0" "b\xE2\x82"), "ab");
  EXPECT_EQ(text::without_replacement_characters("ok ✓"), "ok ✓");
}

TEST(Text, DecodeReportsWhereEachCodePointStarts) {
  std::vector<std::size_t> offsets;
  EXPECT_EQ(decode("aж\xFF😀", &offsets), (std::u32string{U'a', U'ж', BAD, U'😀'}));
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 3, 4, 8}));
  decode("", &offsets);
  EXPECT_EQ(offsets, std::vector<std::size_t>{0});
}

TEST(Text, CutsNeverSplitACharacter) {
  const std::string text = "Привет, 世界 😀!";
  struct Case {
    std::string input;
    std::size_t n;
    std::string first;
    std::string last;
  };
  const Case cases[] = {
      {text, 6, "Привет", " 世界 😀!"},
      {text, 12, "Привет, 世界 😀", "ривет, 世界 😀!"},
      {text, 13, text, text},
      {text, 100, text, text},
      {text, 0, "", ""},
      {"", 3, "", ""},
      {"a😀b", 2, "a😀", "😀b"},
      {"ab\xD0", 2, "ab", "b\xD0"},
      // The cut-short sequence is one code point; a cut never splits it.
      {"x\xE2\x82y", 2, "x\xE2\x82", "\xE2\x82y"},
      {"\xF0\x9F\x98" "a", 1, "\xF0\x9F\x98", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " / " + std::to_string(c.n));
    EXPECT_EQ(truncate_codepoints(c.input, c.n), c.first);
    EXPECT_EQ(last_codepoints(c.input, c.n), c.last);
  }
}

TEST(Text, CaseMappingUsesTheRootRules) {
  struct Case {
    std::string input;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"DOCKER Докер", "docker докер", "DOCKER ДОКЕР"},
      {"ЁЛКА Ѐ İ", "ёлка ѐ i̇", "ЁЛКА Ѐ İ"},  // no Turkish dotless-i rules
      {"straße", "straße", "STRASSE"},
      {"ẞ", "ß", "ẞ"},
      // Final sigma depends on context, so mixed text must not be mapped letter by letter.
      {"Мир ΣΑΣ", "мир σας", "МИР ΣΑΣ"},
      {"😀X", "😀x", "😀X"},
      {"A\xFF" "b", "a\uFFFD" "b", "A\uFFFD" "B"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(to_lower(c.input), c.lower);
    EXPECT_EQ(to_upper(c.input), c.upper);
  }
  EXPECT_EQ(to_lower_ascii("ÄBC Жz"), "Äbc Жz");
  EXPECT_TRUE(equals_ignoring_ascii_case("Auto", "aUTO"));
  EXPECT_FALSE(equals_ignoring_ascii_case("auto", "autos"));
  EXPECT_FALSE(equals_ignoring_ascii_case("Ж", "ж"));
}

TEST(Text, SimpleFoldingIsOneToOne) {
  EXPECT_EQ(fold_utf8("ẞ Straße ΣΑς Ёж"), "ß straße σασ ёж");
  EXPECT_EQ(fold(U'Ж'), U'ж');
  EXPECT_EQ(fold(std::u32string_view(U"AΣ")), U"aσ");
  EXPECT_EQ(fold_utf8("a\xFF"), "a\uFFFD");
}

TEST(Text, TrimmingKnowsUnicodeAndAsciiWhiteSpace) {
  struct Case {
    std::string input;
    std::string unicode;  // trim
    std::string ascii;    // trim_ascii
  };
  const Case cases[] = {
      {"  a b \t\n", "a b", "a b"},
      {"\f\vx\r", "x", "x"},
      {"\u00A0слово\u3000", "слово", "\u00A0слово\u3000"},
      {"\x1Cx\x1F", "x", "\x1Cx\x1F"},  // Python's isspace counts the separators
      {"ж\u2003", "ж", "ж\u2003"},
      {" a\xFF ", "a\xFF", "a\xFF"},    // an invalid byte is not space
      {" \u2028 ", "", "\u2028"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim(c.input), c.unicode);
    EXPECT_EQ(trim_ascii(c.input), c.ascii);
    EXPECT_EQ(is_blank(c.input), c.unicode.empty());
  }
  EXPECT_EQ(ltrim("\u00A0 a "), "a ");
  EXPECT_EQ(rtrim("\u00A0 a \u00A0"), "\u00A0 a");
  EXPECT_EQ(rstrip_chars("Да?!.", U".,!?"), "Да");
  EXPECT_EQ(rstrip_chars("?.", U".?"), "");
  EXPECT_EQ(rstrip_chars("a…", U"."), "a…");
}

TEST(Text, SplitAndJoin) {
  const std::string words = "  a\u00A0b\tв \n";
  EXPECT_EQ(split_whitespace(words), (std::vector<std::string>{"a", "b", "в"}));
  EXPECT_EQ(split_ascii_whitespace(words), (std::vector<std::string>{"a\u00A0b", "в"}));
  EXPECT_TRUE(split_whitespace(" \u3000 ").empty());
  EXPECT_TRUE(split_ascii_whitespace("").empty());

  EXPECT_EQ(split_lines("a\n\nb\n"), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(split_lines(""), std::vector<std::string_view>{""});

  const std::vector<std::string> parts = {"a", "", "b"};
  EXPECT_EQ(join(parts, ", "), "a, , b");
  EXPECT_EQ(join(std::span(parts).subspan(2), "\n"), "b");
  EXPECT_EQ(join({}, "x"), "");

  EXPECT_TRUE(contains_any("out of memory (oom)", {"timeout", "oom"}));
  EXPECT_FALSE(contains_any("OOM", {"oom"}));
  EXPECT_FALSE(contains_any("anything", {}));
}

}  // namespace
}  // namespace delvanook::text
