// The voice-activity chunkers and the language tracker: the state machine with
// a scripted probability source, the real Silero model on synthesised speech,
// the model lookup, and the tracker's smoothing.
#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/audio/language_tracker.h"
#include "support/log_capture.h"
#include "core/audio/silero_vad.h"
#include "support/speech_synth.h"
#include "core/audio/voice_activity_detector.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t W = SILERO_FRAME_SIZE;
constexpr std::size_t FRAME = 480;

fs::path silero_dir() { return fs::path(DELVANOOK_THIRD_PARTY_DIR) / "models" / "silero"; }

// Returns one probability per model step from a script (silence after its end).
class ScriptedModel final : public SpeechProbabilityModel {
 public:
  explicit ScriptedModel(std::vector<float> script) : script_(std::move(script)) {}
  float step(std::span<const float> window) override {
    if (window.size() != W)
      throw std::logic_error("wrong window length");
    if (throw_at && steps == *throw_at)
      throw std::runtime_error("inference failed");
    const float p = steps < script_.size() ? script_[steps] : 0.0f;
    ++steps;
    return p;
  }
  void reset() override { ++resets; }
  std::size_t steps = 0;
  int resets = 0;
  std::optional<std::size_t> throw_at;

 private:
  std::vector<float> script_;
};

// `silent` windows of 0.0, `speech` windows of 0.9, then `after` windows of 0.0.
std::vector<float> script(std::size_t silent, std::size_t speech, std::size_t after = 0) {
  std::vector<float> s(silent, 0.0f);
  s.insert(s.end(), speech, 0.9f);
  s.insert(s.end(), after, 0.0f);
  return s;
}

struct Emitted {
  AudioChunk chunk;
  std::size_t fed;  // samples fed when it was returned
};

// Feeds `total` samples whose values are their own positions (so that a piece
// shows exactly which samples it holds) in frames of `frame` samples.
std::vector<Emitted> feed_ramp(VoiceChunker& vad, std::size_t total, std::size_t& position, std::size_t frame = FRAME) {
  std::vector<Emitted> out;
  std::vector<float> buf(frame);
  for (std::size_t end = position + total; position + frame <= end;) {
    std::iota(buf.begin(), buf.end(), static_cast<float>(position));
    position += frame;
    if (auto c = vad.process_frame(buf))
      out.push_back({std::move(*c), position});
  }
  return out;
}

// The piece holds samples [first, first + length) without a gap.
void expect_contiguous(const AudioChunk& c, std::size_t first, std::size_t length) {
  ASSERT_EQ(c.audio.size(), length);
  EXPECT_EQ(c.audio.front(), static_cast<float>(first));
  for (std::size_t i = 1; i < c.audio.size(); ++i)
    ASSERT_EQ(c.audio[i], c.audio[i - 1] + 1.0f) << "gap at " << i;
}

std::unique_ptr<SileroVAD> scripted_vad(std::vector<float> s, SileroVADOptions o = {}, ScriptedModel** model = nullptr) {
  auto m = std::make_unique<ScriptedModel>(std::move(s));
  if (model)
    *model = m.get();
  return std::make_unique<SileroVAD>(std::move(m), o);
}

TEST(SileroVadStateMachine, DerivesSampleCountsFromTheOptions) {
  const auto vad = scripted_vad({});
  EXPECT_EQ(vad->padding_samples(), 4800u);
  EXPECT_EQ(vad->min_silence_samples(), 3200u);
  EXPECT_EQ(vad->max_speech_samples(), 64000u);
  EXPECT_EQ(vad->ring_capacity(), 10u);
}

TEST(SileroVadStateMachine, ContinuousSpeechIsCutIntoPiecesOfExactly64000Samples) {
  // 10 s of speech after the ring has filled.
  // 325 windows (10.4 s); 345 windows are a whole number of 480-sample frames.
  const std::size_t speech = 325;
  const auto vad = scripted_vad(script(20, speech + 10));
  std::size_t pos = 0;
  const auto out = feed_ramp(*vad, (20 + speech) * W, pos);
  ASSERT_EQ(vad->pending_samples(), 0u);
  ASSERT_EQ(out.size(), 2u);
  expect_contiguous(out[0].chunk, 10 * W, 64000);
  expect_contiguous(out[1].chunk, 10 * W + 64000, 64000);
  // The rest arrives with flush, still contiguous.
  const auto rest = vad->flush();
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->is_final);
  expect_contiguous(*rest, 10 * W + 128000, (20 + speech) * W - (10 * W + 128000));
}

