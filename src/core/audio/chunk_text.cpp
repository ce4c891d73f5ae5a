/*
 * Cleans up recognised text where audio chunks meet and lays it out by speaker. To drop repeated
 * words, both texts are split at whitespace, each word is reduced to a comparable form, and the
 * end of the earlier text is searched for near the start of the later one, longest window first.
 * The comparison uses the reduced words, but the result is joined from the raw ones, so case and
 * punctuation survive. For speaker lines, the midpoint of each word is looked up among the
 * diarized segments. No state is kept between calls.
 */
#include "core/audio/chunk_text.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "common/text.h"

namespace delvanook {

namespace {

bool is_edge_punctuation(char32_t c) {
  switch (c) {
    case U'.': case U',': case U'!': case U'?': case U':': case U';': case U'"': case U'\'':
    case U'«': case U'»': case U'—': case U'–': case U'-':
      return true;
    default:
      return false;
  }
}

// Works on decoded code points because characters such as « and — take several bytes in UTF-8. A
// word made only of edge punctuation becomes empty, so two such words compare equal.
std::u32string normalized(std::string_view word) {
  std::u32string w = text::decode(text::to_lower(word));
  std::size_t b = 0, e = w.size();
  while (b < e && is_edge_punctuation(w[b]))
    ++b;
  while (e > b && is_edge_punctuation(w[e - 1]))
    --e;
  return w.substr(b, e - b);
}

bool match_normalized(const std::u32string& a, const std::u32string& b) {
  if (a == b)
    return true;
  // The shorter word sets the tolerance: "the" and "them" are one edit apart but s = 3, so they do
  // not match, while "house" and "horse" do.
  const std::size_t s = std::min(a.size(), b.size());
  if (s <= 3)
    return false;
  const std::size_t limit = s == 4 ? 1 : 2;
  return edit_distance(a, b) <= limit;
}

}  // namespace

std::string normalize_overlap_word(std::string_view word) { return text::encode(normalized(word)); }

std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  // Two rows are enough: prev holds the distances for the first i - 1 characters of a, cur those
  // for i. After the swap prev is the finished row, so an empty a yields b.size().
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

bool overlap_words_match(std::string_view a, std::string_view b) { return match_normalized(normalized(a), normalized(b)); }

std::string remove_overlap(std::string_view previous, std::string_view current) {
  const auto prev_words = text::split_ascii_whitespace(previous);
  const auto cur_words = text::split_ascii_whitespace(current);
  std::vector<std::u32string> p, n;
  for (const auto& w : prev_words)
    p.push_back(normalized(w));
  for (const auto& w : cur_words)
    n.push_back(normalized(w));

  const std::size_t max_len = std::min({p.size(), n.size(), MAX_OVERLAP_WORDS});
  // An empty text makes max_len 0, so the unsigned counter never enters the loop and cannot wrap
  // below zero.
  for (std::size_t len = max_len; len >= 1; --len) {
    const std::size_t tail = p.size() - len;
    // Short windows may start only near the beginning, which limits how much text a chance match
    // can delete. With ten current words, len = 1 tries starts 0 to 3, while len = 3 tries all
    // eight possible starts.
    const std::size_t starts = std::max<std::size_t>(1, std::min(n.size() - len + 1, 2 * len + 2));
    for (std::size_t start = 0; start < starts; ++start) {
      if (start + len > n.size())
        break;
      std::size_t matches = 0;
      bool first_matches = false;
      for (std::size_t k = 0; k < len; ++k) {
        const bool m = match_normalized(p[tail + k], n[start + k]);
        matches += m;
        if (k == 0)
          first_matches = m;
      }
      // From three words on, some may differ if the first one matches: 2 of 3, 4 of 5 or 9 of 12
      // are enough. Shorter windows must match completely.
      const bool accepted = len >= 3 ? first_matches && matches >= std::max<std::size_t>(2, (8 * len) / 10)
                                     : matches == len;
      // Words before the window go as well: after "we go home", the text "uh go home now" matches
      // at start = 1 with len = 2 and leaves "now".
      if (accepted)
        return text::join(std::span(cur_words).subspan(start + len), " ");
    }
  }
  return std::string(current);
}

std::vector<std::string> group_words_by_speaker(const std::vector<WordTiming>& words,
                                                const std::vector<DiarizedSegment>& segments) {
  const auto speaker_at = [&](double t) -> std::optional<int> {
    // The end is exclusive, so a midpoint on the border of two adjoining segments belongs to the
    // later one. Where segments overlap, the first in the list wins.
    for (const auto& s : segments)
      if (s.start_sec <= t && t < s.end_sec)
        return s.speaker_id;
    std::optional<int> best;
    double best_overlap = 0.0;
    for (const auto& s : segments) {
      if (!(s.start_sec - 0.25 <= t && t <= s.end_sec + 0.25))
        continue;
      const double overlap = std::min(s.end_sec, t + 0.05) - std::max(s.start_sec, t - 0.05);
      if (overlap > best_overlap) {
        best_overlap = overlap;
        best = s.speaker_id;
      }
    }
    return best;
  };

  std::vector<std::string> lines;
  std::optional<int> current;
  std::vector<std::string> current_words;
  // Reads current, so it has to run before current is changed to the next speaker.
  const auto close = [&] {
    if (current && !current_words.empty())
      lines.push_back(fmt::format("[Speaker {}]: {}", *current + 1, text::join(current_words, " ")));
    current_words.clear();
  };
  for (const auto& w : words) {
    const auto speaker = speaker_at((w.start + w.end) / 2.0);
    // Skipping does not close the line, so words of the same speaker on both sides of the gap stay
    // together.
    if (!speaker)
      continue;
    if (speaker != current) {
      close();
      current = speaker;
    }
    const std::string_view word = text::trim_ascii(w.word);
    if (!word.empty())
      current_words.emplace_back(word);
  }
  // Lines are otherwise written only when the speaker changes, so the last one is still pending
  // here.
  close();
  return lines;
}

std::string speaker_label(int speaker_id, std::string_view text) {
  return fmt::format("[Speaker {}]: {}", speaker_id + 1, text);
}

}  // namespace delvanook
