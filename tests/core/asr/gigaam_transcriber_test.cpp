/*
 * Tests the GigaAM transcriber without a real model: Fixture injects a loader that hands out a
 * RecordingRunner, and that runner logs each piece of audio and answers with the number of the
 * call. From the logged lengths and the joined text the tests tell where long audio was cut, which
 * pieces were skipped or failed, and how results are reported. The same injection points show the
 * chosen runner name and execution providers.
 */
#include "core/asr/gigaam_transcriber.h"

#include <cmath>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>


namespace delvanook {
namespace {

namespace fs = std::filesystem;

// Records every piece it is given and answers "p<index>", or throws for chosen calls.
class RecordingRunner final : public GigaamRunner {
 public:
  // The call is logged before a chosen one throws, so failed pieces count too and later ones keep
  // their numbers. The spaces around the default answer check that the transcriber trims each
  // piece.
  std::string recognize(std::span<const float> audio) override {
    std::lock_guard lock(mutex);
    const std::size_t index = lengths.size();
    lengths.push_back(audio.size());
    firsts.push_back(audio.empty() ? 0.0f : audio[0]);
    if (index == fail_call) throw std::runtime_error("piece broke");
    return reply.empty() ? " p" + std::to_string(index) + " " : reply;
  }
  std::mutex mutex;
  std::vector<std::size_t> lengths;
  std::vector<float> firsts;
  // The largest size_t value, which no call index reaches, so by default nothing throws.
  std::size_t fail_call = static_cast<std::size_t>(-1);
  // When empty, the runner gives its numbered answers.
  std::string reply;
};

// The functions made in make() hold a pointer to this object, so it must outlive the transcriber
// and must not be moved. Every test therefore declares it first.
struct Fixture {
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  int loads = 0;
  std::vector<std::string> available{"CPUExecutionProvider"};
  std::string loaded_name;
  std::vector<ExecutionProvider> providers;