TEST(SileroVadStateMachine, FramesLongerThanAWindowLoseNoPiece) {
  // Two utterances whose ends fall inside one 4096-sample frame.
  const auto vad = scripted_vad(script(12, 10, 7));
  std::size_t pos = 0;
  auto out = feed_ramp(*vad, 40 * W, pos, 8 * W);
  ASSERT_EQ(out.size(), 1u);
  expect_contiguous(out[0].chunk, 2 * W, (10 + 10 + 7) * W);
}

TEST(SileroVadStateMachine, ResetClearsEverything) {
  ScriptedModel* model = nullptr;
  const auto vad = scripted_vad(script(0, 100), {}, &model);
  std::size_t pos = 0;
  feed_ramp(*vad, 20 * W + 100, pos);
  ASSERT_GT(vad->get_active_buffer_samples(), 0u);
  vad->reset();
  EXPECT_EQ(model->resets, 1);
  EXPECT_EQ(vad->get_active_buffer_samples(), 0u);
  EXPECT_EQ(vad->pending_samples(), 0u);
  EXPECT_FALSE(vad->flush());
}

TEST(SileroVadStateMachine, PredictRejectsOtherWindowLengths) {
  const auto vad = scripted_vad({});
  std::vector<float> frame(FRAME);
  try {
    vad->predict(frame);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Silero VAD expects 512 samples, got 480");
  }
}

TEST(SileroVadStateMachine, ForcedCutIsLogged) {
  test::LogCapture logs("silero_vad");
  const auto vad = scripted_vad(script(0, 130));
  std::size_t pos = 0;
  ASSERT_EQ(feed_ramp(*vad, 130 * W, pos).size(), 1u);
  EXPECT_TRUE(logs.contains("info|Forced chunk boundary at max_speech=4.0s"));
}

// The scenarios both chunkers share, run against each of them: the energy chunker, which
// judges each 480-sample frame by its level, and the neural one, which judges 512-sample
// windows (fed in 480-sample frames) by its model's probability, scripted here.

// How a window scores against the chunker's speech threshold.
enum class Score { SILENCE, SPEECH, AT_THRESHOLD, ABOVE_THRESHOLD };

struct EnergyKind {
  static constexpr std::size_t WINDOW = 480;  // samples judged at once
  static constexpr std::size_t FRAME = 480;   // samples per process_frame call
  static constexpr std::size_t RING = 11;     // pre-speech windows kept (300 ms)
  // Silent windows that close a piece at 200 and 500 ms.
  static constexpr std::size_t CLOSING_200MS = 7, CLOSING_500MS = 17;
  static constexpr bool REPORTS_ACTIVE_BUFFER = false;

  static std::unique_ptr<VoiceChunker> make(const std::vector<Score>&, int min_silence_ms) {
    VoiceActivityDetectorOptions o;
    o.silence_threshold = 0.25;  // exactly representable, so a level can sit right on it
    o.min_silence_ms = min_silence_ms;
    return std::make_unique<VoiceActivityDetector>(o);
  }
  // A constant level per window, different for neighbouring windows, so that a piece's
  // samples show which windows it holds.
  static float sample(Score score, std::size_t window, std::size_t /*position*/) {
    switch (score) {
      case Score::SILENCE: return 0.0001f * static_cast<float>(1 + window % 50);
      case Score::SPEECH: return 0.3f + 0.001f * static_cast<float>(window % 50);
      case Score::AT_THRESHOLD: return 0.25f;
      case Score::ABOVE_THRESHOLD: return 0.26f;
    }
    return 0.0f;
  }
};

struct NeuralKind {
  static constexpr std::size_t WINDOW = W;
  static constexpr std::size_t FRAME = 480;
  static constexpr std::size_t RING = 10;
  static constexpr std::size_t CLOSING_200MS = 7, CLOSING_500MS = 16;
  static constexpr bool REPORTS_ACTIVE_BUFFER = true;

