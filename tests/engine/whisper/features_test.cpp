/*
 * Checks the Whisper log-mel features against numpy goldens and on awkward input. A generated
 * signal goes through log_mel_spectrogram and is compared value by value, while the
 * window_features tests cover empty, non-finite, silent and overlong audio. The filter bank and
 * pad_or_trim are tested on their own.
 */
#include "engine/whisper/features.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "npy.h"

namespace delvanook {
namespace {

// The signal of tools/whisper_ref/make_feature_golden.py.
std::vector<float> golden_signal() {
  constexpr int N = 24000;
  constexpr double SR = 16000.0;
  std::vector<float> x(N);
  uint64_t state = 12345;
  for (int n = 0; n < N; ++n) {
    // The noise uses the state from before the update, so the first sample comes from 12345.
    // Updating first would shift the noise by one sample against the golden.
    const double lcg = static_cast<double>(state);
    // The modulus keeps the state below 2^32, so the next product stays well within 64 bits.
    state = (1664525ull * state + 1013904223ull) % (1ull << 32);
    const double v = 0.3 * std::sin(2 * M_PI * 440 * n / SR) +
                     0.1 * std::sin(2 * M_PI * (200 + 900.0 * n / N) * n / SR) +
                     0.05 * (lcg / 4294967296.0 - 0.5);
    x[static_cast<std::size_t>(n)] = static_cast<float>(v);
  }
  return x;
}

class MelGolden : public ::testing::TestWithParam<int> {};

TEST_P(MelGolden, MatchesNumpyReference) {
  const int n_mels = GetParam();
  const auto golden = test::read_npy(std::string(DELVANOOK_TEST_DATA_DIR) + "/whisper/mel_golden_" +
                                     std::to_string(n_mels) + ".npy");
  ASSERT_EQ(golden.shape, (std::vector<int64_t>{n_mels, 200}));
  const auto x = golden_signal();
  MelOptions options;
  options.n_mels = n_mels;
  // The third argument adds 8000 samples of padding: (24000 + 8000) / 160 gives the 200 frames
  // expected above.
  const auto mel = log_mel_spectrogram(x.data(), x.size(), 8000, options);
  ASSERT_EQ(mel.n_mels, n_mels);
  ASSERT_EQ(mel.frames, 200);
  double max_diff = 0.0;
  for (std::size_t i = 0; i < golden.data.size(); ++i)
    max_diff = std::max(max_diff, static_cast<double>(std::fabs(mel.data[i] - golden.data[i])));
  // float32 FFT against float64 numpy: the log scale keeps the difference small.
  EXPECT_LT(max_diff, 2e-4) << "n_mels " << n_mels;
}

INSTANTIATE_TEST_SUITE_P(Bins, MelGolden, ::testing::Values(80, 128));

TEST(MelFilterBank, SlaneyRowsAreAreaNormalised) {
  const auto bank = mel_filter_bank(80, 400, 16000);
  // A 400-point transform has 400 / 2 + 1 = 201 frequency bins, and each filter is one row of that
  // length.
  ASSERT_EQ(bank.size(), 80u * 201u);
  // Each triangle integrates (over Hz) to about 1 with Slaney normalisation.
  for (int m = 5; m < 80; m += 15) {
    // Sums weight times bin width, which is 16000 / 400 = 40 Hz. The tolerance is wide because a
    // narrow triangle covers only a few bins.
    double area = 0;
    for (int j = 0; j < 201; ++j)
      area += bank[static_cast<std::size_t>(m) * 201 + j] * 40.0;
    EXPECT_NEAR(area, 1.0, 0.15) << m;
  }
  EXPECT_EQ(bank[0], 0.0f);  // the first filter starts at 0 Hz with weight 0
}

struct ShortAudioCase {
  const char* name;
  std::vector<float> samples;
};

class ShortAudio : public ::testing::TestWithParam<ShortAudioCase> {};

TEST_P(ShortAudio, GivesAFullFiniteWindow) {
  const auto& samples = GetParam().samples;
  // 480000 samples at 160 per frame make 3000 frames, whatever the length of the input.
  const auto mel = window_features(samples.data(), samples.size(), 480000);
  ASSERT_EQ(mel.n_mels, 80);
  ASSERT_EQ(mel.frames, 3000);
  for (const float v : mel.data)
    ASSERT_TRUE(std::isfinite(v));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortAudio,
    ::testing::Values(ShortAudioCase{"Empty", {}}, ShortAudioCase{"OneSample", {0.5f}},
                      ShortAudioCase{"NaNAndInf", {0.1f, std::numeric_limits<float>::quiet_NaN(), 0.2f,
                                                   std::numeric_limits<float>::infinity(), -0.3f}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogMel, SilenceIsFlatAndNonFiniteSamplesCountAsSilence) {
  const std::vector<float> zeros(16000, 0.0f);
  const auto silent = window_features(zeros.data(), zeros.size(), 480000);
  // Silence lies at the log floor of -10, which the final scaling turns into -1.5.
  for (const float v : silent.data)
    EXPECT_FLOAT_EQ(v, (-10.0f + 4.0f) / 4.0f);
  std::vector<float> noisy(16000, std::numeric_limits<float>::quiet_NaN());
  const auto nan_mel = window_features(noisy.data(), noisy.size(), 480000);
  // Exact equality holds only if the NaN samples are replaced by zero before the transform; a
  // single one left in would spread through its whole frame.
  EXPECT_EQ(nan_mel.data, silent.data);
}

TEST(LogMel, ReflectPaddingOfAVeryShortSignal) {
  // Three samples: reflect padding wraps around many times, as numpy's does.
  const std::vector<float> x{1.0f, -1.0f, 0.5f};
  // 3 samples and 317 of padding make 320, which is two frames of 160.
  const auto mel = log_mel_spectrogram(x.data(), x.size(), 317);
  EXPECT_EQ(mel.frames, 2);
  for (const float v : mel.data)
    EXPECT_TRUE(std::isfinite(v));
}

TEST(LogMel, PadOrTrim) {
  MelSpectrogram mel;
  mel.n_mels = 2;
  mel.frames = 3;
  mel.data = {1, 2, 3, 4, 5, 6};
  // Data is stored row by row, {1, 2, 3} and {4, 5, 6}, so trimming drops the end of each row, and
  // padding puts a zero after each row rather than at the end of the buffer.
  EXPECT_EQ(pad_or_trim(mel, 2).data, (std::vector<float>{1, 2, 4, 5}));
  EXPECT_EQ(pad_or_trim(mel, 4).data, (std::vector<float>{1, 2, 3, 0, 4, 5, 6, 0}));
}

TEST(LogMel, LongAudioIsCutToTheWindow) {
  std::vector<float> x(500000, 0.0f);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = i < 480000 ? 0.0f : 1.0f;  // only the part after the window is loud
  const auto mel = window_features(x.data(), x.size(), 480000);
  EXPECT_EQ(mel.frames, 3000);
  // The last value must still be that of silence; loud samples leaking in past the cut would raise
  // it.
  EXPECT_FLOAT_EQ(mel.data.back(), -1.5f);
}

}  // namespace
}  // namespace delvanook
