#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/whisper/whisper_model.h"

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
GenerationResult generate(const WhisperModel& model, std::shared_ptr<const CrossAttentionCache> cross,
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
std::vector<LanguageProbability> detect_language(const WhisperModel& model,
                                                 std::shared_ptr<const CrossAttentionCache> cross);

// Log-softmax of one row, in place (float32, max-shifted).
void log_softmax(float* x, int n);

}  // namespace delvanook
