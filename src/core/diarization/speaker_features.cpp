/*
 * Computes two log-mel feature layouts from audio samples. Both paths window overlapping frames,
 * take a 512-point real FFT through power_spectrum and weight the 257 power bins with triangular
 * filters. kaldi_fbank removes the mean and pre-emphasises inside each frame and stores frame
 * after frame; nemo_titanet_features pre-emphasises the whole clip, reflects it at both ends,
 * normalises each mel bin and stores bin after bin. The filter banks are static tables built on
 * first use, while FFT state and scratch buffers belong to one call.
 */
#include "core/diarization/speaker_features.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>

#include <kiss_fftr.h>

namespace delvanook {

namespace {

constexpr int BINS = 257;
constexpr int FFT = 512;
constexpr float FLOAT_MIN_NORMAL = 1.1754944e-38f;

struct FftrDeleter {
  void operator()(kiss_fftr_state* s) const { kiss_fftr_free(s); }
};
using Fftr = std::unique_ptr<kiss_fftr_state, FftrDeleter>;

Fftr make_fftr(int n) {
  Fftr cfg(kiss_fftr_alloc(n, 0, nullptr, nullptr));
  if (!cfg)
    throw std::runtime_error("cannot allocate an FFT");
  return cfg;
}

// Triangles between mel-spaced edges, linear in hertz, at the 257 bin frequencies 0..8000 Hz.
std::vector<double> triangles(const std::vector<double>& edges, bool guard) {
  // Each filter spans three neighbouring edges, so 82 edges give 80 filters.
  const std::size_t n = edges.size() - 2;
  std::vector<double> w(n * BINS, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double d1 = edges[i + 1] - edges[i];
    double d2 = edges[i + 2] - edges[i + 1];
    // The floor keeps the slopes finite if two neighbouring edges coincide.
    if (guard) {
      d1 = std::max(d1, 1e-12);
      d2 = std::max(d2, 1e-12);
    }
    for (int k = 0; k < BINS; ++k) {
      const double f = 8000.0 * k / 256.0;
      // The lower of the rising and falling slopes forms a triangle that peaks at 1 on the middle
      // edge; outside the outer edges it is negative and clipped to 0. Bin k = 32 sits at 8000 *
      // 32 / 256 = 1000 Hz.
      w[i * BINS + k] = std::max(0.0, std::min((f - edges[i]) / d1, (edges[i + 2] - f) / d2));
    }
  }
  return w;
}

// Both ends are included, so n must be at least 2 to keep the divisor n - 1 above zero.
std::vector<double> linspace(double a, double b, int n) {
  std::vector<double> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    out[static_cast<std::size_t>(i)] = a + (b - a) * i / (n - 1);
  return out;
}

// Spaces 82 edges evenly in mel from 20 to 8000 Hz, then maps them back to hertz for triangles().
// The table exists for 80 bins only, so another count throws.
const std::vector<double>& kaldi_weights(int n_mels) {
  static const std::vector<double> w80 = [] {
    auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
    auto edges = linspace(mel(20.0), mel(8000.0), 82);
    for (auto& m : edges)
      m = 700.0 * (std::exp(m / 1127.0) - 1.0);
    return triangles(edges, true);
  }();
  if (n_mels != 80)
    throw std::invalid_argument("the filter bank has 80 mel bins");
  return w80;
}

// Linear below 1000 Hz and logarithmic above; the pieces meet at 3 * 1000 / 200 = 15 mel, and 6400
// Hz gives 15 + 27 = 42.
double slaney_mel(double f) {
  return f < 1000.0 ? 3.0 * f / 200.0 : 15.0 + std::log(f / 1000.0) / (std::log(6.4) / 27.0);
}

// Inverse of slaney_mel, with the same break at 15 mel.
double slaney_hz(double m) {
  return m < 15.0 ? 200.0 * m / 3.0 : 1000.0 * std::exp((m - 15.0) * std::log(6.4) / 27.0);
}

const std::vector<double>& slaney_weights() {
  static const std::vector<double> w = [] {
    auto edges = linspace(slaney_mel(0.0), slaney_mel(8000.0), 82);
    for (auto& m : edges)
      m = slaney_hz(m);
    auto t = triangles(edges, false);
    for (std::size_t i = 0; i < 80; ++i) {
      // A triangle of this height has unit area over its width in hertz, so wide high-frequency
      // filters do not outweigh narrow low ones.
      const double norm = 2.0 / (edges[i + 2] - edges[i]);
      for (int k = 0; k < BINS; ++k)
        t[i * BINS + k] *= norm;
    }
    return t;
  }();
  return w;
}

// Power spectrum of a 512-sample frame into `power` (257 values).
void power_spectrum(kiss_fftr_state* cfg, const std::vector<float>& frame, std::vector<kiss_fft_cpx>& spec,
                    std::vector<double>& power) {
  kiss_fftr(cfg, frame.data(), spec.data());
  for (int k = 0; k < BINS; ++k)
    power[static_cast<std::size_t>(k)] =
        static_cast<double>(spec[k].r) * spec[k].r + static_cast<double>(spec[k].i) * spec[k].i;
}

}  // namespace

FeatureMatrix kaldi_fbank(std::span<const float> audio, const KaldiFbankOptions& options) {
  // The bin frequencies in triangles() and the buffer sizes are fixed for this rate and FFT
  // length.
  if (options.n_fft != FFT || options.sample_rate != 16000)
    throw std::invalid_argument("the filter bank runs at 16 kHz with a 512-point FFT");
  const auto& weights = kaldi_weights(options.n_mels);
  const auto win = static_cast<std::size_t>(std::nearbyint(options.sample_rate * options.win_ms / 1000.0));
  const auto hop = static_cast<std::size_t>(std::nearbyint(options.sample_rate * options.hop_ms / 1000.0));
  FeatureMatrix out;
  out.bins = static_cast<std::size_t>(options.n_mels);
  // Besides short clips, this keeps the window within the 512-sample frame and the hop usable as a
  // divisor; the result then has bins set but no frames.
  if (audio.size() < win || win > static_cast<std::size_t>(FFT) || hop == 0)
    return out;
  // Only whole windows count: 16000 samples with a 400 window and 160 hop give 1 + 15600 / 160 =
  // 98 frames.
  out.frames = 1 + (audio.size() - win) / hop;
  out.values.resize(out.frames * out.bins);

  std::vector<float> window(win);
  for (std::size_t j = 0; j < win; ++j)
    window[j] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * j / (win - 1)));
  auto cfg = make_fftr(FFT);
  // Samples from win onwards are never written, so they stay zero and pad the window to the FFT
  // length.
  std::vector<float> frame(FFT, 0.0f);
  std::vector<double> x(win);
  std::vector<kiss_fft_cpx> spec(BINS);
  std::vector<double> power(BINS);
  for (std::size_t t = 0; t < out.frames; ++t) {
    double mean = 0.0;
    for (std::size_t j = 0; j < win; ++j) {
      x[j] = static_cast<double>(audio[t * hop + j]) * 32768.0;
      mean += x[j];
    }
    mean /= static_cast<double>(win);
    for (auto& v : x)
      v -= mean;
    for (std::size_t j = win; j-- > 0;) {
      // The first sample has no predecessor in the frame and uses itself, which leaves x[0] * (1 -
      // preemphasis).
      const double prev = j == 0 ? x[0] : x[j - 1];
      frame[j] = static_cast<float>((x[j] - options.preemphasis * prev) * window[j]);
    }
    power_spectrum(cfg.get(), frame, spec, power);
    for (std::size_t i = 0; i < out.bins; ++i) {
      double e = 0.0;
      const double* w = &weights[i * BINS];
      for (int k = 0; k < BINS; ++k)
        e += power[static_cast<std::size_t>(k)] * w[k];
      // The floor keeps the logarithm finite for silent frames, at about -87.3.
      out.values[t * out.bins + i] = std::log(std::max(static_cast<float>(e), FLOAT_MIN_NORMAL));
    }
  }
  if (options.apply_cmn) {
    for (std::size_t i = 0; i < out.bins; ++i) {
      double mean = 0.0;
      for (std::size_t t = 0; t < out.frames; ++t)
        mean += out.values[t * out.bins + i];
      mean /= static_cast<double>(out.frames);
      for (std::size_t t = 0; t < out.frames; ++t)
        out.values[t * out.bins + i] = static_cast<float>(out.values[t * out.bins + i] - mean);
    }
  }
  return out;
}

