// The log-mel front ends against numpy goldens (tools/gigaam_model/goldens.py).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "../whisper/npy.h"
#include "engine/gigaam/features.h"

namespace delvanook::gigaam {
namespace {

namespace fs = std::filesystem;

fs::path goldens() { return fs::path(DELVANOOK_TEST_DATA_DIR) / "gigaam_model" / "goldens"; }

struct FrontCase {
  const char* name;
  FeatureConfig config;
  const char* golden;
};

class FrontEndGolden : public ::testing::TestWithParam<FrontCase> {};

// Both versions read the same signal, so the configuration alone accounts for the difference
// between their goldens.
TEST_P(FrontEndGolden, MatchesNumpyWithin1e4) {
  const auto signal = test::read_npy(goldens() / "front_signal.npy");
  const auto expected = test::read_npy(goldens() / GetParam().golden);
  const LogMel front(GetParam().config);
  const Features f = front.compute(signal.data);
  // The shape checks are fatal because the loop below walks both arrays with one flat index, which
  // only lines up when bins and frames agree.
  ASSERT_EQ(expected.shape.size(), 2u);
  ASSERT_EQ(f.n_mels, expected.shape[0]);
  ASSERT_EQ(f.frames, expected.shape[1]);
  double worst = 0.0;
  for (std::size_t i = 0; i < f.data.size(); ++i) worst = std::max(worst, std::fabs(double(f.data[i]) - expected.data[i]));
  EXPECT_LE(worst, 1e-4);
  // The silent stretch reaches the lower clamp exactly.
  EXPECT_FLOAT_EQ(*std::min_element(f.data.begin(), f.data.end()), static_cast<float>(std::log(1e-9)));
}

INSTANTIATE_TEST_SUITE_P(Versions, FrontEndGolden,
                         ::testing::Values(FrontCase{"v3", v3_features(), "front_v3.npy"},
                                           FrontCase{"v2", v2_features(), "front_v2.npy"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without centring, v3 gives (samples - 320) / 160 + 1 frames, rounded down: 479 samples give 1,
// 480 give 2 and 16000 give 99. The centred v2 gives samples / 160 + 1, so 400 give 3 and 16000
// give 101, but input below its 400-sample window still gives none.
TEST(FrontEnd, FrameCountsAndTooShortInput) {
  const LogMel v3(v3_features());
  const LogMel v2(v2_features());
  struct Row {
    const LogMel& front;
    std::size_t samples;
    int frames;
  };
  for (const Row& r : {Row{v3, 0, 0}, Row{v3, 319, 0}, Row{v3, 320, 1}, Row{v3, 479, 1}, Row{v3, 480, 2},
                       Row{v3, 16000, 99}, Row{v2, 399, 0}, Row{v2, 400, 3}, Row{v2, 16000, 101}}) {
    EXPECT_EQ(r.front.frame_count(r.samples), r.frames) << r.samples << " samples, n_fft " << r.front.config().n_fft;
    const std::vector<float> audio(r.samples, 0.1f);
    const Features f = r.front.compute(audio);
    EXPECT_EQ(f.frames, r.frames);
    // Each frame holds 64 mel values, so zero frames must leave the data empty.
    EXPECT_EQ(f.data.size(), static_cast<std::size_t>(r.frames) * 64);
  }
}

// A bfloat16 keeps the upper 16 bits of a float, so lower bits of 0x8000 are an exact tie. The tie
// above 0x3F80 stays there because that is even, while the one above 0x3F81 moves up to 0x3F82.
TEST(FrontEnd, Bfloat16RoundsToNearestEven) {
  auto from_bits = [](std::uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
  };
  EXPECT_EQ(round_to_bfloat16(1.0f), 1.0f);
  EXPECT_EQ(round_to_bfloat16(from_bits(0x3F808000u)), 1.0f);                    // tie, even below
  EXPECT_EQ(round_to_bfloat16(from_bits(0x3F818000u)), from_bits(0x3F820000u));  // tie, even above
  EXPECT_EQ(round_to_bfloat16(from_bits(0x3F808001u)), from_bits(0x3F810000u));  // above the tie
  // The v3 window is rounded, the v2 window is not.
  const LogMel v3(v3_features());
  const LogMel v2(v2_features());
  // Rounding a value twice changes nothing more, so a sample that equals its own rounding is
  // already a bfloat16 value.
  for (float w : v3.window()) EXPECT_EQ(w, round_to_bfloat16(w));
  EXPECT_NE(v2.window()[1], round_to_bfloat16(v2.window()[1]));
}

}  // namespace
}  // namespace delvanook::gigaam
