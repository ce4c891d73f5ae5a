/*
 * Mutes the microphone in windows where the loopback signal is loud. The level of each loopback
 * window is measured first, then loud windows and the hangover after them are marked, the marks
 * become a gain per sample, the gain edges are turned into ramps, and the microphone is multiplied
 * by the result. Both tracks are matched by sample index, so they must start together and share
 * sample_rate.
 */
#include "core/audio/loopback_gate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/py_format.h"

namespace delvanook {

// Unset fields leave no key at all instead of a null, and ordered_json keeps the keys in insertion
// order.
nlohmann::ordered_json LoopbackGateStats::to_json() const {
  nlohmann::ordered_json j;
  j["suppressed_pct"] = suppressed_pct;
  if (skipped) j["skipped"] = *skipped;
  if (max_loop_db) j["max_loop_db"] = *max_loop_db;
  if (threshold_db) j["threshold_db"] = *threshold_db;
  if (hangover_ms) j["hangover_ms"] = *hangover_ms;
  if (windows) j["windows"] = *windows;
  return j;
}

LoopbackGateResult apply_loopback_gate(std::span<const float> mic,
                                       std::optional<std::span<const float>> loopback,
                                       int sample_rate, double threshold_db, double hangover_ms) {
  LoopbackGateResult result;
  result.mic.assign(mic.begin(), mic.end());
  if (!loopback || loopback->empty()) {
    result.stats.skipped = "no_loopback";
    return result;
  }
  if (mic.empty()) {
    result.stats.skipped = "empty_mic";
    return result;
  }

  const std::size_t n = mic.size();
  // At least one sample, because w is a divisor below. At 16000 Hz a window has 320 samples.
  const std::size_t w = static_cast<std::size_t>(
      std::max(1, static_cast<int>(sample_rate * LOOPBACK_GATE_WINDOW_MS / 1000.0)));
  // The hangover is counted in whole windows: 150 ms / 20 ms = 7.5 becomes 8. A negative value
  // counts as none.
  const long hold = std::max(0L, static_cast<long>(round_half_even(hangover_ms / LOOPBACK_GATE_WINDOW_MS)));
  const std::size_t n_windows = (n + w - 1) / w;

  // The loopback is cut or zero-padded to the microphone length, then to whole windows;
  // samples past its end simply do not contribute to the window sums.
  const std::size_t loop_len = std::min(loopback->size(), n);
  std::vector<bool> suppressed(n_windows, false);
  std::vector<bool> loud(n_windows, false);
  double max_db = -1e300;
  for (std::size_t k = 0; k < n_windows; ++k) {
    double sum = 0.0;
    const std::size_t begin = k * w;
    const std::size_t end = std::min(begin + w, loop_len);
    for (std::size_t i = begin; i < end; ++i) {
      const double x = (*loopback)[i];
      sum += x * x;
    }
    // The sum is divided by the full w even when fewer samples were added, so missing ones count
    // as silence: a half-filled window reads about 3 dB lower. The floor keeps the logarithm away
    // from zero.
    const double rms = std::sqrt(sum / static_cast<double>(w) + LOOPBACK_GATE_RMS_FLOOR * LOOPBACK_GATE_RMS_FLOOR);
    const double level = 20.0 * std::log10(std::max(rms, LOOPBACK_GATE_RMS_FLOOR));
    max_db = std::max(max_db, level);
    loud[k] = level > threshold_db;
  }

  long hold_until = -1;
  std::size_t n_suppressed = 0;
  for (std::size_t k = 0; k < n_windows; ++k) {
    if (loud[k]) {
      suppressed[k] = true;
      // Every loud window restarts the hold. With hold = 8, a last loud window 10 also mutes
      // windows 11 to 18, and 19 opens again.
      if (hold > 0) hold_until = static_cast<long>(k) + hold;
    } else if (hold > 0 && static_cast<long>(k) <= hold_until) {
      suppressed[k] = true;
    }
    if (suppressed[k]) ++n_suppressed;
  }

  result.stats.suppressed_pct = 100.0 * static_cast<double>(n_suppressed) / static_cast<double>(n_windows);
  result.stats.max_loop_db = max_db;
  result.stats.threshold_db = threshold_db;
  // Here result.mic is still the plain copy of the input, so no gain has to be applied.
  if (n_suppressed == 0) return result;
  result.stats.hangover_ms = hangover_ms;
  result.stats.windows = static_cast<int>(n_windows);

  std::vector<double> gain(n, 1.0);
  for (std::size_t k = 0; k < n_windows; ++k) {
    if (!suppressed[k]) continue;
    std::fill(gain.begin() + static_cast<std::ptrdiff_t>(k * w),
              gain.begin() + static_cast<std::ptrdiff_t>(std::min(n, (k + 1) * w)), 0.0);
  }

  // Hard 0/1 switches click; each edge becomes a straight ramp centred on it.
  const std::size_t f = static_cast<std::size_t>(
      std::max(1, static_cast<int>(sample_rate * LOOPBACK_GATE_FADE_MS / 1000.0)));
  // Edges are collected before any ramp is drawn, because a ramp changes neighbouring gains and
  // would itself be picked up as a series of edges.
  std::vector<std::size_t> edges;
  for (std::size_t t = 0; t + 1 < n; ++t)
    if (gain[t] != gain[t + 1]) edges.push_back(t);
  for (std::size_t t : edges) {
    // At 16000 Hz f is 80, so the ramp covers samples t - 40 to t + 39, cut at the ends of the
    // signal. Edges lie at least one 320-sample window apart, so neighbouring ramps do not touch.
    const std::size_t a = t >= f / 2 ? t - f / 2 : 0;
    const std::size_t b = std::min(n, t + f - f / 2);
    if (b <= a) continue;
    const double g0 = gain[a];
    const double g1 = gain[b - 1];
    const std::size_t len = b - a;
    for (std::size_t i = 0; i < len; ++i) {
      // A ramp of one sample would otherwise divide by zero.
      const double frac = len == 1 ? 0.0 : static_cast<double>(i) / static_cast<double>(len - 1);
      gain[a + i] = g0 + (g1 - g0) * frac;
    }
  }

  for (std::size_t i = 0; i < n; ++i)
    result.mic[i] = static_cast<float>(static_cast<double>(mic[i]) * gain[i]);
  return result;
}

}  // namespace delvanook
