#include "core/diarization/diarization_layer.h"
#include "core/diarization/diarization_error.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/log_capture.h"

namespace delvanook {
namespace {

const std::string DATA = std::string(DELVANOOK_TEST_DATA_DIR) + "/diarization/";

// Test voices are constant levels: level 0.01·(s+1) is speaker s. The stand-in embedder
// counts the samples of each level, so a window that mixes two voices leans to the larger part.
std::optional<std::vector<float>> level_embedder(std::span<const float> audio) {
  // The result is a plain histogram, not scaled to unit length. Silence matches no level, so a
  // silent window gives the zero vector rather than no value.
  std::vector<float> e(8, 0.0f);
  for (float x : audio) {
    // A sample of 0.02 becomes 2 after scaling and so speaker 1. Rounding absorbs the error of the
    // float product, which truncation could turn into the neighbouring speaker.
    const long s = std::lrint(x * 100.0f) - 1;
    if (s >= 0 && s < 8)
      e[static_cast<std::size_t>(s)] += 1.0f;
  }
  return e;
}

void add_voice(std::vector<float>& audio, int speaker, double seconds) {
  audio.insert(audio.end(), static_cast<std::size_t>(seconds * 16000), 0.01f * (speaker + 1));
}

std::vector<float> voice(int speaker, double seconds) {
  std::vector<float> a;
  add_voice(a, speaker, seconds);
  return a;
}

// The embedder is a function passed in directly, so the small segmentation model is the only file
// these tests load.
DiarizationLayerOptions test_options(int max_speakers = 4) {
  DiarizationLayerOptions o;
  o.max_speakers = max_speakers;
  o.device = "cpu";
  o.segmentation_path = DATA + "tiny_seg_7.onnx";
  o.primary_embedder = level_embedder;
  return o;
}

// A model that fails to load does not throw from the constructor. The layer keeps the error text,
// and each call below answers with nothing.
TEST(DiarizationLayerTest, UnloadedLayerAnswersEmpty) {
  DiarizationLayerOptions o;
  o.device = "cpu";
  o.segmentation_path = DATA + "missing.onnx";
  DiarizationLayer layer(o);
  EXPECT_FALSE(layer.is_loaded());
  // Finding the prefix at position 0 is a starts-with test; the rest of the message may vary.
  EXPECT_EQ(layer.load_error().rfind("Diarization init failed: ", 0), 0u) << layer.load_error();
  EXPECT_TRUE(layer.assign_speakers_to_chunk(voice(0, 2.0)).empty());
  EXPECT_TRUE(layer.diarize_full_audio_stage_n(voice(0, 3.0)).empty());
  EXPECT_FALSE(layer.embed_only(voice(0, 2.0)));
  // 12 s is longer than a whole streaming window, so an empty queue shows that the audio was
  // refused and not merely still being gathered.
  layer.feed_audio(voice(0, 12.0));
  EXPECT_TRUE(layer.queued_window_starts().empty());
  EXPECT_FALSE(layer.lookup_speaker(0.0, 1.0));

  // Here the segmentation model exists and only the embedder is missing: the layer counts as
  // loaded only with both.
  DiarizationLayerOptions no_embedder;
  no_embedder.device = "cpu";
  no_embedder.segmentation_path = DATA + "tiny_seg_7.onnx";
  no_embedder.embedder_paths["resnet34"] = DATA + "missing.onnx";
  DiarizationLayer half(no_embedder);
  EXPECT_FALSE(half.is_loaded());
}

TEST(DiarizationLayerTest, ShortChunksGetOneEmbedding) {
  DiarizationLayer layer(test_options(1));
  ASSERT_TRUE(layer.is_loaded()) << layer.load_error();
  // 0.4 s is too short for an embedding, so no speaker is assigned and no centroid is created. The
  // next call therefore still gets speaker 0.
  EXPECT_TRUE(layer.assign_speakers_to_chunk(voice(0, 0.4)).empty());
  // The second argument is the chunk's position in the stream. One second of audio at 2.0 comes
  // back as 2.0 to 3.0.
  const auto one = layer.assign_speakers_to_chunk(voice(0, 1.0), 2.0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (DiarizedSegment{2.0, 3.0, 0}));
  // Every centroid is taken (max 1) and the new voice is not within 0.6: no speaker.
  EXPECT_TRUE(layer.assign_speakers_to_chunk(voice(1, 1.0)).empty());
  // The refused voice changed nothing: there is still one centroid, fed by one chunk.
  EXPECT_EQ(layer.centroid_counts(), std::vector<int>{1});
}

TEST(DiarizationLayerTest, LongChunkWithoutCentroidsGoesWindowByWindow) {
  DiarizationLayer layer(test_options());
  // Windows 0–1.5, 0.75–2.25, 1.5–3.0 of one voice: one merged segment.
  const auto same = layer.assign_speakers_to_chunk(voice(0, 3.0));
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0], (DiarizedSegment{0.0, 3.0, 0}));

