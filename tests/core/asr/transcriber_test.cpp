/*
 * Drives Transcriber with a scripted engine instead of a real model, so the tests see which
 * options reach a decode and what becomes of the segments it returns. Harness builds the
 * transcriber around a factory that records each load request and then hands out the engine the
 * harness holds at that moment. A typical test loads a model, sets the engine's scripted answer,
 * runs a transcription and then reads the recorded calls or the result. Loading comes first
 * because an unloaded transcriber reports a failure or a default instead of decoding. The tests at
 * the end run real Silero model files and are skipped when those are absent.
 */
#include "core/asr/transcriber.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "engine/whisper/model_file.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Compared as a whole string, so a change to the built-in English prompt, even in punctuation, has
// to be repeated here.
const std::string EN_PROMPT =
    "Transcription of spoken English. Proper punctuation, commas, capitalization. Terms: Python, Docker, pytest, "
    "GitHub, JavaScript.";
const std::string RU_PROMPT =
    "Транскрипция устной речи на русском языке. Точки, запятые, заглавные буквы. Термины: Python, Docker, pytest, "
    "GitHub, JavaScript, Kubernetes, API, REST, JSON, pipeline, commit.";

// The default scores pass the segment gate: -0.2 is above its -1.0 log-probability limit, 1.2 is
// under the 2.4 compression ratio and 0.01 is far from the 0.6 no-speech level. A test therefore
// passes just the values it wants to vary.
Segment seg(std::string text, double lp = -0.2, double cr = 1.2, double nsp = 0.01, double start = 0.0,
            double end = 1.0) {
  Segment s;
  s.text = std::move(text);
  s.avg_logprob = lp;
  s.compression_ratio = cr;
  s.no_speech_prob = nsp;
  s.start = start;
  s.end = end;
  return s;
}

// A scripted engine: `respond` decides each decode; every call is recorded.
class FakeEngine final : public SpeechEngine {
 public:
  // Keeps the sample count and a copy of the options but not the audio, because the span may point
  // at a buffer that is gone by the time a test looks.
  struct Call {
    std::size_t samples;
    DecodingOptions options;
  };
  // Called without the mutex held, so it must be set before decoding threads start. When it is
  // empty, a decode yields the single segment " Hello.".
  std::function<EngineOutput(std::span<const float>, const DecodingOptions&)> respond;
  std::vector<LanguageProbability> ranked;

  EngineOutput transcribe(std::span<const float> audio, const DecodingOptions& options,
                          const SegmentSink& on_segment) override {
    {
      // The lock covers the recording alone. A script that blocks therefore doesn't hold up other
      // decodes or calls(), and a decode whose script throws has already been counted.
      std::lock_guard lock(mutex_);
      calls_.push_back({audio.size(), options});
    }
    EngineOutput out;
    if (respond)
      out = respond(audio, options);
    else
      out.segments = {seg(" Hello.")};
    // A script that leaves the language blank gets the requested one back, or "en" when none was
    // requested, so tests about text don't have to fill it in.
    if (out.info.language.empty())
      out.info.language = options.language.value_or("en");
    // Segments reach the sink in order once the whole script has run, and are returned as well. A
    // streaming caller and a plain one thus see the same list.
    for (const auto& s : out.segments)
      if (on_segment)
        on_segment(s);
    return out;
  }
  std::vector<LanguageProbability> detect_language(std::span<const float> audio) override {
    std::lock_guard lock(mutex_);
    detect_samples_.push_back(audio.size());
    return ranked;
  }
  // Returns a copy made under the lock, so the caller can index it while other threads are still
  // decoding.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::size_t> detect_samples() const {
    std::lock_guard lock(mutex_);
    return detect_samples_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::size_t> detect_samples_;
};

// The factory lambda captures this, so a Harness must stay at the address where it was built. The
// transcriber is declared last and is therefore destroyed first, while the members its factory
// refers to still exist.
struct Harness {
  // Read by the factory at load time. Assigning another engine here affects the next load, while
  // models already loaded keep the engine they were given.
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::vector<EngineLoadOptions> loads;
  // Runs after the request has been recorded, so a check that throws imitates a failed load that
  // still shows up in loads.
  std::function<void(const EngineLoadOptions&)> load_check;
  std::unique_ptr<Transcriber> transcriber;

  explicit Harness(Device device = Device::cpu, std::string size = "base", std::filesystem::path resources = {}) {
    TranscriberOptions o;
    o.model_size = std::move(size);
    o.device = device;
    o.resource_dir = std::move(resources);
    // Fixed so that the expected thread count doesn't depend on the machine running the test: the
    // CPU reload below expects 16 threads from these 32 processors.
    o.logical_processors = 32;
    o.has_cyrillic_tech_terms = [](const std::string& t) { return t.find("питон") != std::string::npos; };
    o.engine_factory = [this](const EngineLoadOptions& l) -> std::shared_ptr<SpeechEngine> {
      loads.push_back(l);
      if (load_check)
        load_check(l);
      return engine;
    };
    transcriber = std::make_unique<Transcriber>(o);
  }
  Transcriber& t() { return *transcriber; }
  // Needs at least one recorded decode, since back() on an empty vector is undefined. The options
  // are copied out before the temporary vector goes away.
  DecodingOptions last_options() const { return engine->calls().back().options; }
};

// One second of audio at 16 kHz. The fake engine ignores the content, so the constant value merely
// has to be non-empty input.
const std::vector<float> AUDIO(16000, 0.1f);

