#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"
#include "core/values/recognition_values.h"

namespace delvanook {

// Error codes every recogniser reports; the text of each is its stable code.
enum class TranscriptionError { MODEL_LOAD_FAILED, GPU_MEMORY_ERROR, EMPTY_RESULT, TRANSCRIPTION_FAILED };

// "model_load", "gpu_memory", "empty", "failed".
std::string_view transcription_error_code(TranscriptionError error);
// The user-facing message of ERROR_MESSAGES for the error.
std::string_view transcription_error_message(TranscriptionError error);

// What a recogniser returns: a plain record, by value.
struct TranscriptionResult {
  // True when non-empty text was produced.
  bool success = false;
  // Recognised text, trimmed.
  std::string text;
  // Set on failure.
  std::optional<TranscriptionError> error;
  // User-facing message on failure.
  std::string error_message;
  // Language code reported for the audio ("ru", "en", ...), or "multilingual" / "multilingual (...)".
  std::string detected_language;
  // Mean of the kept segments' average log-probabilities.
  double avg_logprob = 0.0;
  // Mean of the kept segments' no-speech probabilities.
  double no_speech_prob = 0.0;
  // The engine's probability for detected_language.
  double language_probability = 0.0;

  // A failure carrying the error's table message.
  static TranscriptionResult failure(TranscriptionError error);
  // A failure with its own message.
  static TranscriptionResult failure(TranscriptionError error, std::string message);
};

// One word with its time inside the audio given to the recogniser.
struct WordTiming {
  // The word as the engine spelled it (may carry a leading space).
  std::string word;
  // Start, seconds.
  double start = 0.0;
  // End, seconds.
  double end = 0.0;
};

// (audio, language) in speaking order for transcribe_with_hints.
struct HintedSegment {
  // 16 kHz mono samples.
  std::vector<float> audio;
  // "ru", "en", "" or "auto" (undetermined).
  std::string language;
};

// (new piece of text, all text so far).
using SegmentCallback = std::function<void(const std::string& segment_text, const std::string& full_text)>;

// The operations shared by every recogniser (Whisper, GigaAM, hybrid), so that
// the pipeline, the dictation controller, the meeting recorder and the file
// transcriber can hold any of them. `audio` is always 16 kHz mono float32.
// `language` is a language code ("ru", "en", ...; absent for detection).
// No operation throws: failures come back in the result record or as a Status
// whose message is the user-facing text.
// Thread-safety: implementations must accept concurrent calls of the transcribe
// operations on one instance (the pipeline worker, the finaliser, the preview and
// the file transcriber decode at the same time).
class Recognizer {
 public:
  virtual ~Recognizer() = default;

  virtual Status load_model() = 0;
  virtual Status load_fallback_model(const std::string& size) = 0;

  virtual TranscriptionResult transcribe(std::span<const float> audio, const std::optional<std::string>& language = {},
                                         Task task = Task::transcribe, bool use_internal_vad = true,
                                         QualityMode quality_mode = QualityMode::balanced,
                                         bool multilingual = false) = 0;
  virtual TranscriptionResult transcribe_with_mode(std::span<const float> audio, LanguageMode language_mode,
                                                   const std::optional<std::vector<std::string>>& custom_vocabulary = {},
                                                   bool use_internal_vad = true,
                                                   QualityMode quality_mode = QualityMode::balanced) = 0;
  virtual TranscriptionResult transcribe_streaming_with_mode(
      std::span<const float> audio, LanguageMode language_mode,
      const std::optional<std::vector<std::string>>& custom_vocabulary = {}, const SegmentCallback& on_segment = {},
      bool use_internal_vad = false) = 0;
  virtual TranscriptionResult transcribe_with_hints(const std::vector<HintedSegment>& segments,
                                                    const SegmentCallback& on_segment = {}) = 0;

  // Word timings, offered by the Whisper recogniser only: absent when this
  // recogniser does not offer them, an empty list when it found no words.
  virtual std::optional<std::vector<WordTiming>> transcribe_with_word_timestamps(
      std::span<const float> audio, const std::optional<std::string>& language = {}) {
    return std::nullopt;
  }

  virtual bool is_loaded() const = 0;
  virtual bool is_using_gpu() const = 0;

  // One-shot context put in front of the next decoding prompt, then cleared.
  virtual std::string prompt_context() const = 0;
  virtual void set_prompt_context(std::string context) = 0;
};

}  // namespace delvanook
