/*
 * Checks that utf8_chars turns a UTF-8 string into code points and yields one U+FFFD per byte it
 * cannot decode, then resumes at the next byte, so a stray 0xFF between two letters costs neither
 * of them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/paste/utf8_chars.h"

namespace delvanook {
namespace {

TEST(Utf8CharsTest, DecodesCodePointsAndReplacesMalformedBytes) {
  struct Case {
    std::string input;
    std::vector<char32_t> expected;
  };
  const Case cases[] = {
      {"", {}},
      {"Az", {0x41, 0x7A}},
      {"ж€😀", {0x436, 0x20AC, 0x1F600}},
      {"a\xFF" "b", {0x61, 0xFFFD, 0x62}},
      {"\xE2\x82", {0xFFFD, 0xFFFD}},              // cut short at the end
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},              // overlong slash
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // a UTF-16 surrogate
      {"\xE2" "A", {0xFFFD, 0x41}},                // continuation missing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_chars(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace delvanook