// The missing model is reported by a result with a user-facing message, not by an exception. Once
// a model is loaded, empty audio gives the same error as audio without speech.
TEST(Transcriber, NotLoadedAndEmptyAudioFail) {
  Harness h;
  auto r = h.t().transcribe(AUDIO);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, TranscriptionError::MODEL_LOAD_FAILED);
  EXPECT_EQ(r.error_message, "Failed to load speech model. Please restart the app.");
  ASSERT_TRUE(h.t().load_model().ok());
  r = h.t().transcribe({});
  EXPECT_EQ(r.error, TranscriptionError::EMPTY_RESULT);
  EXPECT_EQ(r.error_message, "No speech detected. Please try again.");
}

// The order here is compression ratio, log probability, no-speech probability, whereas seg() takes
// the log probability first. Swapping them would still compile.
struct GateCase {
  double cr, lp, nsp;
  bool kept;
};

class SegmentGate : public ::testing::TestWithParam<GateCase> {};

// The first segment passes in each case, so the transcription succeeds either way and the text
// alone tells whether the second was dropped. The average covers kept segments: with -1.0 kept it
// is (-0.1 - 1.0) / 2 = -0.55, otherwise it stays -0.1.
TEST_P(SegmentGate, DropsSegmentsAtTheBoundaries) {
  const auto c = GetParam();
  Harness h;
  ASSERT_TRUE(h.t().load_model().ok());
  h.engine->respond = [&](auto, const auto&) {
    EngineOutput o;
    o.segments = {seg(" First.", -0.1), seg(" second", c.lp, c.cr, c.nsp)};
    o.info.language_probability = 0.9;
    return o;
  };
  const auto r = h.t().transcribe(AUDIO, std::string("en"));
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.text, c.kept ? "First. second" : "First.");
  EXPECT_DOUBLE_EQ(r.avg_logprob, c.kept ? (-0.1 + c.lp) / 2 : -0.1);
  EXPECT_DOUBLE_EQ(r.language_probability, 0.9);
  EXPECT_EQ(r.detected_language, "en");
}

// Values on a limit are kept: 2.4 passes and 2.5 fails, -1.0 passes and -1.01 fails. A high
// no-speech probability needs a weak score beside it to drop a segment: 0.7 is kept with -0.4 but
// dropped with -0.6, and 0.6 is kept even with -0.6.
INSTANTIATE_TEST_SUITE_P(Boundaries, SegmentGate,
                         ::testing::Values(GateCase{2.5, -0.1, 0.0, false}, GateCase{2.4, -0.1, 0.0, true},
                                           GateCase{1.0, -1.0, 0.0, true}, GateCase{1.0, -1.01, 0.0, false},
                                           GateCase{1.0, -0.4, 0.7, true}, GateCase{1.0, -0.6, 0.7, false},
                                           GateCase{1.0, -0.6, 0.6, true}));

// The second list loses " x" to its log probability and " y" to its compression ratio of 3.0,
// which leaves the same outcome as no segments at all. The detected language is still reported
// with the failure.
TEST(Transcriber, NoSegmentsOrAllDroppedIsEmptyResult) {
  Harness h;
  ASSERT_TRUE(h.t().load_model().ok());
  for (const auto& segments : {std::vector<Segment>{}, std::vector<Segment>{seg(" x", -2.0), seg(" y", -0.1, 3.0)}}) {
    h.engine->respond = [&](auto, const auto&) {
      EngineOutput o;
      o.segments = segments;
      o.info.language = "ru";
      return o;
    };
    const auto r = h.t().transcribe(AUDIO);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, TranscriptionError::EMPTY_RESULT);
    EXPECT_EQ(r.error_message, "No speech detected. Please try again.");
    EXPECT_EQ(r.detected_language, "ru");
  }
}

// Translate mode fixes the source language to Russian, so the prompt is the Russian one although
// the output is a translation.
TEST(Transcriber, RuEnModeTranslatesRussianWithTheRussianPrompt) {
  Harness h;
  ASSERT_TRUE(h.t().load_model().ok());
  h.t().transcribe_with_mode(AUDIO, LanguageMode::translate);
  const auto o = h.last_options();
  EXPECT_EQ(o.language, "ru");
  EXPECT_EQ(o.task, Task::translate);
  EXPECT_EQ(o.initial_prompt, RU_PROMPT);
  EXPECT_EQ(o.beam_size, 5);
  EXPECT_EQ(o.repetition_penalty, 1.2f);
  EXPECT_TRUE(o.vad_filter);
  EXPECT_EQ(o.vad_min_silence_duration_ms, 500);
  EXPECT_EQ(o.vad_speech_pad_ms, 200);
}

// The speed comes from a single greedy pass: one beam, one candidate and one temperature, which
// leaves no hotter temperature to retry at. Patience and the prompt reset belong to beam search
// and to that retrying, so they must be unset, not merely zero.
TEST(Transcriber, CpuFastDropsBeamSearchFallbackAndTimestamps) {
  Harness h;
  ASSERT_TRUE(h.t().load_model().ok());
  h.t().transcribe_with_mode(AUDIO, LanguageMode::en, std::nullopt, false, QualityMode::cpu_fast);
  const auto o = h.last_options();
  EXPECT_EQ(o.without_timestamps, true);
  EXPECT_EQ(o.beam_size, 1);
  EXPECT_EQ(o.best_of, 1);
  EXPECT_THAT(o.temperature, ElementsAre(0.0f));
  EXPECT_FALSE(o.patience.has_value());
  EXPECT_FALSE(o.prompt_reset_on_temperature.has_value());
  EXPECT_FALSE(o.vad_filter);
  EXPECT_FALSE(o.vad_min_silence_duration_ms.has_value());
}

