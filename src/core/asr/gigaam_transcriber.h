#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/asr/recognizer.h"

namespace delvanook {

// Longest piece given to the GigaAM runner in one call (40 s at 16 kHz).
inline constexpr std::size_t GIGAAM_MAX_CALL_SAMPLES = 640000;

// One ONNX Runtime execution provider with its options.
struct ExecutionProvider {
  // ONNX Runtime name ("CUDAExecutionProvider").
  std::string name;
  // (key, value) options given to the provider.
  std::vector<std::pair<std::string, std::string>> options;
};

// A loaded GigaAM model. recognize() is called from several threads at once.
class GigaamRunner {
 public:
  virtual ~GigaamRunner() = default;
  // Text of 16 kHz mono audio; throws on failure.
  virtual std::string recognize(std::span<const float> audio) = 0;
};

// Loads a runner: (runner model name, local model folder or absent, providers in order). Throws on failure.
using GigaamRunnerLoader = std::function<std::shared_ptr<GigaamRunner>(
    const std::string& name, const std::optional<std::filesystem::path>& folder,
    const std::vector<ExecutionProvider>& providers)>;

struct GigaamTranscriberOptions {
  // The GigaAM variant ("v3-e2e-rnnt", "v3-ctc", ...); other values go to the runner unchanged.
  std::string model_size = "v3-e2e-rnnt";
  // Always "ru".
  std::string language = "ru";
  // A label only; the execution providers decide where the model runs.
  std::string device = "cpu";
  // Stored, without effect.
  std::string compute_type = "int8";
  // Local model folder; absent lets the runner resolve the name itself.
  std::optional<std::filesystem::path> model_path;
  // Loads the runner; empty means the project's ONNX runner.
  GigaamRunnerLoader loader;
  // Execution providers ONNX Runtime offers, in its order; empty means ask ONNX Runtime.
  std::function<std::vector<std::string>()> available_providers;
  // Threads inside one operator of the ONNX runner; 0 lets ONNX Runtime decide.
  int threads = 0;
};

// The runner model name of a variant ("v3-ctc" -> "gigaam-v3-ctc"); other values unchanged.
std::string gigaam_runner_name(const std::string& variant);

// Execution providers for the runner: what ONNX Runtime offers minus TensorRT, in its order;
// CoreML only on macOS with DELVANOOK_GIGAAM_USE_COREML=1, then first and with its options.
std::vector<ExecutionProvider> gigaam_execution_providers(const std::vector<std::string>& available);

// The runner on the project's ONNX GigaAM engine. Throws when the folder is absent.
std::shared_ptr<GigaamRunner> load_onnx_gigaam_runner(const std::string& name,
                                                      const std::optional<std::filesystem::path>& folder,
                                                      const std::vector<ExecutionProvider>& providers, int threads);

// Russian recognition with a GigaAM model: no prompts, vocabulary, scores or word
// timings; audio longer than 40 s is cut at quiet points. Logs under "gigaam_transcriber".
// Thread-safety: load_model() once, before recognition; the transcribe operations may then
// run concurrently on one instance.
class GigaamTranscriber final : public Recognizer {
 public:
  explicit GigaamTranscriber(GigaamTranscriberOptions options = {});

  Status load_model() override;
  Status load_fallback_model(const std::string& size) override;

  TranscriptionResult transcribe(std::span<const float> audio, const std::optional<std::string>& language = {},
                                 Task task = Task::transcribe, bool use_internal_vad = true,
                                 QualityMode quality_mode = QualityMode::balanced, bool multilingual = false) override;
  TranscriptionResult transcribe_with_mode(std::span<const float> audio, LanguageMode language_mode,
                                           const std::optional<std::vector<std::string>>& custom_vocabulary = {},
                                           bool use_internal_vad = true,
                                           QualityMode quality_mode = QualityMode::balanced) override;
  TranscriptionResult transcribe_streaming_with_mode(
      std::span<const float> audio, LanguageMode language_mode,
      const std::optional<std::vector<std::string>>& custom_vocabulary = {}, const SegmentCallback& on_segment = {},
      bool use_internal_vad = false) override;
  TranscriptionResult transcribe_with_hints(const std::vector<HintedSegment>& segments,
                                            const SegmentCallback& on_segment = {}) override;

  bool is_loaded() const override { return loaded_.load(); }
  bool is_using_gpu() const override { return gpu_.load(); }
  std::string prompt_context() const override;
  void set_prompt_context(std::string context) override;
  const std::string& model_size() const { return options_.model_size; }
  const std::string& language() const { return options_.language; }
  const std::string& device() const { return options_.device; }

  // Piece bounds [start, end) that audio of `samples` samples is cut into (pieces under
  // 0.3 s included; transcribe skips them).
  static std::vector<std::pair<std::size_t, std::size_t>> split_points(std::span<const float> audio);

 private:
  std::shared_ptr<GigaamRunner> runner() const;
  TranscriptionResult recognise_all(std::span<const float> audio);

  GigaamTranscriberOptions options_;
  mutable std::mutex mutex_;
  std::shared_ptr<GigaamRunner> runner_;
  std::string prompt_context_;
  std::atomic<bool> loaded_{false};
  std::atomic<bool> gpu_{false};
};

}  // namespace delvanook
