/*
 * Checks the steps between float audio samples and a reported word: resampling to 16 kHz, level
 * adjustment, int16 conversion and the rule that turns word scores into detections. Each step is
 * tested on its own with made-up input, so no model or audio device is needed. The rule is driven
 * by a table whose rows carry their own timestamps, while tones and constant buffers give results
 * that can be worked out by hand. The rule and the gain keep state between calls, so the order of
 * calls within a test matters.
 */
#include "infra/wakeword/wakeword_signal.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace delvanook {
namespace {

// One row of the detection table: the rule's settings, the chunks fed (time, word scores)
// and the chunk indices expected to fire, with their trigger.
struct RuleCase {
  const char* name;
  int consecutive = 2;
  double cooldown = 1.5;
  double exclusion = 1.0;
  std::optional<std::vector<std::string>> active;
  std::vector<std::pair<double, std::map<std::string, double>>> chunks;
  std::vector<std::pair<int, std::string>> fired;  // (chunk index, "word trigger")
};

// Times are in seconds on the same scale as the start given to begin(), which is 0.0 in the test
// below. Scores and times sit on either side of each limit: with a cooldown of 1.5 after a firing
// at 2.0, the chunk at 3.0 is ignored and the one at 3.6 can fire.
std::vector<RuleCase> rule_cases() {
  using S = std::map<std::string, double>;
  const std::vector<std::string> zapis{"zapis"};
  return {
      {"two consecutive at 0.3 and above fire on the second", 2, 1.5, 1.0, zapis,
       {{2.0, S{{"zapis", 0.35}}}, {2.08, S{{"zapis", 0.4}}}},
       {{1, "zapis consec=2"}}},
      {"a dip below 0.3 restarts the count", 2, 1.5, 1.0, zapis,
       {{2.0, S{{"zapis", 0.35}}}, {2.08, S{{"zapis", 0.2}}}, {2.16, S{{"zapis", 0.35}}}},
       {}},
      {"one chunk at 0.6 fires at once", 2, 1.5, 1.0, zapis, {{2.0, S{{"zapis", 0.65}}}}, {{0, "zapis single-high"}}},
      {"a score just under 0.3 never accumulates", 2, 1.5, 1.0, zapis,
       {{2.0, S{{"zapis", 0.29}}}, {2.08, S{{"zapis", 0.29}}}, {2.16, S{{"zapis", 0.29}}}},
       {}},
      {"three required: the third chunk fires", 3, 1.5, 1.0, zapis,
       {{2.0, S{{"zapis", 0.4}}}, {2.08, S{{"zapis", 0.4}}}, {2.16, S{{"zapis", 0.4}}}},
       {{2, "zapis consec=3"}}},
      {"a second detection within the cooldown is ignored", 2, 1.5, 1.0, zapis,
       {{2.0, S{{"zapis", 0.9}}}, {3.0, S{{"zapis", 0.9}}}, {3.6, S{{"zapis", 0.9}}}},
       // The ignored chunk still counted: the third fires as the second in a row.
       {{0, "zapis single-high"}, {2, "zapis consec=2"}}},
      {"nothing fires within the exclusion after start", 2, 1.5, 1.0, zapis,
       {{0.1, S{{"zapis", 0.95}}}, {0.9, S{{"zapis", 0.95}}}, {1.0, S{{"zapis", 0.4}}}, {1.08, S{{"zapis", 0.4}}}},
       {{3, "zapis consec=2"}}},
      {"the exclusion does not count chunks towards detection", 2, 1.5, 1.0, zapis,
       {{0.92, S{{"zapis", 0.4}}}, {1.0, S{{"zapis", 0.4}}}, {1.08, S{{"zapis", 0.1}}}},
       {}},
      {"after a resume the exclusion is half a second", 2, 1.5, 0.5, zapis,
       {{0.4, S{{"zapis", 0.95}}}, {0.5, S{{"zapis", 0.95}}}},
       {{1, "zapis single-high"}}},
      {"a word outside the active set is only logged", 2, 1.5, 1.0, zapis,
       {{2.0, S{{"stop", 0.95}, {"zapis", 0.01}}}, {2.08, S{{"stop", 0.95}, {"zapis", 0.01}}}},
       {}},
      {"all words are active when none are named", 2, 1.5, 1.0, std::nullopt,
       {{2.0, S{{"stop", 0.95}, {"zapis", 0.01}}}},
       {{0, "stop single-high"}}},
      {"the cooldown is shared between words", 2, 1.5, 1.0, std::nullopt,
       {{2.0, S{{"zapis", 0.95}}}, {2.5, S{{"stop", 0.95}}}},
       {{0, "zapis single-high"}}},
  };
}

TEST(DetectionRuleTest, ScoreSequences) {
  test::LogCapture logs("wakeword");
  for (const auto& c : rule_cases()) {
    SCOPED_TRACE(c.name);
    DetectionRule rule(c.cooldown, c.consecutive);
    rule.set_active_words(c.active);
    // A chunk exactly at the end of the exclusion counts: with 1.0, the 0.95 at 0.9 is dropped,
    // the 0.4 at 1.0 is the first in the count and the 0.4 at 1.08 fires.
    rule.begin(0.0, c.exclusion);
    std::vector<std::pair<int, std::string>> fired;
    for (std::size_t i = 0; i < c.chunks.size(); ++i)
      for (const auto& d : rule.on_scores(c.chunks[i].second, c.chunks[i].first))
        fired.emplace_back(static_cast<int>(i), d.word + " " + d.trigger);
    // When both triggers hold, the consecutive count is the one reported: in the cooldown row the
    // score of 0.9 at 3.6 gives consec=2, not single-high.
    EXPECT_EQ(fired, c.fired);
  }
  // The capture spans all rows; this message comes from the row that scores stop at 0.95 while
  // zapis alone is active.
  EXPECT_TRUE(logs.contains("OWW: 'stop' score=0.950 FILTERED (active_words=zapis)"));
}

TEST(DetectionRuleTest, RestartClearsCountersButKeepsCooldown) {
  DetectionRule rule(1.5, 2);
  rule.begin(0.0, 1.0);
  EXPECT_TRUE(rule.on_scores({{"zapis", 0.4}}, 2.0).empty());
  rule.begin(2.04, 0.0);  // restart: the first 0.4 is forgotten
  EXPECT_TRUE(rule.on_scores({{"zapis", 0.4}}, 2.08).empty());
  ASSERT_EQ(rule.on_scores({{"zapis", 0.4}}, 2.16).size(), 1u);
  rule.begin(2.2, 0.0);
  // This is only 0.34 s after the firing at 2.16, so a score of 0.9, enough to fire alone, must
  // stay silent.
  EXPECT_TRUE(rule.on_scores({{"zapis", 0.9}}, 2.5).empty()) << "cooldown survives a restart";
}

// The phase starts at zero whatever the rate, so sample i stands for time i / rate and a resampled
// tone can be compared index by index with one made at the new rate.
std::vector<float> sine(double freq, int rate, std::size_t n, double amp = 0.5) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * i / rate));
  return x;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double s = 0;
  for (std::size_t i = from; i < to; ++i) s += x[i] * x[i];
  return std::sqrt(s / static_cast<double>(to - from));
}