// Mixed speech must not be pinned to one language, so the language stays unset and a short list of
// terms replaces the full prompt. Auto-detect leaves the language open too but sends no prompt,
// which is what tells the two modes apart here.
TEST(Transcriber, MixedModeUsesTheMultilingualSet) {
  Harness h;
  ASSERT_TRUE(h.t().load_model().ok());
  h.t().transcribe_with_mode(AUDIO, LanguageMode::ru_en);
  const auto o = h.last_options();
  EXPECT_FALSE(o.language.has_value());
  EXPECT_EQ(o.initial_prompt, "Python, Docker, pytest, GitHub, pipeline.");
  EXPECT_EQ(o.condition_on_previous_text, false);
  EXPECT_FALSE(o.repetition_penalty.has_value());
  EXPECT_FALSE(o.no_repeat_ngram_size.has_value());
  EXPECT_EQ(o.vad_min_silence_duration_ms, 300);
  EXPECT_EQ(o.vad_speech_pad_ms, 100);
  h.t().transcribe_with_mode(AUDIO, LanguageMode::auto_detect);
  EXPECT_FALSE(h.last_options().initial_prompt.has_value());
  EXPECT_FALSE(h.last_options().language.has_value());
}

// Of 25 terms, T1 to T20 survive, and the same joined string feeds both the hotwords and the
// prompt. A mode with its own prompt puts the term sentence after it; auto-detect sends that
// sentence alone.
TEST(Transcriber, OnlyTheFirstTwentyVocabularyTermsAreUsed) {
  Harness h;
  ASSERT_TRUE(h.t().load_model().ok());
  std::vector<std::string> terms;
  for (int i = 1; i <= 25; ++i)
    terms.push_back("T" + std::to_string(i));
  h.t().transcribe_with_mode(AUDIO, LanguageMode::auto_detect, terms);
  auto o = h.last_options();
  std::string expected;
  // Builds "T1, T2, ..., T20" with no leading or trailing separator, because the result is
  // compared exactly.
  for (int i = 1; i <= 20; ++i)
    expected += (i > 1 ? ", T" : "T") + std::to_string(i);
  EXPECT_EQ(o.hotwords, expected);
  EXPECT_EQ(o.initial_prompt, "Термины: " + expected + ".");
  h.t().transcribe_with_mode(AUDIO, LanguageMode::en, terms);
  EXPECT_EQ(h.last_options().initial_prompt, EN_PROMPT + " Термины: " + expected + ".");
  // Later plain decodes keep the stored vocabulary; a mode call without a list clears it.
  h.t().transcribe(AUDIO);
  EXPECT_EQ(h.last_options().hotwords, expected);
  h.t().transcribe_with_mode(AUDIO, LanguageMode::auto_detect);
  EXPECT_FALSE(h.last_options().hotwords.has_value());
}

// The context is trimmed, then joined in front of the mode's prompt with one space. The second
// decode shows that it was taken, not just read: the prompt is back to the plain one.
TEST(Transcriber, PromptContextIsConsumedByOneDecode) {
  Harness h;
  ASSERT_TRUE(h.t().load_model().ok());
  h.t().set_prompt_context("  the end of the live text  ");
  h.t().transcribe_with_mode(AUDIO, LanguageMode::en);
  EXPECT_EQ(h.last_options().initial_prompt, "the end of the live text " + EN_PROMPT);
  EXPECT_EQ(h.t().prompt_context(), "");
  h.t().transcribe_with_mode(AUDIO, LanguageMode::en);
  EXPECT_EQ(h.last_options().initial_prompt, EN_PROMPT);
}

// Reading and clearing the context must be one atomic step. If two decodes could both read it
// before either cleared it, the total below would exceed 20; if it got lost, the total would fall
// short.
TEST(Transcriber, ConcurrentDecodesConsumeTheContextExactlyOnce) {
  Harness h;
  ASSERT_TRUE(h.t().load_model().ok());
  // All four threads are joined before the next context is set, so a round can't overwrite a
  // context that is still waiting. 20 rounds of 4 decodes give the 80 calls expected below.
  for (int round = 0; round < 20; ++round) {
    h.t().set_prompt_context("ctx");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] { h.t().transcribe(AUDIO); });
    for (auto& t : threads)
      t.join();
  }
  int with_context = 0;
  // A plain decode here adds no prompt of its own, so the prompt equals "ctx" exactly in the
  // decode that took the context and differs in the others.
  for (const auto& c : h.engine->calls())
    with_context += c.options.initial_prompt == std::optional<std::string>("ctx");
  EXPECT_EQ(with_context, 20);
  EXPECT_EQ(h.engine->calls().size(), 80u);
}

TEST(Transcriber, ASwappedModelStaysAliveUntilItsDecodeEnds) {
  Harness h;
  ASSERT_TRUE(h.t().load_model().ok());
  // A weak pointer watches the engine's lifetime without extending it.
  std::weak_ptr<FakeEngine> old = h.engine;
  std::atomic<bool> inside{false}, release{false};
  // Holds the decode inside the old engine until the test releases it, so the swap is certain to
  // happen in the middle of a decode.
  h.engine->respond = [&](auto, const auto&) {
    inside = true;
    while (!release)
      std::this_thread::yield();
    EngineOutput o;
    o.segments = {seg(" old model")};
    return o;
  };
  TranscriptionResult result;
  std::thread decode([&] { result = h.t().transcribe(AUDIO); });
  while (!inside)
    std::this_thread::yield();
  h.t().set_engine(std::make_shared<FakeEngine>());
  // The harness owns a reference too. Unless it is dropped, the engine would stay alive regardless
  // of what the transcriber does, and the check after the join would fail.
  h.engine.reset();
  EXPECT_FALSE(old.expired());
  // Must come before the join, because the scripted decode spins until it sees this flag. The
  // result is written by that thread and so is read only after the join.
  release = true;
  decode.join();
  EXPECT_EQ(result.text, "old model");
  EXPECT_TRUE(old.expired());
}

