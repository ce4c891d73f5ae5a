#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

// The signal path and the detection rule of the wake-word listener, apart from any device.

namespace delvanook {

// Resampling of one buffer by a rational ratio up/down: a 64-tap windowed-sinc low-pass
// before going down, then linear interpolation. No state is carried between buffers.
// Thread-safety: not thread-safe (caches the filter); one per stream.
class RatioResampler {
 public:
  // The reduced ratio (up, down) that takes `rate` to 16 kHz, e.g. 48000 -> (1, 3).
  static std::pair<int, int> ratio_to_16k(int rate);
  // floor(n x up / down) samples of `in` at the new rate; empty for an empty result.
  std::vector<float> process(std::span<const float> in, int up, int down);

 private:
  const std::vector<float>& taps(int up, int down);
  std::map<std::pair<int, int>, std::vector<float>> filters_;
};

// Automatic gain towards the level the keyword models were trained on, and the conversion of
// float samples (-1..1) to 16-bit.
// Thread-safety: not thread-safe; one per stream.
class AdaptiveGain {
 public:
  static constexpr double TARGET_RMS_INT16 = 3500.0;
  static constexpr double ATTACK_ALPHA = 0.5;
  static constexpr double RELEASE_ALPHA = 0.05;
  static constexpr double GAIN_MIN = 0.1;
  static constexpr double GAIN_MAX = 20.0;
  static constexpr double SPEECH_RMS_FLOOR = 0.005;

  // `fallback_gain`: used until a speech buffer has set the adaptive gain.
  explicit AdaptiveGain(double fallback_gain) : fallback_(fallback_gain) {}
  // Updates the gain from the buffer's level and returns the buffer as int16.
  std::vector<std::int16_t> convert(std::span<const float> buffer);
  // 0.0 while not yet set.
  double adaptive_gain() const { return adaptive_; }
  // The gain the next quiet buffer would get.
  double effective_gain() const;
  void reset() { adaptive_ = 0.0; }

 private:
  double fallback_;
  double adaptive_ = 0.0;
};

// Scales float samples by `gain` x 32767 to int16 with clipping and truncation toward zero
// (the spoken-stop watcher's conversion, without gain control).
std::vector<std::int16_t> to_int16(std::span<const float> samples, double gain);

// One firing of the detection rule.
struct WakeWordDetection {
  // Model name of the word.
  std::string word;
  // Score of the chunk that fired.
  double score = 0.0;
  // "single-high" or "consec=N".
  std::string trigger;
};

// The detection rule over per-chunk scores: a word fires when its score stays at or above
// 0.3 for the required number of chunks in a row, or reaches 0.6 once; never within the
// exclusion window after a start, never within the cooldown after the previous detection,
// and only for the active words (others are logged as filtered).
// Thread-safety: not thread-safe; the listener guards it.
class DetectionRule {
 public:
  static constexpr double ACCUMULATE_LEVEL = 0.3;
  static constexpr double FIRE_LEVEL = 0.6;

  DetectionRule(double cooldown_sec, int consecutive_chunks)
      : cooldown_sec_(cooldown_sec), required_(std::max(1, consecutive_chunks)) {}

  // A (re)start at `now` (seconds, monotonic): counters cleared, the exclusion window begins.
  void begin(double now, double exclusion_sec);
  // Absent = every word.
  void set_active_words(std::optional<std::vector<std::string>> words);
  const std::optional<std::set<std::string>>& active_words() const { return active_; }
  void clear_counters() { counters_.clear(); }
  // The detections made by one chunk's scores at `now`.
  std::vector<WakeWordDetection> on_scores(const std::map<std::string, double>& scores, double now);
  bool in_exclusion(double now) const { return now - start_ < exclusion_sec_; }

 private:
  double cooldown_sec_;
  int required_;
  double start_ = 0.0;
  double exclusion_sec_ = 0.0;
  std::optional<double> last_detection_;
  std::optional<std::set<std::string>> active_;
  std::map<std::string, int> counters_;
};

// "zapis, stop" or "all".
std::string describe_words(const std::optional<std::set<std::string>>& words);

}  // namespace delvanook
