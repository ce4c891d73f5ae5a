#pragma once

#include <span>
#include <vector>

namespace delvanook {

struct SpectralDenoiseOptions {
  // Analysis window and FFT length, samples (even).
  int fft_size = 512;
  // Hop between frames, samples (fft_size / 4 keeps Hann overlap-add flat).
  int hop = 128;
  // Quantile of a bin's power over time that the noise level is read from (0..1).
  double noise_quantile = 0.2;
  // A bin is kept as signal when its power lies this many dB above the bin's mean noise power.
  double threshold_db = 7.0;
  // Share of the estimated noise removed (0..1); 0.8 keeps 20 % of it.
  double prop_decrease = 0.8;
  // Mask smoothing across neighbouring frequencies, Hz (each side).
  double smooth_hz = 62.5;
  // Mask smoothing across neighbouring frames, milliseconds (each side).
  double smooth_ms = 16.0;
};

// Stationary spectral gating over a whole signal: the noise power of every
// frequency bin is estimated robustly from the signal itself (a low quantile of
// its power over time, scaled to the mean of exponentially distributed noise
// power, so speech in up to 1 - noise_quantile of the frames does not bias it),
// bins that do not rise
// clearly above it are attenuated by `prop_decrease`, and the signal is
// resynthesised by windowed overlap-add. Returns a new signal of the same length.
// Throws std::invalid_argument for unusable options. Thread-safe.
std::vector<float> spectral_denoise(std::span<const float> signal, int sample_rate,
                                    const SpectralDenoiseOptions& options = {});

}  // namespace delvanook
