#pragma once

#include <array>
#include <string>
#include <string_view>

namespace delvanook {

// A Russian number word and the digits that replace it.
struct NumberWord {
  std::string_view word;
  std::string_view digits;
};

// The 91 number words (lower case) replaced by digits, each on its own.
extern const std::array<NumberWord, 91> NUMBER_MAP;

// Canonical form of recognised Russian text: words split in two are joined, a
// few misspellings and hesitations are fixed, number words become digits, runs
// of spaces and tabs become one space and every line is trimmed. Line breaks
// are kept (dictated line breaks and speaker lines must survive). Empty text is
// returned unchanged. Thread-safe.
std::string normalize_text(std::string_view text, bool apply_numbers = true,
                           bool apply_split_fixes = true, bool apply_spelling_fixes = true);

// The number pass alone: every whole-word NUMBER_MAP word, in any case, becomes
// its digits ("двадцать пять" -> "20 5"). Thread-safe.
std::string normalize_numbers(std::string_view text);

}  // namespace delvanook
