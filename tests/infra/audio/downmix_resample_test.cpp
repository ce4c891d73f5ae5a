/*
 * Checks the conversion of captured blocks to 16 kHz mono float, both in one call with
 * downmix_resample and block by block with CaptureConverter. Synthetic tones go in, and the tests
 * measure length, level, aliasing and clipping, compare against a stored SciPy result, and compare
 * the two ways with each other. Comparisons of filtered audio skip the edges, where the filter
 * lacks neighbouring samples.
 */
#include "infra/audio/downmix_resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/audio/signals.h"
#include "infra/audio/audio_test_fixture.h"

namespace delvanook {
namespace {

class DownmixResample : public test::AudioFixture {};

std::vector<int16_t> stereo_int16_tone(std::size_t frames, double freq, int sr, double amplitude) {
  std::vector<int16_t> x(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(std::lround(amplitude * 32768.0 * std::sin(2 * std::numbers::pi * freq * i / sr)));
    x[2 * i] = v;
    x[2 * i + 1] = v;
  }
  return x;
}

TEST_F(DownmixResample, Stereo48kInt16BecomesMono16kAtOneThirdLength) {
  const auto x = stereo_int16_tone(4800, 1000.0, 48000, 0.5);
  const auto y = downmix_resample(CaptureBlock{x.data(), SampleFormat::int16, 4800, 2, 48000}, 48000);
  ASSERT_EQ(y.size(), 1600u);
  // The tone keeps its frequency and level (away from the edges).
  const std::span<const float> mid(y.data() + 160, 1280);
  // The 1280 samples are 80 ms, which is 80 whole cycles at 1000 Hz and 120 at 1500 Hz, so neither
  // measurement is blurred by a partial cycle.
  EXPECT_NEAR(test::tone_amplitude(mid, 1000.0, 16000), 0.5, 0.005);
  EXPECT_LT(test::tone_amplitude(mid, 1500.0, 16000), 0.01);
}

TEST_F(DownmixResample, ScalesIntegerFormatsAndAveragesChannels) {
  // The first frame averages to 0. The second gives (-32768 + 0) / 2 = -16384, which is -0.5 after
  // dividing by 32768.
  const int16_t i16[4] = {16384, -16384, -32768, 0};  // two stereo frames
  const auto a = downmix_resample(CaptureBlock{i16, SampleFormat::int16, 2, 2, 16000}, 16000);
  EXPECT_EQ(a, (std::vector<float>{0.0f, -0.5f}));
  // 1073741824 is half of 2^31 and becomes 0.5. The minimum is written as a subtraction because
  // 2147483648 does not fit in an int.
  const int32_t i32[2] = {1073741824, -2147483647 - 1};
  const auto b = downmix_resample(CaptureBlock{i32, SampleFormat::int32, 2, 1, 16000}, 16000);
  EXPECT_EQ(b, (std::vector<float>{0.5f, -1.0f}));
  const double f64[3] = {0.25, 0.5, 0.75};  // three channels, one frame
  const auto c = downmix_resample(CaptureBlock{f64, SampleFormat::float64, 1, 3, 16000}, 16000);
  EXPECT_EQ(c, (std::vector<float>{0.5f}));
}

TEST_F(DownmixResample, TinyBuffersStayAtTheirSourceRate) {
  const float one[1] = {0.3f};
  // A third of one sample rounds to 0, so resampling would lose the buffer. Inputs that would
  // shrink below two samples come back as they are.
  EXPECT_EQ(downmix_resample(std::span<const float>(one), 48000), (std::vector<float>{0.3f}));
  const float two[2] = {0.1f, 0.2f};  // would become round(2/3) = 1 sample
  EXPECT_EQ(downmix_resample(std::span<const float>(two), 48000), (std::vector<float>{0.1f, 0.2f}));
  const float three[3] = {0.1f, 0.2f, 0.3f};  // becomes 1 sample
  EXPECT_EQ(downmix_resample(std::span<const float>(three), 48000).size(), 3u);
  EXPECT_TRUE(downmix_resample(std::span<const float>(), 48000).empty());
}

TEST_F(DownmixResample, MonoAtTargetRatePassesUnchanged) {
  const auto x = test::white_noise(1000, 0.3, 5);
  // Exact equality: at the target rate and without gain, no filter or scaling may touch the
  // samples.
  EXPECT_EQ(downmix_resample(x, 16000), x);
}

TEST_F(DownmixResample, OutputLengthRoundsHalfToEven) {
  // 44100 -> 16000: 441 frames give 160.0; 100 frames give 36.28 -> 36.
  EXPECT_EQ(downmix_resample(std::vector<float>(441, 0.1f), 44100).size(), 160u);
  EXPECT_EQ(downmix_resample(std::vector<float>(100, 0.1f), 44100).size(), 36u);
  // 3 frames at 32 kHz give 1.5 -> 2 (even); 5 frames give 2.5 -> 2.
  EXPECT_EQ(downmix_resample(std::vector<float>(3, 0.1f), 32000).size(), 2u);
  // This case sets the rule apart, since rounding halves up would give 3, while 1.5 becomes 2
  // either way.
  EXPECT_EQ(downmix_resample(std::vector<float>(5, 0.1f), 32000).size(), 2u);
}

TEST_F(DownmixResample, RejectsContentAboveTheNewNyquist) {
  // 10 kHz at 48 kHz would alias to 6 kHz if samples were merely dropped.
  const auto high = test::sine(4800, 10000.0, 0.5, 48000);
  const auto y = downmix_resample(high, 48000);
  const std::span<const float> mid(y.data() + 160, 1280);
  // The limit is a thousandth of the 0.5 input level.
  EXPECT_LT(test::tone_amplitude(mid, 6000.0, 16000), 0.0005);
  // A real 6 kHz tone lies below the new 8 kHz limit and must survive, so the filter can't pass by
  // cutting too much.
  const auto in_band = test::sine(4800, 6000.0, 0.5, 48000);
  const auto z = downmix_resample(in_band, 48000);
  EXPECT_NEAR(test::tone_amplitude(std::span<const float>(z.data() + 160, 1280), 6000.0, 16000), 0.5, 0.01);
}

TEST_F(DownmixResample, MatchesScipyResamplePolyInTheInterior) {
  std::ifstream in(std::string(DELVANOOK_TEST_DATA_DIR) + "/audio/resample_48k_16k.json");
  ASSERT_TRUE(in) << "golden file missing";
  const auto golden = nlohmann::json::parse(in)["y"].get<std::vector<double>>();
  // The probe of tools/make_audio_golden.py.
  std::vector<float> x(4800 * 2);
  // This signal must stay identical to the one behind the golden file. The channels carry
  // different tones, so the downmix is checked too, and each tone comes out at half its level.
  for (std::size_t i = 0; i < 4800; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    x[2 * i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t) + 0.2 * std::sin(2 * std::numbers::pi * 3000 * t));
    x[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1000 * t));
  }
  const auto y = downmix_resample(CaptureBlock{x.data(), SampleFormat::float32, 4800, 2, 48000}, 48000);
  ASSERT_EQ(y.size(), golden.size());
  // Two different band-limited filters agree to well under 0.1 % of full scale in the
  // pass band; the first and last few milliseconds depend on edge handling and are skipped.
  for (std::size_t i = 80; i + 80 < y.size(); ++i) ASSERT_NEAR(y[i], golden[i], 1e-3) << "sample " << i;
}