  // The window-by-window path needs a layer without centroids, so the one made by the first half
  // of the test has to go.
  layer.reset();
  // Voice 0 for 1.5 s, then voice 1: the first window creates speaker 0, the middle window is
  // half and half (cosine 0.71 to speaker 0), the last creates speaker 1.
  auto two = voice(0, 1.5);
  add_voice(two, 1, 1.5);
  const auto segments = layer.assign_speakers_to_chunk(two, 10.0);
  ASSERT_EQ(segments.size(), 2u);
  // The mixed window covers 0.75 to 2.25 s and went to speaker 0, so that segment ends at 10 +
  // 2.25. The last window starts at 1.5 s, which is why the two segments overlap.
  EXPECT_EQ(segments[0], (DiarizedSegment{10.0, 12.25, 0}));
  EXPECT_EQ(segments[1], (DiarizedSegment{11.5, 13.0, 1}));
}

TEST(DiarizationLayerTest, AgreeingWindowsFoldIntoTheDominantCentroidOnce) {
  DiarizationLayer layer(test_options());
  // Creates the centroid of speaker 0 with a count of 1, which the checks below build on.
  ASSERT_EQ(layer.assign_speakers_to_chunk(voice(0, 1.0)).size(), 1u);
  // Five windows; the last (3.0–4.5 s) is voice 1 only, the other four agree with speaker 0.
  auto chunk = voice(0, 3.0);
  add_voice(chunk, 1, 1.5);
  const auto segments = layer.assign_speakers_to_chunk(chunk);
  ASSERT_EQ(segments.size(), 1u);
  // The fourth window, 2.25 to 3.75 s, is half voice 1 but still matches speaker 0 at about 0.71.
  // Four of five is exactly 80 %, which is enough for one label over the whole chunk, including
  // its last part.
  EXPECT_EQ(segments[0], (DiarizedSegment{0.0, 4.5, 0}));
  // The chunk raised the count from 1 to 2, not by one for each agreeing window, and voice 1 got
  // no centroid of its own.
  EXPECT_EQ(layer.centroid_counts(), std::vector<int>{2});

  // Three of five agreeing is below 80 %: every window is assigned on its own.
  auto mixed = voice(0, 2.25);
  add_voice(mixed, 2, 2.25);
  const auto split = layer.assign_speakers_to_chunk(mixed);
  ASSERT_GE(split.size(), 2u);
  // Identities are handed out in order of creation: the voice at level 2 becomes speaker 1,
  // because only speaker 0 existed before it.
  EXPECT_EQ(split.front().speaker_id, 0);
  EXPECT_EQ(split.back().speaker_id, 1);
}

