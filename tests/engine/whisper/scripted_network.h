#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/whisper/whisper_model.h"
#include "engine/whisper/whisper_network.h"

namespace delvanook::test {

// A Whisper network whose logits come from a script instead of weights. Its
// vocabulary has the 256 byte tokens, a few words, the special tokens and the
// 1501 timestamps <|0.00|> .. <|30.00|>. Thread-safe.
class ScriptedNetwork final : public WhisperNetwork {
 public:
  // What the script sees at each decoder step of one row.
  struct Step {
    // Encoder call that produced the window (0, 1, ...).
    int window = 0;
    // Generation of this window (0 for the first temperature, 1 for the next ...).
    int attempt = 0;
    // Every token fed to this row so far, the prompt included.
    std::vector<int> fed;
    // Tokens fed after the start sequence (the generated ones).
    std::vector<int> generated;
  };
  // Fills `row` (vocab_size entries, preset to FLOOR) for one step.
  using Script = std::function<void(const Step& step, std::vector<float>& row)>;

  static constexpr float FLOOR = -40.0f;

  explicit ScriptedNetwork(Script script, bool multilingual = true);

  // Id of a word token ("hello" gives the id of "Ġhello"); throws for unknown words.
  int word(const std::string& w) const;
  // Id of <|t|> for t seconds.
  int ts(double seconds) const;
  // Sets `row` so that `id` is chosen with about probability exp(log_prob)
  // (the rest spread over the 256 byte tokens; log_prob > -5).
  static void choose(std::vector<float>& row, int id, double log_prob = 0.0);

  // Windows encoded so far.
  int windows() const { return windows_.load(); }
  // For each window, the prompt (all tokens up to and including the start
  // sequence) of each attempt, in order.
  std::map<int, std::vector<std::vector<int>>> prompts() const;
  // Mel frames of each encoded window that are not padding (non-zero columns).
  std::vector<int> window_content_frames() const;

  const Tokenizer& tokenizer() const override { return *tokenizer_; }
  const WhisperConfig& config() const override { return config_; }
  const PreprocessorConfig& preprocessor() const override { return preprocessor_; }
  int vocab_size() const override { return tokenizer_->size(); }
  int max_decoder_positions() const override { return 448; }
  bool is_multilingual() const override { return multilingual_; }
  MelOptions mel_options() const override { return {}; }
  std::shared_ptr<const CrossAttentionCache> encode_window(const MelSpectrogram& mel) const override;
  void decode_step(DecoderState& state, const std::vector<int>& tokens, std::vector<float>* logits) const override;

  // When set, answers alignment_attention (tokens fed, encoder frames).
  std::function<AlignmentAttention(const std::vector<int>& tokens, int frames)> alignment;
  AlignmentAttention alignment_attention(std::shared_ptr<const CrossAttentionCache> cross,
                                         const std::vector<int>& tokens) const override {
    if (!alignment)
      return {};
    return alignment(tokens, cross->frames);
  }

 private:
  Script script_;
  bool multilingual_;
  std::unique_ptr<Tokenizer> tokenizer_;
  WhisperConfig config_;
  PreprocessorConfig preprocessor_;
  mutable std::atomic<int> windows_{0};
  mutable std::mutex mutex_;
  mutable std::map<int, std::vector<std::vector<int>>> prompts_;
  mutable std::vector<int> content_frames_;
  mutable std::map<int, int> sot_feeds_;
};

}  // namespace delvanook::test
