#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

// Character classes and word lookups the text filters share; decoding, case
// folding and white space come from common/text.h. All functions are pure and
// thread-safe; WordSet is immutable after construction.
namespace delvanook::text {

// Letters and digits of every script and the underscore.
bool is_word(char32_t cp);
bool is_letter(char32_t cp);

// First byte offset at or after `pos` that does not start a white-space code point.
std::size_t skip_spaces(std::string_view utf8, std::size_t pos);

// The distinct words (maximal runs of word characters) of case-folded text.
// A phrase bounded by word boundaries can occur in the text only when its first
// word is one of them, which makes a cheap test before a regular expression.
class WordSet {
 public:
  explicit WordSet(std::string folded_utf8);
  WordSet(const WordSet&) = delete;
  WordSet& operator=(const WordSet&) = delete;
  bool contains(std::string_view folded_word) const;

 private:
  std::string text_;
  std::vector<std::string_view> words_;  // sorted, unique
};

// The first word (run of word characters) of text, empty when it does not
// start with a word character.
std::string_view first_word(std::string_view utf8);

}  // namespace delvanook::text