TEST_F(DownmixResample, GainIsAppliedAfterConversionThenClipped) {
  const float x[3] = {0.05f, 0.5f, -0.5f};
  const auto plain = downmix_resample(std::span<const float>(x), 16000);
  EXPECT_EQ(plain, (std::vector<float>{0.05f, 0.5f, -0.5f}));
  // 0.05 * 10 = 0.5 stays under the limit, while 0.5 * 10 = 5 is clipped to 0.99 with its sign
  // kept.
  const auto y = downmix_resample(std::span<const float>(x), 16000, 16000, CaptureGain{10.0f, 0.99f});
  ASSERT_EQ(y.size(), 3u);
  EXPECT_FLOAT_EQ(y[0], 0.5f);
  EXPECT_FLOAT_EQ(y[1], 0.99f);
  EXPECT_FLOAT_EQ(y[2], -0.99f);
  // The streaming converter applies the same gain, resampled or not.
  for (const int rate : {16000, 48000}) {
    CaptureConverter conv(16000, CaptureGain{10.0f, 0.99f});
    conv.configure(rate, 4800);
    const std::vector<float> loud(4800, 0.5f);
    const auto out = conv.convert(CaptureBlock{loud.data(), SampleFormat::float32, loud.size(), 1, rate});
    ASSERT_FALSE(out.empty()) << rate;
    // Clipping has to come after resampling, as the filter can overshoot and would push samples
    // past the limit again.
    for (const float v : out) ASSERT_LE(std::abs(v), 0.99f) << rate;
    // Without the gain the peak would stay near 0.5.
    EXPECT_GT(*std::max_element(out.begin(), out.end()), 0.98f) << rate;
  }
}

TEST_F(DownmixResample, StreamingConverterMatchesWholeBufferConversion) {
  const auto x = stereo_int16_tone(48000, 700.0, 48000, 0.4);
  const auto whole = downmix_resample(CaptureBlock{x.data(), SampleFormat::int16, 48000, 2, 48000}, 48000);
  CaptureConverter conv;
  conv.configure(48000, 512);
  std::vector<float> streamed;
  for (std::size_t off = 0; off < 48000; off += 480) {
    // off counts frames, so the pointer moves by two samples per frame. The 480 frames stay within
    // the 512 given to configure().
    const auto part = conv.convert(CaptureBlock{x.data() + 2 * off, SampleFormat::int16, 480, 2, 48000});
    streamed.insert(streamed.end(), part.begin(), part.end());
  }
  // The converter holds back samples until later input arrives, and flush() hands over that
  // remainder at the end.
  const auto tail = conv.flush();
  streamed.insert(streamed.end(), tail.begin(), tail.end());
  // Checked first because the loop below indexes up to 15899 and needs the streamed audio to be
  // that long.
  ASSERT_NEAR(static_cast<double>(streamed.size()), 16000.0, 2.0);
  // Block edges leave no trace: the stream equals the one-shot conversion.
  for (std::size_t i = 100; i + 100 < 16000; ++i) ASSERT_NEAR(streamed[i], whole[i], 1e-4) << "sample " << i;
}

}  // namespace
}  // namespace delvanook
