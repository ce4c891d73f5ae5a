/*
 * Exercises the regex wrapper through search and replace_all on UTF-8 text, most of it Cyrillic. A
 * pattern is compiled in the constructor, which throws on bad syntax, while a match that hits the
 * limit is reported as no match. The last test checks the UTF-8 repair helper instead.
 */
#include "core/asr/filters/pcre2_pattern.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/asr/filters/unicode_text.h"

namespace delvanook {
namespace {

TEST(Pcre2PatternTest, WordClassesAndCaseWorkOnCyrillic) {
  Pcre2Pattern pattern("\\bпривет\\b", REGEX_CASELESS, "test");
  EXPECT_TRUE(pattern.search("Ну, ПРИВЕТ!").has_value());
  EXPECT_FALSE(pattern.search("приветствую").has_value());
  EXPECT_EQ(pattern.replace_all("Привет и привет", "X"), "X и X");
}

TEST(Pcre2PatternTest, GroupsAndOffsetsAreBytes) {
  Pcre2Pattern pattern("(\\w+)-(\\w+)", REGEX_NONE, "test");
  const std::string text = "до э-э после";
  auto match = pattern.search(text);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->group(text, 0), "э-э");
  EXPECT_EQ(match->group(text, 1), "э");
  // Each of the two Cyrillic letters takes two bytes and the space one, so the match begins at 5,
  // not 3.
  EXPECT_EQ(match->begin(), std::string("до ").size());
}

TEST(Pcre2PatternTest, EmptyMatchesAdvanceOverWholeCodePoints) {
  Pcre2Pattern pattern("x*", REGEX_NONE, "test");
  // x* matches empty before each letter and at the end, giving three dashes; stepping by single
  // bytes would cut ё in half.
  EXPECT_EQ(pattern.replace_all("ёж", "-"), "-ё-ж-");
}

TEST(Pcre2PatternTest, QuoteEscapesMetacharacters) {
  const std::string literal = "a.b*c(d)[e]{f}|g?h+i^j$k\\l";
  Pcre2Pattern pattern(Pcre2Pattern::quote(literal), REGEX_NONE, "test");
  EXPECT_TRUE(pattern.search("xx" + literal + "yy").has_value());
  // An unquoted dot would accept the X.
  EXPECT_FALSE(pattern.search("aXb*c(d)[e]{f}|g?h+i^j$k\\l").has_value());
}

TEST(Pcre2PatternTest, BadPatternThrows) {
  EXPECT_THROW(Pcre2Pattern("(unclosed", REGEX_NONE, "test"), std::invalid_argument);
}

TEST(Pcre2PatternTest, LimitCountsAsNoMatch) {
  // Exponential backtracking; the limit ends it and the search reports no match.
  Pcre2Pattern pattern("(a|aa)*(?:b|c)", REGEX_NONE, "test", 10'000);
  const std::string subject(40, 'a');
  EXPECT_FALSE(pattern.search(subject).has_value());
  EXPECT_TRUE(pattern.limit_reached());
  EXPECT_EQ(pattern.replace_all(subject, "x"), subject);
}

TEST(UnicodeTextTest, InvalidUtf8IsRepaired) {
  const std::string bad = std::string("ok\xff") + "ё";
  EXPECT_EQ(text::valid_utf8(bad), "ok\xEF\xBF\xBDё");
  EXPECT_EQ(text::valid_utf8("ёж"), "ёж");
}

}  // namespace
}  // namespace delvanook
