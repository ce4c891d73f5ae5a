/*
 * Checks speech gain, silence trimming, noise reduction and the processor that chains them, using
 * synthetic signals whose level and position are known in advance. Expected gains and lengths can
 * therefore be worked out by hand. The step functions are called directly to test their limits,
 * and AudioProcessor is then used to test the chain, its switches, its failure handling and its
 * use from two threads. Several tests also check captured log text, so rewording those messages
 * breaks them.
 */
#include "core/audio/audio_processor.h"

#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "core/audio/signals.h"
#include "core/audio/noise_reduction.h"

namespace delvanook {
namespace {

constexpr int SR = 16000;
// 30 ms at 16 kHz.
constexpr std::size_t FRAME = 480;

// Four seconds of faint noise with a frame-aligned 1.5 s "speech" stretch (a
// harmonic tone) whose RMS is `speech_rms`.
std::vector<float> take_with_speech(double speech_rms, unsigned seed = 7) {
  // The tone below overwrites the noise instead of being added to it, so the stretch has exactly
  // the requested RMS. It starts at sample 14400 and is 24000 samples long.
  auto x = test::white_noise(4 * SR, 1e-4, seed);
  const std::size_t start = 30 * FRAME;
  const std::size_t len = 50 * FRAME;
  // Harmonics at 150, 300 and 450 Hz with amplitudes 1, 0.5, 0.25.
  const double norm = speech_rms / std::sqrt((1.0 + 0.25 + 0.0625) / 2.0);
  for (std::size_t i = 0; i < len; ++i) {
    const double t = static_cast<double>(i) / SR;
    x[start + i] = static_cast<float>(norm * (std::sin(2 * std::numbers::pi * 150 * t) +
                                              0.5 * std::sin(2 * std::numbers::pi * 300 * t) +
                                              0.25 * std::sin(2 * std::numbers::pi * 450 * t)));
  }
  return x;
}

struct GainCase {
  const char* name;
  double speech_rms;
  double expected_gain;  // linear
  bool capped;
};

class SpeechGain : public ::testing::TestWithParam<GainCase> {};

TEST_P(SpeechGain, BringsSpeechToTargetWithinCeiling) {
  const auto& c = GetParam();
  test::LogCapture logs("audio_processor");
  auto x = take_with_speech(c.speech_rms);
  // The target RMS is 0.1 and the gain limit is 30 dB. The audio is changed in place and the
  // applied gain is returned in decibels.
  const double db = apply_speech_gain(x, SR, 0.1, 30.0);
  EXPECT_NEAR(db, 20.0 * std::log10(c.expected_gain), 0.05);
  // Measures the speech stretch alone, since the noise around it would pull the RMS of the whole
  // buffer down.
  const std::span<const float> speech(x.data() + 30 * FRAME, 50 * FRAME);
  EXPECT_NEAR(test::rms(speech), c.speech_rms * c.expected_gain, 0.01 * c.speech_rms * c.expected_gain);
  EXPECT_EQ(logs.contains(" (CAPPED at max_db)"), c.capped);
  EXPECT_TRUE(logs.contains("AGC: speech_rms="));
}

// Gain is target over speech level: 0.1 / 0.02 = 5, and 0.1 / 0.2 = 0.5 turns loud speech down. A
// level of 0.001 would need a factor of 100, or 40 dB, so the limit of 30 dB applies, which is
// 10^1.5 or about 31.6.
INSTANTIATE_TEST_SUITE_P(Cases, SpeechGain,
                         ::testing::Values(GainCase{"normal", 0.02, 5.0, false},
                                           GainCase{"quiet_capped", 0.001, std::pow(10.0, 1.5), true},
                                           GainCase{"loud_turned_down", 0.2, 0.5, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Going by overall level, noise at 0.01 would be raised tenfold to reach the target. With no
// speech found, the samples must stay bit for bit the same.
TEST(SpeechGain, PureNoiseIsNotAmplified) {
  test::LogCapture logs("audio_processor");
  auto x = test::white_noise(3 * SR, 0.01, 3);
  const auto before = x;
  EXPECT_EQ(apply_speech_gain(x, SR, 0.1, 30.0), 0.0);
  EXPECT_EQ(x, before);
  EXPECT_TRUE(logs.contains("AGC: no speech detected (n_speech="));
  EXPECT_TRUE(logs.contains("-> gain=x1.0"));
}

TEST(SpeechGain, ShortAudioUsesOverallRmsAndSilenceStaysAlone) {
  auto x = test::sine(1600, 440.0, 0.05 * std::sqrt(2.0));  // 100 ms at RMS 0.05
  EXPECT_NEAR(apply_speech_gain(x, SR, 0.1, 30.0), 20.0 * std::log10(2.0), 1e-3);
  EXPECT_NEAR(test::rms(x), 0.1, 1e-3);
  std::vector<float> silent(1600, 0.0f);
  EXPECT_EQ(apply_speech_gain(silent, SR, 0.1, 30.0), 0.0);
}

TEST(SpeechGain, ClipsAtFullScale) {
  auto x = test::sine(1600, 440.0, 0.9);
  x[100] = 0.001f;  // keeps the overall RMS well below the clipping region's
  // The RMS is about 0.64, so reaching 1.0 takes a factor of about 1.57 and would push peaks of
  // 0.9 to about 1.41 without the limit.
  apply_speech_gain(x, SR, 1.0, 30.0);
  for (float v : x) ASSERT_LE(std::abs(v), 1.0f);
}

// expected_start isn't returned by trim_silence; it serves to find where the click must sit in the
// trimmed output.
struct TrimCase {
  const char* name;
  std::size_t length;
  std::size_t click;
  std::size_t expected_start;
  std::size_t expected_length;
};

class TrimSilence : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimSilence, KeepsMarginAroundASingleClick) {
  const auto& c = GetParam();
  std::vector<float> x(c.length, 0.001f);
  x[c.click] = 0.8f;
  const auto y = trim_silence(x);
  ASSERT_EQ(y.size(), c.expected_length);
  EXPECT_EQ(y[c.click - c.expected_start], 0.8f);
}

// The margin is 800 samples on each side, with a minimum length of 1600. Near the start, 0 to 900
// is extended to 1600. Near the end, 15150 to 16000 is 750 samples short; half of that moves the
// start back to 14775, and the recording's end leaves 1225. A recording shorter than the minimum
// comes back whole.
INSTANTIATE_TEST_SUITE_P(Cases, TrimSilence,
                         ::testing::Values(TrimCase{"middle", 16000, 8000, 7200, 1600},
                                           TrimCase{"near_start", 16000, 100, 0, 1600},
                                           TrimCase{"near_end", 16000, 15950, 14775, 1225},
                                           TrimCase{"short_recording", 1000, 500, 0, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TrimSilenceRange, KeepsEightHundredSamplesAroundLoudPart) {
  std::vector<float> x(48000, 0.0f);
  for (std::size_t i = 10000; i <= 30000; ++i) x[i] = 0.5f;
  const auto y = trim_silence(x);
  // Runs from 9200 up to but not including 30800, so 21600 samples remain. Index 799 is the last
  // margin sample and index 800 the first loud one.
  EXPECT_EQ(y.size(), (30000 + 800) - (10000 - 800));
  EXPECT_EQ(y[799], 0.0f);
  EXPECT_EQ(y[800], 0.5f);
  // With nothing above the threshold there is no loud part to keep, and the input comes back whole
  // instead of empty.
  const std::vector<float> quiet(5000, 0.01f);  // not above the threshold
  EXPECT_EQ(trim_silence(quiet), quiet);
}

// Switching the processor off must leave the samples untouched and report a gain of 0 dB; empty
// input is accepted while it is on.
TEST(AudioProcessor, DisabledOrEmptyReturnsInput) {
  AudioProcessor p;
  p.set_enabled(false);
  const auto x = take_with_speech(0.02);
  const auto r = p.process(x);
  EXPECT_EQ(r.audio, x);
  EXPECT_EQ(r.applied_gain_db, 0.0);
  p.set_enabled(true);
  EXPECT_TRUE(p.process(std::vector<float>{}).audio.empty());
}

TEST(AudioProcessor, FullChainGainsFiltersAndTrims) {
  AudioProcessor p;
  auto x = take_with_speech(0.02);
  // Add 50 Hz hum everywhere: the high-pass must take most of it out.
  const auto hum = test::sine(x.size(), 50.0, 0.005);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += hum[i];
  const auto r = p.process(x);
  // The tolerance is wider than in the gain tests because the hum can add to the measured level:
  // 0.02 with a hum of RMS 0.0035 gives about 0.0203, a difference of 0.13 dB.
  EXPECT_NEAR(r.applied_gain_db, 20.0 * std::log10(5.0), 0.3);
  EXPECT_EQ(p.last_applied_gain_db(), r.applied_gain_db);
  // Trimmed to the loud stretch plus margins (the hum was below the threshold before gain,
  // and well below it after the high-pass).
  EXPECT_LT(r.audio.size(), x.size());
  EXPECT_GE(r.audio.size(), 50 * FRAME);
  // The 24000 loud samples plus two margins of 800, with 10 samples of slack for the filter's
  // effect on the edges.
  EXPECT_LE(r.audio.size(), 50 * FRAME + 1600 + 10);
}

// A failure in one step gives up the whole chain: the caller gets the original samples and a gain
// of 0 dB, with a warning in the log, and no exception escapes.
TEST(AudioProcessor, FailingStepReturnsOriginalWithWarning) {
  AudioProcessorOptions o;
  o.high_pass_cutoff = 9000.0;  // above Nyquist: the filter design fails
  AudioProcessor p(o);
  test::LogCapture logs("audio_processor");
  const auto x = take_with_speech(0.02);
  const auto r = p.process(x);
  EXPECT_EQ(r.audio, x);
  EXPECT_EQ(r.applied_gain_db, 0.0);
  EXPECT_TRUE(logs.contains("Audio processing failed, using original: "));
}

// The gain has to come from each call's own result, because last_applied_gain_db() is shared and
// may belong to the other thread's call.
TEST(AudioProcessor, OverlappingCallsEachReportTheirOwnGain) {
  AudioProcessor p;
  const auto quiet = take_with_speech(0.02, 1);  // +14 dB
  const auto loud = take_with_speech(0.2, 2);    // -6 dB
  std::vector<double> quiet_gains, loud_gains;
  std::thread a([&] {
    for (int i = 0; i < 4; ++i) quiet_gains.push_back(p.process(quiet).applied_gain_db);
  });
  std::thread b([&] {
    for (int i = 0; i < 4; ++i) {
      // Changes a setting while the other thread is processing. The limit moves between 30 and 33
      // dB, above both expected gains, so the results must not change.
      p.set_auto_gain_max_db(30.0 + i);
      loud_gains.push_back(p.process(loud).applied_gain_db);
    }
  });
  a.join();
  b.join();
  for (double g : quiet_gains) EXPECT_NEAR(g, 13.98, 0.1);
  for (double g : loud_gains) EXPECT_NEAR(g, -6.02, 0.1);
}

// The peak uses absolute values, so -1.0 counts as 1.0. The squares add up to 1.5 over 4 samples,
// and 24 samples at 16 kHz last 1.5 ms. Empty input gives 0 instead of a division by zero.
TEST(AudioProcessorMeasures, RmsPeakDuration) {
  AudioProcessor p;
  const std::vector<float> x = {0.5f, -1.0f, 0.5f, 0.0f};
  EXPECT_DOUBLE_EQ(AudioProcessor::get_peak(x), 1.0);
  EXPECT_DOUBLE_EQ(AudioProcessor::get_rms(x), std::sqrt(1.5 / 4));
  EXPECT_EQ(AudioProcessor::get_rms({}), 0.0);
  EXPECT_EQ(AudioProcessor::get_peak({}), 0.0);
  EXPECT_DOUBLE_EQ(p.get_duration_ms(std::vector<float>(24)), 1.5);
}

// Stationary noise over 4 s with a harmonic "voice" (syllable-modulated) in the middle.
struct DenoiseScene {
  std::vector<float> clean;
  std::vector<float> noise;
  std::vector<float> mixed;
};

DenoiseScene denoise_scene() {
  DenoiseScene s;
  const std::size_t n = 4 * SR;
  s.noise = test::white_noise(n, 0.01, 11);
  s.clean.assign(n, 0.0f);
  // The voice fills seconds 1 to 3, which leaves a stretch of pure noise on each side for
  // measuring the reduction.
  for (std::size_t i = SR; i < 3 * SR; ++i) {
    const double t = static_cast<double>(i) / SR;
    // Zero at whole seconds, so the voice fades in at 1 s and out at 3 s without a click.
    const double env = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 4 * t);  // 4 syllables a second
    double v = 0.0;
    for (int h = 1; h <= 12; ++h) v += std::sin(2 * std::numbers::pi * 140 * h * t) / h;
    s.clean[i] = static_cast<float>(0.08 * env * v);
  }
  s.mixed.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.mixed[i] = s.clean[i] + s.noise[i];
  return s;
}

TEST(SpectralDenoise, RemovesStationaryNoiseAndKeepsSpeech) {
  const auto s = denoise_scene();
  const auto y = spectral_denoise(s.mixed, SR);
  ASSERT_EQ(y.size(), s.mixed.size());
  // Noise-only stretch (0.1 .. 0.9 s): the removed share is 0.8, i.e. up to 14 dB.
  const std::span<const float> before(s.mixed.data() + 1600, 12800);
  const std::span<const float> after(y.data() + 1600, 12800);
  // Keeping a fifth of the noise amplitude corresponds to 20 * log10(5), about 14 dB, hence the
  // upper bound of 14.5.
  const double reduction_db = 20.0 * std::log10(test::rms(before) / test::rms(after));
  EXPECT_GT(reduction_db, 10.0);
  EXPECT_LT(reduction_db, 14.5);
  // Speech stretch: energy kept within 0.5 dB, and at least 5 dB closer to the clean voice.
  const std::span<const float> clean(s.clean.data() + SR, 2 * SR);
  const std::span<const float> out(y.data() + SR, 2 * SR);
  const std::span<const float> noisy(s.mixed.data() + SR, 2 * SR);
  EXPECT_NEAR(20.0 * std::log10(test::rms(out) / test::rms(clean)), 0.0, 0.5);
  std::vector<float> err_before(2 * SR), err_after(2 * SR);
  for (std::size_t i = 0; i < err_before.size(); ++i) {
    // Before denoising the error is just the noise; afterwards it also contains the damage done to
    // the voice, so a filter that removed speech would fail here.
    err_before[i] = noisy[i] - clean[i];
    err_after[i] = out[i] - clean[i];
  }
  EXPECT_GT(20.0 * std::log10(test::rms(err_before) / test::rms(err_after)), 5.0);
}

TEST(SpectralDenoise, ProcessorAppliesItWhenEnabled) {
  AudioProcessorOptions o;
  o.denoise = true;
  // The other steps are off so that the denoiser is the single difference: a gain would change the
  // noise level, and trimming could make the lengths unequal.
  o.normalize = false;
  o.high_pass_filter = false;
  o.trim_silence = false;
  AudioProcessor with(o);
  o.denoise = false;
  AudioProcessor without(o);
  const auto s = denoise_scene();
  const auto a = with.process(s.mixed).audio;
  const auto b = without.process(s.mixed).audio;
  ASSERT_EQ(a.size(), b.size());
  const std::span<const float> na(a.data() + 1600, 12800), nb(b.data() + 1600, 12800);
  // A ratio of 3 is about 9.5 dB, measured over the same noise-only stretch in both outputs.
  EXPECT_GT(test::rms(nb) / test::rms(na), 3.0);
}

TEST(SpectralDenoise, ShortAndEmptySignals) {
  EXPECT_TRUE(spectral_denoise(std::vector<float>{}, SR).empty());
  // Three samples are fewer than one analysis window, and the output must still have the input's
  // length.
  const std::vector<float> tiny = {0.1f, -0.1f, 0.2f};
  EXPECT_EQ(spectral_denoise(tiny, SR).size(), 3u);
  SpectralDenoiseOptions bad;
  // A hop of 0 would never advance through the signal, so it is rejected with an exception.
  bad.hop = 0;
  EXPECT_THROW(spectral_denoise(tiny, SR, bad), std::invalid_argument);
}

}  // namespace
}  // namespace delvanook

namespace delvanook {
namespace {

// With nothing to remove, splitting the signal into overlapping windows and adding them up again
// must give back the input. Every sample is compared, the edges included, where fewer windows
// overlap; 1e-5 allows for float rounding.
TEST(SpectralDenoise, NothingRemovedReconstructsTheSignal) {
  const auto s = denoise_scene();
  SpectralDenoiseOptions o;
  o.prop_decrease = 0.0;
  const auto y = spectral_denoise(s.mixed, SR, o);
  double worst = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) worst = std::max(worst, static_cast<double>(std::abs(y[i] - s.mixed[i])));
  EXPECT_LT(worst, 1e-5);
}

}  // namespace
}  // namespace delvanook
