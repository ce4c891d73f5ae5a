#pragma once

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

// Shorter audio keeps the last routing decision, seconds.
inline constexpr double MIN_DETECT_DURATION_SEC = 1.0;
// Sliding language-detection window and step, seconds.
inline constexpr double LID_WIN_SEC = 1.0;
inline constexpr double LID_HOP_SEC = 0.5;
// Below this a window keeps the previous window's language.
inline constexpr double LID_MIN_PROB = 0.4;
// Shorter regions are absorbed by a neighbour, seconds.
inline constexpr double LID_MIN_REGION_SEC = 0.5;
// Shorter audio is one region, seconds.
inline constexpr double MULTI_REGION_MIN_DURATION_SEC = 4.0;

// Language detection: (language, probability) of audio, optionally limited to some languages.
// A failure gives probability 0.
using LanguageDetector = std::function<std::pair<std::string, double>(
    std::span<const float> audio, const std::optional<std::vector<std::string>>& allowed)>;

// A stretch of audio with one language bucket ("ru" or "en").
struct LanguageRegion {
  double start = 0.0;  // seconds
  double end = 0.0;    // seconds
  std::string bucket;
  bool operator==(const LanguageRegion&) const = default;
};

// GigaAM for Russian, Whisper for English and every other language: each request is routed by
// Whisper's language detection, and long final recordings are split into language regions.
// Owns no models; both recognisers come loaded. Logs under "hybrid_transcriber".
// Thread-safety: the recognition operations may run concurrently; the sticky routing decision
// is shared, the last writer wins.
class HybridTranscriber final : public Recognizer {
 public:
  // Throws std::invalid_argument when a recogniser is absent or not loaded. An empty
  // detector uses the Whisper recogniser's own detection.
  HybridTranscriber(std::shared_ptr<Recognizer> whisper, std::shared_ptr<Recognizer> gigaam,
                    LanguageDetector detect = {});

  Status load_model() override;
  Status load_fallback_model(const std::string& size) override;

  TranscriptionResult transcribe(std::span<const float> audio, const std::optional<std::string>& language = {},
                                 Task task = Task::transcribe, bool use_internal_vad = false,
                                 QualityMode quality_mode = QualityMode::balanced, bool multilingual = false) override;
  TranscriptionResult transcribe_with_mode(std::span<const float> audio, LanguageMode language_mode,
                                           const std::optional<std::vector<std::string>>& custom_vocabulary = {},
                                           bool use_internal_vad = false,
                                           QualityMode quality_mode = QualityMode::balanced) override;
  TranscriptionResult transcribe_streaming_with_mode(
      std::span<const float> audio, LanguageMode language_mode,
      const std::optional<std::vector<std::string>>& custom_vocabulary = {}, const SegmentCallback& on_segment = {},
      bool use_internal_vad = false) override;
  TranscriptionResult transcribe_with_hints(const std::vector<HintedSegment>& segments,
                                            const SegmentCallback& on_segment = {}) override;
  // Always Whisper's timings (GigaAM has none).
  std::optional<std::vector<WordTiming>> transcribe_with_word_timestamps(
      std::span<const float> audio, const std::optional<std::string>& language = {}) override;

  bool is_loaded() const override;
  bool is_using_gpu() const override;
  std::string prompt_context() const override;
  void set_prompt_context(std::string context) override;
  // "hybrid({whisper model}+{gigaam model})".
  std::string model_size() const;

  // The routing decision for one piece: "ru" or "en" (sticky when unsure).
  std::string route(std::span<const float> audio, LanguageMode mode = LanguageMode::auto_detect);
  // The language regions of a recording.
  std::vector<LanguageRegion> language_regions(std::span<const float> audio);
  std::string last_language() const;

 private:
  std::pair<std::string, double> detect(std::span<const float> audio,
                                        const std::optional<std::vector<std::string>>& allowed) const;
  void set_last_language(const std::string& bucket);
  TranscriptionResult split_regions(std::span<const float> audio, const std::vector<LanguageRegion>& regions,
                                    bool use_internal_vad, QualityMode quality_mode);

  std::shared_ptr<Recognizer> whisper_;
  std::shared_ptr<Recognizer> gigaam_;
  LanguageDetector detect_;
  mutable std::mutex mutex_;
  std::string last_language_ = "ru";
  std::string prompt_context_;
};

}  // namespace delvanook
