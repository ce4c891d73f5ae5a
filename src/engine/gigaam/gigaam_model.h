#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/gigaam/features.h"
#include "engine/gigaam/vocabulary.h"

namespace delvanook::onnx {
class OnnxSession;
}

namespace delvanook::gigaam {

// Every failure of the runner: missing or unreadable files, a model whose
// inputs and outputs do not fit, a failed run.
class GigaamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a runner model name ("gigaam-v3-e2e-rnnt") stands for in a model folder.
struct ModelName {
  // "v2" or "v3".
  std::string version;
  // File stem: "v3_e2e_rnnt" -> v3_e2e_rnnt_encoder.onnx ..., "v3_ctc" -> v3_ctc.onnx.
  std::string stem;
  // The vocabulary file: "v3_vocab.txt", "v3_e2e_rnnt_vocab.txt".
  std::string vocabulary_file;
  // RNN-T (encoder, decoder, joint) rather than one CTC model.
  bool rnnt = false;
};

// The files of a name, or absent for a name this runner does not know.
std::optional<ModelName> parse_model_name(const std::string& name);

// How a model is loaded.
struct GigaamOptions {
  // Execution providers in order of preference, by ONNX Runtime name; the CPU is always last.
  std::vector<std::string> providers;
  // Options per provider name, as (key, value) pairs.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> provider_options;
  // Threads inside one operator of the CTC model or encoder; 0 lets ONNX Runtime decide.
  int threads = 1;
};

// Encoder output of one utterance, frame-major: `frames` rows of `dim` values.
struct Encoded {
  int frames = 0;
  int dim = 0;
  std::vector<float> data;
};

// CTC log-probabilities of one utterance: `frames` rows of `vocab` values.
struct LogProbs {
  int frames = 0;
  int vocab = 0;
  std::vector<float> data;
};

// One loaded GigaAM model folder (config.json, the vocabulary, the CTC model or
// the RNN-T encoder, decoder and joint). Tensor names, integer input types and
// state shapes are read from the model files.
// Thread-safe: recognition may run on several threads at once.
class GigaamModel {
 public:
  // Throws GigaamError.
  static std::unique_ptr<GigaamModel> load(const std::filesystem::path& folder, const std::string& name,
                                           const GigaamOptions& options = {});
  ~GigaamModel();
  GigaamModel(const GigaamModel&) = delete;
  GigaamModel& operator=(const GigaamModel&) = delete;

  const std::string& name() const { return name_; }
  const ModelName& files() const { return files_; }
  bool is_rnnt() const { return files_.rnnt; }
  const LogMel& front_end() const { return front_end_; }
  const Vocabulary& vocabulary() const { return vocabulary_; }
  int max_tokens_per_step() const { return max_tokens_per_step_; }

  // Text of 16 kHz mono audio; "" for audio shorter than one window. Throws GigaamError.
  std::string recognize(std::span<const float> audio) const;
  // Token ids of the features (CTC or RNN-T greedy decoding).
  std::vector<int> decode_tokens(const Features& features) const;

  // CTC model only: log-probabilities of the features.
  LogProbs ctc_log_probs(const Features& features) const;
  // RNN-T only: the encoder output of the features.
  Encoded encode(const Features& features) const;
  // RNN-T only: greedy decoding, at most max_tokens_per_step symbols per frame,
  // the predictor advanced only on non-blank symbols.
  std::vector<int> rnnt_greedy(const Encoded& encoded) const;
  // Collapses repeats and drops blanks of the per-frame best tokens.
  std::vector<int> ctc_greedy(const LogProbs& log_probs) const;

 private:
  struct Io;
  GigaamModel(std::string name, ModelName files, FeatureConfig features, Vocabulary vocabulary);

  std::string name_;
  ModelName files_;
  LogMel front_end_;
  Vocabulary vocabulary_;
  int max_tokens_per_step_ = 3;
  std::unique_ptr<Io> io_;
};

}  // namespace delvanook::gigaam