// With no model loaded the answer is Russian with probability 0, not an error.
TEST(Transcriber, DetectLanguagePrefersAnAllowedLanguage) {
  Harness h;
  EXPECT_EQ(h.t().detect_language(AUDIO), (std::pair<std::string, double>{"ru", 0.0}));
  ASSERT_TRUE(h.t().load_model().ok());
  h.engine->ranked = {{"fr", 0.6f}, {"en", 0.25f}, {"ru", 0.15f}};
  const std::vector<float> long_audio(40 * 16000, 0.1f);
  // The best-ranked language on the list wins, not the first one listed: "en" at 0.25 beats "ru"
  // at 0.15, and "fr" is passed over despite its 0.6.
  auto [lang, p] = h.t().detect_language(long_audio, 30.0, 0.5, std::vector<std::string>{"ru", "en"});
  EXPECT_EQ(lang, "en");
  EXPECT_FLOAT_EQ(static_cast<float>(p), 0.25f);
  std::tie(lang, p) = h.t().detect_language(long_audio);
  EXPECT_EQ(lang, "fr");
  // The 40 s recording is cut to 30 s, or 480000 samples, whether the limit is passed or left at
  // its default. Having two entries also shows that the call before loading didn't reach the
  // engine.
  EXPECT_THAT(h.engine->detect_samples(), ElementsAre(30u * 16000, 30u * 16000));
  // When none of the allowed languages is ranked, the overall best is returned instead of nothing.
  std::tie(lang, p) = h.t().detect_language(long_audio, 30.0, 0.5, std::vector<std::string>{"de"});
  EXPECT_EQ(lang, "fr");
}

// Loud audio with 500 ms pauses at the given seconds.
std::vector<float> speech_with_pauses(double seconds, std::vector<double> pauses) {
  // fill_n doesn't check the end of the vector, so a pause has to start at least 8000 samples
  // before it.
  std::vector<float> a(static_cast<std::size_t>(seconds * 16000), 0.3f);
  for (const double p : pauses)
    std::fill_n(a.begin() + static_cast<std::ptrdiff_t>(p * 16000), 8000, 0.0f);
  return a;
}

TEST(Transcriber, MixedStreamingSplitsOnlyAudioLongerThanThirtySeconds) {
  Harness h;
  ASSERT_TRUE(h.t().load_model().ok());
  // Counts decodes across both streaming calls, so the second call starts at piece2. Odd decodes
  // report Russian and even ones English.
  int n = 0;
  h.engine->respond = [&](auto, const auto&) {
    EngineOutput o;
    o.segments = {seg(" piece" + std::to_string(++n))};
    o.info.language = n % 2 ? "ru" : "en";
    return o;
  };
  std::vector<std::pair<std::string, std::string>> seen;
  auto r = h.t().transcribe_streaming_with_mode(speech_with_pauses(25, {10}), LanguageMode::ru_en, std::nullopt,
                                                [&](const auto& a, const auto& b) { seen.emplace_back(a, b); });
  // The 25 s recording contains a usable pause at 10 s and is still decoded in one go, so length
  // decides first and pauses matter afterwards.
  ASSERT_EQ(h.engine->calls().size(), 1u);
  EXPECT_EQ(h.engine->calls()[0].samples, 25u * 16000);
  EXPECT_TRUE(h.engine->calls()[0].options.vad_filter);
  EXPECT_EQ(r.text, "piece1");
  EXPECT_EQ(r.detected_language, "multilingual (ru)");

  seen.clear();
  r = h.t().transcribe_streaming_with_mode(speech_with_pauses(40, {12, 27}), LanguageMode::ru_en, std::nullopt,
                                           [&](const auto& a, const auto& b) { seen.emplace_back(a, b); });
  const auto calls = h.engine->calls();
  // One call remains from the first recording, so the pieces of the second begin at index 1. Its
  // cuts fall at samples 196000 and 436000, which gives pieces of 196000, 240000 and 204000
  // samples, together the full 640000.
  ASSERT_EQ(calls.size(), 4u);
  // Cuts in the middle of each 8000-sample pause.
  EXPECT_EQ(calls[1].samples, 12u * 16000 + 4000);
  EXPECT_EQ(calls[2].samples, 15u * 16000);
  EXPECT_EQ(calls[3].samples, 13u * 16000 - 4000);
  EXPECT_EQ(r.text, "piece2 piece3 piece4");
  // The three pieces report en, ru, en, and the repeated language is listed once.
  EXPECT_EQ(r.detected_language, "multilingual (en, ru)");
  // For a split recording the callback gets the trimmed text of a piece and the text joined so
  // far, so the last report carries the complete result.
  EXPECT_EQ(seen.back(), (std::pair<std::string, std::string>{"piece4", "piece2 piece3 piece4"}));
}

struct SplitCase {
  const char* name;
  std::vector<float> audio;
  std::vector<std::size_t> sizes;
};

