// The ONNX batch diarizer: asset lookup, loading and its wrong-file check on small committed
// models, turn extraction from activity, and the silhouette-chosen clustering.
#include "core/diarization/stage_o_onnx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/atomic_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

const fs::path DATA = fs::path(DELVANOOK_TEST_DATA_DIR) / "diarization";

// A root with the three assets; `segmentation` is copied in as the model.
fs::path make_root(const fs::path& dir, const fs::path& segmentation, bool with_plda = true) {
  fs::create_directories(dir / "research/diarizen_onnx");
  fs::create_directories(dir / "assets/diarizen");
  fs::copy_file(segmentation, dir / STAGE_O_SEGMENTATION_FILE, fs::copy_options::overwrite_existing);
  atomic_write_file(dir / STAGE_O_XVEC_FILE, "placeholder");
  if (with_plda) atomic_write_file(dir / STAGE_O_PLDA_FILE, "placeholder");
  return dir;
}

TEST(StageOOnnxAssets, TheFirstCompleteRootWinsAndMissingAssetsAreNamed) {
  test::TempDir dir;
  const auto incomplete = make_root(dir / "a", DATA / "tiny_seg_11.onnx", false);
  const auto complete = make_root(dir / "b", DATA / "tiny_seg_11.onnx");
  const auto also = make_root(dir / "c", DATA / "tiny_seg_11.onnx");
  EXPECT_EQ(StageOOnnx::find_assets({incomplete, complete, also}), complete);
  EXPECT_FALSE(StageOOnnx::find_assets({incomplete, dir / "none"}).has_value());

  test::LogCapture log{"diarization"};
  StageOOnnxOptions o;
  o.roots = {incomplete};
  StageOOnnx backend(o);
  const auto [ok, error] = backend.load();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "Stage O assets missing: need research/diarizen_onnx/diarizen_segmentation.onnx + assets/diarizen/*.npz");
  EXPECT_TRUE(log.contains("Stage O assets missing"));
  EXPECT_FALSE(backend.is_loaded());
  EXPECT_TRUE(backend.diarize_full_audio(std::vector<float>(32000, 0.1f)).empty());
}

TEST(StageOOnnxLoad, ASevenClassModelIsTheWrongFileAndAnElevenClassOneLoads) {
  test::TempDir dir;
  StageOOnnxOptions o;
  o.embedding_model_path = DATA / "models" / "speaker-embedding.onnx";
  o.roots = {make_root(dir / "seven", DATA / "tiny_seg_7.onnx")};
  StageOOnnx wrong(o);
  EXPECT_EQ(wrong.load().second, "Expected 11-class DiariZen segmentation, got 7 — wrong ONNX file?");
  EXPECT_FALSE(wrong.is_loaded());

  o.roots = {make_root(dir / "eleven", DATA / "tiny_seg_11.onnx")};
  test::LogCapture log{"diarization"};
  StageOOnnx backend(o);
  const auto [ok, error] = backend.load();
  ASSERT_TRUE(ok) << error;
  EXPECT_TRUE(backend.load().first) << "idempotent";
  EXPECT_TRUE(log.contains("Stage O ONNX loaded (seg=DiariZen 4-spk powerset, emb=WeSpeaker resnet34, providers=['CPUExecutionProvider'], clustering=cosine-AHC + silhouette)"));
  // Too short or at another rate: nothing, without running the segmentation.
  EXPECT_TRUE(backend.diarize_full_audio(std::vector<float>(6400, 0.1f)).empty());
  EXPECT_FALSE(log.contains("raw turns"));
  EXPECT_TRUE(backend.diarize_full_audio(std::vector<float>(16000, 0.1f), 8000).empty());
  EXPECT_TRUE(log.contains("Stage O ONNX expects 16 kHz, got 8000 — skipping"));

  o.embedding_model_path = dir / "no-embedder.onnx";
  StageOOnnx no_embedder(o);
  EXPECT_TRUE(no_embedder.load().second.starts_with("Stage O ONNX init failed: ")) << no_embedder.load_error();
}

TEST(StageOOnnxTurns, RunsAboveTheThresholdOfAtLeastHalfASecondPerColumn) {
  // 2 columns, 10 frames of 0.1 s.
  const std::vector<double> times = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
  const struct {
    std::vector<float> col0, col1;
    std::vector<DiarizedSegment> expected;
  } cases[] = {
      // Frames 1..5 of column 0: 0.1 .. 0.6; exactly 0.5 of activity is not above the threshold.
      {{0, 1, 1, 1, 1, 1, 0.5f, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {{0.1, 0.6, 0}}},
      // Four frames (0.4 s) are too short; a run to the last frame ends one frame after it.
      {{1, 1, 1, 1, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f}, {{0.5, 1.0, 1}}},
      // Sorted by start across columns.
      {{0, 0, 0, 0, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {{0.0, 0.5, 1}, {0.4, 1.0, 0}}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    std::vector<float> activity;
    for (std::size_t f = 0; f < 10; ++f) activity.insert(activity.end(), {c.col0[f], c.col1[f]});
    const auto got = StageOOnnx::raw_turns(activity, 10, 2, times, 0.1);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].start_sec, c.expected[i].start_sec, 1e-9);
      EXPECT_NEAR(got[i].end_sec, c.expected[i].end_sec, 1e-9);
      EXPECT_EQ(got[i].speaker_id, c.expected[i].speaker_id);
    }
  }
}

std::vector<float> around(int axis, float spread, std::mt19937& rng) {
  std::normal_distribution<float> n(0.0f, spread);
  std::vector<float> v(16);
  for (auto& x : v) x = n(rng);
  v[static_cast<std::size_t>(axis)] += 1.0f;
  double s = 0;
  for (float x : v) s += double(x) * x;
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

TEST(StageOOnnxClustering, TheSilhouettePicksTheCountOrKeepsOneSpeaker) {
  std::mt19937 rng(5);
  EXPECT_EQ(StageOOnnx::cluster({around(0, 0.05f, rng)}), std::vector<int>{0});
  EXPECT_EQ(StageOOnnx::cluster({around(0, 0.05f, rng), around(1, 0.05f, rng)}), (std::vector<int>{0, 0}))
      << "two turns: k_max is 1";
  // Three tight groups, interleaved.
  std::vector<std::vector<float>> three;
  for (int i = 0; i < 12; ++i) three.push_back(around(i % 3, 0.05f, rng));
  const auto labels = StageOOnnx::cluster(three);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(labels[static_cast<std::size_t>(i)], labels[static_cast<std::size_t>(i % 3)]);
  EXPECT_NE(labels[0], labels[1]);
  EXPECT_NE(labels[1], labels[2]);
  EXPECT_NE(labels[0], labels[2]);
  // No structure at all, every turn equally far from every other (orthogonal vectors): no
  // count scores above the floor and everyone is one speaker.
  std::vector<std::vector<float>> flat;
  for (int i = 0; i < 10; ++i) flat.push_back(around(i, 0.01f, rng));
  test::LogCapture log{"diarization"};
  EXPECT_EQ(StageOOnnx::cluster(flat), std::vector<int>(10, 0));
  EXPECT_TRUE(log.contains("below floor — keeping single speaker"));
}

}  // namespace
}  // namespace delvanook
