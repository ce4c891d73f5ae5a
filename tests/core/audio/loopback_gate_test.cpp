/*
 * Exercises the gate that silences the microphone while the loopback signal is loud. Each test
 * builds a constant microphone signal and a loopback that is loud only in chosen 20 ms windows,
 * then checks which windows went silent and what the statistics report. A constant microphone
 * level makes every change in the output the gate's own work. Threshold and hangover stay at their
 * defaults of -40 dB and 150 ms unless a test passes its own.
 */
#include "core/audio/loopback_gate.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace delvanook {
namespace {

constexpr int SR = 16000;
// Tied to SR: 320 / 16000 = 20 ms. Changing either one alone shifts every window index and edge
// position below.
constexpr std::size_t W = 320;  // one 20 ms gate window

// A loopback that is loud (0.5 amplitude) on the given windows and silent elsewhere.
std::vector<float> loop_loud_on(std::size_t n, std::initializer_list<std::size_t> windows) {
  std::vector<float> x(n, 0.0f);
  // Alternating signs keep every sample at magnitude 0.5, so peak and RMS agree at about -6.02 dB,
  // far above the default threshold. The inner bound clips a window that runs past n.
  for (std::size_t k : windows)
    for (std::size_t i = k * W; i < std::min(n, (k + 1) * W); ++i) x[i] = (i % 2) ? 0.5f : -0.5f;
  return x;
}

// Indices of windows whose mic samples are (nearly) all silenced in the middle.
std::vector<std::size_t> silenced_windows(const std::vector<float>& gated) {
  std::vector<std::size_t> out;
  // The middle sample lies 160 samples from either edge, clear of the ramps, which reach only
  // about 40 samples into a window. The last window must hold more than 160 samples for this index
  // to be valid.
  for (std::size_t k = 0; k * W < gated.size(); ++k)
    if (gated[k * W + W / 2] == 0.0f) out.push_back(k);
  return out;
}

TEST(LoopbackGate, SkipsWithoutLoopbackOrMicrophone) {
  const std::vector<float> mic(100, 0.25f);
  const std::vector<float> empty;
  auto absent = apply_loopback_gate(mic, std::nullopt, SR);
  EXPECT_EQ(absent.mic, mic);
  EXPECT_EQ(absent.stats.to_json().dump(), R"({"suppressed_pct":0.0,"skipped":"no_loopback"})");
  // An empty loopback span is reported just like an absent one.
  auto empty_loop = apply_loopback_gate(mic, std::span<const float>(empty), SR);
  EXPECT_EQ(empty_loop.stats.skipped, "no_loopback");
  auto empty_mic = apply_loopback_gate(empty, std::span<const float>(mic), SR);
  EXPECT_TRUE(empty_mic.mic.empty());
  EXPECT_EQ(empty_mic.stats.to_json().dump(), R"({"suppressed_pct":0.0,"skipped":"empty_mic"})");
}

TEST(LoopbackGate, DigitalSilenceSuppressesNothingAndReadsMinus140) {
  const std::vector<float> mic(SR, 0.3f);
  const std::vector<float> loop(SR, 0.0f);
  auto r = apply_loopback_gate(mic, std::span<const float>(loop), SR);
  EXPECT_EQ(r.mic, mic);
  EXPECT_NEAR(*r.stats.max_loop_db, -140.0, 1e-9);
  EXPECT_EQ(r.stats.suppressed_pct, 0.0);
  // Window count and hangover are filled in only once something is suppressed, while the peak
  // level and threshold are reported here too.
  EXPECT_FALSE(r.stats.windows.has_value());
  EXPECT_FALSE(r.stats.hangover_ms.has_value());
  EXPECT_EQ(r.stats.threshold_db, -40.0);
}

TEST(LoopbackGate, OneLoudWindowSilencesItAndEightMoreWithRamps) {
  const std::size_t n = 50 * W;  // one second
  const std::vector<float> mic(n, 0.5f);
  const auto loop = loop_loud_on(n, {10});
  auto r = apply_loopback_gate(mic, std::span<const float>(loop), SR);

  std::vector<std::size_t> expected;
  // The hangover is 150 / 20 = 7.5 windows, rounded to 8, so loud window 10 also silences 11 to
  // 18. That is 9 of 50 windows, or 18 percent.
  for (std::size_t k = 10; k <= 18; ++k) expected.push_back(k);
  EXPECT_EQ(silenced_windows(r.mic), expected);
  EXPECT_DOUBLE_EQ(r.stats.suppressed_pct, 18.0);
  EXPECT_EQ(r.stats.windows, 50);
  EXPECT_EQ(r.stats.hangover_ms, 150.0);
  EXPECT_NEAR(*r.stats.max_loop_db, 20.0 * std::log10(0.5), 1e-6);

  // Falling edge between samples 3199 and 3200: an 80-sample ramp over 3159..3238.
  const std::size_t a = 10 * W - 1 - 40;
  EXPECT_FLOAT_EQ(r.mic[a - 1], 0.5f);
  // The divisor is 79, not 80, so the first ramp sample keeps full gain and the last one is
  // exactly zero.
  for (std::size_t i = 0; i < 80; ++i) EXPECT_NEAR(r.mic[a + i], 0.5 * (1.0 - i / 79.0), 1e-6) << i;
  EXPECT_EQ(r.mic[a + 80], 0.0f);
  // Rising edge after window 18 (between 6079 and 6080): ramp 6039..6118 back to full.
  const std::size_t b = 19 * W - 1 - 40;
  EXPECT_EQ(r.mic[b - 1], 0.0f);
  for (std::size_t i = 0; i < 80; ++i) EXPECT_NEAR(r.mic[b + i], 0.5 * (i / 79.0), 1e-6) << i;
  EXPECT_FLOAT_EQ(r.mic[b + 80], 0.5f);
  EXPECT_EQ(r.mic.size(), n);
}

struct HangoverCase {
  double hangover_ms;
  std::size_t silenced;  // windows silenced by one loud window
};

class LoopbackGateHangover : public ::testing::TestWithParam<HangoverCase> {};

// Halves go to the even neighbour. The 10 ms and 50 ms cases tell this apart from rounding halves
// up, which would silence 2 and 4 windows instead of 1 and 3.
TEST_P(LoopbackGateHangover, RoundsHalfToEven) {
  const std::size_t n = 50 * W;
  const std::vector<float> mic(n, 0.5f);
  const auto loop = loop_loud_on(n, {20});
  auto r = apply_loopback_gate(mic, std::span<const float>(loop), SR, -40.0, GetParam().hangover_ms);
  const auto silenced = silenced_windows(r.mic);
  // Must be an ASSERT: front() and back() below are undefined on an empty vector.
  ASSERT_EQ(silenced.size(), GetParam().silenced);
  EXPECT_EQ(silenced.front(), 20u);
  EXPECT_EQ(silenced.back(), 20u + GetParam().silenced - 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopbackGateHangover,
                         ::testing::Values(HangoverCase{0.0, 1}, HangoverCase{10.0, 1},  // 0.5 -> 0
                                           HangoverCase{30.0, 3},                         // 1.5 -> 2
                                           HangoverCase{50.0, 3},                         // 2.5 -> 2
                                           HangoverCase{150.0, 9}));                      // 7.5 -> 8

TEST(LoopbackGate, LevelEqualToThresholdIsNotLoud) {
  const std::size_t n = 20 * W;
  const std::vector<float> mic(n, 0.5f);
  const auto loop = loop_loud_on(n, {5});
  // Takes the level from the gate itself, so the threshold below equals the computed double bit
  // for bit. The comparison is strict, and nextafter then lowers the threshold by the smallest
  // possible step to make the same window loud.
  const double level = *apply_loopback_gate(mic, std::span<const float>(loop), SR).stats.max_loop_db;
  auto at = apply_loopback_gate(mic, std::span<const float>(loop), SR, level);
  EXPECT_EQ(at.stats.suppressed_pct, 0.0);
  EXPECT_EQ(at.mic, mic);
  auto below = apply_loopback_gate(mic, std::span<const float>(loop), SR, std::nextafter(level, -1000.0));
  EXPECT_GT(below.stats.suppressed_pct, 0.0);
}

TEST(LoopbackGate, ShortLoopbackIsSilentTailAndLongOneIsCut) {
  const std::size_t n = 20 * W;
  const std::vector<float> mic(n, 0.5f);
  // Loud only on its first window, then ends: only windows 0..8 are silenced.
  const auto short_loop = loop_loud_on(W, {0});
  auto r = apply_loopback_gate(mic, std::span<const float>(short_loop), SR);
  EXPECT_EQ(silenced_windows(r.mic).size(), 9u);
  // Windows are counted over the microphone, not the loopback, and the hangover carries on past
  // the loopback's end.
  EXPECT_EQ(r.stats.windows, 20);
  // Loud only past the microphone's end: nothing to silence.
  const auto long_loop = loop_loud_on(40 * W, {25, 30});
  auto cut = apply_loopback_gate(mic, std::span<const float>(long_loop), SR);
  EXPECT_EQ(cut.stats.suppressed_pct, 0.0);
  EXPECT_EQ(cut.mic, mic);
}

TEST(LoopbackGate, PartialLastWindowIsGatedUpToTheEnd) {
  const std::size_t n = 3 * W + 100;
  const std::vector<float> mic(n, 0.5f);
  const auto loop = loop_loud_on(n, {3});  // the partial window
  auto r = apply_loopback_gate(mic, std::span<const float>(loop), SR);
  EXPECT_EQ(r.stats.windows, 4);
  // The percentage counts windows, not samples: 1 of 4 gives 25, though the partial window holds
  // only 100 of 1060 samples.
  EXPECT_DOUBLE_EQ(r.stats.suppressed_pct, 25.0);
  // No rising ramp follows, because the signal ends while the gate is still closed.
  EXPECT_EQ(r.mic.back(), 0.0f);
  // Sample 919 is the first of the falling ramp (960 - 1 - 40) and so still has full gain.
  EXPECT_FLOAT_EQ(r.mic[3 * W - 41], 0.5f);
}

}  // namespace
}  // namespace delvanook
