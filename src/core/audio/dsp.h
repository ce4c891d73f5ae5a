#pragma once

#include <span>
#include <vector>

namespace delvanook {

// One second-order section, normalised so that a0 = 1:
// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2].
struct BiquadCoefficients {
  double b0 = 1.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;
};

// Second-order Butterworth high-pass at `cutoff_hz` (bilinear transform with
// pre-warping, the same design as the classic digital Butterworth recipe).
// Throws std::invalid_argument unless 0 < cutoff_hz < sample_rate / 2.
BiquadCoefficients butterworth_high_pass(double cutoff_hz, double sample_rate);

// Runs the section forward once from a zero state, in place. Thread-safe.
void biquad_filter(const BiquadCoefficients& c, std::span<float> signal);

// y[0] = x[0], y[i] = x[i] - coefficient * x[i-1], in place; fewer than two
// samples are left alone.
void pre_emphasis(std::span<float> signal, float coefficient = 0.97f);

}  // namespace delvanook
