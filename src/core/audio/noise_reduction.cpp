#include "core/audio/noise_reduction.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <stdexcept>

#include <kissfft/kiss_fftr.h>

namespace delvanook {
namespace {

struct FftrDeleter {
  void operator()(kiss_fftr_cfg cfg) const { kiss_fftr_free(cfg); }
};
using FftrPtr = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, FftrDeleter>;

FftrPtr make_fftr(int n, bool inverse) {
  FftrPtr cfg(kiss_fftr_alloc(n, inverse ? 1 : 0, nullptr, nullptr));
  if (!cfg) throw std::runtime_error("kiss_fftr_alloc failed");
  return cfg;
}

}  // namespace

std::vector<float> spectral_denoise(std::span<const float> signal, int sample_rate,
                                    const SpectralDenoiseOptions& o) {
  if (o.fft_size < 16 || o.fft_size % 2 != 0 || o.hop <= 0 || o.hop > o.fft_size / 2 || sample_rate <= 0)
    throw std::invalid_argument("spectral_denoise: unusable frame settings");
  const std::size_t n = signal.size();
  const int nfft = o.fft_size;
  const int hop = o.hop;
  const int bins = nfft / 2 + 1;
  if (n == 0) return {};

  // Pad half a window on both sides so that the first and last samples get full overlap.
  const std::size_t pad = static_cast<std::size_t>(nfft / 2);
  const std::size_t padded_len = n + 2 * pad;
  const std::size_t frames = padded_len < static_cast<std::size_t>(nfft)
                                 ? 1
                                 : (padded_len - static_cast<std::size_t>(nfft)) / hop + 2;
  std::vector<float> padded(frames * hop + nfft, 0.0f);
  std::copy(signal.begin(), signal.end(), padded.begin() + static_cast<std::ptrdiff_t>(pad));

  std::vector<float> window(nfft);
  for (int i = 0; i < nfft; ++i)
    window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / nfft));

  auto fwd = make_fftr(nfft, false);
  auto inv = make_fftr(nfft, true);
  std::vector<kiss_fft_cpx> spectrum(frames * bins);
  std::vector<double> db(frames * bins);
  std::vector<float> frame(nfft);
  for (std::size_t f = 0; f < frames; ++f) {
    for (int i = 0; i < nfft; ++i) frame[i] = padded[f * hop + i] * window[i];
    kiss_fftr(fwd.get(), frame.data(), &spectrum[f * bins]);
    for (int k = 0; k < bins; ++k) {
      const kiss_fft_cpx c = spectrum[f * bins + k];
      const double mag = std::sqrt(static_cast<double>(c.r) * c.r + static_cast<double>(c.i) * c.i);
      db[f * bins + k] = 20.0 * std::log10(mag + 1e-10);
    }
  }

  // Noise power per bin. The power of a stationary noise bin is exponentially
  // distributed, whose q-quantile is -ln(1 - q) times its mean; reading a low
  // quantile keeps speech, which fills the upper part of the distribution, out.
  std::vector<double> threshold(bins);
  std::vector<double> column(frames);
  const std::size_t qi = std::min(frames - 1, static_cast<std::size_t>(o.noise_quantile * static_cast<double>(frames)));
  const double quantile_to_mean_db = -10.0 * std::log10(-std::log(1.0 - std::clamp(o.noise_quantile, 0.01, 0.99)));
  for (int k = 0; k < bins; ++k) {
    for (std::size_t f = 0; f < frames; ++f) column[f] = db[f * bins + k];
    std::nth_element(column.begin(), column.begin() + static_cast<std::ptrdiff_t>(qi), column.end());
    threshold[k] = column[qi] + quantile_to_mean_db + o.threshold_db;
  }

  std::vector<float> mask(frames * bins);
  for (std::size_t f = 0; f < frames; ++f)
    for (int k = 0; k < bins; ++k) mask[f * bins + k] = db[f * bins + k] > threshold[k] ? 1.0f : 0.0f;

  // A binary mask flickers bin by bin and frame by frame (musical noise); a box
  // average over a small neighbourhood softens the edges of the kept regions.
  const int kf = std::max(0, static_cast<int>(std::lround(o.smooth_hz * nfft / sample_rate)));
  const int kt = std::max(0, static_cast<int>(std::lround(o.smooth_ms / 1000.0 * sample_rate / hop)));
  std::vector<float> smooth(frames * bins);
  {
    std::vector<float> tmp(frames * bins);
    for (std::size_t f = 0; f < frames; ++f)
      for (int k = 0; k < bins; ++k) {
        double s = 0.0;
        int cnt = 0;
        for (int d = std::max(0, k - kf); d <= std::min(bins - 1, k + kf); ++d, ++cnt) s += mask[f * bins + d];
        tmp[f * bins + k] = static_cast<float>(s / cnt);
      }
    const long lf = static_cast<long>(frames);
    for (long f = 0; f < lf; ++f)
      for (int k = 0; k < bins; ++k) {
        double s = 0.0;
        int cnt = 0;
        for (long d = std::max(0L, f - kt); d <= std::min(lf - 1, f + kt); ++d, ++cnt) s += tmp[d * bins + k];
        // Detected bins stay fully open; smoothing only softens the gaps around them.
        smooth[f * bins + k] = std::max(mask[f * bins + k], static_cast<float>(s / cnt));
      }
  }

  std::vector<double> out(padded.size(), 0.0);
  std::vector<double> norm(padded.size(), 0.0);
  for (std::size_t f = 0; f < frames; ++f) {
    kiss_fft_cpx* s = &spectrum[f * bins];
    for (int k = 0; k < bins; ++k) {
      const float gain = static_cast<float>(1.0 - o.prop_decrease * (1.0 - smooth[f * bins + k]));
      s[k].r *= gain;
      s[k].i *= gain;
    }
    kiss_fftri(inv.get(), s, frame.data());
    for (int i = 0; i < nfft; ++i) {
      // kiss_fftri is unnormalised: divide by nfft.
      out[f * hop + i] += static_cast<double>(frame[i]) / nfft * window[i];
      norm[f * hop + i] += static_cast<double>(window[i]) * window[i];
    }
  }

  std::vector<float> result(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double wsum = norm[i + pad];
    result[i] = static_cast<float>(wsum > 1e-8 ? out[i + pad] / wsum : 0.0);
  }
  return result;
}

}  // namespace delvanook
