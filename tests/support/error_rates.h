#pragma once

// Character and word error rates of recognised text against a reference.

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "common/text.h"

namespace delvanook::test {

// Code points of a UTF-8 text, lower-cased.
inline std::u32string code_points(const std::string& s) { return text::decode(text::to_lower(s)); }

// Levenshtein distance between two sequences.
template <typename Sequence>
std::size_t edit_distance(const Sequence& a, const Sequence& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Words of a text: split on white space, lower-cased, punctuation around them dropped.
inline std::vector<std::u32string> words(const std::string& text) {
  std::vector<std::u32string> out;
  for (const auto& w : text::split_ascii_whitespace(text)) {
    std::u32string clean;
    for (const char32_t c : code_points(w))
      if (!(c < 0x80 && !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' || c == '-')))
        clean.push_back(c);
    if (!clean.empty()) out.push_back(clean);
  }
  return out;
}

// Text as its words joined by single spaces (what the character error rate compares).
inline std::u32string plain_text(const std::string& text) {
  std::u32string out;
  for (const auto& w : words(text)) {
    if (!out.empty()) out.push_back(U' ');
    out += w;
  }
  return out;
}

// Character edits per reference character, on the plain texts.
inline double char_error_rate(const std::string& reference, const std::string& hypothesis) {
  const auto a = plain_text(reference), b = plain_text(hypothesis);
  return static_cast<double>(edit_distance(a, b)) / static_cast<double>(std::max<std::size_t>(1, a.size()));
}

// Word edits per reference word.
inline double word_error_rate(const std::string& reference, const std::string& hypothesis) {
  const auto a = words(reference), b = words(hypothesis);
  return static_cast<double>(edit_distance(a, b)) / static_cast<double>(std::max<std::size_t>(1, a.size()));
}

}  // namespace delvanook::test