TEST(RatioResamplerTest, RatiosOfCommonRates) {
  EXPECT_EQ(RatioResampler::ratio_to_16k(48000), std::make_pair(1, 3));
  EXPECT_EQ(RatioResampler::ratio_to_16k(44100), std::make_pair(160, 441));
  EXPECT_EQ(RatioResampler::ratio_to_16k(8000), std::make_pair(2, 1));
  EXPECT_EQ(RatioResampler::ratio_to_16k(11025), std::make_pair(640, 441));
  EXPECT_EQ(RatioResampler::ratio_to_16k(16000), std::make_pair(1, 1));
}

TEST(RatioResamplerTest, LengthsAndContentAcrossRates) {
  struct Case {
    int rate;
    std::size_t in;
    std::size_t out;
  };
  // A 48 kHz block of 3840 frames yields exactly one 1280-sample chunk.
  for (const Case c : {Case{48000, 3840, 1280}, Case{44100, 3528, 1280}, Case{8000, 640, 1280},
                       Case{11025, 882, 1280}, Case{44100, 1, 0}}) {
    SCOPED_TRACE(c.rate);
    RatioResampler r;
    const auto [up, down] = RatioResampler::ratio_to_16k(c.rate);
    const auto in = sine(440.0, c.rate, c.in);
    const auto out = r.process(in, up, down);
    // The length is in x up / down, rounded down: 3528 x 160 / 441 is 1280, while a single 44.1
    // kHz frame gives 0. A wrong size must stop the test, because the loop below indexes out up to
    // c.out.
    ASSERT_EQ(out.size(), c.out);
    if (c.out < 100) continue;
    // A 440 Hz tone keeps its level and frequency: compare with the tone made at 16 kHz.
    const auto ref = sine(440.0, 16000, c.out);
    double err = 0;
    // Leaves out 64 samples at each end, where filtering lacks neighbours on one side. Adding 64
    // to i, rather than subtracting it from c.out, keeps the unsigned bound from wrapping.
    for (std::size_t i = 64; i + 64 < c.out; ++i) err = std::max(err, std::fabs(static_cast<double>(out[i] - ref[i])));
    EXPECT_LT(err, 0.03);
  }
}

