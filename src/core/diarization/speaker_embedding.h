#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/diarization/model_files.h"
#include "core/diarization/pyannote_segmentation.h"

namespace delvanook {

namespace onnx {
class OnnxSession;
}

// Options shared by the embedding extractors.
struct EmbeddingOptions {
  // Model file; empty = locate it from the variant.
  std::filesystem::path model_path;
  // Execution providers in order of preference; empty = CPU only.
  std::vector<std::string> providers;
  // Threads inside one operator (0 = ONNX Runtime decides).
  int intra_op_threads = 1;
  // Mirror and hub routes used when locating the model.
  ModelFileSource sources;
};

// A speaker-embedding model fed with the Kaldi-style filter bank: variants "resnet34" (256
// values, the system's primary embedder), "resnet293" (256) and "campplus" (512).
// Thread-safety: immutable after construction; embed() may be called from several threads.
class WeSpeakerOnnx {
 public:
  static constexpr int SAMPLE_RATE = 16000;
  static constexpr std::size_t MIN_SAMPLES = 4000;
  static constexpr int EMBEDDING_DIM = 256;

  // Throws DiarizationModelError (unknown variant, cannot locate, no IO tensors).
  explicit WeSpeakerOnnx(const EmbeddingOptions& options = {}, const std::string& variant = "resnet34");
  ~WeSpeakerOnnx();

  // Unit-length embedding, or absent for a clip under 0.25 s, under 5 frames or with a
  // vanishing output. A model failure throws DiarizationModelError.
  std::optional<std::vector<float>> embed(std::span<const float> audio) const;
  std::vector<std::optional<std::vector<float>>> embed_batch(const std::vector<std::vector<float>>& clips) const;

  const std::string& variant() const { return variant_; }
  const std::filesystem::path& model_path() const { return path_; }

 private:
  static std::optional<std::filesystem::path> locate(const std::string& variant, const ModelFileSource& sources);

  std::string variant_;
  std::filesystem::path path_;
  std::unique_ptr<onnx::OnnxSession> session_;
  std::string input_name_;
  std::string output_name_;
};

// A 192-value speaker-embedding model fed with normalised log-mel features and the frame count;
// sizes "small" and "large".
// Thread-safety: immutable after construction; embed() may be called from several threads.
class TitaNetOnnx {
 public:
  static constexpr int SAMPLE_RATE = 16000;
  static constexpr std::size_t MIN_SAMPLES = 4000;
  static constexpr int EMBEDDING_DIM = 192;

  // Throws DiarizationModelError (unknown size, cannot locate, unexpected inputs).
  explicit TitaNetOnnx(const EmbeddingOptions& options = {}, const std::string& size = "small");
  ~TitaNetOnnx();

  // Unit-length embedding or absent; never throws for model failures (logged at debug level).
  std::optional<std::vector<float>> embed(std::span<const float> audio) const;

  const std::filesystem::path& model_path() const { return path_; }

 private:
  std::string size_;
  std::filesystem::path path_;
  std::unique_ptr<onnx::OnnxSession> session_;
  std::string output_name_;
};

// The unit vector of `v`, or absent when its norm is below 1e-8 or it holds a non-finite value.
std::optional<std::vector<float>> unit_vector(std::vector<float> v);

}  // namespace delvanook
