/*
 * Turns decoder cross-attention into start and end times for words. The window's tokens are fed
 * through the network once, the attention of the alignment heads is normalised, smoothed and
 * averaged into a token-by-frame matrix, and a monotonic path through it tells at which frame each
 * token begins. Tokens are then grouped into words, over-long words are trimmed, punctuation is
 * joined to its neighbours, and the words are handed back to the segments in token order. That
 * order is the only link between words and segments, so no step may reorder or lose tokens. A
 * separate check scores finished segments for implausible words.
 */
#include "engine/whisper/word_timing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/text.h"

namespace delvanook {

namespace {

constexpr double TOKENS_PER_SECOND = 50.0;  // encoder positions per second
const std::string PUNCTUATION = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

double round2(double x) { return std::round(x * 100.0) / 100.0; }

}  // namespace

std::vector<std::pair<int, int>> dynamic_time_warping(const std::vector<float>& x, int N, int M) {
  const float INF = std::numeric_limits<float>::infinity();
  // The extra row and column form a border of infinities around a single zero corner, which forces
  // each path to start at the first cell.
  std::vector<float> cost(static_cast<std::size_t>(N + 1) * (M + 1), INF);
  std::vector<signed char> trace(cost.size(), -1);
  auto at = [M](int i, int j) { return static_cast<std::size_t>(i) * (M + 1) + j; };
  cost[0] = 0.0f;
  for (int j = 1; j <= M; ++j)
    for (int i = 1; i <= N; ++i) {
      const float c0 = cost[at(i - 1, j - 1)], c1 = cost[at(i - 1, j)], c2 = cost[at(i, j - 1)];
      float c;
      signed char t;
      // A diagonal or row step must be strictly cheaper than both alternatives; otherwise the path
      // stays on its row and moves one column on.
      if (c0 < c1 && c0 < c2) {
        c = c0;
        t = 0;
      } else if (c1 < c0 && c1 < c2) {
        c = c1;
        t = 1;
      } else {
        c = c2;
        t = 2;
      }
      cost[at(i, j)] = x[static_cast<std::size_t>(i - 1) * M + (j - 1)] + c;
      trace[at(i, j)] = t;
    }
  // The borders get fixed directions so that the walk back cannot leave the table: left along row
  // 0, up along column 0.
  for (int j = 0; j <= M; ++j)
    trace[at(0, j)] = 2;
  for (int i = 0; i <= N; ++i)
    trace[at(i, 0)] = 1;
  std::vector<std::pair<int, int>> path;
  int i = N, j = M;
  while (i > 0 || j > 0) {
    path.emplace_back(i - 1, j - 1);
    const int t = trace[at(i, j)];
    if (t == 0) {
      --i;
      --j;
    } else if (t == 1) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(path.begin(), path.end());
  // The walk along row 0 / column 0 ends at (-1, -1) bookkeeping; keep real cells.
  path.erase(std::remove_if(path.begin(), path.end(), [](const auto& p) { return p.first < 0 || p.second < 0; }),
             path.end());
  return path;
}

void median_filter_rows(std::vector<float>& x, int rows, int cols, int width) {
  const int pad = width / 2;
  // Reflection reads up to pad cells inside the row, so a row of pad or fewer columns would be
  // indexed out of range.
  if (cols <= pad)
    return;
  std::vector<float> padded(static_cast<std::size_t>(cols + 2 * pad));
  std::vector<float> window(static_cast<std::size_t>(width));
  for (int r = 0; r < rows; ++r) {
    float* row = x.data() + static_cast<std::size_t>(r) * cols;
    for (int k = 0; k < cols + 2 * pad; ++k) {
      // Mirrors around the edge cell without repeating it. With cols = 5 and pad = 3, k = 0 gives
      // -3 and reads column 3, while k = 10 gives 7 and reads column 1.
      int src = k - pad;
      if (src < 0)
        src = -src;
      if (src >= cols)
        src = 2 * (cols - 1) - src;
      padded[static_cast<std::size_t>(k)] = row[src];
    }
    for (int c = 0; c < cols; ++c) {
      // The filter writes back into row, so it reads from the padded copy, and partitions a second
      // copy because nth_element reorders its input.
      std::copy_n(padded.begin() + c, width, window.begin());
      std::nth_element(window.begin(), window.begin() + pad, window.end());
      row[c] = window[static_cast<std::size_t>(pad)];
    }
  }
}

void split_to_word_tokens(const Tokenizer& tok, const std::vector<int>& tokens, const std::string& language,
                          std::vector<std::string>& words, std::vector<std::vector<int>>& word_tokens) {
  // Subwords that end on a complete UTF-8 character.
  std::vector<std::string> subwords;
  std::vector<std::vector<int>> subword_tokens;
  std::vector<int> current;
  for (const int id : tokens) {
    current.push_back(id);
    // One token may hold only part of a multi-byte character, so ids pile up in current until
    // their joined bytes are valid UTF-8.
    const std::string text = tok.is_special(id) ? tok.token(id) : tok.decode_bytes(current);
    if (tok.is_special(id) || text::is_valid_utf8(text)) {
      subwords.push_back(tok.is_special(id) ? text : tok.decode(current));
      subword_tokens.push_back(current);
      current.clear();
    }
  }
  words.clear();
  word_tokens.clear();
  static const std::vector<std::string> no_spaces = {"zh", "ja", "th", "lo", "my", "yue"};
  const bool by_character = std::find(no_spaces.begin(), no_spaces.end(), language) != no_spaces.end();
  for (std::size_t i = 0; i < subwords.size(); ++i) {
    const auto& sub = subwords[i];
    const bool special = tok.is_special(subword_tokens[i].front());
    const bool with_space = !sub.empty() && sub.front() == ' ';
    const std::string stripped(text::trim_ascii(sub));
    // This is a substring search: text that trims to nothing also matches, but a run such as "..."
    // does not.
    const bool punctuation = PUNCTUATION.find(stripped) != std::string::npos;
    if (by_character || special || with_space || punctuation || words.empty()) {
      words.push_back(sub);
      word_tokens.push_back(subword_tokens[i]);
    } else {
      words.back() += sub;
      word_tokens.back().insert(word_tokens.back().end(), subword_tokens[i].begin(), subword_tokens[i].end());
    }
  }
}

// Only text and tokens move; the receiving entry keeps its own times and probability. Emptied
// entries stay in place, so indexes remain valid.
void merge_punctuations(std::vector<WordTiming>& alignment, const std::string& prepended, const std::string& appended) {
  if (alignment.size() < 2)
    return;
  // Runs right to left and leaves j on the receiving word after a join, so several opening marks
  // in a row all collect on the same word.
  auto i = static_cast<std::ptrdiff_t>(alignment.size()) - 2;
  auto j = static_cast<std::ptrdiff_t>(alignment.size()) - 1;
  while (i >= 0) {
    auto& previous = alignment[static_cast<std::size_t>(i)];
    auto& following = alignment[static_cast<std::size_t>(j)];
    if (!previous.word.empty() && previous.word.front() == ' ' &&
        prepended.find(text::trim_ascii(previous.word)) != std::string::npos) {
      following.word = previous.word + following.word;
      following.tokens.insert(following.tokens.begin(), previous.tokens.begin(), previous.tokens.end());
      previous.word.clear();
      previous.tokens.clear();
    } else {
      j = i;
    }
    --i;
  }
  // Runs left to right for closing marks. An entry emptied above matches as an empty string, adds
  // nothing and leaves a where it was.
  std::size_t a = 0, b = 1;
  while (b < alignment.size()) {
    auto& previous = alignment[a];
    auto& following = alignment[b];
    if ((previous.word.empty() || previous.word.back() != ' ') && appended.find(following.word) != std::string::npos) {
      previous.word += following.word;
      previous.tokens.insert(previous.tokens.end(), following.tokens.begin(), following.tokens.end());
      following.word.clear();
      following.tokens.clear();
    } else {
      a = b;
    }
    ++b;
  }
}

std::vector<WordTiming> find_alignment(const WordTimingContext& ctx, const std::vector<int>& text_tokens) {
  if (text_tokens.empty())
    return {};
  const auto& tok = ctx.tokenizer;
  std::vector<int> fed = ctx.sot_sequence;
  if (tok.no_timestamps())
    fed.push_back(*tok.no_timestamps());
  const std::size_t text_begin = fed.size();
  fed.insert(fed.end(), text_tokens.begin(), text_tokens.end());
  fed.push_back(tok.eot());
  const auto attention = ctx.model.alignment_attention(ctx.cross, fed);
  if (attention.weights.empty() || attention.weights.front().empty())
    return {};
  const int T = static_cast<int>(fed.size());
  const int all_frames = static_cast<int>(attention.weights.front().size() / fed.size());
  // Two mel frames make one encoder position, so 900 mel frames keep 450 columns, or 9 seconds.
  // Columns past the real audio are cut, and at least one is kept.
  const int F = std::max(1, std::min(all_frames, ctx.num_frames / 2));

  // Rows from the one fed just before the first text token up to the last text token.
  const int first_row = static_cast<int>(text_begin) - 1;
  // The row before a token is the one that predicts it. With text_begin = 4 and 5 text tokens, T
  // is 10, first_row is 3 and N is 6: one row for each text token plus one for the end token.
  const int N = T - 1 - first_row;
  std::vector<float> matrix(static_cast<std::size_t>(N) * F, 0.0f);
  for (const auto& head : attention.weights) {
    std::vector<float> w(static_cast<std::size_t>(T) * F);
    for (int t = 0; t < T; ++t)
      std::copy_n(head.data() + static_cast<std::size_t>(t) * all_frames, F, w.data() + static_cast<std::size_t>(t) * F);
    // Standardise each frame over the tokens so that heads are comparable.
    for (int f = 0; f < F; ++f) {
      double mean = 0.0, sq = 0.0;
      for (int t = 0; t < T; ++t)
        mean += w[static_cast<std::size_t>(t) * F + f];
      mean /= T;
      for (int t = 0; t < T; ++t) {
        const double d = w[static_cast<std::size_t>(t) * F + f] - mean;
        sq += d * d;
      }
      const double sd = std::sqrt(sq / T);
      for (int t = 0; t < T; ++t) {
        auto& v = w[static_cast<std::size_t>(t) * F + f];
        // A frame with equal weight on all tokens has no deviation, and zero avoids the division.
        v = sd > 0.0 ? static_cast<float>((v - mean) / sd) : 0.0f;
      }
    }
    median_filter_rows(w, T, F, 7);
    for (int r = 0; r < N; ++r)
      for (int f = 0; f < F; ++f)
        matrix[static_cast<std::size_t>(r) * F + f] +=
            w[static_cast<std::size_t>(first_row + r) * F + f] / static_cast<float>(attention.weights.size());
  }
  // The path search minimises cost, so strong attention has to become a low value.
  for (auto& v : matrix)
    v = -v;
  const auto path = dynamic_time_warping(matrix, N, F);

  // The end token closes the last word: its row supplies that word's end time, and it is not
  // output as a word itself.
  std::vector<int> with_eot = text_tokens;
  with_eot.push_back(tok.eot());
  std::vector<std::string> words;
  std::vector<std::vector<int>> word_tokens;
  split_to_word_tokens(tok, with_eot, ctx.language, words, word_tokens);
  if (word_tokens.size() <= 1)
    return {};
  // Holds the time at which the path enters each row. The path (0,0), (0,1), (1,2), (1,3), (2,4)
  // gives 0, 0.04 and 0.08 seconds.
  std::vector<double> jump_times;
  for (std::size_t k = 0; k < path.size(); ++k)
    if (k == 0 || path[k].first != path[k - 1].first)
      jump_times.push_back(path[k].second / TOKENS_PER_SECOND);
  // Token offsets of the word starts. Groups of 2, 1 and 1 tokens, the last being the end token,
  // give 0, 2, 3, so a word ends where the next begins.
  std::vector<std::size_t> boundaries{0};
  for (std::size_t w = 0; w + 1 < word_tokens.size(); ++w)
    boundaries.push_back(boundaries.back() + word_tokens[w].size());
  std::vector<WordTiming> out;
  for (std::size_t w = 0; w + 1 < boundaries.size(); ++w) {
    WordTiming timing;
    timing.word = words[w];
    timing.tokens = word_tokens[w];
    const std::size_t b0 = std::min(boundaries[w], jump_times.size() - 1);
    const std::size_t b1 = std::min(boundaries[w + 1], jump_times.size() - 1);
    timing.start = jump_times[b0];
    timing.end = jump_times[b1];
    double p = 0.0;
    std::size_t count = 0;
    for (std::size_t k = boundaries[w]; k < boundaries[w + 1]; ++k) {
      // Entry i of next_token_probs belongs to fed token i + 1, hence the shift by one to reach
      // text token k.
      const std::size_t index = text_begin - 1 + k;
      if (index < attention.next_token_probs.size()) {
        p += attention.next_token_probs[index];
        ++count;
      }
    }
    timing.probability = count ? p / static_cast<double>(count) : 0.0;
    out.push_back(std::move(timing));
  }
  return out;
}

void add_word_timestamps(const WordTimingContext& ctx, std::vector<Segment>& segments, double& last_speech_timestamp) {
  std::vector<std::vector<int>> per_segment;
  std::vector<int> text_tokens;
  for (const auto& s : segments) {
    std::vector<int> ids;
    // Ids from the end token upwards are not text and would disturb the alignment. The filtered
    // ids are kept per segment because their counts later divide the words.
    for (const int id : s.tokens)
      if (id < ctx.tokenizer.eot())
        ids.push_back(id);
    text_tokens.insert(text_tokens.end(), ids.begin(), ids.end());
    per_segment.push_back(std::move(ids));
  }
  auto alignment = find_alignment(ctx, text_tokens);
  // Without an alignment the segments and last_speech_timestamp stay untouched.
  if (alignment.empty())
    return;
  std::vector<double> durations;
  for (const auto& a : alignment)
    if (a.end - a.start != 0.0)
      durations.push_back(a.end - a.start);
  double median = 0.0;
  if (!durations.empty()) {
    std::sort(durations.begin(), durations.end());
    const std::size_t n = durations.size();
    median = n % 2 ? durations[n / 2] : (durations[n / 2 - 1] + durations[n / 2]) / 2.0;
  }
  // With the cap at 0.7, max_duration never exceeds 1.4 seconds.
  median = std::min(0.7, median);
  const double max_duration = median * 2.0;
  if (!durations.empty()) {
    const std::string sentence_end = ".\xE3\x80\x82!\xEF\xBC\x81?\xEF\xBC\x9F";
    auto is_end_mark = [&](const std::string& w) { return !w.empty() && sentence_end.find(w) != std::string::npos; };
    // Silence tends to stretch words around a sentence end. With max_duration = 1.0, an end mark
    // from 3.0 to 6.0 now ends at 4.0, whereas a long word after a mark keeps its end and starts
    // later.
    for (std::size_t i = 1; i < alignment.size(); ++i)
      if (alignment[i].end - alignment[i].start > max_duration) {
        if (is_end_mark(alignment[i].word))
          alignment[i].end = alignment[i].start + max_duration;
        else if (is_end_mark(alignment[i - 1].word))
          alignment[i].start = alignment[i].end - max_duration;
      }
  }
  // Must follow the trimming above, which recognises end marks only while they are separate
  // entries.
  merge_punctuations(alignment, ctx.prepend_punctuations, ctx.append_punctuations);

  std::size_t word_index = 0;
  for (std::size_t si = 0; si < segments.size(); ++si) {
    auto& segment = segments[si];
    std::size_t saved = 0;
    std::vector<Word> words;
    // Takes words until the segment's token count is covered. Joined-away entries count zero
    // tokens and are skipped.
    while (word_index < alignment.size() && saved < per_segment[si].size()) {
      const auto& t = alignment[word_index];
      if (!t.word.empty())
        words.push_back({t.word, round2(ctx.time_offset + t.start), round2(ctx.time_offset + t.end), t.probability});
      saved += t.tokens.size();
      ++word_index;
    }
    if (!words.empty()) {
      // After a pause of over four medians, an over-long first word or pair probably includes
      // silence. With median 0.5 and last speech at 5.0, a word from 10.0 to 13.0 starts at 12.0
      // instead.
      if (words[0].end - last_speech_timestamp > median * 4 &&
          (words[0].end - words[0].start > max_duration ||
           (words.size() > 1 && words[1].end - words[0].start > max_duration * 2))) {
        if (words.size() > 1 && words[1].end - words[1].start > max_duration) {
          const double boundary = std::max(words[1].end / 2, words[1].end - max_duration);
          words[0].end = words[1].start = boundary;
        }
        words[0].start = std::max(0.0, words[0].end - max_duration);
      }
      // A segment start lying inside the first word and over 0.5 seconds after its beginning wins
      // over the word's; otherwise the segment adopts the word's start. The end is handled
      // likewise below.
      if (segment.start < words[0].end && segment.start - 0.5 > words[0].start)
        words[0].start = std::max(0.0, std::min(words[0].end - median, segment.start));
      else
        segment.start = words[0].start;
      if (segment.end > words.back().start && segment.end + 0.5 < words.back().end)
        words.back().end = std::max(words.back().start + median, segment.end);
      else
        segment.end = words.back().end;
      // Carried to the next segment and, through the reference, back to the caller; segments
      // without words leave it alone.
      last_speech_timestamp = segment.end;
    }
    segment.words = std::move(words);
  }
}

bool is_segment_anomaly(const Segment* segment) {
  if (!segment || segment->words.empty())
    return false;
  std::vector<const Word*> words;
  // Judges at most the first eight words that are not punctuation.
  for (const auto& w : segment->words)
    if (PUNCTUATION.find(w.word) == std::string::npos && words.size() < 8)
      words.push_back(&w);
  double score = 0.0;
  for (const Word* w : words) {
    const double duration = w->end - w->start;
    if (w->probability < 0.15)
      score += 1.0;
    // A word of 0.05 seconds adds about 1.25, and one of 3 seconds adds 1.0.
    if (duration < 0.133)
      score += (0.133 - duration) * 15.0;
    if (duration > 2.0)
      score += duration - 2.0;
  }
  // Short segments need only about one point per word: two improbable words of normal length score
  // 2.0 and qualify. The 0.01 absorbs rounding.
  return score >= 3.0 || score + 0.01 >= static_cast<double>(words.size());
}

}  // namespace delvanook
