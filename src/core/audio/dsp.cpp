#include "core/audio/dsp.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace delvanook {

BiquadCoefficients butterworth_high_pass(double cutoff_hz, double sample_rate) {
  if (!(sample_rate > 0.0) || !(cutoff_hz > 0.0) || !(cutoff_hz < sample_rate / 2.0))
    throw std::invalid_argument("high-pass cutoff must lie strictly between 0 and Nyquist");
  // Pre-warping keeps the -3 dB point exactly at the cutoff after the bilinear map.
  const double k = std::tan(std::numbers::pi * cutoff_hz / sample_rate);
  const double q = std::numbers::sqrt2;  // 1/Q of the Butterworth pole pair
  const double norm = 1.0 / (1.0 + q * k + k * k);
  BiquadCoefficients c;
  c.b0 = norm;
  c.b1 = -2.0 * norm;
  c.b2 = norm;
  c.a1 = 2.0 * (k * k - 1.0) * norm;
  c.a2 = (1.0 - q * k + k * k) * norm;
  return c;
}

void biquad_filter(const BiquadCoefficients& c, std::span<float> signal) {
  // Transposed direct form II in double precision: an 80 Hz pole pair sits very
  // close to z = 1 at 16 kHz, where float state would lose the low end.
  double s1 = 0.0;
  double s2 = 0.0;
  for (float& v : signal) {
    const double x = v;
    const double y = c.b0 * x + s1;
    s1 = c.b1 * x - c.a1 * y + s2;
    s2 = c.b2 * x - c.a2 * y;
    v = static_cast<float>(y);
  }
}

void pre_emphasis(std::span<float> signal, float coefficient) {
  if (signal.size() < 2) return;
  for (std::size_t i = signal.size() - 1; i > 0; --i) signal[i] -= coefficient * signal[i - 1];
}

}  // namespace delvanook
