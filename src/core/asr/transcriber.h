#pragma once

#include <atomic>
#include <cstddef>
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
#include "core/asr/whisper_engine.h"

namespace delvanook {

// Sample rate of every recogniser input, Hz.
inline constexpr int TRANSCRIBER_SAMPLE_RATE = 16000;
// A secondary model is consulted below this mean log-probability.
inline constexpr double SECONDARY_CONFIDENCE_THRESHOLD = -0.4;
// A code-switch result is accepted above this mean log-probability.
inline constexpr double CODESWITCH_ACCEPT_THRESHOLD = -0.7;
// Terms of the custom vocabulary used in prompts and hotwords.
inline constexpr std::size_t MAX_VOCABULARY_TERMS = 20;

// The GigaAM router: takes the whole audio and returns texts (the first counts).
using GigaamRouter = std::function<std::vector<std::string>(std::span<const float> audio)>;
// True when the text holds Cyrillic spellings of technical terms.
using TechTermTest = std::function<bool(const std::string& text)>;

struct TranscriberOptions {
  // Size name, repository id or local model folder.
  std::string model_size = "small";
  // Only cuda starts on the GPU; every other device loads on the CPU.
  Device device = Device::cuda;
  // Compute type on the GPU (the CPU always loads int8).
  ComputeType compute_type = ComputeType::int8_float16;
  // The application's resource folder (holds models/whisper-<size>); empty for none.
  std::filesystem::path resource_dir;
  // Creates engines; empty means the project's Whisper engine.
  SpeechEngineFactory engine_factory;
  // Logical processors; 0 means ask the system.
  unsigned logical_processors = 0;
  // The Cyrillic tech-term test; empty means "replace_terms changes the text".
  TechTermTest has_cyrillic_tech_terms;
};

// Splits audio on pauses (400 ms below 0.01, pieces of at least 0.5 s).
std::vector<std::span<const float>> split_on_silence(std::span<const float> audio);

// The decoding options for one decode (language and quality tables, prompts,
// custom vocabulary and a one-shot context; `prompt_context` is consumed).
DecodingOptions build_decoding_options(const std::optional<std::string>& language, Task task, bool multilingual,
                                       bool use_internal_vad, QualityMode quality_mode,
                                       const std::vector<std::string>& vocabulary, std::string& prompt_context);

// The Whisper recogniser: model loading with a GPU-to-CPU fallback, decoding
// options per language and quality mode, a per-segment quality gate and
// optional second opinions. Logs under "transcriber".
// Thread-safe: decodes may run concurrently; the custom vocabulary and the
// one-shot prompt context are guarded, and a model replaced while decodes run
// stays alive until they finish.
class Transcriber final : public Recognizer {
 public:
  explicit Transcriber(TranscriberOptions options = {});

  // On failure the status keeps the engine's error kind and carries the
  // user-facing text chosen by that kind.
  Status load_model() override;
  // On failure the status carries the engine's own message.
  Status load_fallback_model(const std::string& size) override;
  Status load_codeswitch_model(const std::string& model_name);
  void set_gigaam_router(GigaamRouter fn, double threshold = -0.2);

  TranscriptionResult transcribe(std::span<const float> audio, const std::optional<std::string>& language = {},
                                 Task task = Task::transcribe, bool use_internal_vad = true,
                                 QualityMode quality_mode = QualityMode::balanced, bool multilingual = false) override;
  TranscriptionResult transcribe_with_mode(std::span<const float> audio, LanguageMode language_mode,
                                           const std::optional<std::vector<std::string>>& custom_vocabulary = {},
                                           bool use_internal_vad = true,
                                           QualityMode quality_mode = QualityMode::balanced) override;
  TranscriptionResult transcribe_streaming(std::span<const float> audio, const std::optional<std::string>& language,
                                           Task task, const SegmentCallback& on_segment,
                                           bool use_internal_vad = false);
  TranscriptionResult transcribe_streaming_with_mode(
      std::span<const float> audio, LanguageMode language_mode,
      const std::optional<std::vector<std::string>>& custom_vocabulary = {}, const SegmentCallback& on_segment = {},
      bool use_internal_vad = false) override;
  TranscriptionResult transcribe_streaming_multilingual(std::span<const float> audio,
                                                        const SegmentCallback& on_segment);
  TranscriptionResult transcribe_multilingual(std::span<const float> audio);
  TranscriptionResult transcribe_with_hints(const std::vector<HintedSegment>& segments,
                                            const SegmentCallback& on_segment = {}) override;
  std::optional<std::vector<WordTiming>> transcribe_with_word_timestamps(
      std::span<const float> audio, const std::optional<std::string>& language = {}) override;
  std::pair<std::string, double> detect_language(std::span<const float> audio, double max_duration_sec = 30.0,
                                                 double min_confidence = 0.5,
                                                 const std::optional<std::vector<std::string>>& allowed_languages = {});

  bool is_loaded() const override;
  bool is_using_gpu() const override { return gpu_.load(); }
  std::string prompt_context() const override;
  void set_prompt_context(std::string context) override;
  // The model size in use (may differ from the requested one).
  std::string model_size() const;
  // The terms stored by the last *_with_mode call.
  std::vector<std::string> custom_vocabulary() const;
  // Replaces the loaded model (the application swaps models this way).
  void set_engine(std::shared_ptr<SpeechEngine> engine);

 private:
  struct Decoded {
    std::vector<Segment> segments;
    TranscriptionInfo info;
  };
  std::shared_ptr<SpeechEngine> current_engine() const;
  DecodingOptions build_options(const std::optional<std::string>& language, Task task, bool multilingual,
                                bool use_internal_vad, QualityMode quality_mode);
  std::string model_source(const std::string& size) const;
  int cpu_threads() const;
  // The user-facing text of a failed load, chosen by the failure's kind.
  std::string load_error_text(const Status& error) const;
  // True for the decode failures a CPU reload may cure, while on the GPU.
  bool should_fall_back_to_cpu(const Status& error) const;
  // Runs the CPU fallback; true when the model was reloaded on the CPU.
  bool cpu_fallback(const std::string& error, std::string& load_error);
  TranscriptionResult transcribe_once(std::span<const float> audio, const std::optional<std::string>& language,
                                      Task task, bool use_internal_vad, QualityMode quality_mode, bool multilingual);
  TranscriptionResult streaming_multilingual(std::span<const float> audio, const SegmentCallback& on_segment,
                                             bool always_split);
  bool has_cyrillic_tech_terms(const std::string& text) const;

  TranscriberOptions options_;
  mutable std::mutex mutex_;
  std::string model_size_;
  std::shared_ptr<SpeechEngine> engine_;
  std::shared_ptr<SpeechEngine> secondary_;
  std::string secondary_size_;
  std::shared_ptr<SpeechEngine> codeswitch_;
  std::string codeswitch_name_;
  GigaamRouter router_;
  double router_threshold_ = -0.2;
  std::vector<std::string> vocabulary_;
  std::string prompt_context_;
  std::atomic<bool> gpu_;
};

}  // namespace delvanook