  static std::unique_ptr<VoiceChunker> make(const std::vector<Score>& scores, int min_silence_ms) {
    std::vector<float> probabilities;
    for (const Score s : scores) {
      probabilities.push_back(s == Score::SPEECH ? 0.9f : s == Score::AT_THRESHOLD ? 0.5f : s == Score::ABOVE_THRESHOLD ? 0.51f : 0.0f);
    }
    SileroVADOptions o;
    o.min_silence_ms = min_silence_ms;
    return scripted_vad(std::move(probabilities), o);
  }
  // The model is scripted, so samples can simply be their own positions.
  static float sample(Score, std::size_t, std::size_t position) { return static_cast<float>(position); }
};

template <typename Kind>
class ChunkerScenario : public ::testing::Test {
 protected:
  static constexpr std::size_t WIN = Kind::WINDOW;

  // Builds the chunker for these windows and renders their samples.
  void start(std::vector<Score> windows, int min_silence_ms = 200) {
    vad_ = Kind::make(windows, min_silence_ms);
    for (std::size_t w = 0; w < windows.size(); ++w)
      for (std::size_t i = 0; i < WIN; ++i)
        stream_.push_back(Kind::sample(windows[w], w, w * WIN + i));
  }
  // Feeds the rendered samples up to the end of window `end`, in the kind's frames (the
  // last one shorter when needed), and returns the pieces in the order they came.
  std::vector<Emitted> feed_through(std::size_t end) {
    std::vector<Emitted> out;
    while (fed_ < end * WIN) {
      const std::size_t n = std::min(Kind::FRAME, end * WIN - fed_);
      auto piece = vad_->process_frame(std::span<const float>(stream_.data() + fed_, n));
      fed_ += n;
      if (piece)
        out.push_back({std::move(*piece), fed_});
    }
    return out;
  }
  // The piece holds exactly the samples of windows [first, end).
  void expect_windows(const AudioChunk& piece, std::size_t first, std::size_t end) const {
    ASSERT_EQ(piece.audio.size(), (end - first) * WIN);
    const auto from = stream_.begin() + static_cast<std::ptrdiff_t>(first * WIN);
    EXPECT_TRUE(std::equal(piece.audio.begin(), piece.audio.end(), from)) << "windows " << first << ".." << end;
  }
  // Nothing is collected: no piece to flush and, where the chunker reports it, no buffer.
  void expect_idle() {
    const auto active = vad_->active_buffer_samples();
    EXPECT_EQ(active.has_value(), Kind::REPORTS_ACTIVE_BUFFER);
    if (active)
      EXPECT_EQ(*active, 0u);
    EXPECT_FALSE(vad_->flush());
  }

  std::unique_ptr<VoiceChunker> vad_;
  std::vector<float> stream_;
  std::size_t fed_ = 0;
};

struct KindNames {
  template <typename Kind>
  static std::string GetName(int) {
    return std::is_same_v<Kind, EnergyKind> ? "Energy" : "Neural";
  }
};
using ChunkerKinds = ::testing::Types<EnergyKind, NeuralKind>;
TYPED_TEST_SUITE(ChunkerScenario, ChunkerKinds, KindNames);

std::vector<Score> windows(std::initializer_list<std::pair<Score, std::size_t>> runs) {
  std::vector<Score> out;
  for (const auto& [score, count] : runs)
    out.insert(out.end(), count, score);
  return out;
}

TYPED_TEST(ChunkerScenario, UtteranceThenSilenceGivesOnePaddedPiece) {
  // About 2 s of speech after 20 silent windows, then silence past the 500 ms that closes it.
  constexpr std::size_t speech = 63, closing = TypeParam::CLOSING_500MS, ring = TypeParam::RING;
  this->start(windows({{Score::SILENCE, 20}, {Score::SPEECH, speech}, {Score::SILENCE, closing + 3}}), 500);
  const auto out = this->feed_through(20 + speech + closing + 3);
  ASSERT_EQ(out.size(), 1u);
  // The ring's pre-speech windows, the speech and the closing silence, without a gap.
  this->expect_windows(out[0].chunk, 20 - ring, 20 + speech + closing);
  EXPECT_FALSE(out[0].chunk.is_final);
  EXPECT_EQ(out[0].chunk.chunk_id, 0);
  // Returned by the very call that completed the last closing window, not before.
  const std::size_t closed = (20 + speech + closing) * TypeParam::WINDOW;
  EXPECT_GE(out[0].fed, closed);
  EXPECT_LT(out[0].fed, closed + TypeParam::FRAME);
  this->expect_idle();
}

