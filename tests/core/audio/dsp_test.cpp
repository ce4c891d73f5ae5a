/*
 * Checks the audio filters in two ways: against stored reference coefficients and output, and
 * against properties worked out by hand, such as gain per frequency. The filters work in place, so
 * each test builds a fresh buffer, runs the filter over it and then reads the same buffer back.
 */
#include "core/audio/dsp.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/audio/signals.h"

namespace delvanook {
namespace {

// An unopenable file throws with its name, so the calling test fails with a clear cause instead of
// a JSON parse error.
nlohmann::json load_golden(const std::string& name) {
  std::ifstream in(std::string(DELVANOOK_TEST_DATA_DIR) + "/audio/" + name);
  if (!in) throw std::runtime_error("missing golden file " + name);
  return nlohmann::json::parse(in);
}

// The probe of tools/make_audio_golden.py: 50 Hz and 1 kHz tones plus a step at 0.
std::vector<float> hp_probe() {
  std::vector<float> x(1600);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    double v = 0.5 * std::sin(2 * std::numbers::pi * 50 * t) + 0.3 * std::sin(2 * std::numbers::pi * 1000 * t);
    // The extra 0.25 goes into sample 0 alone. The probe must stay identical to the input behind
    // the golden output, or the sample comparison fails.
    if (i == 0) v += 0.25;
    x[i] = static_cast<float>(v);
  }
  return x;
}

TEST(ButterworthHighPass, MatchesScipyDesignAndFilterOutput) {
  const auto golden = load_golden("butter_hp80.json");
  const auto c = butterworth_high_pass(80.0, 16000.0);
  const auto b = golden["b"].get<std::vector<double>>();
  const auto a = golden["a"].get<std::vector<double>>();
  EXPECT_NEAR(c.b0, b[0], 1e-12);
  EXPECT_NEAR(c.b1, b[1], 1e-12);
  EXPECT_NEAR(c.b2, b[2], 1e-12);
  // The filter stores no a0, so a[0] is skipped and the indices line up from a[1].
  EXPECT_NEAR(c.a1, a[1], 1e-12);
  EXPECT_NEAR(c.a2, a[2], 1e-12);

  auto x = hp_probe();
  biquad_filter(c, x);
  const auto y = golden["y"].get<std::vector<double>>();
  ASSERT_EQ(y.size(), x.size());
  for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(x[i], y[i], 1e-5) << "sample " << i;
}

TEST(ButterworthHighPass, AttenuatesMainsHumAndPassesSpeechBand) {
  const auto c = butterworth_high_pass(80.0, 16000.0);
  struct Case {
    double freq;
    // A second-order high pass has gain r^2 / sqrt(1 + r^4) with r = freq / 80: about 0.364 at 50
    // Hz and 0.707 at the cutoff.
    double min_gain;
    double max_gain;
  } cases[] = {{20.0, 0.0, 0.07}, {50.0, 0.30, 0.40}, {80.0, 0.69, 0.72}, {1000.0, 0.99, 1.01}, {4000.0, 0.99, 1.01}};
  for (const auto& k : cases) {
    auto x = test::sine(32000, k.freq, 0.5);
    biquad_filter(c, x);
    // Skip the first second (start-up transient), measure over whole periods.
    const std::span<const float> tail(x.data() + 16000, 16000);
    const double gain = test::tone_amplitude(tail, k.freq, 16000) / 0.5;
    EXPECT_GT(gain, k.min_gain) << k.freq << " Hz";
    EXPECT_LT(gain, k.max_gain) << k.freq << " Hz";
  }
}

TEST(ButterworthHighPass, RejectsCutoffOutsideTheBand) {
  EXPECT_THROW(butterworth_high_pass(0.0, 16000.0), std::invalid_argument);
  EXPECT_THROW(butterworth_high_pass(8000.0, 16000.0), std::invalid_argument);
}

TEST(PreEmphasis, SubtractsScaledPreviousSample) {
  std::vector<float> x = {1.0f, 1.0f, 0.0f, -1.0f};
  pre_emphasis(x);
  EXPECT_FLOAT_EQ(x[0], 1.0f);
  EXPECT_FLOAT_EQ(x[1], 1.0f - 0.97f);
  // The previous sample is the unfiltered one: 0 - 0.97 * 1.0. Using the already filtered 0.03
  // would give about -0.029.
  EXPECT_FLOAT_EQ(x[2], -0.97f);
  EXPECT_FLOAT_EQ(x[3], -1.0f);
  std::vector<float> one = {0.7f};
  pre_emphasis(one);
  EXPECT_FLOAT_EQ(one[0], 0.7f);
}

}  // namespace
}  // namespace delvanook
