#pragma once

#include <memory>
#include <vector>

#include "engine/whisper/features.h"
#include "engine/whisper/model_folder.h"
#include "engine/whisper/tokenizer.h"

namespace delvanook {

struct CrossAttentionCache;
class DecoderState;

// Cross-attention of the alignment heads while a token sequence is fed.
struct AlignmentAttention {
  // One [tokens, frames] row-major matrix per alignment head.
  std::vector<std::vector<float>> weights;
  // Probability of each next token of the sequence.
  std::vector<float> next_token_probs;
};

// What the decoding loop needs from a Whisper network: the tokenizer and
// configuration, one encoder pass per audio window and one decoder step per
// token. WhisperModel is the real network; tests put a scripted one behind
// the same interface. Implementations must be thread-safe for concurrent
// decodes (each decode owns its DecoderState).
class WhisperNetwork {
 public:
  virtual ~WhisperNetwork() = default;

  virtual const Tokenizer& tokenizer() const = 0;
  virtual const WhisperConfig& config() const = 0;
  virtual const PreprocessorConfig& preprocessor() const = 0;
  virtual int vocab_size() const = 0;
  virtual int max_decoder_positions() const = 0;
  virtual bool is_multilingual() const = 0;
  // Mel options matching this network.
  virtual MelOptions mel_options() const = 0;
  // Encoder pass over one [n_mels, nb_max_frames] window, ready for decoding.
  virtual std::shared_ptr<const CrossAttentionCache> encode_window(const MelSpectrogram& mel) const = 0;
  // Feeds one token per row of `state` at each row's next position; writes
  // logits [rows, vocab] when `logits` is not null.
  virtual void decode_step(DecoderState& state, const std::vector<int>& tokens, std::vector<float>* logits) const = 0;
  // Feeds `tokens` (prompt then text) from an empty state and reports, for
  // each alignment head (config().alignment_heads order), the cross-attention
  // weights of every fed token ([tokens.size(), frames] row-major), and the
  // probability of tokens[i + 1] after tokens[0..i] (tokens.size() - 1 values).
  // Empty weights when the network cannot report attention (word timings are
  // then left out).
  virtual AlignmentAttention alignment_attention(std::shared_ptr<const CrossAttentionCache> cross,
                                                 const std::vector<int>& tokens) const {
    (void)cross;
    (void)tokens;
    return {};
  }
};

}  // namespace delvanook
