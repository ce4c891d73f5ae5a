#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/values/recognition_values.h"
#include "engine/whisper/features.h"
#include "engine/whisper/model_file.h"
#include "engine/whisper/model_folder.h"
#include "engine/whisper/tokenizer.h"
#include "engine/whisper/whisper_network.h"

namespace delvanook {

// How a model is loaded.
struct WhisperLoadOptions {
  // cpu or auto_select (only the CPU is supported; cuda fails with an
  // unavailable WhisperError that says so).
  Device device = Device::cpu;
  // default_stored keeps the stored precision; int8, int8_float32, int8_float16,
  // int8_bfloat16 run linear layers in int8; float32, float16, bfloat16 run
  // them in float32.
  ComputeType compute_type = ComputeType::default_stored;
  // CPU threads used by each encode or decode call.
  int cpu_threads = 1;
};

// y = x W^T + b with W stored as float32, or as int8 rows with per-row scales
// (w = q / scale). Read-only after loading.
struct Linear {
  int out = 0;
  int in = 0;
  std::vector<float> weight;
  std::vector<int8_t> qweight;
  std::vector<float> scale;
  std::vector<float> bias;

  bool quantized() const { return !qweight.empty(); }
  // y[rows, out] = x[rows, in] W^T (+ bias). Thread-safe.
  void forward(const float* x, int rows, float* y) const;
  // Converts a float32 weight to int8 rows with scale 127 / max|row|.
  void quantize();
  // The same int8 rows straight from a stored [out, in] floating-point
  // variable, one row widened at a time (a float16 matrix is never held in
  // float32 whole). Throws WhisperError on a non-finite value.
  void quantize_from(const Variable& v);
  // Converts int8 rows back to float32.
  void dequantize();
  // Row `r` of W as float32.
  void row(int r, float* out) const;
  std::size_t weight_bytes() const;
};

struct LayerNorm {
  std::vector<float> gamma;
  std::vector<float> beta;
  void forward(const float* x, int rows, int dim, float* y) const;
};

struct EncoderLayer {
  LayerNorm attn_norm;
  Linear qkv;       // fused [Wq; Wk; Wv]
  Linear attn_out;
  LayerNorm ffn_norm;
  Linear ffn_in;
  Linear ffn_out;
};

struct DecoderLayer {
  LayerNorm self_norm;
  Linear self_qkv;  // fused [Wq; Wk; Wv]
  Linear self_out;
  LayerNorm cross_norm;
  Linear cross_q;
  Linear cross_kv;  // fused [Wk; Wv]
  Linear cross_out;
  LayerNorm ffn_norm;
  Linear ffn_in;
  Linear ffn_out;
};

// Encoder output of one audio window: [frames, d_model], row-major.
struct EncoderOutput {
  int frames = 0;
  int d_model = 0;
  std::vector<float> data;
};

// Cross-attention keys and values of one audio window for every decoder
// layer, computed once and shared read-only by all beams and decodes of it.
struct CrossAttentionCache {
  int frames = 0;
  // Per layer: [frames, d_model] keys and values.
  std::vector<std::vector<float>> keys;
  std::vector<std::vector<float>> values;
};

// The self-attention cache of one decoded sequence (one beam).
struct SequenceCache {
  int length = 0;
  // Ids fed so far, in order.
  std::vector<int> tokens;
  // Per layer: [capacity, d_model].
  std::vector<std::vector<float>> keys;
  std::vector<std::vector<float>> values;
};

// Per-decode state: the shared cross-attention cache plus one self-attention
// cache per live sequence. Not thread-safe; each decode owns its own.
class DecoderState {
 public:
  DecoderState(std::shared_ptr<const CrossAttentionCache> cross, int rows);

  int rows() const { return static_cast<int>(sequences_.size()); }
  // Keeps, for each new row i, a copy of old row origins[i].
  void reorder(const std::vector<int>& origins);
  const CrossAttentionCache& cross() const { return *cross_; }
  SequenceCache& sequence(int row) { return sequences_[static_cast<std::size_t>(row)]; }

