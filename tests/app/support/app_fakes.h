/*
 * Replaces the listener, speech model, power hint, overlay and tray around the controller with
 * doubles that record calls or answer from simple rules. The application calls them from its own
 * threads while a test watches, so lists are guarded by a mutex in their object and plain counters
 * and flags are atomic. Tests usually start something, poll with wait_until, then read through the
 * locking accessors, which return copies or counts. Those accessors take the lock themselves, so
 * calling one with the mutex already held would deadlock.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/context/components.h"
#include "support/fake_recognizer.h"
#include "common/event.h"
#include "core/asr/recognizer.h"
#include "core/audio/silero_vad.h"
#include "ports/power_hint.h"
#include "ui/overlay.h"
#include "ui/tray.h"

namespace delvanook::test {

// Polls `done` until it holds or `seconds` pass.
inline bool wait_until(const std::function<bool()>& done, double seconds = 20.0) {
  // Adding a duration of double keeps fractions, so 0.5 waits half a second instead of being cut
  // to zero.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts. With zero or negative seconds this is the only check.
  return done();
}

// A wake-word listener that records its calls and scores frames from a script (0.0 after).
class FakeWakeWord final : public WakeWordControl {
 public:
  Status load_models() override { return load_result; }
  void start(const std::vector<std::string>& words, bool resume) override {
    std::lock_guard lock(mutex);
    starts.push_back({words, resume});
    running = true;
  }
  void stop() override {
    stops++;
    running = false;
  }
  bool is_running() const override { return running; }
  // Counts all pauses, and separately those that also gave up the stream, so released never
  // exceeds pauses.
  void pause_detection(bool release_stream) override {
    pauses++;
    if (release_stream) released++;
  }
  void resume_detection(const std::vector<std::string>& words) override {
    std::lock_guard lock(mutex);
    resumes.push_back(words);
  }
  bool has_scoring_model() const override { return true; }
  std::map<std::string, double> predict(std::span<const std::int16_t> frame) override {
    std::lock_guard lock(mutex);
    // An empty frame is noted as 0 rather than skipped, which keeps predictions() equal to the
    // number of calls.
    first_samples.push_back(frame.empty() ? 0 : frame.front());
    double score = 0.0;
    // Scores are used up one per call: a script of 0.2, 0.9 yields 0.2, then 0.9, then 0.0 from
    // there on.
    if (!scores.empty()) {
      score = scores.front();
      scores.pop_front();
    }
    // The script drives only "stop"; "zapis" stays at zero and so never scores as heard.
    return {{"zapis", 0.0}, {"stop", score}};
  }
  void reset_model() override { resets++; }

  std::size_t resume_count() {
    std::lock_guard lock(mutex);
    return resumes.size();
  }
  std::size_t predictions() {
    std::lock_guard lock(mutex);
    return first_samples.size();
  }

  std::mutex mutex;
  Status load_result;
  std::atomic<bool> running = false;
  std::atomic<int> stops = 0, pauses = 0, released = 0, resets = 0;
  std::vector<std::pair<std::vector<std::string>, bool>> starts;
  std::vector<std::vector<std::string>> resumes;
  std::deque<double> scores;
  std::vector<std::int16_t> first_samples;  // first sample of every scored frame
};

// The neural chunker's state machine on an energy rule, so the pipeline can tell where the
// current utterance began.
class LevelModel final : public SpeechProbabilityModel {
 public:
  float step(std::span<const float> window) override {
    double sum = 0;
    for (const float x : window) sum += x * x;
    // Root mean square against a fixed level: a window of constant 0.1 gives 0.1 and counts as
    // speech (0.95), constant 0.01 gives 0.02. An empty window divides zero by zero, and since NaN
    // compares false it counts as silence.
    return std::sqrt(sum / static_cast<double>(window.size())) > 0.05 ? 0.95f : 0.02f;
  }
  // Nothing to clear, because the answer depends on the current window alone.
  void reset() override {}
};

// Acquires and releases are counted apart, so a test can tell a balanced pair from a hint that was
// never taken.
class CountingPowerHint final : public PowerHint {
 public:
  std::string adapter_name() const override { return "CountingPowerHint"; }
  void acquire_high_perf() override { acquired++; }
  void release_high_perf() override { released++; }
  std::atomic<int> acquired = 0, released = 0;
};

// Records what the controller shows.
class RecordingOverlay final : public Overlay {
 public:
  void show(std::function<void()>) override { visible = true; }
  // Counts calls, not changes of visibility: hiding an overlay that is already hidden still adds
  // one.
  void hide() override {
    visible = false;
    hides++;
  }
  void set_text(const std::string&) override {}
  void clear() override {}
  void add_chunk(std::optional<int>, const std::string& text) override { add(chunks, text); }
  void set_committed_lines(const std::vector<std::string>&) override {}
  void set_tail(const std::string& text, std::optional<int>) override {
    // Clearing the tail is not recorded, so tails holds only texts that were really shown.
    if (!text.empty()) add(tails, text);
  }
  void set_state(OverlayState, const std::string&) override {}
  std::string get_text() const override { return ""; }
  bool is_visible() const override { return visible; }
  void shutdown() override {}

  std::vector<std::string> tail_list() {
    std::lock_guard lock(mutex);
    return tails;
  }

  std::mutex mutex;
  std::vector<std::string> chunks, tails;
  std::atomic<bool> visible = false;
  std::atomic<int> hides = 0;

 private:
  void add(std::vector<std::string>& list, const std::string& text) {
    std::lock_guard lock(mutex);
    list.push_back(text);
  }
};

// Records states and notifications; run() blocks until stop().
class RecordingTray final : public Tray {
 public:
  struct Notification {
    std::string title, body;
  };
  // The order is what waiters rely on: once running is set, setup has already returned. The
  // calling thread then stays here until stop(), as in a real tray loop, so run() needs a thread
  // of its own in a test.
  void run(SetupCallback setup) override {
    setup();
    running.set();
    stopped.wait();
  }
  void stop() override { stopped.set(); }
  void set_state(TrayState state, const std::string& message) override {
    std::lock_guard lock(mutex);
    states.emplace_back(state, message);
  }
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex);
    notifications.push_back({title, body});
  }
  void set_progress(std::optional<int> percent) override {
    std::lock_guard lock(mutex);
    // An absent percentage is stored too, so a test can see when progress was taken away.
    progress.push_back(percent);
  }
  void update_meeting_state(bool) override {}
  void update_settings(const TraySettingsUpdate&) override {}

  std::vector<std::pair<TrayState, std::string>> state_list() {
    std::lock_guard lock(mutex);
    return states;
  }
  std::optional<std::pair<TrayState, std::string>> last_state() {
    std::lock_guard lock(mutex);
    if (states.empty()) return std::nullopt;
    return states.back();
  }
  // Searches the whole history, not the current state: an idle that has since been replaced still
  // matches. Use last_state() for what is showing now.
  bool has_state(TrayState state) {
    std::lock_guard lock(mutex);
    for (const auto& s : states)
      if (s.first == state) return true;
    return false;
  }

  std::mutex mutex;
  std::vector<std::pair<TrayState, std::string>> states;
  std::vector<Notification> notifications;
  // Every set_progress, in order.
  std::vector<std::optional<int>> progress;
  Event running, stopped;
};

}  // namespace delvanook::test
