// rtrim and rstrip_chars walk backward over well-formed code points and forward
// from a broken piece on; these tests hold them to a plain forward walk.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/text.h"

namespace delvanook::text {
namespace {

std::string_view forward_rstrip(std::string_view utf8, bool (*strip)(char32_t)) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const Codepoint c = decode_at(utf8, i);
    if (!strip(c.value)) end = c.next;
    i = c.next;
  }
  return utf8.substr(0, end);
}

bool trailing_punct(char32_t cp) { return std::u32string_view(U".,!\uFFFD").find(cp) != std::u32string_view::npos; }

TEST(TextTrimTest, BackwardWalkMatchesForwardWalkOnBrokenText) {
  // Bytes that make spaces, punctuation, whole and cut sequences, stray
  // continuations and leads that cannot start anything.
  const std::vector<std::string> pieces = {" ", "\t", "\n", ".", ",", "!", "a", "я", "\xC2\xA0",
                                           "\xE2\x80\x83", "\xEF\xBF\xBD", "\x80", "\xBF", "\xD0",
                                           "\xE2\x80", "\xF0\x9F\x98", "\xF0\x9F\x98\x80", "\xC0",
                                           "\xFF", "\xED\xA0\x80", "\xE0\x80\x80"};
  std::mt19937 random(99);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t count = random() % 8;
    for (std::size_t k = 0; k < count; ++k) text += pieces[random() % pieces.size()];
    ASSERT_EQ(rtrim(text), forward_rstrip(text, is_space)) << testing::PrintToString(text);
    ASSERT_EQ(rstrip_chars(text, U".,!\uFFFD"), forward_rstrip(text, trailing_punct))
        << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace delvanook::text
