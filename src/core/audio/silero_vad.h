#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/audio/audio_chunk.h"
#include "core/audio/chunk_state_machine.h"

namespace Ort {
struct Value;
}

namespace delvanook {

namespace onnx {
class OnnxSession;
}

// Samples per model step (32 ms at 16 kHz).
inline constexpr std::size_t SILERO_FRAME_SIZE = 512;
// Samples of the previous step put in front of each step's input.
inline constexpr std::size_t SILERO_CONTEXT_SAMPLES = 64;
// The repository the model comes from (mirror cache and hub fallback).
inline constexpr const char* SILERO_REPO = "snakers4/silero-vad";

// Scores 512-sample windows one after another, keeping its own recurrent state.
// Not thread-safe.
class SpeechProbabilityModel {
 public:
  virtual ~SpeechProbabilityModel() = default;
  // Speech probability of the window (exactly SILERO_FRAME_SIZE samples). Throws on failure.
  virtual float step(std::span<const float> window) = 0;
  // Zeroes the context and the recurrent state.
  virtual void reset() = 0;
};

// Where the Silero model file may be found, in the order the lookup tries them.
struct SileroLocateOptions {
  // Folders searched first for "silero_vad_v6.onnx", then "silero_vad.onnx"; empty means {program_asset_dir()}.
  std::vector<std::filesystem::path> asset_dirs;
  // The mirror cache folder of a repository, or absent when the mirror map has no entry; may throw.
  std::function<std::optional<std::filesystem::path>(const std::string& repo)> mirror_model_path;
  // Downloads one file of a repository into the model-hub cache and returns its path; throws on failure.
  std::function<std::filesystem::path(const std::string& repo, const std::string& filename)> hub_download;
};

// The folder that holds shipped models: "<program dir>/assets" in a build tree, or
// "<prefix>/share/delvanook/assets" in an installation (see find_program_file).
std::filesystem::path program_asset_dir();

// Finds the model file: the asset folders, then the mirror cache, then a hub
// download. Failures of the first two steps are silent; when the download fails
// (or none is configured) throws std::runtime_error
// "Could not locate silero_vad ONNX model: {e}".
std::filesystem::path locate_silero_model(const SileroLocateOptions& options);

// The Silero network on ONNX Runtime (CPU, one thread each way, no memory arena,
// fatal-only logging). Accepts both published tensor contracts, told apart by
// the input names: `input`/`state`/`sr` and `input`/`h`/`c` (with an optional `sr`).
// Not thread-safe.
class SileroModel final : public SpeechProbabilityModel {
 public:
  // Throws onnx::OnnxError when the file cannot be loaded and std::runtime_error
  // "Unexpected Silero VAD ONNX inputs: ..." for a model of another contract.
  explicit SileroModel(const std::filesystem::path& path, int sample_rate = 16000);
  ~SileroModel() override;

  float step(std::span<const float> window) override;
  void reset() override;

  const std::filesystem::path& path() const { return path_; }
  // True for the `input`/`h`/`c` contract.
  bool uses_hc_state() const { return hc_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<onnx::OnnxSession> session_;
  bool hc_ = false;
  bool has_sr_ = false;
  std::int64_t sr_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  std::vector<float> input_;  // context followed by the window
  std::vector<float> state_a_;  // `state`, or `h`
  std::vector<float> state_b_;  // `c`
  std::vector<std::int64_t> input_shape_;
  std::vector<std::int64_t> state_a_shape_;
  std::vector<std::int64_t> state_b_shape_;
  std::vector<std::int64_t> scalar_shape_;
  std::unique_ptr<std::vector<Ort::Value>> values_;
};

// Construction parameters of SileroVAD.
struct SileroVADOptions {
  // Sample rate of the frames, Hz.
  int sample_rate = 16000;
  // Speech probability above which a window counts as speech (strictly greater).
  double threshold = 0.5;
  // Audio kept before the detected onset, ms.
  int speech_pad_ms = 300;
  // Silence that closes a piece, ms.
  int min_silence_ms = 200;
  // Longest piece before a forced cut, seconds.
  double max_speech_s = 4.0;
  // Model file to load; empty means locate_silero_model(locate).
  std::filesystem::path model_path;
  // How to find the model when model_path is empty.
  SileroLocateOptions locate;
};

// The neural chunker: frames of any length are gathered into 512-sample model
// steps and cut into utterance pieces by the speech/silence state machine.
// Not thread-safe (see VoiceChunker).
class SileroVAD final : public VoiceChunker {
 public:
  // Locates and loads the model; throws when that fails (the caller falls back
  // to the energy chunker).
  explicit SileroVAD(SileroVADOptions options = {});
  // Uses the given probability source instead of the ONNX model.
  SileroVAD(std::unique_ptr<SpeechProbabilityModel> model, SileroVADOptions options = {});
  ~SileroVAD() override;

  std::optional<AudioChunk> process_frame(std::span<const float> frame) override;
  std::optional<AudioChunk> flush() override;
  void reset() override;
  std::optional<std::size_t> active_buffer_samples() const override { return get_active_buffer_samples(); }
  std::size_t pending_samples() const override { return accumulator_.size(); }

  // Samples in the utterance being collected; 0 between utterances.
  std::size_t get_active_buffer_samples() const;
  // One model step on exactly SILERO_FRAME_SIZE samples; throws std::invalid_argument
  // "Silero VAD expects 512 samples, got {n}" for any other length.
  float predict(std::span<const float> window);

  const SileroVADOptions& options() const { return options_; }
  // Derived sample counts.
  std::size_t padding_samples() const { return machine_.options().padding_samples; }
  std::size_t min_silence_samples() const { return machine_.options().min_silence_samples; }
  std::size_t max_speech_samples() const { return machine_.options().max_speech_samples; }
  std::size_t ring_capacity() const { return machine_.ring_capacity(); }

 private:
  SileroVADOptions options_;
  std::unique_ptr<SpeechProbabilityModel> model_;
  ChunkStateMachine machine_;
  std::vector<float> accumulator_;
};

}  // namespace delvanook
