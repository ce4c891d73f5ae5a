#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/asr/filters/unicode_text.h"

namespace delvanook {

class Pcre2Pattern;

// What HallucinationFilter::filter made of a text.
struct FilterResult {
  // The cleaned text, possibly empty.
  std::string text;
  // True when anything was removed or the text was dropped as too short.
  bool had_hallucinations = false;
  // One entry per removal, in the order the rules fired.
  std::vector<std::string> removed_phrases;
};

// Removes stock phrases that speech models invent on silence or noise and
// loops of repeated fragments, and judges whether a text is likely invented.
// Thread-safe after construction: one filter may be used from several threads.
class HallucinationFilter {
 public:
  // Lower-case phrases; those of at most EXACT_MAX_LENGTH code points must make
  // up the whole text, the longer ones are searched for inside it.
  static const std::array<std::string_view, 166> BAG_OF_HALLUCINATIONS;
  // Phrases up to this many code points are whole-text phrases.
  static constexpr std::size_t EXACT_MAX_LENGTH = 10;
  // The repetition patterns, applied in this order.
  static const std::array<std::string_view, 3> LOOP_PATTERNS;
  // Texts shorter than this (in code points) are dropped.
  static constexpr std::size_t MIN_VALID_LENGTH = 2;

  // Compiles the search and loop patterns; throws std::invalid_argument only
  // if a built-in pattern failed to compile.
  HallucinationFilter();
  ~HallucinationFilter();
  HallucinationFilter(const HallucinationFilter&) = delete;
  HallucinationFilter& operator=(const HallucinationFilter&) = delete;

  FilterResult filter(std::string_view text) const;

  // `duration_sec` is accepted for the callers' convenience and not used.
  bool is_likely_hallucination(std::string_view text, double duration_sec, double avg_logprob = 0.0,
                               double no_speech_prob = 0.0) const;

  // Number of whole-text phrases and of search phrases (34 and 132).
  std::size_t exact_phrase_count() const;
  std::size_t search_phrase_count() const;

 private:
  struct SearchPhrase;
  std::string _remove_loops(std::string text, std::vector<std::string>& removed) const;
  bool _is_exact_phrase(std::string_view text) const;

  std::unordered_set<std::string> exact_;
  std::vector<SearchPhrase> search_;
  text::WordVocabulary vocabulary_;
  std::unique_ptr<Pcre2Pattern> word_loop_;
  std::unique_ptr<Pcre2Pattern> long_loop_;
  std::unique_ptr<Pcre2Pattern> short_loop_;
};

// Every phrase of the bag plus short farewells and thanks in many languages,
// lower-cased (199 entries); used only for whole-text membership.
const std::unordered_set<std::string>& known_hallucinations();
inline const std::unordered_set<std::string>& KNOWN_HALLUCINATIONS = known_hallucinations();

// Whether a chunk of recognised text, lower-cased and without trailing
// ".,!?", is one of KNOWN_HALLUCINATIONS.
bool is_known_hallucination(std::string_view text);

}  // namespace delvanook
