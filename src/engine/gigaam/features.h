#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace delvanook::gigaam {

// The log-mel front end of one model family.
struct FeatureConfig {
  // Window and FFT length, samples.
  int n_fft = 320;
  // Frame step, samples.
  int hop = 160;
  // Mel bins.
  int n_mels = 64;
  // Sample rate, Hz.
  int sample_rate = 16000;
  // Reflect-pad n_fft / 2 samples on both sides (centred frames).
  bool center = false;
  // Round the window and the filter bank to bfloat16, as the model was trained.
  bool bfloat16 = true;
};

// v3: 320-point window, no centring, bfloat16-rounded window and filter bank.
FeatureConfig v3_features();
// v2: 400-point window, reflect padding, full precision.
FeatureConfig v2_features();

// float -> the nearest bfloat16 value (ties to even), as a float.
float round_to_bfloat16(float value);

// Log-mel features [n_mels rows x frames columns], row-major.
struct Features {
  int n_mels = 0;
  int frames = 0;
  std::vector<float> data;
};

// Periodic Hann window, power spectrum, HTK mel filters (0 Hz .. Nyquist, no
// normalisation), ln(clamp(x, 1e-9, 1e9)).
// Thread-safe: immutable after construction.
class LogMel {
 public:
  explicit LogMel(FeatureConfig config);

  const FeatureConfig& config() const { return config_; }
  // Frames of `samples` input samples; 0 when the input is shorter than one window.
  int frame_count(std::size_t samples) const;
  Features compute(std::span<const float> audio) const;

  const std::vector<float>& window() const { return window_; }
  // [n_fft / 2 + 1][n_mels], row-major.
  const std::vector<float>& filter_bank() const { return filters_; }

 private:
  FeatureConfig config_;
  int n_freqs_ = 0;
  std::vector<float> window_;
  std::vector<float> filters_;
  std::vector<double> cos_;
  std::vector<double> sin_;
};

}  // namespace delvanook::gigaam