TEST(DiarizationLayerTest, BatchRecluster) {
  using Rows = std::vector<std::vector<float>>;
  // The third row is perpendicular to the first. Left to choose, the function does not split off
  // that lone row; asked for two clusters further down, it does.
  const Rows three = {{1, 0}, {0.99f, 0.1f}, {0, 1}};
  EXPECT_EQ(DiarizationLayer::batch_recluster(three), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(DiarizationLayer::batch_recluster({{1, 0}}), std::vector<int>{0});
  // Rows 0 and 2 point almost the same way (cosine about 0.995), as do rows 1 and 3, while the
  // cosine across the groups is at most about 0.2. Here the two clusters are found without a given
  // count.
  const Rows four = {{1, 0}, {0, 1}, {0.99f, 0.1f}, {0.1f, 0.99f}};
  EXPECT_EQ(DiarizationLayer::batch_recluster(four), (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(DiarizationLayer::batch_recluster(four, 1), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(DiarizationLayer::batch_recluster(three, 2), (std::vector<int>{0, 0, 1}));
  // Rows need not be unit length.
  const Rows scaled = {{5, 0}, {0, 3}, {2, 0.2f}, {0.3f, 4}};
  EXPECT_EQ(DiarizationLayer::batch_recluster(scaled), (std::vector<int>{0, 1, 0, 1}));
  // A zero row is distance 1 from everything and ends alone: every k leaves a single-member
  // cluster, so all labels stay 0.
  const Rows with_zero = {{5, 0}, {0, 3}, {2, 0.2f}, {0.3f, 4}, {0, 0}};
  EXPECT_EQ(DiarizationLayer::batch_recluster(with_zero), (std::vector<int>(5, 0)));
}

TEST(DiarizationLayerTest, FullRecordingRefusals) {
  DiarizationLayer layer(test_options());
  // Just under one second is refused even though the layer is loaded.
  EXPECT_TRUE(layer.diarize_full_audio_stage_n(voice(0, 0.9)).empty());
  test::LogCapture log("diarization");
  // Audio at another rate is not resampled here; the call logs a message and returns no segments.
  EXPECT_TRUE(layer.diarize_full_audio_stage_n(voice(0, 3.0), 8000).empty());
  EXPECT_TRUE(log.contains("skipping (caller should resample)"));
}

TEST(DiarizationLayerTest, RmsNormalize) {
  // A constant level of 0.01 has that same RMS and is raised fivefold to the target of 0.05.
  const auto quiet = DiarizationLayer::rms_normalize(std::vector<float>(1000, 0.01f));
  EXPECT_NEAR(quiet[0], 0.05f, 1e-4);
  // The RMS is about 0.0158, so reaching 0.05 would take a gain of 3.16 and lift the peak to 1.58.
  // The gain is held at 1.9 instead, which puts the peak at 0.95.
  std::vector<float> spiky(1000, 0.001f);
  spiky[10] = 0.5f;
  const auto capped = DiarizationLayer::rms_normalize(spiky);
  EXPECT_NEAR(capped[10], 0.95f, 1e-6);
  EXPECT_TRUE(DiarizationLayer::rms_normalize({}).empty());
}

TEST(DiarizationLayerTest, FeedEmitsWindowsOnTheStreamClock) {
  DiarizationLayer layer(test_options());
  // With the worker running, the windows could be taken off the queue before the test looks at
  // them.
  layer.stop_worker();  // keep the windows queued
  layer.feed_audio(std::vector<float>(8000, 0.0f));
  ASSERT_EQ(layer.queued_window_starts().size(), 1u);
  // Half a second of audio completes one step. The window is 10 s long and ends at 0.5 s, so it
  // starts at -9.5, before the stream began.
  EXPECT_DOUBLE_EQ(layer.queued_window_starts()[0], -9.5);
  layer.feed_audio(std::vector<float>(8000, 0.0f));
  ASSERT_EQ(layer.queued_window_starts().size(), 2u);
  EXPECT_DOUBLE_EQ(layer.queued_window_starts()[1], -9.0);
  test::LogCapture log("diarization");
  // Nine more steps in a single call would make 11 windows. The queue holds 10, so one is dropped
  // with a log message, and feeding does not wait for room.
  layer.feed_audio(std::vector<float>(8000 * 9, 0.0f));
  EXPECT_EQ(layer.queued_window_starts().size(), 10u);
  EXPECT_TRUE(log.contains("Diarization queue full, dropping window"));
  // Reset empties the queue and also restarts the clock, so the next window begins at -9.5 again.
  layer.reset();
  EXPECT_TRUE(layer.queued_window_starts().empty());
  layer.feed_audio(std::vector<float>(8000, 0.0f));
  EXPECT_DOUBLE_EQ(layer.queued_window_starts().at(0), -9.5);
}

TEST(SpeakerTimelineTest, LookupByOverlap) {
  SpeakerTimeline t;
  EXPECT_FALSE(t.lookup(0.0, 1.0));
  t.add({0.0, 5.4, 0});
  t.add_batch({{5.4, 9.0, 1}, {2.0, 3.0, 2}});
  // A range without length overlaps nothing, even though it lies inside a turn.
  EXPECT_FALSE(t.lookup(5.0, 5.0));
  EXPECT_EQ(t.lookup(5.0, 6.0), 1);  // 0.6 s of speaker 1 against 0.4 s of speaker 0
  EXPECT_EQ(t.lookup(2.0, 3.0), 0);  // a tie goes to the first contributor
  EXPECT_FALSE(t.lookup(20.0, 21.0));
  EXPECT_EQ(t.get_speaker_count(), 3);
  const auto all = t.get_all();
  ASSERT_EQ(all.size(), 3u);
  // The turns come back ordered by start time: the one from 2.0 s stands second although it was
  // added last.
  EXPECT_EQ(all[1].speaker_id, 2);
  t.clear();
  EXPECT_EQ(t.get_speaker_count(), 0);
}

}  // namespace
}  // namespace delvanook

namespace delvanook {
namespace {

// The rate is missed, false and confused time over the speaker time of the reference, where
// overlapping speech counts once per voice. Two voices over 10 and 5 s make 15 s, so a single
// label misses 5 of 15. One label for two voices of 10 s each can be matched to only one of them,
// leaving half the time confused.
TEST(DiarizationErrorRateTest, HandWorkedCases) {
  using Turns = std::vector<DiarizedSegment>;
  struct Case {
    const char* name;
    Turns ref, hyp;
    double collar;
    double der;
  };
  const std::vector<Case> cases = {
      {"renamed speakers", {{0, 10, 0}, {10, 20, 1}}, {{0, 10, 5}, {10, 20, 7}}, 0.25, 0.0},
      {"half missed", {{0, 10, 0}}, {{0, 5, 0}}, 0.0, 0.5},
      {"false alarm", {{0, 10, 0}}, {{0, 10, 0}, {0, 2, 1}}, 0.0, 0.2},
      {"one label for two voices", {{0, 10, 0}, {10, 20, 1}}, {{0, 20, 3}}, 0.0, 0.5},
      {"collar forgives a late start", {{0, 10, 0}}, {{0.2, 10, 0}}, 0.25, 0.0},
      {"without the collar", {{0, 10, 0}}, {{0.2, 10, 0}}, 0.0, 0.02},
      {"overlap missed", {{0, 10, 0}, {5, 10, 1}}, {{0, 10, 4}}, 0.0, 5.0 / 15.0},
      {"nothing found", {{0, 10, 0}}, {}, 0.0, 1.0},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(diarization_error_rate(c.ref, c.hyp, c.collar).rate(), c.der, 1e-9) << c.name;
  // With no reference time the rate is 0, not the NaN that a plain division would give.
  EXPECT_EQ(diarization_error_rate({}, {}).rate(), 0.0);
}

}  // namespace
}  // namespace delvanook
