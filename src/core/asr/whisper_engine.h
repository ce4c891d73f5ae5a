#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/whisper/transcribe.h"

namespace delvanook {

// The named decoding options the transcriber passes to the engine. An absent
// field means "not set": the engine's default applies.
struct DecodingOptions {
  // Beams at temperature 0.
  std::optional<int> beam_size;
  // Samples drawn above temperature 0.
  std::optional<int> best_of;
  // Beam-search patience factor.
  std::optional<float> patience;
  // Temperature fallback list; empty means not set.
  std::vector<float> temperature;
  // Feed previous text as the prompt.
  std::optional<bool> condition_on_previous_text;
  // No-speech probability above which a quiet window is skipped.
  std::optional<float> no_speech_threshold;
  // zlib compression ratio above which a window is decoded again.
  std::optional<float> compression_ratio_threshold;
  // Average log-probability below which a window is decoded again.
  std::optional<float> log_prob_threshold;
  // Silence around likely hallucinations that is skipped, seconds.
  std::optional<float> hallucination_silence_threshold;
  // Temperature above which the previous-text prompt is reset.
  std::optional<float> prompt_reset_on_temperature;
  // Penalty on repeated tokens.
  std::optional<float> repetition_penalty;
  // Size of n-grams that may not repeat.
  std::optional<int> no_repeat_ngram_size;
  // The engine's built-in voice-activity filter.
  bool vad_filter = false;
  // Filter parameters (only with vad_filter): minimum silence, ms.
  std::optional<int> vad_min_silence_duration_ms;
  // Filter parameters (only with vad_filter): padding around speech, ms.
  std::optional<int> vad_speech_pad_ms;
  // Text in the spoken language, or translated to English.
  Task task = Task::transcribe;
  // Language code; absent means detection.
  std::optional<std::string> language;
  // Prompt text before the first window.
  std::optional<std::string> initial_prompt;
  // Words to favour.
  std::optional<std::string> hotwords;
  // One segment per window, no timestamps.
  std::optional<bool> without_timestamps;
  // Word timings.
  std::optional<bool> word_timestamps;
};

// Where and how a model is created.
struct EngineLoadOptions {
  // Local model folder, size name or repository id.
  std::string source;
  // Inference device.
  Device device = Device::cpu;
  // Weight and arithmetic precision.
  ComputeType compute_type = ComputeType::int8;
  // CPU threads (used on the CPU only).
  int cpu_threads = 4;
  // Use local files only (no download).
  bool local_files_only = false;
};

// The segments of one decode and the information record.
struct EngineOutput {
  std::vector<Segment> segments;
  TranscriptionInfo info;
};

// A loaded speech model. Implementations accept concurrent calls.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // Decodes the whole audio; `on_segment` (may be empty) sees each segment as
  // it is produced. Throws on failure.
  virtual EngineOutput transcribe(std::span<const float> audio, const DecodingOptions& options,
                                  const SegmentSink& on_segment = {}) = 0;
  // Languages of up to the first 30 s, most probable first. Throws on failure.
  virtual std::vector<LanguageProbability> detect_language(std::span<const float> audio) = 0;
};

// Creates an engine; throws with the cause on failure.
using SpeechEngineFactory = std::function<std::shared_ptr<SpeechEngine>(const EngineLoadOptions& options)>;

// Source of speech probabilities for the engine's voice-activity filter; empty
// when no voice-activity model is available.
using SpeechProbabilityProvider = std::function<SpeechProbabilityFn()>;

// The project's Whisper engine: loads CTranslate2-format model folders on the
// CPU. A source that is not an existing folder fails with a not_found
// WhisperError; every load failure is a WhisperError carrying its kind (or
// std::bad_alloc when memory ran out).
// `vad` supplies the filter's speech probabilities (vad_filter fails without it).
SpeechEngineFactory whisper_engine_factory(SpeechProbabilityProvider vad = {});

// Speech probabilities from the Silero model file at `path` (loaded models are
// reused with their state reset, one per concurrent call; 512-sample steps, the
// last step zero-padded). Throws when the model cannot be loaded.
SpeechProbabilityFn silero_speech_probabilities(const std::filesystem::path& path);

// A provider that locates the shipped Silero model beside the program on first
// use; it yields an empty function (and logs once) when the model is missing.
SpeechProbabilityProvider default_vad_provider();

// Engine options from the named options (absent fields keep the engine defaults).
TranscribeOptions to_transcribe_options(const DecodingOptions& options);

}  // namespace delvanook