TYPED_TEST(ChunkerScenario, FlushReturnsTheOpenPieceOnce) {
  this->start(windows({{Score::SILENCE, 5}, {Score::SPEECH, 55}}));
  EXPECT_TRUE(this->feed_through(60).empty());
  if (const auto active = this->vad_->active_buffer_samples())
    EXPECT_EQ(*active, 60u * TypeParam::WINDOW);  // 5 ring windows + 55 speech windows
  const auto first = this->vad_->flush();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_final);
  this->expect_windows(*first, 0, 60);
  this->expect_idle();
}

TYPED_TEST(ChunkerScenario, SilenceOnlyGivesNothing) {
  this->start(windows({{Score::SILENCE, 100}}));  // about 3 s
  EXPECT_TRUE(this->feed_through(100).empty());
  this->expect_idle();
}

TYPED_TEST(ChunkerScenario, ScoreEqualToTheThresholdIsNotSpeech) {
  this->start(windows({{Score::AT_THRESHOLD, 40}, {Score::ABOVE_THRESHOLD, 1}}));
  EXPECT_TRUE(this->feed_through(40).empty());
  this->expect_idle();
  // Just above it is speech.
  EXPECT_TRUE(this->feed_through(41).empty());
  const auto piece = this->vad_->flush();
  ASSERT_TRUE(piece);
  this->expect_windows(*piece, 40 - TypeParam::RING, 41);
}

TYPED_TEST(ChunkerScenario, SpeechResumingBeforeTheSilenceEndsStaysOnePiece) {
  // A pause one window shorter than the 200 ms that closes a piece does not split it.
  constexpr std::size_t pause = TypeParam::CLOSING_200MS - 1, closing = TypeParam::CLOSING_200MS;
  this->start(windows({{Score::SILENCE, 12},
                       {Score::SPEECH, 30},
                       {Score::SILENCE, pause},
                       {Score::SPEECH, 30},
                       {Score::SILENCE, closing + 5}}));
  const std::size_t end = 12 + 30 + pause + 30 + closing;
  const auto out = this->feed_through(end + 5);
  ASSERT_EQ(out.size(), 1u);
  this->expect_windows(out[0].chunk, 12 - TypeParam::RING, end);
}

// A frame of constant level `a` (RMS = |a|).
std::vector<float> level_frame(float a) { return std::vector<float>(FRAME, a); }

TEST(VoiceActivityDetector, HasNoForcedCutAndFlushesOnce) {
  VoiceActivityDetector vad;
  EXPECT_EQ(vad.frame_samples(), 480u);
  EXPECT_EQ(vad.ring_capacity(), 11u);
  for (int i = 0; i < 400; ++i)  // 12 s
    ASSERT_FALSE(vad.process_frame(level_frame(0.1f)));
  const auto piece = vad.flush();
  ASSERT_TRUE(piece);
  EXPECT_TRUE(piece->is_final);
  EXPECT_EQ(piece->audio.size(), 400u * FRAME);
  EXPECT_FALSE(vad.flush());
}

