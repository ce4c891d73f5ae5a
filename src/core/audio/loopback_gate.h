#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace delvanook {

// Length of one gate window, in milliseconds.
inline constexpr double LOOPBACK_GATE_WINDOW_MS = 20.0;
// Length of the ramp laid over every gain edge, in milliseconds.
inline constexpr double LOOPBACK_GATE_FADE_MS = 5.0;
// Smallest RMS a window is measured at (digital silence reads -140 dBFS).
inline constexpr double LOOPBACK_GATE_RMS_FLOOR = 1e-7;

// What the gate did to one segment. Which fields are set depends on the case:
// skipped (no loopback / empty microphone), nothing suppressed (max_loop_db and
// threshold_db), or something suppressed (all but `skipped`).
struct LoopbackGateStats {
  // Percentage (0..100) of gate windows that were silenced.
  double suppressed_pct = 0.0;
  // "no_loopback" or "empty_mic" when the gate did not run.
  std::optional<std::string> skipped;
  // Level of the loudest loopback window, dBFS.
  std::optional<double> max_loop_db;
  // The threshold that was applied, dBFS.
  std::optional<double> threshold_db;
  // The hangover that was requested, milliseconds.
  std::optional<double> hangover_ms;
  // Number of gate windows in the segment.
  std::optional<int> windows;

  // The record as a JSON object with only the keys that are set, in the order above.
  nlohmann::ordered_json to_json() const;
};

struct LoopbackGateResult {
  // The gated microphone samples; same length as the input.
  std::vector<float> mic;
  LoopbackGateStats stats;
};

// Silences the microphone wherever the loopback track (what the computer plays)
// is louder than `threshold_db`, holding the gate `hangover_ms` longer and
// ramping every edge over 5 ms. An absent or empty loopback, or an empty
// microphone, returns the microphone unchanged. Pure function; thread-safe.
LoopbackGateResult apply_loopback_gate(std::span<const float> mic,
                                       std::optional<std::span<const float>> loopback,
                                       int sample_rate, double threshold_db = -40.0,
                                       double hangover_ms = 150.0);

}  // namespace delvanook
