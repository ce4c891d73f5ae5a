/*
 * Turns audio samples into the log-mel matrix a Whisper encoder reads. window_features cuts the
 * audio or asks for zero padding, then hands over to log_mel_spectrogram, which windows
 * overlapping frames, takes their power spectra, multiplies them by the bank from mel_filter_bank
 * and compresses the result to a log scale. pad_or_trim works on a finished matrix instead and
 * changes only its time axis. The functions share no state: buffers and the FFT plan are made anew
 * in each call.
 */
#include "engine/whisper/features.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <kiss_fftr.h>

#include "engine/whisper/backend.h"
#include "engine/whisper/model_file.h"

namespace delvanook {

namespace {

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
double hz_to_mel(double hz) {
  // Below 1 kHz one mel is 200/3 Hz, so 1000 Hz is mel 15. Above it, 27 mels span a factor of 6.4,
  // which puts 6400 Hz at mel 42.
  constexpr double F_SP = 200.0 / 3.0;
  constexpr double MIN_LOG_HZ = 1000.0;
  const double min_log_mel = MIN_LOG_HZ / F_SP;
  const double logstep = std::log(6.4) / 27.0;
  if (hz >= MIN_LOG_HZ)
    return min_log_mel + std::log(hz / MIN_LOG_HZ) / logstep;
  return hz / F_SP;
}

// Exact inverse of hz_to_mel; the constants of both must stay equal, or the filter edges move away
// from the frequencies they were spaced for.
double mel_to_hz(double mel) {
  constexpr double F_SP = 200.0 / 3.0;
  constexpr double MIN_LOG_HZ = 1000.0;
  const double min_log_mel = MIN_LOG_HZ / F_SP;
  const double logstep = std::log(6.4) / 27.0;
  if (mel >= min_log_mel)
    return MIN_LOG_HZ * std::exp(logstep * (mel - min_log_mel));
  return F_SP * mel;
}

// numpy's "reflect" padding for any distance outside [0, n).
std::size_t reflect_index(std::ptrdiff_t i, std::size_t n) {
  // A single sample would give a period of 0, and the remainder below would divide by zero.
  if (n == 1)
    return 0;
  // The mirrored signal repeats every 2(n - 1) samples because the end samples are not doubled.
  // With n = 4 the period is 6: index -1 becomes 5 and folds to 1, index 4 folds to 2.
  const auto period = static_cast<std::ptrdiff_t>(2 * (n - 1));
  std::ptrdiff_t m = i % period;
  // The C++ remainder keeps the sign of i, so positions before the start need one period added.
  if (m < 0)
    m += period;
  if (m >= static_cast<std::ptrdiff_t>(n))
    m = period - m;
  return static_cast<std::size_t>(m);
}

struct FftrDeleter {
  void operator()(kiss_fftr_state* s) const { kiss_fftr_free(s); }
};

}  // namespace

std::vector<float> mel_filter_bank(int n_mels, int n_fft, int sampling_rate) {
  if (n_mels <= 0 || n_fft <= 1 || sampling_rate <= 0)
    throw WhisperError("mel filter bank needs positive n_mels, n_fft and sampling rate");
  // A real FFT has n_fft / 2 + 1 distinct bins: 400 samples at 16 kHz give 201 bins, 40 Hz apart,
  // from 0 to 8000 Hz.
  const int bins = n_fft / 2 + 1;
  std::vector<double> fft_freqs(static_cast<std::size_t>(bins));
  for (int j = 0; j < bins; ++j)
    fft_freqs[static_cast<std::size_t>(j)] = static_cast<double>(j) * sampling_rate / n_fft;
  const double mel_min = hz_to_mel(0.0);
  const double mel_max = hz_to_mel(sampling_rate / 2.0);
  // Each triangle needs a left edge, a centre and a right edge, and neighbours share them, hence
  // n_mels + 2 points evenly spaced in mels.
  std::vector<double> mel_f(static_cast<std::size_t>(n_mels + 2));
  for (int i = 0; i < n_mels + 2; ++i)
    mel_f[static_cast<std::size_t>(i)] = mel_to_hz(mel_min + (mel_max - mel_min) * i / (n_mels + 1));
  std::vector<float> weights(static_cast<std::size_t>(n_mels) * bins);
  for (int i = 0; i < n_mels; ++i) {
    const auto k = static_cast<std::size_t>(i);
    const double lower_diff = mel_f[k + 1] - mel_f[k];
    const double upper_diff = mel_f[k + 2] - mel_f[k + 1];
    // Scales each triangle by 2 / width in Hz, so wide high-frequency filters do not outweigh
    // narrow low ones.
    const double enorm = 2.0 / (mel_f[k + 2] - mel_f[k]);
    for (int j = 0; j < bins; ++j) {
      const double f = fft_freqs[static_cast<std::size_t>(j)];
      const double lower = (f - mel_f[k]) / lower_diff;
      const double upper = (mel_f[k + 2] - f) / upper_diff;
      // The smaller slope forms the triangle; outside its edges that slope is negative and clamps
      // to 0.
      weights[k * static_cast<std::size_t>(bins) + static_cast<std::size_t>(j)] =
          static_cast<float>(std::max(0.0, std::min(lower, upper)) * enorm);
    }
  }
  return weights;
}

MelSpectrogram log_mel_spectrogram(const float* samples, std::size_t count, std::size_t padding,
                                   const MelOptions& options) {
  const int n_fft = options.n_fft;
  const int hop = options.hop_length;
  if (n_fft <= 1 || n_fft % 2 != 0 || hop <= 0 || options.n_mels <= 0)
    throw WhisperError("log-mel options need an even n_fft, a positive hop and mel count");
  const std::size_t total = count + padding;
  MelSpectrogram mel;
  mel.n_mels = options.n_mels;
  mel.frames = static_cast<int>(total / static_cast<std::size_t>(hop));
  // Audio shorter than one hop ends here with empty data. Past this point total is at least 1,
  // which reflect_index needs.
  if (mel.frames == 0)
    return mel;

  std::vector<float> audio(total, 0.0f);
  for (std::size_t i = 0; i < count; ++i)
    audio[i] = std::isfinite(samples[i]) ? samples[i] : 0.0f;

  const int bins = n_fft / 2 + 1;
  std::vector<float> window(static_cast<std::size_t>(n_fft));
  for (int i = 0; i < n_fft; ++i)
    window[static_cast<std::size_t>(i)] =
        static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / static_cast<double>(n_fft)));

  std::unique_ptr<kiss_fftr_state, FftrDeleter> fft(kiss_fftr_alloc(n_fft, 0, nullptr, nullptr));
  if (!fft)
    throw WhisperError("cannot set up the FFT");
  std::vector<float> frame(static_cast<std::size_t>(n_fft));
  std::vector<kiss_fft_cpx> spectrum(static_cast<std::size_t>(bins));
  // Power spectra, one row per frame: [frames, bins].
  std::vector<float> power(static_cast<std::size_t>(mel.frames) * bins);
  const auto half = static_cast<std::ptrdiff_t>(n_fft / 2);
  for (int t = 0; t < mel.frames; ++t) {
    // Frame t is centred on sample t * hop. With the defaults frame 0 covers samples -200 to 199,
    // so its first half is reflected audio.
    const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(t) * hop - half;
    for (int i = 0; i < n_fft; ++i) {
      const std::ptrdiff_t pos = start + i;
      const bool inside = pos >= 0 && pos < static_cast<std::ptrdiff_t>(total);
      const float x = inside ? audio[static_cast<std::size_t>(pos)] : audio[reflect_index(pos, total)];
      frame[static_cast<std::size_t>(i)] = x * window[static_cast<std::size_t>(i)];
    }
    kiss_fftr(fft.get(), frame.data(), spectrum.data());
    float* row = power.data() + static_cast<std::size_t>(t) * bins;
    for (int j = 0; j < bins; ++j) {
      const auto& c = spectrum[static_cast<std::size_t>(j)];
      row[j] = c.r * c.r + c.i * c.i;
    }
  }

  const auto filters = mel_filter_bank(options.n_mels, n_fft, options.sampling_rate);
  mel.data.assign(static_cast<std::size_t>(mel.n_mels) * mel.frames, 0.0f);
  // [n_mels, bins] x [frames, bins]^T -> [n_mels, frames]
  whisper_backend::gemm_nt(mel.n_mels, mel.frames, bins, 1.0f, filters.data(), bins, power.data(), bins, 0.0f,
                           mel.data.data(), mel.frames);
  // The floor depends on the loudest value of the whole matrix, so the maximum must be complete
  // before a second pass clamps anything. A maximum of 1 gives a floor of -7, and the output then
  // runs from -0.75 to 1.25.
  float max_value = -std::numeric_limits<float>::infinity();
  for (auto& v : mel.data) {
    v = std::log10(std::max(v, 1e-10f));
    max_value = std::max(max_value, v);
  }
  const float floor = max_value - 8.0f;
  for (auto& v : mel.data)
    v = (std::max(v, floor) + 4.0f) / 4.0f;
  return mel;
}

MelSpectrogram pad_or_trim(const MelSpectrogram& mel, int frames) {
  MelSpectrogram out;
  out.n_mels = mel.n_mels;
  out.frames = frames;
  out.data.assign(static_cast<std::size_t>(mel.n_mels) * frames, 0.0f);
  const int keep = std::min(frames, mel.frames);
  // Rows are copied one by one because their stride changes: going from 3 to 5 frames, row 1 moves
  // from offset 3 to offset 5.
  for (int m = 0; m < mel.n_mels; ++m)
    std::copy_n(mel.data.begin() + static_cast<std::ptrdiff_t>(m) * mel.frames, keep,
                out.data.begin() + static_cast<std::ptrdiff_t>(m) * frames);
  return out;
}

MelSpectrogram window_features(const float* samples, std::size_t count, std::size_t window_samples,
                               const MelOptions& options) {
  // Capping at the window keeps the unsigned subtraction below from wrapping around.
  const std::size_t used = std::min(count, window_samples);
  return log_mel_spectrogram(samples, used, window_samples - used, options);
}

}  // namespace delvanook