TEST(LanguageTracker, FollowsTheSmoothingRules) {
  struct Step {
    const char* lang;
    double prob;
    const char* expected;
    double ema;
  };
  const std::vector<std::vector<Step>> cases = {
      // A weak guess right after reset: the average stays 0.5, the last confident language wins.
      {{"en", 0.5, "ru", 0.5}},
      // Confident guesses are taken as they are and remembered, whatever the language.
      {{"en", 0.9, "en", 0.34}, {"en", 0.5, "en", 0.404}},
      {{"de", 0.7, "de", 0.42}},
      // 0.6 is not confident; the average decides once it leaves 0.45..0.55.
      {{"en", 0.65, "en", 0.44}, {"ru", 0.6, "en", 0.504}, {"ru", 0.6, "en", 0.5424}, {"ru", 0.6, "ru", 0.56544}},
      // A weak English guess after confident Russian stays Russian.
      {{"ru", 0.9, "ru", 0.66}, {"en", 0.55, "ru", 0.576}},
      // Another language counts as 0.3 Russian evidence.
      {{"fr", 0.2, "en", 0.42}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    LanguageTracker t;
    for (const auto& s : cases[i]) {
      SCOPED_TRACE(::testing::Message() << "case " << i << " " << s.lang << " " << s.prob);
      EXPECT_EQ(t.get_language(s.lang, s.prob), s.expected);
      EXPECT_NEAR(t.ema_ru(), s.ema, 1e-12);
    }
  }
  LanguageTracker t;
  t.get_language("en", 0.95);
  EXPECT_EQ(t.last_confident_lang(), "en");
  t.reset();
  EXPECT_EQ(t.ema_ru(), 0.5);
  EXPECT_EQ(t.last_confident_lang(), "ru");
}

TEST(SileroLocate, FollowsTheLookupOrder) {
  test::TempDir tmp;
  const fs::path assets = tmp / "assets", mirror = tmp / "mirror";
  fs::create_directories(assets);
  fs::create_directories(mirror);
  std::vector<std::string> calls;
  SileroLocateOptions o;
  o.asset_dirs = {assets};
  o.mirror_model_path = [&](const std::string& repo) -> std::optional<fs::path> {
    calls.push_back("mirror " + repo);
    return mirror;
  };
  o.hub_download = [&](const std::string& repo, const std::string& file) -> fs::path {
    calls.push_back("hub " + repo + " " + file);
    return tmp / "hub" / file;
  };
  EXPECT_EQ(locate_silero_model(o), tmp / "hub" / "silero_vad.onnx");
  EXPECT_EQ(calls, (std::vector<std::string>{"mirror snakers4/silero-vad", "hub snakers4/silero-vad silero_vad.onnx"}));

  test::write_text(mirror / "silero_vad_v6.onnx", "x");
  EXPECT_EQ(locate_silero_model(o), mirror / "silero_vad_v6.onnx");
  test::write_text(mirror / "silero_vad.onnx", "x");
  EXPECT_EQ(locate_silero_model(o), mirror / "silero_vad.onnx");

  test::write_text(assets / "silero_vad.onnx", "x");
  EXPECT_EQ(locate_silero_model(o), assets / "silero_vad.onnx");
  test::write_text(assets / "silero_vad_v6.onnx", "x");
  calls.clear();
  EXPECT_EQ(locate_silero_model(o), assets / "silero_vad_v6.onnx");
  EXPECT_TRUE(calls.empty());
}

TEST(SileroLocate, MirrorFailureIsSilentAndHubFailureIsReported) {
  test::TempDir tmp;
  SileroLocateOptions o;
  o.asset_dirs = {tmp.path()};
  o.mirror_model_path = [](const std::string&) -> std::optional<fs::path> { throw std::runtime_error("broken"); };
  o.hub_download = [](const std::string&, const std::string&) -> fs::path { throw std::runtime_error("offline"); };
  try {
    locate_silero_model(o);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not locate silero_vad ONNX model: offline");
  }
}

TEST(SileroLocate, TheBuildShipsTheModelInTheProgramAssetFolder) {
  const fs::path shipped = fs::path(DELVANOOK_BINARY_DIR) / "bin" / "assets";
  SileroLocateOptions o;
  o.asset_dirs = {shipped};
  EXPECT_EQ(locate_silero_model(o), shipped / "silero_vad_v6.onnx");
}

TEST(SileroModel, RejectsAModelOfAnotherContract) {
  test::LogCapture logs("silero_vad");
  SileroVADOptions o;
  o.model_path = fs::path(DELVANOOK_THIRD_PARTY_DIR) / "models" / "keyword" / "melspectrogram.onnx";
  try {
    SileroVAD vad(o);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unexpected Silero VAD ONNX inputs: {'input'} (expected {'input', 'h', 'c'})");
  }
  EXPECT_TRUE(logs.contains("error|Failed to load Silero VAD ONNX: Unexpected"));
}

TEST(SileroModel, StepsOnSilenceAndStartsOverAfterReset) {
  for (const char* file : {"silero_vad_v5.onnx", "silero_vad_legacy.onnx"}) {
    SCOPED_TRACE(file);
    SileroModel model(silero_dir() / file);
    EXPECT_EQ(model.uses_hc_state(), std::string(file).find("legacy") != std::string::npos);
    const auto speech = test::speech_tools_available() ? test::speak("hello there") : std::vector<float>(W * 8, 0.3f);
    std::vector<float> first;
    for (std::size_t i = 0; i + W <= std::min<std::size_t>(speech.size(), 8 * W); i += W)
      first.push_back(model.step(std::span<const float>(speech.data() + i, W)));
    model.reset();
    for (std::size_t i = 0; i < first.size(); ++i)
      EXPECT_FLOAT_EQ(model.step(std::span<const float>(speech.data() + i * W, W)), first[i]) << i;
    const std::vector<float> silence(W, 0.0f);
    model.reset();
    EXPECT_LT(model.step(silence), 0.1f);
  }
}

// Synthesised sentences separated by silences of known length, fed frame by frame.
class SileroOnSpeech : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!test::speech_tools_available())
      GTEST_SKIP() << "espeak-ng and sox are needed";
  }
  SileroVADOptions options() const {
    SileroVADOptions o;
    o.model_path = silero_dir() / GetParam();
    return o;
  }
};

