/*
 * Conditions a recording for recognition and measures its level. A process call takes a snapshot
 * of the options under the mutex, then runs a copy of the samples through gain, high-pass,
 * pre-emphasis, optional denoising and trimming, in that order. The gain step estimates the speech
 * level from short frames, so pauses do not distort it. If a step's failure reaches the outer
 * handler, the untouched input is returned with a gain of 0 dB.
 */
#include "core/audio/audio_processor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "common/logging.h"
#include "core/audio/dsp.h"
#include "core/audio/noise_reduction.h"

namespace delvanook {
namespace {

constexpr double GAIN_FRAME_SEC = 0.030;
constexpr std::size_t MIN_GAIN_FRAMES = 4;
// Ten 30 ms frames, so at least 300 ms must stand out before the gain is changed.
constexpr std::size_t MIN_SPEECH_FRAMES = 10;
// Below this level the signal counts as digital silence, which keeps the gain division away from
// zero.
constexpr double TINY_RMS = 1e-8;
constexpr float TRIM_THRESHOLD = 0.01f;
constexpr std::size_t TRIM_MARGIN = 800;
constexpr std::size_t TRIM_MIN_LENGTH = 1600;
constexpr double DENOISE_PROP_DECREASE = 0.8;

double rms_of(std::span<const float> x) {
  if (x.empty()) return 0.0;
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

// Takes its own copy because nth_element reorders the values. The input must not be empty. For an
// even count the lower middle value is the largest one left of mid: {4, 1, 3, 2} gives 3 and 2,
// hence 2.5.
double median(std::vector<double> v) {
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  double m = v[mid];
  if (v.size() % 2 == 0) m = 0.5 * (m + *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid)));
  return m;
}

}  // namespace

double apply_speech_gain(std::span<float> audio, int sample_rate, double target_rms, double max_db) {
  const double ceiling = std::pow(10.0, max_db / 20.0);
  const std::size_t frame = static_cast<std::size_t>(GAIN_FRAME_SEC * sample_rate);
  double gain = 1.0;
  // Too short for frame statistics (under 1920 samples at 16 kHz), so the RMS of the whole signal
  // is used. The frame == 0 test also protects the division in the other branch.
  if (frame == 0 || audio.size() < MIN_GAIN_FRAMES * frame) {
    const double r = rms_of(audio);
    if (r < TINY_RMS) return 0.0;
    gain = std::min(target_rms / r, ceiling);
  } else {
    // An incomplete last frame is left out of the measurement but still receives the gain.
    const std::size_t n_frames = audio.size() / frame;
    std::vector<double> rms(n_frames);
    for (std::size_t k = 0; k < n_frames; ++k) rms[k] = rms_of(audio.subspan(k * frame, frame));
    // Speech frames stand out from the recording's own noise floor; a robust
    // median + 3 MAD threshold keeps pure noise from being pumped up.
    const double m = median(rms);
    // Median absolute deviation: the typical distance from the median, which a few loud frames
    // hardly move. With m = 0.010 and d = 0.002, a frame counts as speech above 0.016.
    std::vector<double> dev(n_frames);
    for (std::size_t k = 0; k < n_frames; ++k) dev[k] = std::abs(rms[k] - m);
    const double d = median(dev);
    double speech_sum = 0.0;
    std::size_t n_speech = 0;
    for (double r : rms)
      if (r > m + 3.0 * d) {
        speech_sum += r;
        ++n_speech;
      }
    if (n_speech < MIN_SPEECH_FRAMES) {
      get_logger("audio_processor")
          ->info("AGC: no speech detected (n_speech={}, median_rms={:.5f}, mad={:.5f}) -> gain=x1.0", n_speech, m, d);
      return 0.0;
    }
    const double s = speech_sum / static_cast<double>(n_speech);
    if (s < TINY_RMS) return 0.0;
    // The ceiling limits boosting only; speech louder than the target gets a gain below 1. For a
    // target of 0.1, speech at 0.02 gets x5 (about 14 dB), while 0.001 would need x100 and is held
    // at about x31.6 by a 30 dB limit.
    gain = std::min(target_rms / s, ceiling);
    const bool capped = target_rms / s > ceiling;
    get_logger("audio_processor")
        ->info("AGC: speech_rms={:.5f} ({:.1f} dBFS), gain=x{:.2f} (+{:.1f} dB){}", s, 20.0 * std::log10(s), gain,
               20.0 * std::log10(gain), capped ? " (CAPPED at max_db)" : "");
  }
  // The gain follows the average level, so single peaks can pass full scale and are clipped here.
  for (float& v : audio) v = static_cast<float>(std::clamp(static_cast<double>(v) * gain, -1.0, 1.0));
  // The floor keeps the logarithm finite if the gain is zero.
  return 20.0 * std::log10(std::max(gain, 1e-9));
}

