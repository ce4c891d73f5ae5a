#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/asr/filters/term_tables.h"

namespace delvanook {

class Pcre2Pattern;
class RussianMorphology;

// A fuzzy candidate must score strictly more than this (1 - distance / longer length).
inline constexpr double FUZZY_THRESHOLD = 0.75;
// Words shorter than this many code points are never matched fuzzily.
inline constexpr std::size_t FUZZY_MIN_LENGTH = 4;
// Keys whose length differs from the word's by more than this share of the
// longer length are not compared.
inline constexpr double FUZZY_LENGTH_SLACK = 0.35;

struct TermReplacerOptions {
  // Hunspell affix file of the Russian dictionary.
  std::filesystem::path affix_path = "/usr/share/hunspell/ru_RU.aff";
  // Hunspell word list of the Russian dictionary.
  std::filesystem::path dictionary_path = "/usr/share/hunspell/ru_RU.dic";
};

// Rewrites English technical terms that a Russian recogniser spelled in
// Cyrillic ("питоне" -> "Python"), in any grammatical case and with small
// recognition errors, and turns dictated punctuation words into marks.
// The morphological analyser is loaded on first use; when it cannot be loaded
// a warning is logged and only exact and fuzzy matching are used.
// Thread-safe: one replacer may be used from several threads at once.
class TermReplacer {
 public:
  explicit TermReplacer(TermReplacerOptions options = {});
  ~TermReplacer();
  TermReplacer(const TermReplacer&) = delete;
  TermReplacer& operator=(const TermReplacer&) = delete;

  // Spoken punctuation, multi-word terms, then word by word. Empty text is
  // returned unchanged.
  std::string replace(std::string_view text) const;

  // The replacement of one lower-case word without trailing punctuation:
  // exact, then by its normal form, then fuzzy.
  std::optional<std::string> lookup(std::string_view bare_word) const;

  // Loads the analyser if that was not tried yet; false when it is unavailable.
  bool morphology_available() const;

 private:
  const RussianMorphology* _morphology() const;

  TermReplacerOptions options_;
  mutable std::once_flag morphology_once_;
  mutable std::unique_ptr<RussianMorphology> morphology_;
};

// The process-wide replacer (Debian's hunspell-ru dictionary) applied to `text`.
std::string replace_terms(std::string_view text);

// The spoken-punctuation pass alone, including spacing and capitalisation.
std::string apply_spoken_punctuation(std::string_view text);

// Fuzzy match of a lower-case word against the lookup table, with a
// process-wide cache that keeps every answer (a miss included). Thread-safe.
std::optional<std::string> fuzzy_lookup(std::string_view bare_word);
// Number of words in the fuzzy cache.
std::size_t fuzzy_cache_size();

// Levenshtein distance between two code-point strings.
std::size_t levenshtein(std::u32string_view a, std::u32string_view b);

}  // namespace delvanook