// Builds audio from runs of a sample count and a value, which lets the table below spell out pause
// lengths to the sample.
std::vector<float> pattern(std::initializer_list<std::pair<std::size_t, float>> runs) {
  std::vector<float> v;
  for (const auto& [n, x] : runs)
    v.insert(v.end(), n, x);
  return v;
}

// The piece sizes always add up to the input length, since the silence is shared between
// neighbours and not removed.
TEST(SplitOnSilence, CutsInThePauseMiddleWithMinimumPieces) {
  // A pause counts from 6400 samples, or 0.4 s; 6399 is ignored. The cut falls at 10000 + 3200 =
  // 13200. A cut at 1000 + 3200 = 4200 would leave too short a first piece and isn't made, and a
  // tail of 3200 + 3000 = 6200 is joined to the piece before it. Silence that runs to the end has
  // no speech after it to split off.
  const std::vector<SplitCase> cases = {
      {"no_pause", pattern({{20000, 0.5f}}), {20000}},
      {"short_pause_ignored", pattern({{10000, 0.5f}, {6399, 0.0f}, {10000, 0.5f}}), {26399}},
      {"cut_in_middle", pattern({{10000, 0.5f}, {6400, 0.0f}, {10000, 0.5f}}), {13200, 13200}},
      {"first_piece_too_short", pattern({{1000, 0.5f}, {6400, 0.0f}, {10000, 0.5f}}), {17400}},
      {"short_tail_joins_last", pattern({{10000, 0.5f}, {6400, 0.0f}, {3000, 0.5f}}), {19400}},
      {"trailing_silence_proposes_nothing", pattern({{10000, 0.5f}, {9000, 0.0f}}), {19000}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> sizes;
    for (const auto& piece : split_on_silence(c.audio))
      sizes.push_back(piece.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

TEST(Transcriber, GpuErrorSwitchesToCpuForGood) {
  Harness h(Device::cuda);
  ASSERT_TRUE(h.t().load_model().ok());
  EXPECT_TRUE(h.t().is_using_gpu());
  EXPECT_EQ(h.loads.back().device, Device::cuda);
  EXPECT_EQ(h.loads.back().compute_type, ComputeType::int8_float16);
  // The CPU reload receives the same fake engine, so the failure has to happen once only;
  // otherwise the retry would fail as well.
  bool fail = true;
  h.engine->respond = [&](auto, const auto&) {
    if (fail) {
      fail = false;
      throw StatusError("device memory exhausted", ErrorKind::out_of_memory);
    }
    EngineOutput o;
    o.segments = {seg(" Recovered.")};
    return o;
  };
  const auto r = h.t().transcribe(AUDIO, std::string("en"));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.text, "Recovered.");
  EXPECT_FALSE(h.t().is_using_gpu());
  EXPECT_EQ(h.loads.back().device, Device::cpu);
  EXPECT_EQ(h.loads.back().compute_type, ComputeType::int8);
  // Half of the 32 logical processors set in the harness.
  EXPECT_EQ(h.loads.back().cpu_threads, 16);
  // Loading again must not go back to the GPU, although the transcriber was created for it: after
  // a fallback the CPU choice sticks.
  ASSERT_TRUE(h.t().load_model().ok());
  EXPECT_EQ(h.loads.back().device, Device::cpu);
}

struct DecodeFailureCase {
  const char* name;
  std::function<void()> raise;
  bool falls_back;
};

// Whether a decode failure on the GPU reloads on the CPU depends on its kind
// alone: a message that merely mentions the GPU or memory changes nothing.
TEST(Transcriber, CpuFallbackIsChosenByTheDecodeErrorKind) {
  // The kinds and messages are deliberately at odds: "CUDA out of memory" with the kind failed
  // stays on the GPU, while a bare library name with not_found moves to the CPU. std::bad_alloc
  // carries no kind and is treated as running out of memory.
  const std::vector<DecodeFailureCase> cases = {
      {"out_of_memory", [] { throw StatusError("allocation failed", ErrorKind::out_of_memory); }, true},
      {"bad_alloc", [] { throw std::bad_alloc(); }, true},
      {"gpu_unavailable", [] { throw StatusError("runtime error 999", ErrorKind::unavailable); }, true},
      {"gpu_library_missing", [] { throw StatusError("libcublas.so.12", ErrorKind::not_found); }, true},
      {"engine_fault", [] { throw StatusError("CUDA out of memory", ErrorKind::failed); }, false},
      {"plain_exception", [] { throw std::runtime_error("cudnn: out of memory"); }, false},
  };
  for (const auto& c : cases) {
    // A fresh harness per case, because a fallback is permanent and would put the following cases
    // on the CPU from the start.
    Harness h(Device::cuda);
    ASSERT_TRUE(h.t().load_model().ok());
    bool fail = true;
    h.engine->respond = [&](auto, const auto&) {
      if (fail) {
        fail = false;
        c.raise();
      }
      EngineOutput o;
      o.segments = {seg(" Recovered.")};
      return o;
    };
    const auto r = h.t().transcribe(AUDIO);
    EXPECT_EQ(r.success, c.falls_back) << c.name;
    EXPECT_EQ(h.t().is_using_gpu(), !c.falls_back) << c.name;
    EXPECT_EQ(h.loads.back().device, c.falls_back ? Device::cpu : Device::cuda) << c.name;
    if (!c.falls_back) {
      EXPECT_EQ(r.error, TranscriptionError::TRANSCRIPTION_FAILED) << c.name;
    }
  }

  // On the CPU there is nothing to fall back to.
  Harness cpu(Device::cpu);
  ASSERT_TRUE(cpu.t().load_model().ok());
  // The return type is spelled out because the body only throws: it would otherwise be deduced as
  // void, which doesn't fit the std::function.
  cpu.engine->respond = [&](auto, const auto&) -> EngineOutput {
    throw StatusError("allocation failed", ErrorKind::out_of_memory);
  };
  const auto r = cpu.t().transcribe(AUDIO);
  EXPECT_EQ(r.error, TranscriptionError::TRANSCRIPTION_FAILED);
  EXPECT_EQ(r.error_message, "Transcription failed: allocation failed");
  // A single load means that no reload was attempted after the failure.
  EXPECT_EQ(cpu.loads.size(), 1u);
}

// An ordinary exception ends this transcription with its own text behind a fixed prefix, and the
// GPU model stays in use for the next one.
TEST(Transcriber, OtherDecodeErrorsFailWithTheirText) {
  Harness h(Device::cuda);
  ASSERT_TRUE(h.t().load_model().ok());
  h.engine->respond = [&](auto, const auto&) -> EngineOutput { throw std::runtime_error("bad window"); };
  const auto r = h.t().transcribe(AUDIO);
  EXPECT_EQ(r.error, TranscriptionError::TRANSCRIPTION_FAILED);
  EXPECT_EQ(r.error_message, "Transcription failed: bad window");
  EXPECT_TRUE(h.t().is_using_gpu());
}

struct LoadFailureCase {
  const char* name;
  std::function<void()> raise;
  ErrorKind kind;
  std::string message;
};

// The user-facing text of a failed load follows the error's kind, never words
// in its message ("timeout" below must not read as a network failure).
TEST(Transcriber, LoadFailureTextIsChosenByKind) {
  // Texts without a special wording pass the original message on, and a WhisperError built without
  // a kind counts as failed. The name 'base' in the memory message is the harness's default model
  // size.
  const std::vector<LoadFailureCase> cases = {
      {"network", [] { throw StatusError("reset by peer", ErrorKind::network); }, ErrorKind::network,
       "Network error loading model. Check internet connection or switch to GigaAM backend."},
      {"not_found", [] { throw WhisperError("model folder x not found", ErrorKind::not_found); },
       ErrorKind::not_found, "Model files not found. Try re-downloading or switch to GigaAM backend."},
      {"out_of_memory", [] { throw StatusError("arena exhausted", ErrorKind::out_of_memory); },
       ErrorKind::out_of_memory, "Not enough memory for model 'base'. Try a smaller model (base)."},
      {"bad_alloc", [] { throw std::bad_alloc(); }, ErrorKind::out_of_memory,
       "Not enough memory for model 'base'. Try a smaller model (base)."},
      {"damaged", [] { throw WhisperError("model.bin: bad magic"); }, ErrorKind::failed,
       "Model load failed: model.bin: bad magic"},
      {"unkinded_text", [] { throw std::runtime_error("connection timeout: file not found"); }, ErrorKind::failed,
       "Model load failed: connection timeout: file not found"},
  };
  for (const auto& c : cases) {
    Harness h(Device::cuda);
    // Throws on the CPU attempt as well as on the GPU one, so the load has nowhere left to go and
    // the last error is reported.
    h.load_check = [&](const EngineLoadOptions&) { c.raise(); };
    const Status status = h.t().load_model();
    EXPECT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.kind(), c.kind) << c.name;
    EXPECT_EQ(status.message(), c.message) << c.name;
    EXPECT_FALSE(h.t().is_using_gpu()) << c.name;
    ASSERT_EQ(h.loads.size(), 2u) << c.name;  // GPU, then CPU
    EXPECT_FALSE(h.t().is_loaded()) << c.name;
  }
}

TEST(Transcriber, ResourceModelFoldersAreLoadedOffline) {
  test::TempDir dir;
  // An empty folder with the right name is enough, because the fake engine doesn't open it. What
  // counts is that the folder for the requested size exists.
  std::filesystem::create_directories(dir.path() / "models" / "whisper-base");
  Harness h(Device::cpu, "base", dir.path());
  ASSERT_TRUE(h.t().load_model().ok());
  EXPECT_EQ(h.loads.back().source, (dir.path() / "models" / "whisper-base").string());
  EXPECT_TRUE(h.loads.back().local_files_only);
  // There is no folder for "medium", so the bare model name goes to the engine and
  // local_files_only stays off.
  Harness other(Device::cpu, "medium", dir.path());
  ASSERT_TRUE(other.t().load_model().ok());
  EXPECT_EQ(other.loads.back().source, "medium");
  EXPECT_FALSE(other.loads.back().local_files_only);
}

// A weak segment's span is cut out and decoded again, and just that segment's text is replaced.
// The good neighbour at -0.2 keeps its words.
TEST(Transcriber, WeakSegmentRedecodingReplacesOnlyItsOwnSpan) {
  Harness h(Device::cuda);
  ASSERT_TRUE(h.t().load_model().ok());
  h.engine->respond = [&](std::span<const float> audio, const DecodingOptions& o) {
    EngineOutput out;
    // A beam of 8 marks the second attempt, so the script can tell the two decodes apart. Its
    // audio is the span from 1.0 to 2.0 s of the first segment, which is 16000 samples.
    if (o.beam_size == 8) {
      EXPECT_THAT(o.temperature, ElementsAre(0.2f));
      EXPECT_EQ(audio.size(), 16000u);
      out.segments = {seg(" нет", -0.1)};
    } else {
      out.segments = {seg(" да", -0.9, 1.0, 0.0, 1.0, 2.0), seg(" я сказал да", -0.2, 1.0, 0.0, 2.0, 3.0),
                      seg(" короткое", -0.9, 1.0, 0.0, 3.0, 3.2)};
    }
    return out;
  };
  const std::vector<float> audio(4 * 16000, 0.1f);
  const auto r = h.t().transcribe(audio, std::string("ru"));
  EXPECT_EQ(r.text, "нет я сказал да короткое");
  // Scores stay those of the first decode.
  EXPECT_NEAR(r.avg_logprob, (-0.9 - 0.2 - 0.9) / 3, 1e-9);
  EXPECT_EQ(h.engine->calls().size(), 2u);  // the 0.2 s segment is too short to retry
}

// Both second opinions start from the same main result, a score of -0.3 with a Cyrillic spelling
// of a technical term in the text.
TEST(Transcriber, RouterAndCodeSwitchSecondOpinions) {
  Harness h;
  ASSERT_TRUE(h.t().load_model().ok());
  h.engine->respond = [&](auto, const auto&) {
    EngineOutput o;
    o.segments = {seg(" пишу на питоне", -0.3)};
    return o;
  };
  std::vector<std::string> routed = {"  from router ", "ignored"};
  // The main score of -0.3 is below the -0.2 passed here, so the router is asked. Its first text
  // is used after trimming, and an empty answer leaves the main text in place.
  h.t().set_gigaam_router([&](auto) { return routed; }, -0.2);
  EXPECT_EQ(h.t().transcribe(AUDIO).text, "from router");
  routed.clear();
  EXPECT_EQ(h.t().transcribe(AUDIO).text, "пишу на питоне");
  // An empty function removes the router, so that it can't answer ahead of the code-switch model
  // tested next.
  h.t().set_gigaam_router({}, -0.2);

  auto cs = std::make_shared<FakeEngine>();
  // Captured by reference, so the score can change between transcriptions without another load.
  double cs_lp = -0.5;
  cs->respond = [&](auto, const auto&) {
    EngineOutput o;
    o.segments = {seg(" пишу на Python", cs_lp)};
    return o;
  };
  h.load_check = [&](const EngineLoadOptions&) {};
  h.engine = cs;  // the factory hands out the code-switch engine next
  ASSERT_TRUE(h.t().load_codeswitch_model("codeswitch").ok());
  auto r = h.t().transcribe(AUDIO);
  // At -0.5 the second model's text is taken together with its score, even though the main model
  // scored better. At -0.71 it is too unsure and the main text stands.
  EXPECT_EQ(r.text, "пишу на Python");
  EXPECT_DOUBLE_EQ(r.avg_logprob, -0.5);
  cs_lp = -0.71;
  EXPECT_EQ(h.t().transcribe(AUDIO).text, "пишу на питоне");
}

TEST(Transcriber, SecondaryModelOnlyInCpuFastBelowItsThreshold) {
  Harness h;
  ASSERT_TRUE(h.t().load_model().ok());
  auto main_engine = h.engine;
  main_engine->respond = [&](auto, const auto&) {
    EngineOutput o;
    o.segments = {seg(" first guess", -0.5)};
    return o;
  };
  auto second = std::make_shared<FakeEngine>();
  second->respond = [&](auto, const auto&) {
    EngineOutput o;
    o.segments = {seg(" better", -0.1, 1.0, 0.05)};
    o.info.language_probability = 0.8;
    return o;
  };
  // Swapped in after the main load, so the factory gives this engine to the fallback model while
  // the transcriber goes on using the first one.
  h.engine = second;
  ASSERT_TRUE(h.t().load_fallback_model("tiny").ok());
  EXPECT_EQ(h.loads.back().device, Device::cpu);
  // The same weak result of -0.5 is left alone in balanced quality; the next call, in cpu_fast,
  // replaces it. The score and language probability then come from the second model too, so they
  // describe the text returned.
  EXPECT_EQ(h.t().transcribe(AUDIO, std::nullopt, Task::transcribe, true, QualityMode::balanced).text, "first guess");
  const auto r = h.t().transcribe(AUDIO, std::nullopt, Task::transcribe, true, QualityMode::cpu_fast);
  EXPECT_EQ(r.text, "better");
  EXPECT_DOUBLE_EQ(r.avg_logprob, -0.1);
  EXPECT_DOUBLE_EQ(r.language_probability, 0.8);
}

TEST(Transcriber, StreamingReportsEverySegmentAndSurvivesCallbackErrors) {
  Harness h;
  ASSERT_TRUE(h.t().load_model().ok());
  h.engine->respond = [&](auto, const auto&) {
    EngineOutput o;
    // A score of -3.0 would be dropped by the plain transcribe path, but here the text may already
    // have been shown to the user.
    o.segments = {seg(" One."), seg(" Two.", -3.0)};  // no gate in streaming
    return o;
  };
  std::vector<std::pair<std::string, std::string>> seen;
  // Records the report before throwing, so two entries prove that the callback was called again
  // after its first failure. The first argument keeps the segment's leading space, while the
  // joined text is trimmed.
  const auto r = h.t().transcribe_streaming_with_mode(AUDIO, LanguageMode::en, std::nullopt, [&](const auto& a, const auto& b) {
    seen.emplace_back(a, b);
    throw std::runtime_error("ui gone");
  });
  EXPECT_EQ(r.text, "One. Two.");
  EXPECT_THAT(seen, ElementsAre(std::pair<std::string, std::string>{" One.", "One."},
                                std::pair<std::string, std::string>{" Two.", "One. Two."}));
  EXPECT_FALSE(h.last_options().vad_filter);
}

TEST(Transcriber, HintsDecodeEachPieceWithItsLanguage) {
  Harness h;
  // The missing model is reported before the empty list; after loading, the same call reports an
  // empty result.
  EXPECT_EQ(h.t().transcribe_with_hints({}).error, TranscriptionError::MODEL_LOAD_FAILED);
  ASSERT_TRUE(h.t().load_model().ok());
  EXPECT_EQ(h.t().transcribe_with_hints({}).error, TranscriptionError::EMPTY_RESULT);
  // Echoes the requested language as the text, so the joined result shows what each decode was
  // told, with "mixed" for no language.
  h.engine->respond = [&](auto, const DecodingOptions& o) {
    EngineOutput out;
    out.segments = {seg(" " + o.language.value_or("mixed"))};
    return out;
  };
  const auto r = h.t().transcribe_with_hints({{AUDIO, "ru"}, {{}, "en"}, {AUDIO, "auto"}, {AUDIO, "en"}});
  EXPECT_EQ(r.text, "ru mixed en");
  EXPECT_EQ(r.detected_language, "multilingual");
  const auto calls = h.engine->calls();
  // Four pieces give three decodes because the one without audio is skipped. Index 1 is therefore
  // the "auto" piece, which gets the mixed-language prompt.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].options.initial_prompt, "Python, Docker, pytest, GitHub, pipeline.");
  EXPECT_FALSE(calls[0].options.vad_filter);
}

TEST(Transcriber, WordTimestampsUseExactlyTheirOptions) {
  Harness h;
  // Before loading, the result holds an empty list; it isn't an empty optional, so dereferencing
  // it is valid.
  EXPECT_TRUE(h.t().transcribe_with_word_timestamps(AUDIO)->empty());
  ASSERT_TRUE(h.t().load_model().ok());
  h.engine->respond = [&](auto, const auto&) {
    EngineOutput o;
    o.segments = {seg(" hi there")};
    o.segments[0].words = {{" hi", 0.1, 0.4, 0.9}, {" there", 0.5, 0.9, 0.8}};
    return o;
  };
  // Set to show that word timing neither uses nor consumes the context: the decode has no prompt,
  // and the text is still waiting at the end.
  h.t().set_prompt_context("ignored here");
  const auto words = h.t().transcribe_with_word_timestamps(AUDIO, std::string("en"));
  ASSERT_TRUE(words.has_value());
  ASSERT_EQ(words->size(), 2u);
  EXPECT_EQ((*words)[1].word, " there");
  EXPECT_DOUBLE_EQ((*words)[1].end, 0.9);
  const auto o = h.last_options();
  EXPECT_EQ(o.word_timestamps, true);
  EXPECT_EQ(o.beam_size, 5);
  EXPECT_EQ(o.condition_on_previous_text, false);
  // Options that this path doesn't choose must stay unset, so that the engine's own defaults apply
  // to them.
  EXPECT_FALSE(o.initial_prompt.has_value());
  EXPECT_FALSE(o.best_of.has_value());
  EXPECT_TRUE(o.temperature.empty());
  EXPECT_EQ(h.t().prompt_context(), "ignored here");
}

}  // namespace
}  // namespace delvanook