std::vector<float> trim_silence(std::span<const float> audio) {
  const std::size_t n = audio.size();
  auto loud = [](float v) { return std::abs(v) > TRIM_THRESHOLD; };
  const auto first_it = std::find_if(audio.begin(), audio.end(), loud);
  // With nothing above the threshold the recording is returned whole, not empty.
  if (first_it == audio.end()) return {audio.begin(), audio.end()};
  const std::size_t first = static_cast<std::size_t>(first_it - audio.begin());
  const auto last_rit = std::find_if(audio.rbegin(), audio.rend(), loud);
  // Turns the reverse distance into a forward index: with n = 10 and two quiet samples at the end,
  // 10 - 1 - 2 = 7.
  const std::size_t last = n - 1 - static_cast<std::size_t>(last_rit - audio.rbegin());
  // Compared before subtracting, since an unsigned difference below zero would wrap around.
  std::size_t start = first > TRIM_MARGIN ? first - TRIM_MARGIN : 0;
  std::size_t end = std::min(n, last + TRIM_MARGIN);
  // Happens when an edge cut off a margin. A lone loud sample at 100 gives 0 to 900, which is
  // widened to 0 to 1600.
  if (end - start < TRIM_MIN_LENGTH) {
    const std::size_t centre = (start + end) / 2;
    start = centre > TRIM_MIN_LENGTH / 2 ? centre - TRIM_MIN_LENGTH / 2 : 0;
    end = std::min(n, start + TRIM_MIN_LENGTH);
  }
  return {audio.begin() + static_cast<std::ptrdiff_t>(start), audio.begin() + static_cast<std::ptrdiff_t>(end)};
}

AudioProcessor::AudioProcessor(AudioProcessorOptions options) : options_(options) {}

AudioProcessorOptions AudioProcessor::options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

void AudioProcessor::set_options(const AudioProcessorOptions& options) {
  std::lock_guard lock(mutex_);
  options_ = options;
}

void AudioProcessor::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  options_.enabled = enabled;
}

void AudioProcessor::set_auto_gain_max_db(double max_db) {
  std::lock_guard lock(mutex_);
  options_.auto_gain_max_db = max_db;
}

ProcessedAudio AudioProcessor::process(std::span<const float> audio) const {
  // The mutex is held only for this copy, so a settings change never waits for the signal
  // processing.
  const AudioProcessorOptions o = options();
  ProcessedAudio result;
  if (!o.enabled || audio.empty()) {
    result.audio.assign(audio.begin(), audio.end());
    return result;
  }
  try {
    // Works on a copy so that the handler below can still return the original samples.
    std::vector<float> x(audio.begin(), audio.end());
    double gain_db = 0.0;
    if (o.normalize) gain_db = apply_speech_gain(x, o.sample_rate, o.auto_gain_target_rms, o.auto_gain_max_db);
    if (o.high_pass_filter) biquad_filter(butterworth_high_pass(o.high_pass_cutoff, o.sample_rate), x);
    pre_emphasis(x, 0.97f);
    if (o.denoise) {
      try {
        SpectralDenoiseOptions d;
        d.prop_decrease = DENOISE_PROP_DECREASE;
        // x is replaced only if the call returns, so a denoising failure skips this step alone and
        // trimming still runs.
        x = spectral_denoise(x, o.sample_rate, d);
      } catch (const std::exception& e) {
        get_logger("audio_processor")->warn("Denoising failed: {}", e.what());
      }
    }
    if (o.trim_silence) x = trim_silence(x);
    result.audio = std::move(x);
    result.applied_gain_db = gain_db;
  } catch (const std::exception& e) {
    get_logger("audio_processor")->warn("Audio processing failed, using original: {}", e.what());
    result.audio.assign(audio.begin(), audio.end());
    result.applied_gain_db = 0.0;
  }
  last_applied_gain_db_.store(result.applied_gain_db);
  return result;
}

double AudioProcessor::get_duration_ms(std::span<const float> audio) const {
  return static_cast<double>(audio.size()) / options().sample_rate * 1000.0;
}

double AudioProcessor::get_rms(std::span<const float> audio) { return rms_of(audio); }

double AudioProcessor::get_peak(std::span<const float> audio) {
  double peak = 0.0;
  for (float v : audio) peak = std::max(peak, static_cast<double>(std::abs(v)));
  return peak;
}

}  // namespace delvanook