TEST(RatioResamplerTest, DownsamplingFiltersAboveTheNewNyquist) {
  RatioResampler r;
  // 12 kHz at 48 kHz cannot be represented at 16 kHz: it must be filtered, not aliased to 4 kHz.
  const auto out = r.process(sine(12000.0, 48000, 4800), 1, 3);
  EXPECT_LT(rms(out, 64, out.size() - 64), 0.02);
  const auto pass = r.process(sine(1000.0, 48000, 4800), 1, 3);
  EXPECT_NEAR(rms(pass, 64, pass.size() - 64), 0.5 / std::sqrt(2.0), 0.02);
}

TEST(RatioResamplerTest, UpsamplingEndsOnTheLastSample) {
  // The last output positions lie past the last input sample; they hold it (the buffer's
  // end is not read past, which the sanitizer build would report).
  RatioResampler r;
  std::vector<float> in{0.0f, 0.5f, 1.0f};
  // Output k reads input position k / 2 and blends the neighbours: k = 3 is position 1.5, giving
  // 0.75, and k = 5 is 2.5, beyond index 2, giving the held 1.0.
  const auto out = r.process(in, 2, 1);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f}));
  // The last of the 640 outputs falls at 639 x 441 / 640, about 440.3, past the last index 440;
  // with constant input, a value read from elsewhere would stand out.
  const auto odd = r.process(std::vector<float>(441, 0.25f), 640, 441);
  ASSERT_EQ(odd.size(), 640u);
  for (float x : odd) ASSERT_FLOAT_EQ(x, 0.25f);
}

TEST(AdaptiveGainTest, SilenceKeepsTheGainAndLoudInputAttacksFast) {
  AdaptiveGain g(15.0);
  const std::vector<float> quiet(1280, 0.004f);
  g.convert(quiet);
  // Zero means that no gain has been learnt yet, and effective_gain() then falls back to the
  // configured 15.
  EXPECT_EQ(g.adaptive_gain(), 0.0) << "quiet buffers leave the gain unset";
  EXPECT_DOUBLE_EQ(g.effective_gain(), 15.0);
  // Before any speech the configured gain applies, clamped to 20.
  AdaptiveGain big(50.0);
  // 0.001 x 20 x 32767 is 655.34, cut to 655; an unclamped 50 would give 1638.
  EXPECT_EQ(big.convert(std::vector<float>(4, 0.001f))[0], static_cast<std::int16_t>(0.001 * 20.0 * 32767.0));

  const std::vector<float> loud(1280, 0.7f);  // RMS 0.7: target 3500 / (0.7 x 32767), about 0.153
  g.convert(loud);
  const double target = 3500.0 / (0.7 * 32767.0);
  EXPECT_NEAR(g.adaptive_gain(), target, 1e-6) << "the first speech buffer sets the gain outright";
  g.convert(quiet);
  EXPECT_NEAR(g.adaptive_gain(), target, 1e-6);
}

TEST(AdaptiveGainTest, StepInLevelAttacksByHalfAndReleasesByOneTwentieth) {
  AdaptiveGain g(15.0);
  const std::vector<float> soft(1280, 0.02f);
  const std::vector<float> loud(1280, 0.2f);
  const double soft_target = std::min(20.0, 3500.0 / (0.02 * 32767.0));
  const double loud_target = 3500.0 / (0.2 * 32767.0);
  g.convert(soft);
  ASSERT_NEAR(g.adaptive_gain(), soft_target, 1e-6);
  // Step up in level: the gain falls half-way per buffer.
  double expected = soft_target;
  for (int i = 0; i < 4; ++i) {
    g.convert(loud);
    expected += 0.5 * (loud_target - expected);
    EXPECT_NEAR(g.adaptive_gain(), expected, 1e-6);
  }
  // Step back down: the gain climbs by 5 % of the distance per buffer.
  const double before = g.adaptive_gain();
  g.convert(soft);
  EXPECT_NEAR(g.adaptive_gain(), before + 0.05 * (soft_target - before), 1e-6);
  // Each buffer leaves 95 % of the remaining distance, so 200 of them shrink it to about 0.00015,
  // inside the tolerance.
  for (int i = 0; i < 200; ++i) g.convert(soft);
  EXPECT_NEAR(g.adaptive_gain(), soft_target, 1e-3);
  // The converted level lands near the target RMS.
  const auto out = g.convert(soft);
  EXPECT_NEAR(std::fabs(out[0]), 3500.0, 10.0);
  g.reset();
  EXPECT_EQ(g.adaptive_gain(), 0.0);
}

TEST(Int16ConversionTest, ClipsAndTruncatesTowardZero) {
  const std::vector<float> x{0.5f, -0.5f, 0.00001f, -0.00001f, 1.0f};
  // 0.5 x 15 is far beyond full scale and clips at the int16 limits. 0.00001 x 15 x 32767 is about
  // 4.9, which becomes 4, and the negative sample becomes -4 where rounding down would give -5.
  const auto out = to_int16(x, 15.0);
  EXPECT_EQ(out, (std::vector<std::int16_t>{32767, -32768, 4, -4, 32767}));
}

}  // namespace
}  // namespace delvanook
