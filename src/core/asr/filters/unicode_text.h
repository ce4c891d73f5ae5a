#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/text.h"

// Character classes and word lookups the text filters share; decoding, case
// folding and white space come from common/text.h. All functions are pure and
// thread-safe; a WordVocabulary may be read from several threads once built.
namespace delvanook::text {

// Letters and digits of every script and the underscore.
bool is_word(char32_t cp);
bool is_letter(char32_t cp);

// First byte offset at or after `pos` that does not start a white-space code point.
std::size_t skip_spaces(std::string_view utf8, std::size_t pos);

// A fixed vocabulary of case-folded words, and which of them occur in a text as
// whole words (maximal runs of word characters, compared after case folding).
// A phrase bounded by word boundaries can occur in a text only when each of its
// words does, which makes a cheap test before a regular expression.
class WordVocabulary {
 public:
  // The id of a case-folded word, added when new.
  std::size_t add(std::string_view folded_word);
  // The ids of every word of a case-folded phrase, in order, added when new.
  std::vector<std::size_t> add_words_of(std::string_view folded_phrase);
  std::size_t size() const { return words_.size(); }
  // For each id, whether that word occurs in `utf8` (which is folded on the way).
  std::vector<bool> find_in(std::string_view utf8) const;

 private:
  std::deque<std::string> words_;
  std::unordered_map<std::string_view, std::size_t> ids_;
  std::size_t max_bytes_ = 0;
};

// Whether every id in `ids` is marked in `present`.
bool all_present(const std::vector<bool>& present, const std::vector<std::size_t>& ids);

// The first word (run of word characters) of text, empty when it does not
// start with a word character.
std::string_view first_word(std::string_view utf8);

}  // namespace delvanook::text
