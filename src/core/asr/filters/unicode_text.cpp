#include "core/asr/filters/unicode_text.h"

#include <algorithm>

#include <unicode/uchar.h>

namespace delvanook::text {

bool is_word(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') ||
           cp == U'_';
  }
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_letter(char32_t cp) {
  if (cp < 0x80) return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z');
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

WordSet::WordSet(std::string folded_utf8) : text_(std::move(folded_utf8)) {
  const std::string_view view(text_);
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < view.size();) {
    const Codepoint c = decode_at(view, at);
    const bool word = is_word(c.value);
    if (word && start == std::string_view::npos) start = at;
    if (!word && start != std::string_view::npos) {
      words_.push_back(view.substr(start, at - start));
      start = std::string_view::npos;
    }
    at = c.next;
  }
  if (start != std::string_view::npos) words_.push_back(view.substr(start));
  std::sort(words_.begin(), words_.end());
  words_.erase(std::unique(words_.begin(), words_.end()), words_.end());
}

bool WordSet::contains(std::string_view folded_word) const {
  return std::binary_search(words_.begin(), words_.end(), folded_word);
}

std::string_view first_word(std::string_view utf8) {
  for (std::size_t at = 0; at < utf8.size();) {
    const Codepoint c = decode_at(utf8, at);
    if (!is_word(c.value)) return utf8.substr(0, at);
    at = c.next;
  }
  return utf8;
}

}  // namespace delvanook::text
