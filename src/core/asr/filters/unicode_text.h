#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Code-point helpers for the text filters: decoding, simple case folding and
// the character classes the filters share. All functions are pure and thread-safe.
namespace delvanook::text {

// The text itself when it is valid UTF-8, else a copy with every invalid
// sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view utf8);

// Code points of valid UTF-8 text and, in `offsets`, the byte offset where each
// starts (one extra entry holding the text's size).
std::u32string decode(std::string_view utf8, std::vector<std::size_t>* offsets = nullptr);
void append_utf8(std::string& out, char32_t cp);
std::string encode(std::u32string_view cps);

// Simple (one-to-one) Unicode case folding per code point, the equivalence
// that caseless regular-expression matching uses.
char32_t fold(char32_t cp);
std::u32string fold(std::u32string_view cps);
// Case-folded UTF-8 of valid UTF-8 text.
std::string fold_utf8(std::string_view utf8);

// White space as in Unicode (and Python's str.isspace).
bool is_space(char32_t cp);
// Letters and digits of every script and the underscore.
bool is_word(char32_t cp);
bool is_letter(char32_t cp);

// First byte offset at or after `pos` that does not start a white-space code point.
std::size_t skip_spaces(std::string_view utf8, std::size_t pos);
// Byte offset of the code point after the one starting at `pos`.
std::size_t next_codepoint(std::string_view utf8, std::size_t pos);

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

// Leading and trailing white space removed.
std::string_view trim(std::string_view utf8);
// Trailing code points that occur in `chars` removed (like Python's rstrip(chars)).
std::string_view rstrip_chars(std::string_view utf8, std::u32string_view chars);

}  // namespace delvanook::text
