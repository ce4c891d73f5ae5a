/*
 * Stands in for a speech recogniser in tests: it decodes nothing, notes the arguments passed to
 * transcribe and transcribe_with_mode, and hands back prepared results. A test queues results with
 * set_script, runs the code under test, perhaps on another thread, and reads the notes through
 * calls. One mutex guards the script and the notes, the load counter is atomic, and two events
 * show that a load has started and hold it open.
 */
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/event.h"
#include "common/status.h"
#include "core/asr/recognizer.h"
#include "core/values/recognition_values.h"

namespace delvanook::test {

// A successful recognition result.
inline TranscriptionResult recognised(std::string text, std::string lang, double prob = 0.9, double logprob = -0.2) {
  TranscriptionResult r;
  r.success = true;
  r.text = std::move(text);
  r.detected_language = std::move(lang);
  r.language_probability = prob;
  r.avg_logprob = logprob;
  return r;
}

// A recogniser that records every decode and answers `transcribe` from a script (then
// failures). load_model() can be held at `load_gate` to observe a load in progress.
class FakeRecognizer final : public Recognizer {
 public:
  struct Call {
    std::size_t samples = 0;
    std::string language;  // the hint, or the mode for transcribe_with_mode
    bool use_internal_vad = true;
    std::string quality;
    bool with_mode = false;
  };

  explicit FakeRecognizer(bool gpu = false, Status load_result = Status::success())
      : gpu_(gpu), load_result_(std::move(load_result)) {}

  Status load_model() override {
    // Set before the wait, so a test can see that a first load has begun while is_loaded() is
    // still false. hold_load is a plain bool, so set it before another thread can start the load.
    loading.set();
    if (hold_load) load_gate.wait();
    // Counted whatever load_result_ holds, so is_loaded() turns true even when the returned status
    // is an error.
    loads++;
    return load_result_;
  }
  Status load_fallback_model(const std::string&) override { return Status::error(ErrorKind::unavailable, "none"); }
  TranscriptionResult transcribe(std::span<const float> audio, const std::optional<std::string>& language, Task,
                                 bool use_internal_vad, QualityMode quality, bool) override {
    std::lock_guard lock(mutex_);
    // Recorded before the script is looked at, so decodes that end in a failure are noted too. A
    // missing language hint is stored as "", the same as an empty one.
    calls_.push_back({audio.size(), language.value_or(""), use_internal_vad, std::string(to_string(quality)), false});
    if (script.empty()) return TranscriptionResult::failure(TranscriptionError::EMPTY_RESULT);
    auto r = script.front();
    // With repeat_last the final entry stays queued: a script of A, B answers A, B, B, B. Without
    // it the answers are A, B, then EMPTY_RESULT failures.
    if (script.size() > 1 || !repeat_last) script.pop_front();
    return r;
  }
  TranscriptionResult transcribe_with_mode(std::span<const float> audio, LanguageMode mode,
                                           const std::optional<std::vector<std::string>>&, bool use_internal_vad,
                                           QualityMode quality) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(
        {audio.size(), std::string(to_string(mode)), use_internal_vad, std::string(to_string(quality)), true});
    // The script is neither read nor shortened here; scripted results are left for transcribe.
    return TranscriptionResult::failure(TranscriptionError::EMPTY_RESULT);
  }
  TranscriptionResult transcribe_streaming_with_mode(std::span<const float>, LanguageMode,
                                                     const std::optional<std::vector<std::string>>&,
                                                     const SegmentCallback&, bool) override {
    return TranscriptionResult::failure(TranscriptionError::EMPTY_RESULT);
  }
  TranscriptionResult transcribe_with_hints(const std::vector<HintedSegment>&, const SegmentCallback&) override {
    return TranscriptionResult::failure(TranscriptionError::EMPTY_RESULT);
  }
  bool is_loaded() const override { return loads > 0; }
  bool is_using_gpu() const override { return gpu_; }
  std::string prompt_context() const override { return {}; }
  void set_prompt_context(std::string) override {}

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Replaces whatever was left of the previous script; the recorded calls are kept.
  void set_script(std::deque<TranscriptionResult> s, bool repeat = true) {
    std::lock_guard lock(mutex_);
    script = std::move(s);
    repeat_last = repeat;
  }

  std::atomic<int> loads = 0;
  bool hold_load = false;
  Event load_gate, loading;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::deque<TranscriptionResult> script;
  bool repeat_last = true;
  bool gpu_;
  Status load_result_;
};

}  // namespace delvanook::test
