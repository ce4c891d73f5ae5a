/*
 * Generates sines and seeded noise for audio tests and measures a signal's overall level or the
 * strength of one frequency.
 */
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace delvanook::test {

inline std::vector<float> sine(std::size_t n, double freq, double amplitude, int sr = 16000) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / sr));
  return x;
}

inline std::vector<float> white_noise(std::size_t n, double rms, unsigned seed) {
  // The same seed restarts the same sequence, so a failing case can be repeated.
  std::mt19937 rng(seed);
  std::normal_distribution<double> dist(0.0, rms);
  std::vector<float> x(n);
  for (auto& v : x) v = static_cast<float>(dist(rng));
  return x;
}

inline double rms(std::span<const float> x) {
  // Without this an empty span would give 0/0, a NaN.
  if (x.empty()) return 0.0;
  double s = 0.0;
  for (float v : x) s += static_cast<double>(v) * v;
  return std::sqrt(s / static_cast<double>(x.size()));
}

// Amplitude of `freq` in x (single-bin DFT over whole periods), for tone tests.
inline double tone_amplitude(std::span<const float> x, double freq, int sr) {
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double ph = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / sr;
    re += x[i] * std::cos(ph);
    im += x[i] * std::sin(ph);
  }
  // Over whole periods a sine of amplitude A sums to A * n / 2 in `im`, hence the factor 2; x must
  // not be empty.
  return 2.0 * std::hypot(re, im) / static_cast<double>(x.size());
}

}  // namespace delvanook::test
