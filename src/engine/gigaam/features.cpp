/*
 * Computes log-mel spectrogram features from raw audio samples. The LogMel constructor does the
 * costly preparation once: from a FeatureConfig it builds the window, the mel filter bank and the
 * cosine and sine tables. compute() then only reads those tables and takes each frame through
 * windowing, a direct Fourier sum, mel filtering and a clamped logarithm. frame_count() sets the
 * number of frames, and compute() relies on its zero for short input before it pads or reads
 * anything.
 */
#include "engine/gigaam/features.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace delvanook::gigaam {

namespace {

// 0 Hz maps to 0 mel and 1000 Hz to about 1000 mel; mel_to_hz() is the exact inverse, so filter
// edges can be spaced evenly in mel and converted back.
double hz_to_mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double mel_to_hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

}  // namespace

FeatureConfig v3_features() { return FeatureConfig{}; }

FeatureConfig v2_features() {
  FeatureConfig c;
  c.n_fft = 400;
  c.center = true;
  c.bfloat16 = false;
  return c;
}

float round_to_bfloat16(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  // Adding 0x7FFF plus the lowest kept bit before cutting the low 16 bits rounds to nearest. A
  // remainder of exactly 0x8000 becomes 0xFFFF when the kept bit is 0 (no carry) and 0x10000 when
  // it is 1 (carry), so ties go to even. The sum is 64 bits wide so that it cannot wrap.
  const std::uint64_t wide = (static_cast<std::uint64_t>(bits) + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
  bits = static_cast<std::uint32_t>(wide);
  float out = 0.0f;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

LogMel::LogMel(FeatureConfig config) : config_(config) {
  if (config_.n_fft <= 0 || config_.hop <= 0 || config_.n_mels <= 0 || config_.sample_rate <= 0)
    throw std::invalid_argument("invalid log-mel configuration");
  const int n = config_.n_fft;
  n_freqs_ = n / 2 + 1;
  window_.resize(n);
  for (int i = 0; i < n; ++i) {
    const auto w = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
    window_[i] = config_.bfloat16 ? round_to_bfloat16(w) : w;
  }

  // Triangular filters on the HTK mel scale, laid out [frequency][mel] as they multiply the spectrum.
  const int m = config_.n_mels;
  const double nyquist = static_cast<double>(config_.sample_rate / 2);
  std::vector<double> f_pts(m + 2);
  const double mel_lo = hz_to_mel(0.0);
  const double mel_hi = hz_to_mel(config_.sample_rate / 2.0);
  // m filters need m + 2 edge points: filter j rises from point j, peaks at j + 1 and falls to
  // zero at j + 2, so neighbours overlap by half.
  for (int i = 0; i < m + 2; ++i) f_pts[i] = mel_to_hz(mel_lo + (mel_hi - mel_lo) * i / (m + 1));
  filters_.assign(static_cast<std::size_t>(n_freqs_) * m, 0.0f);
  for (int f = 0; f < n_freqs_; ++f) {
    const double freq = n_freqs_ > 1 ? nyquist * f / (n_freqs_ - 1) : 0.0;
    for (int j = 0; j < m; ++j) {
      const double down = (freq - f_pts[j]) / (f_pts[j + 1] - f_pts[j]);
      const double up = (f_pts[j + 2] - freq) / (f_pts[j + 2] - f_pts[j + 1]);
      // Outside the triangle one of the two slopes is negative, and the outer max turns that into
      // zero weight.
      const auto v = static_cast<float>(std::max(0.0, std::min(down, up)));
      filters_[static_cast<std::size_t>(f) * m + j] = config_.bfloat16 ? round_to_bfloat16(v) : v;
    }
  }

  cos_.resize(static_cast<std::size_t>(n_freqs_) * n);
  sin_.resize(cos_.size());
  for (int k = 0; k < n_freqs_; ++k) {
    for (int i = 0; i < n; ++i) {
      // Exact angle reduction keeps the table as accurate as a float64 FFT.
      const auto phase = static_cast<std::int64_t>(k) * i % n;
      const double a = 2.0 * std::numbers::pi * static_cast<double>(phase) / n;
      cos_[static_cast<std::size_t>(k) * n + i] = std::cos(a);
      sin_[static_cast<std::size_t>(k) * n + i] = std::sin(a);
    }
  }
}

int LogMel::frame_count(std::size_t samples) const {
  // Guards the unsigned subtraction below against wrapping, and in centred mode keeps the input
  // longer than the reflection pad. For 16000 samples v3 gives (16000 - 320) / 160 + 1 = 99 frames
  // and v2 gives 16000 / 160 + 1 = 101.
  if (samples < static_cast<std::size_t>(config_.n_fft)) return 0;
  if (config_.center) return static_cast<int>(samples / config_.hop + 1);
  return static_cast<int>((samples - config_.n_fft) / config_.hop + 1);
}

Features LogMel::compute(std::span<const float> audio) const {
  Features out;
  out.n_mels = config_.n_mels;
  out.frames = frame_count(audio.size());
  if (out.frames == 0) return out;
  const int n = config_.n_fft;
  const int m = config_.n_mels;

  std::vector<double> signal;
  if (config_.center) {
    const auto pad = static_cast<std::ptrdiff_t>(n / 2);
    const auto len = static_cast<std::ptrdiff_t>(audio.size());
    signal.resize(audio.size() + 2 * pad);
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(signal.size()); ++i) {
      std::ptrdiff_t j = i - pad;
      // Reflection without repeating the edge sample; inputs shorter than the pad never reach here.
      if (j < 0) j = -j;
      // With len = 400 the index 400 maps to 398, so the last sample, 399, is not repeated.
      if (j >= len) j = 2 * (len - 1) - j;
      signal[i] = audio[static_cast<std::size_t>(j)];
    }
  } else {
    signal.assign(audio.begin(), audio.end());
  }

  out.data.assign(static_cast<std::size_t>(m) * out.frames, 0.0f);
  std::vector<double> frame(n);
  std::vector<double> power(n_freqs_);
  for (int t = 0; t < out.frames; ++t) {
    const double* x = signal.data() + static_cast<std::size_t>(t) * config_.hop;
    for (int i = 0; i < n; ++i) frame[i] = x[i] * static_cast<double>(window_[i]);
    for (int k = 0; k < n_freqs_; ++k) {
      const double* c = cos_.data() + static_cast<std::size_t>(k) * n;
      const double* s = sin_.data() + static_cast<std::size_t>(k) * n;
      double re = 0.0, im = 0.0;
      for (int i = 0; i < n; ++i) {
        re += frame[i] * c[i];
        im += frame[i] * s[i];
      }
      power[k] = re * re + im * im;
    }
    for (int j = 0; j < m; ++j) {
      double mel = 0.0;
      for (int k = 0; k < n_freqs_; ++k) mel += power[k] * static_cast<double>(filters_[static_cast<std::size_t>(k) * m + j]);
      // Stored mel-major, so all frames of one bin are adjacent. The clamp keeps the logarithm
      // finite: digital silence gives ln(1e-9), about -20.7.
      out.data[static_cast<std::size_t>(j) * out.frames + t] = static_cast<float>(std::log(std::clamp(mel, 1e-9, 1e9)));
    }
  }
  return out;
}

}  // namespace delvanook::gigaam