TitanetFeatures nemo_titanet_features(std::span<const float> audio) {
  constexpr std::size_t MELS = 80;
  constexpr std::size_t PAD = 256;
  constexpr std::size_t HOP = 160;
  TitanetFeatures out;
  // A clip this short yields 16 zero columns, with frames left at 0 so callers can tell them from
  // real features.
  if (audio.size() < 400) {
    out.padded_frames = 16;
    out.values.assign(MELS * 16, 0.0f);
    return out;
  }
  const std::size_t n = audio.size();
  std::vector<double> y(n);
  y[0] = audio[0];
  for (std::size_t j = 1; j < n; ++j)
    y[j] = static_cast<double>(audio[j]) - 0.97 * static_cast<double>(audio[j - 1]);
  // Reflection about the end samples; a clip shorter than the pad reflects back and forth.
  auto at = [&](std::ptrdiff_t i) {
    // The end samples are not repeated: with n = 400 the period is 798, so index -1 maps to 1 and
    // index 400 to 398.
    const auto period = static_cast<std::ptrdiff_t>(2 * (n - 1));
    std::ptrdiff_t m = i % period;
    // The C++ remainder keeps the sign of i, so negative indices are shifted into the period.
    if (m < 0)
      m += period;
    if (m >= static_cast<std::ptrdiff_t>(n))
      m = period - m;
    return y[static_cast<std::size_t>(m)];
  };
  const std::size_t padded = n + 2 * PAD;
  // 16000 samples are padded to 16512 and give 1 + 16000 / 160 = 101 frames.
  const std::size_t frames = 1 + (padded - FFT) / HOP;
  std::vector<float> window(FFT, 0.0f);
  // The 400-sample Hann window sits in the middle of the FFT frame, with 56 zeros on either side.
  for (std::size_t j = 0; j < 400; ++j)
    window[56 + j] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / 400.0));
  const auto& weights = slaney_weights();
  auto cfg = make_fftr(FFT);
  std::vector<float> frame(FFT);
  std::vector<kiss_fft_cpx> spec(BINS);
  std::vector<double> power(BINS);
  std::vector<double> logmel(frames * MELS);
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t j = 0; j < FFT; ++j)
      frame[j] = static_cast<float>(at(static_cast<std::ptrdiff_t>(t * HOP + j) - static_cast<std::ptrdiff_t>(PAD)) *
                                    window[j]);
    power_spectrum(cfg.get(), frame, spec, power);
    for (std::size_t i = 0; i < MELS; ++i) {
      double e = 0.0;
      const double* w = &weights[i * BINS];
      for (int k = 0; k < BINS; ++k)
        e += power[static_cast<std::size_t>(k)] * w[k];
      logmel[t * MELS + i] = std::log(e + 5.960464477539063e-08);
    }
  }
  out.frames = frames;
  // Rounds up to a multiple of 16, so 101 frames become 112 columns; the extra columns keep their
  // zeros.
  out.padded_frames = (frames + 15) / 16 * 16;
  out.values.assign(MELS * out.padded_frames, 0.0f);
  for (std::size_t i = 0; i < MELS; ++i) {
    double mean = 0.0;
    for (std::size_t t = 0; t < frames; ++t)
      mean += logmel[t * MELS + i];
    mean /= static_cast<double>(frames);
    double var = 0.0;
    for (std::size_t t = 0; t < frames; ++t)
      var += (logmel[t * MELS + i] - mean) * (logmel[t * MELS + i] - mean);
    // Uses the sample deviation with divisor frames - 1; a single frame takes 0, and the 1e-5
    // added below keeps the division finite.
    const double sd = frames > 1 ? std::sqrt(var / static_cast<double>(frames - 1)) : 0.0;
    for (std::size_t t = 0; t < frames; ++t)
      out.values[i * out.padded_frames + t] = static_cast<float>((logmel[t * MELS + i] - mean) / (sd + 1e-5));
  }
  return out;
}

}  // namespace delvanook
