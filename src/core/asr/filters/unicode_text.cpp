/*
 * Classifies code points and finds known words in UTF-8 text. WordVocabulary gives each distinct
 * word an id equal to its position in the list; find_in scans a text once and returns one flag per
 * id, and all_present checks a phrase's ids against those flags. Words must be added before the
 * scan whose flags they are checked against.
 */
#include "core/asr/filters/unicode_text.h"

#include <algorithm>

#include <unicode/uchar.h>

namespace delvanook::text {

bool is_word(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') ||
           cp == U'_';
  }
  // The range stops at U+0481 because a symbol and combining marks follow it. Marks are not word
  // characters, so a letter typed as base plus combining accent ends the word at the accent.
  if (cp >= 0x400 && cp <= 0x481) return true;  // Cyrillic letters
  if (cp == REPLACEMENT_CHARACTER) return false;    // what broken bytes became
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_letter(char32_t cp) {
  if (cp < 0x80) return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z');
  if (cp >= 0x400 && cp <= 0x481) return true;  // Cyrillic letters
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_L_MASK) != 0;
}

std::size_t skip_spaces(std::string_view utf8, std::size_t pos) {
  while (pos < utf8.size()) {
    const Codepoint c = decode_at(utf8, pos);
    if (!is_space(c.value)) break;
    pos = c.next;
  }
  return pos;
}

std::size_t WordVocabulary::add(std::string_view folded_word) {
  if (auto it = ids_.find(folded_word); it != ids_.end()) return it->second;
  words_.emplace_back(folded_word);
  const std::size_t id = words_.size() - 1;
  // The key views the stored copy, not the caller's buffer. This relies on words_ being a deque,
  // whose elements stay put when more are appended; a vector would move them and leave the keys
  // dangling.
  ids_.emplace(std::string_view(words_.back()), id);
  max_bytes_ = std::max(max_bytes_, folded_word.size());
  return id;
}

std::vector<std::size_t> WordVocabulary::add_words_of(std::string_view folded_phrase) {
  std::vector<std::size_t> ids;
  std::size_t start = std::string_view::npos;
  // Runs one step past the last byte so that a word ending the phrase is also added. A repeated
  // word repeats its id: "a b a" on an empty vocabulary gives 0, 1, 0.
  for (std::size_t at = 0; at <= folded_phrase.size();) {
    const bool end = at == folded_phrase.size();
    const Codepoint c = end ? Codepoint{0, at + 1, true} : decode_at(folded_phrase, at);
    const bool word = !end && is_word(c.value);
    if (word && start == std::string_view::npos) start = at;
    if (!word && start != std::string_view::npos) {
      ids.push_back(add(folded_phrase.substr(start, at - start)));
      start = std::string_view::npos;
    }
    at = c.next;
  }
  return ids;
}

std::vector<bool> WordVocabulary::find_in(std::string_view utf8) const {
  std::vector<bool> present(words_.size(), false);
  if (words_.empty()) return present;
  std::string word;
  word.reserve(max_bytes_ + 4);
  bool in_word = false;
  bool too_long = false;
  auto finish = [&] {
    if (!too_long) {
      if (auto it = ids_.find(word); it != ids_.end()) present[it->second] = true;
    }
    word.clear();
    in_word = false;
    too_long = false;
  };
  for (std::size_t at = 0; at < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[at]);
    char32_t cp;
    if (lead < 0x80) {
      cp = lead;
      ++at;
    } else {
      const Codepoint c = decode_at(utf8, at);
      cp = c.value;
      at = c.next;
    }
    if (!is_word(cp)) {
      if (in_word) finish();
      continue;
    }
    in_word = true;
    // The rest of an overlong run is skipped without leaving the word, so its tail is not taken
    // for a new one. With "go" as the only entry, "goal" is given up at "goa" and marks nothing.
    if (too_long) continue;
    if (cp < 0x80) {
      word.push_back(static_cast<char>(cp >= U'A' && cp <= U'Z' ? cp + 32 : cp));
    } else {
      append_utf8(word, fold(cp));
    }
    if (word.size() > max_bytes_) too_long = true;
  }
  if (in_word) finish();
  return present;
}

// Each id must be below present.size(). An empty `ids` gives true, so a phrase without word
// characters is not ruled out.
bool all_present(const std::vector<bool>& present, const std::vector<std::size_t>& ids) {
  for (std::size_t id : ids) {
    if (!present[id]) return false;
  }
  return true;
}

// The result is a view into `utf8` and must not outlive it; "C++ code" gives "C".
std::string_view first_word(std::string_view utf8) {
  for (std::size_t at = 0; at < utf8.size();) {
    const Codepoint c = decode_at(utf8, at);
    if (!is_word(c.value)) return utf8.substr(0, at);
    at = c.next;
  }
  return utf8;
}

}  // namespace delvanook::text
