#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/asr/recognizer.h"
#include "core/audio/audio_chunk.h"
#include "core/audio/audio_processor.h"
#include "core/config/config.h"
#include "ports/text_inserter.h"
#include "ui/overlay.h"
#include "ui/tray.h"

namespace delvanook {

class Clock;

// What the session hands to finalisation after its pipeline stopped.
struct FinalizeInput {
  // The whole take, 16 kHz mono.
  std::vector<float> audio;
  // The pipeline's accumulated text.
  std::string streaming_text;
  // Per-chunk language records ("ru+en" only).
  std::vector<SegmentInfo> segments;
  // system_clock().monotonic() (steady clock, seconds) when the stop began.
  double start_time = 0.0;
  // How long pipeline.stop() took, seconds.
  double pipeline_stop_sec = 0.0;
  // A spoken stop word ended the take: a trailing "стоп" or "stop" is not part of the text.
  bool ended_by_stop_word = false;
  // The session's speaker-labelled re-clustering: (whole audio, retranscribe) -> text or
  // absent; may throw. Empty when there is no diarization.
  std::function<std::optional<std::string>(const std::vector<float>&, bool)> get_reclustered_text;
};

// Collaborators of the finaliser, read afresh for every take.
struct FinalizerDeps {
  // Current settings snapshot.
  std::function<Config()> config;
  // Current recogniser or null.
  std::function<std::shared_ptr<Recognizer>()> recognizer;
  // The overlay; may return null.
  std::function<Overlay*()> overlay;
  // The tray; may return null.
  std::function<Tray*()> tray;
  // The text inserter; may return null.
  std::function<std::shared_ptr<TextInserter>()> inserter;
  // End-of-session hand-back to the wake-word listener (also releases the power hint).
  std::function<void()> resume_wakeword_listening;
  // Configuration directory; debug takes go to its "debug-sessions" folder.
  std::filesystem::path config_dir;
  // Final-pass audio conditioning; may be null.
  std::shared_ptr<AudioProcessor> audio_processor;
  // Time source for durations and debug file names; null means system_clock().
  Clock* clock = nullptr;
  // Delay before the overlay hides after inserted text, seconds.
  double done_hide_delay_sec = 1.5;
  // Delay before the overlay hides and the tray returns to idle after an error, seconds.
  double error_reset_delay_sec = 2.0;
};

// Library delvanook_dictation. The dictation session owns one and calls finalize() after stopping a pipeline.
// Turns a stopped take into final text, pastes it and puts the tray and overlay back to rest.
// Thread-safety: finalize() runs on the deactivating thread; several may run at once for
// different takes; cancel_overlay_hide() may be called from any thread.
class DictationFinalizer {
 public:
  explicit DictationFinalizer(FinalizerDeps deps);
  // Cancels and joins its timers.
  ~DictationFinalizer();
  DictationFinalizer(const DictationFinalizer&) = delete;
  DictationFinalizer& operator=(const DictationFinalizer&) = delete;

  // The decision tree; returns when the take is done. Never throws.
  void finalize(FinalizeInput take);
  // A new session started: the pending overlay hide and tray reset of earlier takes are dropped.
  void cancel_overlay_hide();
  // True while an overlay hide timer is armed.
  bool overlay_hide_pending() const;

  // The steps of finalize(), public for tests.
  void finalize_cpu_fast(const std::vector<float>& audio, int duration_ms);
  void finalize_text(std::string text, int duration_ms, const std::vector<SegmentInfo>& segments,
                      const std::vector<std::pair<std::string, std::string>>& segment_results);
  void finalize_with_retranscription(const std::vector<float>& audio, const std::string& streaming_text,
                                      std::vector<SegmentInfo> segments, int duration_ms, double start_time);
  // Keeps or merges speaker lines according to `mode` ("auto", "monologue", else unchanged).
  static std::string filter_diarized_text(const std::string& text, const std::string& mode);
  // Gain notice for `gain_db`, or for the audio processor's last applied gain when absent.
  void notify_if_high_agc(std::optional<double> gain_db = std::nullopt);
  // Writes "session-{time}.wav" and ".json"; throws on failure.
  void save_debug_session(const std::vector<float>& audio, const std::string& streaming_text, int duration_ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "ru+en" majority vote over chunk languages (in place); at least 3 segments, share > 0.75,
// probability < 0.5 reassigned. Returns log lines of the decisions.
std::vector<std::string> correct_segment_languages(std::vector<SegmentInfo>& segments);
// Consecutive segments of one language become one (audio, language) pair.
std::vector<HintedSegment> merge_segments_by_language(const std::vector<SegmentInfo>& segments);

}  // namespace delvanook