  std::unique_ptr<GigaamTranscriber> make(const std::string& variant = "v3-e2e-rnnt") {
    GigaamTranscriberOptions o;
    o.model_size = variant;
    o.model_path = fs::path("/models/gigaam");
    o.available_providers = [this] { return available; };
    o.loader = [this](const std::string& name, const std::optional<fs::path>&, const std::vector<ExecutionProvider>& p) {
      ++loads;
      loaded_name = name;
      providers = p;
      // Every load returns the same runner, so its log stays readable from the test.
      return runner;
    };
    return std::make_unique<GigaamTranscriber>(o);
  }
};

// Loud audio whose sample i carries its own position (so pieces can be located), with
// silent 25 ms windows at the given samples.
std::vector<float> marked_audio(std::size_t samples, const std::vector<std::size_t>& quiet) {
  std::vector<float> a(samples);
  // The wave runs between 0.1 and 0.9, so the loud part never comes near silence.
  for (std::size_t i = 0; i < samples; ++i) a[i] = 0.5f + 0.4f * std::sin(0.05f * static_cast<float>(i % 1000));
  // 400 samples are 25 ms at 16 kHz. fill_n checks no bounds, so each start must lie at least 400
  // samples before the end.
  for (std::size_t q : quiet) std::fill_n(a.begin() + static_cast<std::ptrdiff_t>(q), 400, 0.0f);
  return a;
}

TEST(GigaamTranscriberCutting, PiecesEndAtTheQuietestWindow) {
  struct Row {
    const char* what;
    std::size_t samples;
    std::vector<std::size_t> quiet;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // expected bounds
    std::size_t calls;                                        // pieces long enough to recognise
  };
  // A piece may hold 640000 samples (40 s), and the cut is looked for from 560000 samples (35 s)
  // after its start. In the first row the quiet spot at 300000 is therefore ignored: the cut falls
  // at 600000, the next search starts at 1160000 and finds 1200000, and the remaining 400000
  // samples fit in one call. In the fourth row the tail is 644000 - 639600 = 4400 samples, 0.275
  // s, too short to recognise.
  const std::vector<Row> rows = {
      {"100 s in three calls", 1600000, {600000, 1200000, 300000},
       {{0, 600000}, {600000, 1200000}, {1200000, 1600000}}, 3},
      {"exactly 40 s is one call", 640000, {}, {{0, 640000}}, 1},
      {"the quietest of two windows wins", 1000000, {580000, 620000}, {{0, 580000}, {580000, 1000000}}, 2},
      {"final piece under 0.3 s skipped", 644000, {639600}, {{0, 639600}, {639600, 644000}}, 1},
      {"uniform audio cuts at the first window", 700000, {}, {{0, 560000}, {560000, 700000}}, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto audio = marked_audio(r.samples, r.quiet);
    // The special audio is chosen by words in the row's label, so rewording a label changes what
    // is tested.
    if (std::string(r.what).find("quietest of two") != std::string::npos) {
      // The later window is quiet but not silent.
      for (std::size_t i = 620000; i < 620400; ++i) audio[i] = 0.01f;
    }
    // With every window equally loud, the earliest one has to win the tie.
    if (std::string(r.what).find("uniform") != std::string::npos) std::fill(audio.begin(), audio.end(), 0.3f);
    EXPECT_EQ(GigaamTranscriber::split_points(audio), r.pieces);

    Fixture f;
    auto t = f.make();
    ASSERT_TRUE(t->load_model().ok());
    const TranscriptionResult result = t->transcribe(audio);
    EXPECT_EQ(f.runner->lengths.size(), r.calls);
    std::string expected;
    for (std::size_t i = 0; i < r.calls; ++i) expected += (i ? " p" : "p") + std::to_string(i);
    EXPECT_EQ(result.text, expected);
    EXPECT_TRUE(result.success);
    for (std::size_t i = 0; i < r.calls; ++i) {
      // The indices line up because the only skipped piece in the table is the last of its row.
      EXPECT_EQ(f.runner->lengths[i], r.pieces[i].second - r.pieces[i].first);
      EXPECT_LE(f.runner->lengths[i], GIGAAM_MAX_CALL_SAMPLES);
    }
  }
}

TEST(GigaamTranscriber, AFailedPieceLosesOnlyItsText) {
  Fixture f;
  f.runner->fail_call = 1;
  auto t = f.make();
  ASSERT_TRUE(t->load_model().ok());
  const auto r = t->transcribe(marked_audio(1600000, {600000, 1200000}));
  EXPECT_EQ(f.runner->lengths.size(), 3u);
  // The third piece is still "p2", since the failed call used up number 1, and no double space
  // marks the gap.
  EXPECT_EQ(r.text, "p0 p2");
  EXPECT_TRUE(r.success);
}

TEST(GigaamTranscriber, ResultFieldsAndFailures) {
  Fixture f;
  auto t = f.make();
  const std::vector<float> second(16000, 0.1f);
  const auto not_loaded = t->transcribe(second);
  EXPECT_FALSE(not_loaded.success);
  // Calling too early is reported through error_message alone; the separate error field stays
  // empty.
  EXPECT_EQ(not_loaded.error_message, "Model not loaded. Call load_model() first.");
  EXPECT_FALSE(not_loaded.error.has_value());

  ASSERT_TRUE(t->load_model().ok());
  const auto ok = t->transcribe_with_mode(second, LanguageMode::en);  // still Russian, still GigaAM
  EXPECT_EQ(ok.text, "p0");
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.no_speech_prob, 0.0);
  EXPECT_EQ(ok.avg_logprob, 0.0);
  EXPECT_EQ(ok.detected_language, "");
  EXPECT_EQ(ok.language_probability, 0.0);

  // A reply of spaces is trimmed to nothing, which counts as no speech: unsuccessful, with
  // probability 1.0, but without an error.
  f.runner->reply = "   ";
  const auto empty = t->transcribe(second);
  EXPECT_FALSE(empty.success);
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.no_speech_prob, 1.0);
  EXPECT_FALSE(empty.error.has_value());
  EXPECT_EQ(empty.error_message, "");

