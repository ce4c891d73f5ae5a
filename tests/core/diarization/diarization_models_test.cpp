/*
 * Checks the building blocks below the diarization layer: the feature front ends, the decoding of
 * speaker-set classes, the segmentation runner, the model lookup and the embedding extractors.
 * Features are compared with stored goldens, while the runner is tried on tiny models and
 * repeatable noise, where single windows serve as the reference for the sliding result. Several
 * tests pin exact error and log texts, so rewording a message in the code means changing it here
 * as well. The lookup test changes an environment variable of the process and has to restore it
 * before it ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/diarization/pyannote_segmentation.h"
#include "core/diarization/speaker_embedding.h"
#include "core/diarization/speaker_features.h"
#include "support/log_capture.h"

#include "golden_signal.h"

namespace delvanook {
namespace {

const std::string DATA = std::string(DELVANOOK_TEST_DATA_DIR) + "/diarization/";

using test::golden_signal;

// Runs both front ends on the same generated signal at several lengths and compares every value
// with the stored tables.
TEST(SpeakerFeaturesTest, MatchTheNumpyFrontEnds) {
  std::ifstream in(DATA + "features_golden.json");
  ASSERT_TRUE(in);
  const auto golden = nlohmann::json::parse(in);
  for (const auto& c : golden["cases"]) {
    const auto n = c["samples"].get<std::size_t>();
    SCOPED_TRACE("samples " + std::to_string(n));
    const auto x = golden_signal(n);
    const auto fb = kaldi_fbank(x);
    // The sizes are asserted before the loops, which index the golden and the result side by side.
    ASSERT_EQ(fb.frames, c["fbank"].size());
    ASSERT_EQ(fb.bins, 80u);
    // Only the largest deviation is kept, so a mismatch reports one number per length instead of
    // one line per value.
    double worst = 0.0;
    for (std::size_t t = 0; t < fb.frames; ++t)
      for (std::size_t b = 0; b < 80; ++b)
        worst = std::max(worst, std::abs(fb.at(t, b) - c["fbank"][t][b].get<double>()));
    EXPECT_LT(worst, 2e-3);

    const auto tf = nemo_titanet_features(x);
    EXPECT_EQ(tf.frames, c["titanet_frames"].get<std::size_t>());
    // The stored table has the padded width, so padding frames are compared too. This output is
    // laid out bin by bin, hence the index b * padded_frames + t, while the other front end is
    // read frame by frame.
    ASSERT_EQ(tf.padded_frames, c["titanet"][0].size());
    worst = 0.0;
    for (std::size_t b = 0; b < 80; ++b)
      for (std::size_t t = 0; t < tf.padded_frames; ++t)
        worst = std::max(worst, std::abs(tf.values[b * tf.padded_frames + t] - c["titanet"][b][t].get<double>()));
    EXPECT_LT(worst, 2e-3);
  }
}

// A frame needs 400 samples and the next one starts 160 later. So 559 samples still give one
// frame, and 560 the second.
TEST(SpeakerFeaturesTest, FrameCountsAndSilence) {
  EXPECT_EQ(kaldi_fbank(std::vector<float>(399)).frames, 0u);
  EXPECT_EQ(kaldi_fbank(std::vector<float>(400)).frames, 1u);
  EXPECT_EQ(kaldi_fbank(std::vector<float>(559)).frames, 1u);
  EXPECT_EQ(kaldi_fbank(std::vector<float>(560)).frames, 2u);
  EXPECT_EQ(kaldi_fbank({}).frames, 0u);

  // All frames of digital silence are alike, so subtracting the mean over time leaves exact zeros.
  const auto silent = kaldi_fbank(std::vector<float>(16000, 0.0f));
  for (float v : silent.values)
    ASSERT_EQ(v, 0.0f);
  // Without the mean subtraction the logarithm of zero energy would show, so this checks that it
  // is floored to a finite value.
  KaldiFbankOptions raw;
  raw.apply_cmn = false;
  for (float v : kaldi_fbank(std::vector<float>(1600, 0.0f), raw).values)
    ASSERT_TRUE(std::isfinite(v));

  const auto one_second = nemo_titanet_features(golden_signal(16000));
  // One second gives 16000 / 160 + 1 = 101 frames, padded up to 112, the next multiple of 16.
  EXPECT_EQ(one_second.frames, 101u);
  EXPECT_EQ(one_second.padded_frames, 112u);
  const auto quiet = nemo_titanet_features(std::vector<float>(16000, 0.0f));
  for (float v : quiet.values)
    ASSERT_TRUE(std::isfinite(v));
  // At 399 samples no frame counts as valid, yet the output still has one padded block of 16, so
  // it is not an empty array.
  const auto short_clip = nemo_titanet_features(std::vector<float>(399, 0.1f));
  EXPECT_EQ(short_clip.frames, 0u);
  EXPECT_EQ(short_clip.padded_frames, 16u);
}

TEST(PowersetTest, DecodesBothTables) {
  // One frame per class, probability 1 on that class: the row shows which speakers it adds to.
  struct Case {
    int classes;
    int speakers;
    std::vector<std::vector<float>> rows;
  };
  // Class 0 is silence, followed by the single speakers and then the pairs: 1 + 3 + 3 = 7 classes
  // for three speakers, 1 + 4 + 6 = 11 for four. With only two speakers kept, class 3 (the third
  // speaker alone) adds nothing and class 5 (first and third) adds only the first.
  const std::vector<Case> cases = {
      {7, 3, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}}},
      {11, 4, {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {1, 1, 0, 0},
               {1, 0, 1, 0}, {1, 0, 0, 1}, {0, 1, 1, 0}, {0, 1, 0, 1}, {0, 0, 1, 1}}},
      // Speakers at or above num_speakers are ignored.
      {7, 2, {{0, 0}, {1, 0}, {0, 1}, {0, 0}, {1, 1}, {1, 0}, {0, 1}}},
  };
  for (const auto& c : cases) {
    ActivityMatrix probs;
    probs.frames = static_cast<std::size_t>(c.classes);
    probs.columns = static_cast<std::size_t>(c.classes);
    probs.values.assign(probs.frames * probs.columns, 0.0f);
    // Ones on the diagonal make frame i pure class i, so a single call shows the whole table.
    for (int i = 0; i < c.classes; ++i)
      probs.values[static_cast<std::size_t>(i * c.classes + i)] = 1.0f;
    const auto a = PyannoteSegmentation::powerset_to_speakers(probs, c.speakers, c.classes);
    ASSERT_EQ(a.columns, static_cast<std::size_t>(c.speakers));
    for (int i = 0; i < c.classes; ++i)
      for (int k = 0; k < c.speakers; ++k)
        EXPECT_EQ(a.at(static_cast<std::size_t>(i), static_cast<std::size_t>(k)), c.rows[i][k])
            << "classes " << c.classes << " class " << i << " speaker " << k;
  }
  // Probabilities add up: {0,1} at 0.3 plus {0} at 0.5 gives speaker 0 0.8, speaker 1 0.3.
  ActivityMatrix mixed{1, 7, {0.2f, 0.5f, 0.0f, 0.0f, 0.3f, 0.0f, 0.0f}};
  const auto a = PyannoteSegmentation::powerset_to_speakers(mixed, 3, 7);
  EXPECT_FLOAT_EQ(a.at(0, 0), 0.8f);
  EXPECT_FLOAT_EQ(a.at(0, 1), 0.3f);
  // The 0.2 on the silence class goes to no speaker, so a row of speaker activity need not sum to
  // 1.
  EXPECT_FLOAT_EQ(a.at(0, 2), 0.0f);
  try {
    // Without an exception the next line fails the test, so a table for five classes cannot slip
    // through unnoticed.
    PyannoteSegmentation::powerset_table(5);
    FAIL();
  } catch (const DiarizationModelError& e) {
    EXPECT_STREQ(e.what(), "Unsupported powerset class count: 5. Expected 7 (pyannote-3.0) or 11 (DiariZen WavLM-large).");
  }
}

SegmentationOptions seg(const std::string& file) {
  SegmentationOptions o;
  o.model_path = DATA + file;
  return o;
}

// Repeatable noise: the same seed gives the same samples on every run. Unsigned arithmetic may
// wrap, and the top 24 of 32 bits fit a float exactly, giving values from -0.25 up to but not
// including 0.25.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::vector<float> x(n);
  unsigned s = seed;
  for (auto& v : x) {
    s = s * 1664525u + 1013904223u;
    v = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 0.5f;
  }
  return x;
}

TEST(SegmentationRunnerTest, ProbesFramesAndClasses) {
  const PyannoteSegmentation seven(seg("tiny_seg_7.onnx"));
  EXPECT_EQ(seven.num_frames(), 589);
  EXPECT_EQ(seven.num_classes(), 7);
  EXPECT_EQ(seven.num_local_speakers(), 3);
  // A window of 10 s over 589 frames makes about 17 ms per frame.
  EXPECT_NEAR(seven.frame_duration(), 10.0 / 589, 1e-12);

  const PyannoteSegmentation eleven(seg("tiny_seg_11.onnx"));
  EXPECT_EQ(eleven.num_local_speakers(), 4);
  // The columns are speakers here, not classes: 11 classes are folded into 4 columns.
  const auto per = eleven.infer_per_speaker(noise(160000, 3));
  EXPECT_EQ(per.columns, 4u);
  EXPECT_EQ(per.frames, 589u);

  // Five classes load, but every per-speaker call fails with the unsupported-count error.
  const PyannoteSegmentation five(seg("tiny_seg_5.onnx"));
  EXPECT_EQ(five.num_classes(), 5);
  EXPECT_THROW(five.num_local_speakers(), DiarizationModelError);
  try {
    five.infer_per_speaker(noise(16000, 1));
    FAIL();
  } catch (const DiarizationModelError& e) {
    EXPECT_NE(std::string(e.what()).find("Unsupported powerset class count: 5."), std::string::npos);
  }
  // The sliding path refuses the count as well, even for audio shorter than one window.
  EXPECT_THROW(five.infer_sliding(noise(16000, 1)), DiarizationModelError);
}

TEST(SegmentationRunnerTest, RejectsBadOutputsAndWarnsOnRawScores) {
  // Output of the wrong rank and a missing file both surface from the constructor as the same
  // exception type, so callers need a single handler.
  EXPECT_THROW(PyannoteSegmentation{seg("tiny_seg_rank2.onnx")}, DiarizationModelError);
  EXPECT_THROW(PyannoteSegmentation{seg("missing.onnx")}, DiarizationModelError);
  {
    // The capture is confined to this block, so that the check for no warning further down does
    // not see the one raised here. A model with raw scores still loads; it only warns.
    test::LogCapture log("diarization");
    const PyannoteSegmentation raw(seg("tiny_seg_raw_scores.onnx"));
    EXPECT_TRUE(log.contains("do not look like log-probabilities"));
  }
  test::LogCapture log("diarization");
  const PyannoteSegmentation fine(seg("tiny_seg_7.onnx"));
  EXPECT_FALSE(log.contains("do not look like log-probabilities"));
  EXPECT_TRUE(log.contains("PyannoteSegmentation ONNX loaded (tiny_seg_7.onnx, frames=589, classes=7"));
}

TEST(SegmentationRunnerTest, OneWindowLooksAtTheFirstTenSeconds) {
  const PyannoteSegmentation runner(seg("tiny_seg_7.onnx"));
  // 12 s of noise: the last 2 s must not influence the result.
  auto twelve = noise(192000, 7);
  const auto a = runner.infer(twelve);
  std::vector<float> ten(twelve.begin(), twelve.begin() + 160000);
  // Compared for exact equality, as the model should receive identical input in both calls.
  EXPECT_EQ(a.values, runner.infer(ten).values);
  for (std::size_t f = 0; f < a.frames; ++f) {
    // The classes exclude one another, so the probabilities of each frame sum to 1.
    double sum = 0;
    for (std::size_t c = 0; c < 7; ++c)
      sum += a.at(f, c);
    ASSERT_NEAR(sum, 1.0, 1e-4);
  }
  // Shorter input is zero-padded.
  std::vector<float> four(twelve.begin(), twelve.begin() + 64000);
  auto padded = four;
  padded.resize(160000, 0.0f);
  EXPECT_EQ(runner.infer(four).values, runner.infer(padded).values);
}

TEST(SegmentationRunnerTest, SlidingWindowsCoverTheRecording) {
  const PyannoteSegmentation runner(seg("tiny_seg_7.onnx"));
  // Empty audio gives no frames but still reports three columns, so the width can be relied on
  // without a special case.
  EXPECT_EQ(runner.infer_sliding({}).activity.frames, 0u);
  EXPECT_EQ(runner.infer_sliding({}).activity.columns, 3u);

  // 4 s at 58.9 frames per second are 235.6, rounded to 236. The frames that come from padding the
  // window to 10 s are cut off.
  const auto four = runner.infer_sliding(noise(64000, 2));
  EXPECT_EQ(four.activity.frames, 236u);
  ASSERT_EQ(four.times.size(), 236u);
  EXPECT_NEAR(four.times[235], 235 * 10.0 / 589, 1e-12);

  const auto audio = noise(400000, 5);  // 25 s
  const auto all = runner.infer_sliding(audio, 1.0);
  ASSERT_EQ(all.activity.frames, 1472u);  // 1472.5 rounds to even
  // Windows start at 0..14 s and a last one at 15 s; each frame is the mean of its windows.
  const double fd = 10.0 / 589;
  // The expected mean is rebuilt here from single windows, with a sum per frame and speaker and
  // the number of windows that covered each frame.
  std::vector<double> sum(1472 * 3, 0.0), weight(1472, 0.0);
  for (int s = 0; s <= 15; ++s) {
    const auto w = runner.infer_per_speaker(std::span<const float>(audio).subspan(s * 16000, 160000));
    // Offsets are rounded to whole frames one by one: the window at 1 s starts at 58.9, so at
    // frame 59. Adding up a rounded step would drift away from this.
    const long off = std::lrint(s / fd);
    for (std::size_t f = 0; f < 589; ++f) {
      const long g = off + static_cast<long>(f);
      // Rounding the offset can push the end of the last window past the recording's frame count,
      // and those frames are left out.
      if (g >= 1472)
        continue;
      for (std::size_t k = 0; k < 3; ++k)
        sum[g * 3 + k] += w.at(f, k);
      weight[g] += 1;
    }
  }
  // Every later window begins after frame 0, so its value comes from the first window alone.
  EXPECT_EQ(weight[0], 1.0);
  // The window at 7 s starts at frame 412 and ends at 412 + 588 = 1000, so it just reaches this
  // frame. A change in rounding would show here first.
  EXPECT_EQ(weight[1000], 9.0);  // 16.98 s: windows starting at 7 .. 15 s
  for (std::size_t g = 0; g < 1472; ++g)
    for (std::size_t k = 0; k < 3; ++k)
      ASSERT_NEAR(all.activity.at(g, k), sum[g * 3 + k] / weight[g], 1e-5) << g;
}

TEST(SegmentationRunnerTest, LocatesTheModel) {
  const std::string model = DATA + "tiny_seg_7.onnx";
  // An existing file named by the variable is taken without any other source being given.
  setenv("DELVANOOK_SEG_ONNX_PATH", model.c_str(), 1);
  EXPECT_EQ(PyannoteSegmentation::locate_segmentation_onnx(), std::filesystem::path(model));
  setenv("DELVANOOK_SEG_ONNX_PATH", "/nonexistent/seg.onnx", 1);
  {
    test::LogCapture log("diarization");
    // Both sources are replaced by functions that note what they were asked for, which lets the
    // test check the search order without a network.
    ModelFileSource sources;
    std::vector<std::string> asked;
    sources.mirror_dir = [&](const std::string& repo) -> std::optional<std::filesystem::path> {
      asked.push_back(repo);
      return std::nullopt;
    };
    sources.hub_file = [&](const std::string& repo, const std::string& file) -> std::optional<std::filesystem::path> {
      asked.push_back(repo + "/" + file);
      if (repo == "pyannote/segmentation-3.0")
        return std::filesystem::path(model);
      // A failing download counts as not found: the search goes on to the next repository instead
      // of passing the exception to the caller.
      throw std::runtime_error("offline");
    };
    EXPECT_EQ(PyannoteSegmentation::locate_segmentation_onnx(sources), std::filesystem::path(model));
    EXPECT_TRUE(log.contains("DELVANOOK_SEG_ONNX_PATH=/nonexistent/seg.onnx doesn't exist, falling through"));
    // Both mirror names are tried before the first download, and within each source the order is
    // fixed.
    const std::vector<std::string> expected = {"pyannote-segmentation-3.0-onnx", "pyannote/segmentation-3.0",
                                               "onnx-community/pyannote-segmentation-3.0/onnx/model.onnx",
                                               "pyannote/segmentation-3.0/segmentation-3.0.onnx"};
    EXPECT_EQ(asked, expected);
  }
  // The variable belongs to the whole process, so it is removed here. The two checks after it also
  // need it gone, as they expect no model to be found.
  unsetenv("DELVANOOK_SEG_ONNX_PATH");
  EXPECT_FALSE(PyannoteSegmentation::locate_segmentation_onnx());
  try {
    PyannoteSegmentation{SegmentationOptions{}};
    FAIL();
  } catch (const DiarizationModelError& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot locate pyannote segmentation-3.0.onnx; check model_downloader mirror or HuggingFace access");
  }
}

// The options are empty in the first four cases, so the message shows which check comes first: an
// unknown variant or size is reported as such, and only a known one gets as far as the search for
// its file.
TEST(EmbeddingExtractorTest, ConstructionErrors) {
  try {
    WeSpeakerOnnx({}, "resnet18");
    FAIL();
  } catch (const DiarizationModelError& e) {
    EXPECT_STREQ(e.what(), "unknown wespeaker variant: resnet18");
  }
  try {
    WeSpeakerOnnx({}, "resnet293");
    FAIL();
  } catch (const DiarizationModelError& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot locate wespeaker ONNX (resnet293); check model_downloader mirror or HuggingFace access");
  }
  try {
    TitaNetOnnx({}, "medium");
    FAIL();
  } catch (const DiarizationModelError& e) {
    EXPECT_STREQ(e.what(), "unknown TitaNet size: medium");
  }
  try {
    TitaNetOnnx({}, "large");
    FAIL();
  } catch (const DiarizationModelError& e) {
    EXPECT_STREQ(e.what(), "Cannot locate TitaNet large ONNX; check HF access");
  }
  // This file loads as a model but has the wrong inputs. The extractor checks the names when it is
  // built and lists what it found, rather than failing at the first embedding.
  EmbeddingOptions wrong;
  wrong.model_path = DATA + "tiny_seg_7.onnx";
  try {
    TitaNetOnnx{wrong};
    FAIL();
  } catch (const DiarizationModelError& e) {
    EXPECT_STREQ(e.what(), "TitaNet ONNX has unexpected inputs: ['input_values']; expected audio_signal + length");
  }
}

TEST(EmbeddingExtractorTest, UnitVectorRejectsVanishingAndNonFinite) {
  EXPECT_FALSE(unit_vector({}));
  // A norm of 1e-10 is treated as zero, since dividing by it would blow up rounding noise into a
  // seemingly valid direction.
  EXPECT_FALSE(unit_vector({0.0f, 1e-10f}));
  EXPECT_FALSE(unit_vector({1.0f, NAN}));
  // The norm of (3, 4) is 5, which gives 0.6 and 0.8.
  const auto v = unit_vector({3.0f, 4.0f});
  ASSERT_TRUE(v);
  EXPECT_FLOAT_EQ((*v)[0], 0.6f);
  EXPECT_FLOAT_EQ((*v)[1], 0.8f);
}

}  // namespace
}  // namespace delvanook