namespace delvanook {
namespace {

// Both tensor contracts of the real Silero model feed the engine's filter.
TEST(SileroSpeechProbabilities, ScoresEveryStepOfARecording) {
  const auto dir = std::filesystem::path(DELVANOOK_THIRD_PARTY_DIR) / "models" / "silero";
  for (const char* name : {"silero_vad_v5.onnx", "silero_vad_legacy.onnx"}) {
    // The skip leaves the whole test, so one absent file also bypasses the other model and the
    // missing-file check at the end.
    if (!std::filesystem::exists(dir / name))
      GTEST_SKIP() << "no " << name;
    const auto fn = silero_speech_probabilities(dir / name);
    // At 512 samples a step, 31 steps cover 15872 of the 16100 samples, and the remaining 228 are
    // padded to fill the 32nd.
    const std::vector<float> silence(16000 + 100, 0.0f);
    const auto p = fn(silence);
    ASSERT_EQ(p.size(), 32u) << name;  // 31 full steps and one padded
    for (const float x : p)
      EXPECT_LT(x, 0.5f) << name;

    // A reused model starts every recording afresh, also when several
    // recordings are scored at once.
    std::vector<float> voiced(24000, 0.0f);
    // A tone whose loudness slowly swells and fades, with silence on both sides, so the steps of
    // the recording differ from one another.
    for (std::size_t i = 4000; i < 20000; ++i)
      voiced[i] = 0.4f * std::sin(0.07f * static_cast<float>(i)) * std::sin(0.0011f * static_cast<float>(i));
    // The reference for the exact comparisons below. State left over from an earlier recording, or
    // shared between threads, could shift the scores.
    const auto first = fn(voiced);
    EXPECT_EQ(fn(voiced), first) << name;
    std::vector<float> other;
    // Scores the same recording through the same function object while the main thread does so
    // too. The result is read after the join.
    std::thread t([&] { other = fn(voiced); });
    const auto same_time = fn(voiced);
    t.join();
    EXPECT_EQ(other, first) << name;
    EXPECT_EQ(same_time, first) << name;
  }
  // An absent file is reported when the function is created, not at the first recording.
  EXPECT_ANY_THROW(silero_speech_probabilities(dir / "missing.onnx"));
}

}  // namespace
}  // namespace delvanook
