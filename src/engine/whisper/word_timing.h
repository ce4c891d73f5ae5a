#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/whisper/transcribe.h"
#include "engine/whisper/whisper_network.h"

namespace delvanook {

// A word of an aligned window, times in seconds from the window start.
struct WordTiming {
  std::string word;
  std::vector<int> tokens;
  double start = 0.0;
  double end = 0.0;
  double probability = 0.0;
};

// What word alignment needs to know about one decoded window.
struct WordTimingContext {
  const WhisperNetwork& model;
  const Tokenizer& tokenizer;
  std::shared_ptr<const CrossAttentionCache> cross;
  // <|startoftranscript|>, language and task tokens of the window.
  std::vector<int> sot_sequence;
  std::string language;
  // Mel frames of real audio in the window.
  int num_frames = 0;
  // Window start, seconds.
  double time_offset = 0.0;
  std::string prepend_punctuations;
  std::string append_punctuations;
};

// Minimum-cost monotonic path through cost[rows, cols] (row-major), as
// (row, column) index pairs from (0, 0) to (rows - 1, cols - 1).
std::vector<std::pair<int, int>> dynamic_time_warping(const std::vector<float>& cost, int rows, int cols);

// Median filter of width `width` (odd) along each row of x[rows, cols], with
// reflected edges; rows shorter than width / 2 + 1 are left unchanged.
void median_filter_rows(std::vector<float>& x, int rows, int cols, int width);

// Splits text tokens (ending with <|endoftext|>) into words: a word starts at a
// subword with a leading space, at punctuation and at special tokens; languages
// written without spaces split at every complete character.
void split_to_word_tokens(const Tokenizer& tokenizer, const std::vector<int>& tokens, const std::string& language,
                          std::vector<std::string>& words, std::vector<std::vector<int>>& word_tokens);

// Joins prepended punctuation to the following word and appended punctuation
// to the previous word (the joined-away entries keep empty text and tokens).
void merge_punctuations(std::vector<WordTiming>& alignment, const std::string& prepended, const std::string& appended);

// Word timings of the text tokens of one window (seconds from the window start).
std::vector<WordTiming> find_alignment(const WordTimingContext& ctx, const std::vector<int>& text_tokens);

// Sets `words` of the window's segments (seconds in the decoded audio) and
// adjusts their start and end to the words; updates `last_speech_timestamp`.
void add_word_timestamps(const WordTimingContext& ctx, std::vector<Segment>& segments, double& last_speech_timestamp);

// True for a segment whose first words look like a hallucination (very short,
// very long or improbable words).
bool is_segment_anomaly(const Segment* segment);

}  // namespace delvanook
