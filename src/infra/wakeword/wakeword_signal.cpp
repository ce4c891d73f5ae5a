/*
 * Resamples float audio, scales it to int16 with an adaptive gain, and turns per-chunk word scores
 * into detections. ratio_to_16k yields the up/down pair that process takes; process low-passes
 * only when the rate drops. AdaptiveGain keeps its gain between buffers and DetectionRule its
 * counters and last firing time between chunks, so both depend on input arriving in order.
 */
#include "infra/wakeword/wakeword_signal.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "common/logging.h"

namespace delvanook {

namespace {
constexpr int TAPS = 64;
}

std::pair<int, int> RatioResampler::ratio_to_16k(int rate) {
  if (rate <= 0) return {1, 1};
  const int g = std::gcd(16000, rate);
  return {16000 / g, rate / g};
}

const std::vector<float>& RatioResampler::taps(int up, int down) {
  // A miss inserts an empty entry that is filled below; map references survive later insertions,
  // so process can hold the result.
  auto [it, inserted] = filters_.try_emplace({up, down});
  if (inserted) {
    // Cutoff in cycles per input sample, 5% under the lower Nyquist limit: for (1, 3) it is 0.158,
    // or 7600 Hz at 48 kHz.
    const double c = 0.95 * std::min(up, down) / (2.0 * down);
    std::vector<double> h(TAPS);
    double sum = 0.0;
    for (int k = 0; k < TAPS; ++k) {
      const double n = k - (TAPS - 1) / 2.0;
      const double x = 2.0 * c * n;
      const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double window = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * k / (TAPS - 1));
      h[k] = sinc * 2.0 * c * window;
      sum += h[k];
    }
    it->second.resize(TAPS);
    // Dividing by the sum makes the taps add up to 1, so a constant signal keeps its level.
    for (int k = 0; k < TAPS; ++k) it->second[k] = static_cast<float>(h[k] / sum);
  }
  return it->second;
}

std::vector<float> RatioResampler::process(std::span<const float> in, int up, int down) {
  if (up <= 0 || down <= 0) return {};
  const std::size_t n = in.size();
  const std::size_t out_len = n * static_cast<std::size_t>(up) / static_cast<std::size_t>(down);
  // Also catches empty input, which keeps n - 1 below from wrapping around.
  if (out_len == 0) return {};
  if (up == down) return {in.begin(), in.end()};
  std::vector<float> filtered;
  std::span<const float> src = in;
  if (down > up) {
    const auto& h = taps(up, down);
    filtered.assign(n, 0.0f);
    const auto half = static_cast<std::ptrdiff_t>(TAPS / 2 - 1);  // sample i + 31 - k
    for (std::size_t i = 0; i < n; ++i) {
      double acc = 0.0;
      for (int k = 0; k < TAPS; ++k) {
        const auto j = static_cast<std::ptrdiff_t>(i) + half - k;
        if (j >= 0 && j < static_cast<std::ptrdiff_t>(n)) acc += h[k] * in[static_cast<std::size_t>(j)];
      }
      filtered[i] = static_cast<float>(acc);
    }
    src = filtered;
  }
  std::vector<float> out(out_len);
  for (std::size_t j = 0; j < out_len; ++j) {
    // At 160/441, output 1 lies at 2.756, so it is 75.6% of the way from sample 2 to sample 3.
    const double pos = static_cast<double>(j) * down / up;
    const auto i0 = std::min(static_cast<std::size_t>(pos), n - 1);
    // Going up, the last positions fall beyond the last sample: hold it instead of reading past the end.
    const std::size_t i1 = std::min(i0 + 1, n - 1);
    const double frac = pos - static_cast<double>(i0);
    out[j] = static_cast<float>(src[i0] + (src[i1] - src[i0]) * frac);
  }
  return out;
}

double AdaptiveGain::effective_gain() const {
  return std::clamp(adaptive_ > 0.0 ? adaptive_ : fallback_, GAIN_MIN, GAIN_MAX);
}

std::vector<std::int16_t> AdaptiveGain::convert(std::span<const float> buffer) {
  if (!buffer.empty()) {
    double sum = 0.0;
    for (float x : buffer) sum += static_cast<double>(x) * x;
    const double rms = std::sqrt(sum / static_cast<double>(buffer.size()));
    // Quieter buffers leave the gain alone, so pauses do not drive it up; the floor also rules out
    // dividing by a zero RMS.
    if (rms > SPEECH_RMS_FLOOR) {
      const double target = std::clamp(TARGET_RMS_INT16 / (rms * 32767.0), GAIN_MIN, GAIN_MAX);
      if (adaptive_ <= 0.0) {
        adaptive_ = target;
      } else {
        // Too high a gain is corrected faster: from 10 towards 2 one buffer gives 6, while from 2
        // towards 10 it gives 2.4.
        adaptive_ += (target < adaptive_ ? ATTACK_ALPHA : RELEASE_ALPHA) * (target - adaptive_);
      }
      adaptive_ = std::clamp(adaptive_, GAIN_MIN, GAIN_MAX);
    }
  }
  return to_int16(buffer, effective_gain());
}

std::vector<std::int16_t> to_int16(std::span<const float> samples, double gain) {
  std::vector<std::int16_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Clamped before the cast, because converting an out-of-range double to int16 is undefined.
    const double v = std::clamp(static_cast<double>(samples[i]) * gain * 32767.0, -32768.0, 32767.0);
    out[i] = static_cast<std::int16_t>(v);  // truncates toward zero
  }
  return out;
}

// The last detection time is kept, so a cooldown carries over a restart.
void DetectionRule::begin(double now, double exclusion_sec) {
  start_ = now;
  exclusion_sec_ = exclusion_sec;
  counters_.clear();
}

void DetectionRule::set_active_words(std::optional<std::vector<std::string>> words) {
  if (!words) {
    active_.reset();
  } else {
    // An empty list differs from an absent one: it filters every word.
    active_ = std::set<std::string>(words->begin(), words->end());
  }
}

std::vector<WakeWordDetection> DetectionRule::on_scores(const std::map<std::string, double>& scores, double now) {
  std::vector<WakeWordDetection> fired;
  if (in_exclusion(now)) return fired;
  for (const auto& [word, score] : scores) {
    int& count = counters_[word];
    if (score < ACCUMULATE_LEVEL) {
      count = 0;
      continue;
    }
    ++count;
    // With three chunks required, 0.4, 0.4, 0.4 fires on the third, and 0.65 fires at once.
    if (count < required_ && score < FIRE_LEVEL) continue;
    if (active_ && !active_->contains(word)) {
      get_logger("wakeword")->info("OWW: '{}' score={:.3f} FILTERED (active_words={})", word, score,
                                   describe_words(active_));
      continue;
    }
    // All words share one cooldown, so a positive one also holds back a second word in the same
    // chunk. The held word keeps its count and can fire once the cooldown ends.
    if (last_detection_ && now - *last_detection_ < cooldown_sec_) continue;
    last_detection_ = now;
    const std::string trigger = count < required_ ? "single-high" : "consec=" + std::to_string(count);
    count = 0;
    fired.push_back({word, score, trigger});
  }
  return fired;
}

std::string describe_words(const std::optional<std::set<std::string>>& words) {
  if (!words) return "all";
  std::string out;
  for (const auto& w : *words) out += (out.empty() ? "" : ", ") + w;
  return out.empty() ? "none" : out;
}

}  // namespace delvanook