  f.runner->reply.clear();
  // The number of calls so far is the index of the next one, so exactly that call throws. Being
  // the only piece, its failure fails the whole result, unlike one piece out of three.
  f.runner->fail_call = f.runner->lengths.size();
  const auto failed = t->transcribe(second);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error_message, "GigaAM transcription error: piece broke");
}

TEST(GigaamTranscriber, LoadsOnceWithTheVariantsRunnerName) {
  struct Row {
    const char* variant;
    const char* runner;
  };
  // The known variants get the prefix "gigaam-", while an unknown name reaches the loader
  // unchanged.
  for (const Row& r : {Row{"v3-e2e-rnnt", "gigaam-v3-e2e-rnnt"}, Row{"v2-ctc", "gigaam-v2-ctc"},
                       Row{"v3-ctc", "gigaam-v3-ctc"}, Row{"custom-name", "custom-name"}}) {
    Fixture f;
    auto t = f.make(r.variant);
    EXPECT_TRUE(t->load_model().ok());
    // A repeated load succeeds without calling the loader again.
    EXPECT_TRUE(t->load_model().ok());
    EXPECT_EQ(f.loads, 1);
    EXPECT_EQ(f.loaded_name, r.runner);
    EXPECT_TRUE(t->is_loaded());
  }
  Fixture f;
  auto t = f.make();
  EXPECT_EQ(t->load_fallback_model("small").message(), "GigaAM does not support adaptive fallback");
}

TEST(GigaamTranscriber, ExecutionProvidersAndGpuFlag) {
  Fixture cpu;
  cpu.available = {"TensorrtExecutionProvider", "CPUExecutionProvider"};
  auto t = cpu.make();
  ASSERT_TRUE(t->load_model().ok());
  // TensorRT is listed first as available but must not be passed on; without CUDA only the CPU
  // remains.
  ASSERT_EQ(cpu.providers.size(), 1u);
  EXPECT_EQ(cpu.providers[0].name, "CPUExecutionProvider");
  EXPECT_FALSE(t->is_using_gpu());

  Fixture gpu;
  gpu.available = {"TensorrtExecutionProvider", "CUDAExecutionProvider", "CPUExecutionProvider"};
  auto g = gpu.make();
  ASSERT_TRUE(g->load_model().ok());
  // CUDA comes first and the CPU provider stays behind it.
  ASSERT_EQ(gpu.providers.size(), 2u);
  EXPECT_EQ(gpu.providers[0].name, "CUDAExecutionProvider");
  EXPECT_TRUE(g->is_using_gpu());
#if !defined(__APPLE__)
  // Outside Apple systems CoreML is dropped even when listed, leaving the CPU alone.
  EXPECT_TRUE(gigaam_execution_providers({"CoreMLExecutionProvider", "CPUExecutionProvider"}).size() == 1);
#endif
}

TEST(GigaamTranscriber, HintsAndStreamingCallBack) {
  Fixture f;
  auto t = f.make();
  ASSERT_TRUE(t->load_model().ok());
  std::vector<std::pair<std::string, std::string>> calls;
  auto on_segment = [&](const std::string& s, const std::string& all) { calls.emplace_back(s, all); };
  const auto r = t->transcribe_with_hints({{std::vector<float>(8000, 0.1f), "en"}, {std::vector<float>(8000, 0.1f), ""}},
                                          on_segment);
  EXPECT_EQ(r.text, "p0 p1");
  ASSERT_EQ(calls.size(), 2u);
  // The callback receives the new segment's text and then all the text so far.
  EXPECT_EQ(calls[1], (std::pair<std::string, std::string>{"p1", "p0 p1"}));
  calls.clear();
  const auto s = t->transcribe_streaming_with_mode(std::vector<float>(8000, 0.1f), LanguageMode::auto_detect, {}, on_segment);
  // The runner goes on counting from the two hinted segments, so this third call answers "p2".
  EXPECT_EQ(s.text, "p2");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "p2");
}

}  // namespace
}  // namespace delvanook
