#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace delvanook {

// One match: byte ranges of the whole match (group 0) and of each capture
// group; an unset group has begin == end == npos.
struct RegexMatch {
  std::vector<std::pair<std::size_t, std::size_t>> groups;

  std::size_t begin() const { return groups[0].first; }
  std::size_t end() const { return groups[0].second; }
  std::string_view group(std::string_view text, std::size_t index = 0) const;
};

// Flags for Pcre2Pattern.
enum RegexFlags : unsigned {
  REGEX_NONE = 0,
  REGEX_CASELESS = 1,   // Unicode-aware case-insensitive matching
  REGEX_DOTALL = 2,     // "." also matches line breaks
};

// A PCRE2 pattern compiled once for UTF-8 text with Unicode character
// classes (\w, \b, \s and case folding work on every script). Every match runs
// under a match limit and a depth limit; a search that reaches a limit counts
// as no match and is logged once per pattern (without the subject text).
// Subjects must be valid UTF-8 (see text::valid_utf8).
// Thread-safe: one pattern may be used from several threads at once.
class Pcre2Pattern {
 public:
  // Largest number of backtracking steps of one search.
  static constexpr std::uint32_t DEFAULT_MATCH_LIMIT = 2'000'000;
  // Largest backtracking depth of one search.
  static constexpr std::uint32_t DEFAULT_DEPTH_LIMIT = 10'000;

  // Throws std::invalid_argument when the pattern does not compile.
  // `logger_name` names the logger that reports a reached limit.
  Pcre2Pattern(std::string_view pattern, unsigned flags, std::string logger_name,
               std::uint32_t match_limit = DEFAULT_MATCH_LIMIT);
  ~Pcre2Pattern();
  Pcre2Pattern(const Pcre2Pattern&) = delete;
  Pcre2Pattern& operator=(const Pcre2Pattern&) = delete;

  // First match starting at or after byte `start` (or exactly at `start` when
  // `anchored`).
  std::optional<RegexMatch> search(std::string_view text, std::size_t start = 0,
                                   bool anchored = false) const;

  // Every non-overlapping match, left to right, replaced by what `replacement`
  // returns for it (like Python's re.sub with a function).
  std::string replace_all(std::string_view text,
                          const std::function<std::string(const RegexMatch&)>& replacement) const;
  // Every match replaced by a fixed text.
  std::string replace_all(std::string_view text, std::string_view replacement) const;
  // Like replace_all, but `text` is changed (and copied) only when the
  // pattern occurs in it; returns whether it did.
  bool replace_all_in(std::string& text,
                      const std::function<std::string(const RegexMatch&)>& replacement) const;
  bool replace_all_in(std::string& text, std::string_view replacement) const;

  // Whether any search of this pattern has reached a limit (for tests).
  bool limit_reached() const { return limit_logged_.load(); }

  // `text` with every regular-expression metacharacter escaped.
  static std::string quote(std::string_view text);

 private:
  struct Impl;
  struct MatchData;
  std::optional<RegexMatch> _search(MatchData& data, std::string_view text, std::size_t start,
                                    bool anchored) const;
  // Replaces every match from `first` on; text before it is copied as is.
  std::string _replace_from(MatchData& data, std::string_view text, const RegexMatch& first,
                            const std::function<std::string(const RegexMatch&)>& replacement) const;
  std::unique_ptr<Impl> impl_;
  std::string logger_name_;
  mutable std::atomic<bool> limit_logged_{false};
};

}  // namespace delvanook