 private:
  std::shared_ptr<const CrossAttentionCache> cross_;
  std::vector<SequenceCache> sequences_;
};

// A loaded Whisper model. Immutable after `load`: encode, prepare_cross and
// decode_step are thread-safe, so one model serves several decodes at once
// (each with its own DecoderState).
class WhisperModel final : public WhisperNetwork {
 public:
  // Loads a model folder (model.bin, config.json, vocabulary, optional
  // tokenizer.json and preprocessor_config.json). Throws WhisperError naming
  // the file and the fault.
  static std::shared_ptr<const WhisperModel> load(const std::filesystem::path& folder,
                                                  const WhisperLoadOptions& options = {});

  int d_model() const { return d_model_; }
  int n_mels() const { return n_mels_; }
  int encoder_layers() const { return static_cast<int>(encoder_layers_.size()); }
  int decoder_layers() const { return static_cast<int>(decoder_layers_.size()); }
  int num_heads() const { return num_heads_; }
  int vocab_size() const override { return embed_.out; }
  int max_decoder_positions() const override { return max_positions_; }
  int encoder_positions() const { return encoder_positions_; }
  bool int8() const { return embed_.quantized(); }
  bool is_multilingual() const override;
  const WhisperLoadOptions& options() const { return options_; }
  const WhisperConfig& config() const override { return config_; }
  const PreprocessorConfig& preprocessor() const override { return preprocessor_; }
  const Tokenizer& tokenizer() const override { return *tokenizer_; }
  // Bytes held by weights (a guide to resident memory).
  std::size_t weight_bytes() const;

  // Mel options matching this model.
  MelOptions mel_options() const override;
  // Runs the encoder on a [n_mels, frames] window (frames = 2 x encoder positions,
  // 3000 for Whisper). Throws WhisperError on a shape mismatch.
  EncoderOutput encode(const MelSpectrogram& mel) const;
  // Cross-attention keys and values for an encoder output.
  std::shared_ptr<const CrossAttentionCache> prepare_cross(const EncoderOutput& encoded) const;
  // Feeds one token per row of `state` at each row's next position; writes
  // logits [rows, vocab] when `logits` is not null.
  void decode_step(DecoderState& state, const std::vector<int>& tokens, std::vector<float>* logits) const override;
  // encode, then prepare_cross.
  std::shared_ptr<const CrossAttentionCache> encode_window(const MelSpectrogram& mel) const override;
  AlignmentAttention alignment_attention(std::shared_ptr<const CrossAttentionCache> cross,
                                         const std::vector<int>& tokens) const override;

 private:
  WhisperModel() = default;
  void load_weights(ModelFile& file, bool want_int8, bool keep_stored);
  // decode_step that also writes row 0's cross-attention weights of each
  // alignment head ([heads, frames]) when `alignment` is not null.
  void decode_step_impl(DecoderState& state, const std::vector<int>& tokens, std::vector<float>* logits,
                        std::vector<float>* alignment) const;

  WhisperLoadOptions options_;
  WhisperConfig config_;
  PreprocessorConfig preprocessor_;
  std::unique_ptr<Tokenizer> tokenizer_;
  int d_model_ = 0;
  int num_heads_ = 0;
  int n_mels_ = 0;
  int max_positions_ = 0;
  int encoder_positions_ = 0;

  std::vector<float> conv1_weight, conv1_bias, conv2_weight, conv2_bias;  // [d, in*3], [d]
  std::vector<float> encoder_positions_table_;
  std::vector<EncoderLayer> encoder_layers_;
  LayerNorm encoder_norm_;
  Linear embed_;  // token embedding, also the output projection when tied
  Linear projection_;  // used only when the model has its own output projection
  bool scale_embeddings_ = false;
  std::vector<float> decoder_positions_table_;
  std::vector<DecoderLayer> decoder_layers_;
  LayerNorm decoder_norm_;
};

// Result of try_load_model: the model, or an error message and its kind.
struct WhisperLoadResult {
  std::shared_ptr<const WhisperModel> model;
  std::string error;
  // ok with a model; otherwise the WhisperError's kind (out_of_memory when an allocation failed).
  ErrorKind kind = ErrorKind::ok;
};
// As WhisperModel::load, but never throws.
WhisperLoadResult try_load_model(const std::filesystem::path& folder, const WhisperLoadOptions& options = {});

}  // namespace delvanook
