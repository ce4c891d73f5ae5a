#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/whisper/whisper_model.h"
#include "engine/whisper/whisper_network.h"

namespace delvanook {

// Options of one generation over one audio window.
struct SearchOptions {
  // Beams; 1 means greedy decoding.
  int beam_size = 5;
  // Beam search stops once round(beam_size x patience) hypotheses have finished.
  float patience = 1.0f;
  // Scores are divided by (generated tokens ^ length_penalty).
  float length_penalty = 1.0f;
  // Total length budget including the prompt; new tokens are capped at
  // min(max_length / 2, max_length - prompt tokens before the start token).
  int max_length = 448;
  // Ids never generated; -1 stands for config.json's suppress_ids.
  std::vector<int> suppress_tokens = {-1};
  // Suppress config.json's suppress_ids_begin at the first generated position.
  bool suppress_blank = true;
  // Latest allowed first timestamp, in timestamp steps after <|0.00|>.
  int max_initial_timestamp_index = 50;
  // Hypotheses returned, best first.
  int num_hypotheses = 1;
  // Above 0, tokens are sampled from softmax(logits / temperature) instead of
  // searched (beam_size is then ignored).
  float sampling_temperature = 0.0f;
  // Sequences sampled when sampling; all are returned best first (then cut to num_hypotheses).
  int best_of = 1;
  // Logits of tokens already in the sequence are divided by this (multiplied when negative); 1 disables.
  float repetition_penalty = 1.0f;
  // A token that would repeat an n-gram of this size already in the sequence is banned; 0 disables.
  int no_repeat_ngram_size = 0;
  // Seed of the sampler (the same seed gives the same samples).
  unsigned long long seed = 0;
};

struct Hypothesis {
  // Generated token ids (without the prompt and without <|endoftext|>).
  std::vector<int> ids;
  // Sum of the chosen tokens' log-probabilities (with <|endoftext|>) divided
  // by ids.size() ^ length_penalty.
  float score = 0.0f;
  // Log-probability of each generated token, then of <|endoftext|> when the
  // sequence ended with it.
  std::vector<float> token_log_probs;
};

struct GenerationResult {
  std::vector<Hypothesis> hypotheses;
  // Probability of <|nospeech|> at the <|startoftranscript|> position.
  float no_speech_prob = 0.0f;
};

// Greedy or beam-search generation after `prompt` (which must contain
// <|startoftranscript|>). Throws WhisperError on bad input. Thread-safe: each
// call keeps its own decoder state; `cross` may be shared between calls.
GenerationResult generate(const WhisperNetwork& model, std::shared_ptr<const CrossAttentionCache> cross,
                          const std::vector<int>& prompt, const SearchOptions& options = {});

struct LanguageProbability {
  // Language code ("en").
  std::string language;
  // Its probability among the model's languages.
  float probability = 0.0f;
};

// All languages ranked from most to least probable (softmax over the language
// tokens after one decoder step on <|startoftranscript|>). Throws WhisperError
// for models without languages. Thread-safe.
std::vector<LanguageProbability> detect_language(const WhisperNetwork& model,
                                                 std::shared_ptr<const CrossAttentionCache> cross);

// Applies repetition_penalty and no_repeat_ngram_size of `options` to one row
// of logits, given the tokens of the row so far (forced prefix included).
void apply_penalties(float* logits, int vocab, const std::vector<int>& seq, const SearchOptions& options);

// Log-softmax of one row, in place (float32, max-shifted).
void log_softmax(float* x, int n);

// Writes to `out` the indices of the `take` largest of x[0..n) in descending
// order, ties to the lower index (NaN values are never taken).
void top_indices(const float* x, int n, int take, std::vector<int>& out);

}  // namespace delvanook