TEST_P(SileroOnSpeech, FindsEachSentenceWithItsPaddingAndSilence) {
  const std::vector<std::string> sentences = {"The quick brown fox jumps over the lazy dog",
                                              "Please open the settings window", "Thank you very much"};
  std::vector<float> audio;
  test::append_silence(audio, 16000);
  struct Expected {
    std::size_t start, end;
  };
  std::vector<Expected> expected;
  for (const auto& s : sentences) {
    const auto speech = test::speak(s);
    const auto [b, e] = test::audible_span(speech);
    // A piece starts at most 10 windows before the onset window and ends once
    // the minimum silence (3200 samples, 7 windows) after the last speech window has passed.
    const std::size_t onset = audio.size() + b, offset = audio.size() + e;
    expected.push_back({onset - std::min<std::size_t>(onset, 10 * W), offset + 3200});
    audio.insert(audio.end(), speech.begin() + static_cast<std::ptrdiff_t>(b), speech.begin() + static_cast<std::ptrdiff_t>(e));
    test::append_silence(audio, 16000);
    // Keep the next sentence's start from its own espeak-ng lead-in.
  }
  SileroVAD vad(options());
  std::size_t fed = 0;
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (std::size_t pos = 0; pos + FRAME <= audio.size(); pos += FRAME) {
    fed += FRAME;
    if (auto c = vad.process_frame(std::span<const float>(audio.data() + pos, FRAME))) {
      const std::size_t end = fed - vad.pending_samples();
      found.emplace_back(end - c->audio.size(), end);
    }
  }
  EXPECT_FALSE(vad.flush());
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "sentence " << i << ": found " << found[i].first << ".." << found[i].second
                                      << ", expected " << expected[i].start << ".." << expected[i].end);
    // One window step for the model's onset judgement plus the window alignment
    // of the piece edges; at the end the models hear quiet word endings (below
    // the amplitude the expected span is measured with) up to 80 ms longer.
    EXPECT_NEAR(static_cast<double>(found[i].first), static_cast<double>(expected[i].start), 2.0 * W);
    EXPECT_NEAR(static_cast<double>(found[i].second), static_cast<double>(expected[i].end), 3.0 * W);
  }
}

TEST_P(SileroOnSpeech, CutsTenSecondsOfContinuousSpeechEvery64000Samples) {
  std::vector<float> audio;
  while (audio.size() < 10 * 16000) {
    const auto s = test::speak("one two three four five six seven eight nine ten eleven twelve", "en-us", 200);
    const auto [b, e] = test::audible_span(s);
    audio.insert(audio.end(), s.begin() + static_cast<std::ptrdiff_t>(b), s.begin() + static_cast<std::ptrdiff_t>(e));
  }
  SileroVADOptions o = options();
  o.min_silence_ms = 600;  // espeak-ng's pauses between words are not the end of an utterance
  SileroVAD vad(o);
  std::vector<std::size_t> sizes;
  for (std::size_t pos = 0; pos + FRAME <= audio.size(); pos += FRAME)
    if (auto c = vad.process_frame(std::span<const float>(audio.data() + pos, FRAME)))
      sizes.push_back(c->audio.size());
  ASSERT_GE(sizes.size(), 2u);
  for (const auto n : sizes)
    EXPECT_EQ(n, 64000u);
  const auto rest = vad.flush();
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->is_final);
  EXPECT_FALSE(vad.flush());
  EXPECT_EQ(vad.get_active_buffer_samples(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Models, SileroOnSpeech,
                         ::testing::Values("silero_vad_v5.onnx", "silero_vad_v6.onnx", "silero_vad_legacy.onnx"),
                         [](const auto& info) {
                           const std::string n = info.param;
                           return n.substr(11, n.size() - 16);
                         });

}  // namespace
}  // namespace delvanook
