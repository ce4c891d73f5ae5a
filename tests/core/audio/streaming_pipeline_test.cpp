// The streaming pipeline with a scripted recogniser and a test audio source:
// chunking, overlap, gates, speaker labels, stop and its failure paths, and the
// hand-over from the capture thread.
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/event.h"
#include "core/asr/filters/hallucination_filter.h"
#include "core/audio/silero_vad.h"
#include "core/audio/streaming_pipeline.h"
#include "core/audio/feed_source.h"
#include "support/fake_recognizer.h"
#include "support/log_capture.h"

namespace delvanook {
namespace {

using Clock = std::chrono::steady_clock;

// Defaults to a confident Russian result, so a test names only the values it varies. English texts
// may keep the "ru" default in automatic mode, where the language does not decide whether a chunk
// is kept.
TranscriptionResult ok(std::string text, std::string lang = "ru", double prob = 0.9, double avg_logprob = -0.2) {
  return test::recognised(std::move(text), std::move(lang), prob, avg_logprob);
}

// Answers transcribe_with_mode from a script, recording every call.
class ScriptedRecognizer final : public Recognizer {
 public:
  // What one recognition call was given. The samples are copied because a span only borrows the
  // caller's buffer, which may be gone by the time the test looks.
  struct Call {
    std::vector<float> audio;
    LanguageMode mode = LanguageMode::auto_detect;
    bool use_internal_vad = true;
    QualityMode quality = QualityMode::balanced;
  };

  Status load_model() override { return Status::success(); }
  Status load_fallback_model(const std::string&) override { return Status::success(); }
  TranscriptionResult transcribe(std::span<const float>, const std::optional<std::string>&, Task, bool, QualityMode,
                                 bool) override {
    return TranscriptionResult::failure(TranscriptionError::TRANSCRIPTION_FAILED);
  }
  // Runs on the pipeline's worker thread. It records the call first, then waits if this is the
  // chosen call, and only then takes the next scripted answer, so a parked call already shows up
  // in recorded() while its answer is still in the queue.
  TranscriptionResult transcribe_with_mode(std::span<const float> audio, LanguageMode mode,
                                           const std::optional<std::vector<std::string>>&, bool use_internal_vad,
                                           QualityMode quality) override {
    std::size_t index;
    {
      std::lock_guard lock(mutex);
      index = calls.size();
      calls.push_back({{audio.begin(), audio.end()}, mode, use_internal_vad, quality});
    }
    // The index counts from 0 in order of arrival. `blocked` tells the test that the worker is
    // parked here, and `gate` lets it go on. The wait happens outside the mutex; holding it would
    // make recorded() hang on the test's thread.
    if (block_call && *block_call == index) {
      blocked.set();
      gate.wait();
    }
    std::lock_guard lock(mutex);
    returned.set();
    // An unscripted call fails cleanly here; front() on an empty deque would be undefined
    // behaviour.
    if (script.empty())
      return TranscriptionResult::failure(TranscriptionError::EMPTY_RESULT);
    auto r = script.front();
    script.pop_front();
    return r;
  }
  TranscriptionResult transcribe_streaming_with_mode(std::span<const float>, LanguageMode,
                                                     const std::optional<std::vector<std::string>>&,
                                                     const SegmentCallback&, bool) override {
    return TranscriptionResult::failure(TranscriptionError::TRANSCRIPTION_FAILED);
  }
  TranscriptionResult transcribe_with_hints(const std::vector<HintedSegment>&, const SegmentCallback&) override {
    return TranscriptionResult::failure(TranscriptionError::TRANSCRIPTION_FAILED);
  }
  // Gives the same timings for any audio. They stay absent unless a test sets `words`.
  std::optional<std::vector<WordTiming>> transcribe_with_word_timestamps(std::span<const float>,
                                                                         const std::optional<std::string>&) override {
    return words;
  }
  bool is_loaded() const override { return true; }
  bool is_using_gpu() const override { return gpu; }
  std::string prompt_context() const override { return {}; }
  void set_prompt_context(std::string) override {}

  std::vector<Call> recorded() {
    std::lock_guard lock(mutex);
    return calls;
  }

  // Guards `script` and `calls` against the worker. The tests fill in the script, word timings,
  // GPU flag and blocking index before the take starts.
  std::mutex mutex;
  std::deque<TranscriptionResult> script;
  std::vector<Call> calls;
  std::optional<std::vector<WordTiming>> words;
  bool gpu = false;
  std::optional<std::size_t> block_call;  // this call waits for `gate`
  Event gate, blocked, returned;
};

// Gives one prepared list of turns per chunk, in order, and no turns once the queue is empty. The
// offset is ignored, so the answers use times counted from the start of the chunk.
class ScriptedDiarizer final : public ChunkDiarizer {
 public:
  void reset() override { ++resets; }
  std::vector<DiarizedSegment> assign_speakers_to_chunk(std::span<const float>, double offset) override {
    if (answers.empty())
      return {};
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  // The chunk's length stands in as a one-element embedding, enough for a test to see that one was
  // stored.
  std::optional<std::vector<float>> embed_chunk(std::span<const float> audio) override {
    return std::vector<float>{static_cast<float>(audio.size())};
  }
  std::deque<std::vector<DiarizedSegment>> answers;
  int resets = 0;
};

// Silero's state machine on an energy rule, failing at a chosen step.
class LevelModel final : public SpeechProbabilityModel {
 public:
  float step(std::span<const float> w) override {
    // `steps` counts successful windows from 0 and is not advanced by a throw, so once the chosen
    // step is reached each further call fails too. reset() leaves the count alone, so `fail_at`
    // refers to the whole life of the model.
    if (fail_at && steps == *fail_at)
      throw std::runtime_error("ORT run failed");
    ++steps;
    double sum = 0;
    for (const float x : w)
      sum += x * x;
    // The test tone of amplitude 0.3 has an RMS of about 0.21 and silence has 0, so both lie well
    // clear of the 0.05 limit and the answer does not hinge on rounding.
    return std::sqrt(sum / static_cast<double>(w.size())) > 0.05 ? 0.95f : 0.02f;
  }
  void reset() override {}
  std::size_t steps = 0;
  std::optional<std::size_t> fail_at;
};

// Each call starts again at phase 0, so two tones of the same length hold identical samples.
std::vector<float> tone(double seconds) {
  std::vector<float> s(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
  return s;
}
std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f); }

class StreamingPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { recognizer = std::make_shared<ScriptedRecognizer>(); }

  // Starts a take and remembers the pipeline, so that play() can wait for its frame thread.
  bool start(StreamingPipeline& p) {
    pipeline = &p;
    return p.start();
  }

  // Options for the energy chunker (the neural model "cannot be loaded").
  StreamingPipelineOptions energy_options() {
    StreamingPipelineOptions o;
    o.make_source = test::feed_source_factory(feed);
    // The throw is caught while the pipeline is constructed, which then logs a warning and falls
    // back to the energy chunker. Tests that want the neural path replace this factory.
    o.make_chunker = []() -> std::unique_ptr<VoiceChunker> { throw std::runtime_error("model missing"); };
    // Both callbacks run on the pipeline's worker while the test may be reading, hence the lock.
    // They capture the fixture, so it has to outlive their use.
    o.on_chunk_transcribed = [this](std::optional<int> speaker, const std::string& text, const std::string& full,
                                    double prob, double logprob) {
      std::lock_guard lock(events_mutex);
      chunk_events.push_back({speaker, text, full, prob, logprob});
    };
    o.on_partial_result = [this](const std::string& full) {
      std::lock_guard lock(events_mutex);
      partials.push_back(full);
    };
    return o;
  }

  // Plays samples through the source in 480-sample buffers, as the capture
  // thread would, letting the frame thread take in each buffer before the next.
  void play(const std::vector<float>& samples) {
    for (std::size_t pos = 0; pos < samples.size(); pos += 480) {
      // The last block may be shorter, for lengths that are not a multiple of 480.
      const auto n = std::min<std::size_t>(480, samples.size() - pos);
      const std::span<const float> block(samples.data() + pos, n);
      // A short write would mean lost samples, and `played` would no longer match the take. A
      // failed ASSERT leaves only this helper; the test body carries on.
      ASSERT_EQ(feed->write(block), n);
      played.insert(played.end(), block.begin(), block.end());
      // Without this wait the test would feed audio far faster than real time and could fill the
      // ring. It covers the frame thread only: recognition may still be under way, which is what
      // wait_for_chunks() is for.
      ASSERT_TRUE(pipeline->wait_until_drained());
    }
  }
  // One utterance: `speech` seconds of tone and `gap` seconds of silence.
  void utterance(double speech = 1.0, double gap = 0.5) {
    play(tone(speech));
    play(silence(gap));
  }

  // Waits (bounded) until the worker has reported `n` chunks.
  bool wait_for_chunks(std::size_t n) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      {
        // The lock ends with this inner block, before the sleep, so that the worker can add its
        // event between two looks.
        std::lock_guard lock(events_mutex);
        if (chunk_events.size() >= n)
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // The members follow the order of the callback's arguments, which the brace initialisation in
  // energy_options() relies on.
  struct ChunkEvent {
    std::optional<int> speaker;
    std::string text, full;
    double prob, logprob;
  };
  std::shared_ptr<ScriptedRecognizer> recognizer;
  std::shared_ptr<test::Feed> feed = std::make_shared<test::Feed>();
  // Not owned. play() dereferences it, so start() has to be called on the pipeline first.
  StreamingPipeline* pipeline = nullptr;
  // Everything fed through play(), as the reference for the returned take. It accumulates over a
  // test, so one that runs several takes clears it between them.
  std::vector<float> played;
  std::mutex events_mutex;
  std::vector<ChunkEvent> chunk_events;
  std::vector<std::string> partials;
};

TEST_F(StreamingPipelineTest, RecognisesChunksWithOverlapAndRemovesRepeatedWords) {
  test::LogCapture log("streaming_pipeline");
  // The second text begins with "в парк и", the three words that end the first: the overlap makes
  // the recogniser hear them twice, and only "там гуляли" may be added.
  recognizer->script = {ok("мы пошли в парк и"), ok("в парк и там гуляли", "ru", 0.8, -0.3)};
  StreamingPipeline p(recognizer, energy_options());
  EXPECT_TRUE(log.contains("warning|Silero VAD unavailable (model missing), using energy-based VAD"));
  EXPECT_FALSE(p.using_neural_vad());
  ASSERT_TRUE(start(p));
  EXPECT_TRUE(p.is_running());
  play(silence(0.5));
  // Long enough to fill the overlap: about 0.33 s of padding, 1.2 s of tone and 0.2 s of closing
  // silence come to some 1.7 s, more than the 1.5 s repeated in front of the next chunk.
  utterance(1.2, 0.6);
  utterance(2.0, 0.6);
  EXPECT_EQ(p.get_current_audio(), played);
  const PipelineResult r = p.stop();

  EXPECT_EQ(r.audio, played);  // the whole take, sample for sample
  // The final text joins chunks with a space, while the running text passed to the callbacks puts
  // each chunk on its own line.
  EXPECT_EQ(r.partial_text, "мы пошли в парк и там гуляли");
  EXPECT_TRUE(r.segments.empty());  // only "ru+en" keeps language records
  EXPECT_FALSE(p.is_running());
  EXPECT_TRUE(p.get_current_audio().empty());
  EXPECT_EQ(p.get_current_text(), "");

  const auto calls = recognizer->recorded();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.mode, LanguageMode::auto_detect);
    EXPECT_FALSE(c.use_internal_vad);
    EXPECT_EQ(c.quality, QualityMode::cpu_fast);
  }
  // The second recognition hears the first chunk's last 1.5 s in front of its own audio.
  const auto& first = calls[0].audio;
  const auto& second = calls[1].audio;
  // Has to hold before the comparison below, which steps OVERLAP_SAMPLES into this vector.
  ASSERT_GT(second.size(), OVERLAP_SAMPLES);
  EXPECT_TRUE(std::equal(second.begin(), second.begin() + OVERLAP_SAMPLES, first.end() - OVERLAP_SAMPLES));
  // Each chunk holds a stretch of the recording (the first starts with pre-speech padding).
  const auto at = std::search(played.begin(), played.end(), first.begin(), first.end());
  EXPECT_NE(at, played.end());

  ASSERT_EQ(chunk_events.size(), 2u);
  EXPECT_EQ(chunk_events[0].text, "мы пошли в парк и");
  EXPECT_EQ(chunk_events[1].text, "там гуляли");
  EXPECT_EQ(chunk_events[1].full, "мы пошли в парк и\nтам гуляли");
  EXPECT_FALSE(chunk_events[1].speaker);
  EXPECT_DOUBLE_EQ(chunk_events[1].prob, 0.8);
  EXPECT_DOUBLE_EQ(chunk_events[1].logprob, -0.3);
  // Each partial result carries the whole text so far, not just the new piece.
  EXPECT_EQ(partials, (std::vector<std::string>{"мы пошли в парк и", "мы пошли в парк и\nтам гуляли"}));
}

TEST_F(StreamingPipelineTest, UsesTheFastModeOnTheGpu) {
  // The only difference from the CPU case, where the same pipeline asks for cpu_fast.
  recognizer->gpu = true;
  recognizer->script = {ok("hello", "en")};
  StreamingPipeline p(recognizer, energy_options());
  ASSERT_TRUE(start(p));
  utterance();
  p.stop();
  ASSERT_EQ(recognizer->recorded().size(), 1u);
  EXPECT_EQ(recognizer->recorded()[0].quality, QualityMode::fast);
}

// One row of the gate table: the configured mode, the language and probability the recogniser
// reports, and whether the text should survive.
struct GateCase {
  const char* mode;
  const char* detected;
  double prob;
  bool kept;
};

class LanguageGate : public StreamingPipelineTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(LanguageGate, DropsChunksOutsideTheAllowedLanguages) {
  const GateCase c = GetParam();
  // The line that quotes the recognised text goes to this logger name, not to the
  // "streaming_pipeline" one captured by the other tests.
  test::LogCapture text_log("transcriber.streaming_pipeline");
  recognizer->script = {ok("привет всем друзьям", c.detected, c.prob)};
  auto o = energy_options();
  o.language_mode = parse_language_mode(c.mode).value();
  StreamingPipeline p(recognizer, o);
  ASSERT_TRUE(start(p));
  utterance();
  const auto r = p.stop();
  EXPECT_EQ(r.partial_text, c.kept ? "привет всем друзьям" : "");
  EXPECT_EQ(chunk_events.size(), c.kept ? 1u : 0u);
  // The expected message spells out 'ru' and 0.90, so it fits only the rejected "en" row.
  if (std::string(c.mode) == "en" && !c.kept) {
    EXPECT_TRUE(text_log.contains("info|Skipping chunk 0: detected language 'ru'(0.90) outside allowed {'en'} "
                                  "\u2014 likely hallucination (привет всем друзьям...)"));
  }
}

// A single-language mode rejects another language even at 0.95, but lets an unreported one
// through. The mixed mode also needs some confidence: 0.25 is dropped and 0.3 is kept, so the
// lower bound itself passes. "ru-en" must be accepted as a spelling of the mixed mode.
INSTANTIATE_TEST_SUITE_P(Cases, LanguageGate,
                         ::testing::Values(GateCase{"en", "ru", 0.9, false}, GateCase{"auto", "ru", 0.9, true},
                                           GateCase{"auto", "de", 0.9, true}, GateCase{"ru", "en", 0.95, false},
                                           GateCase{"ru", "", 0.0, true}, GateCase{"ru+en", "ru", 0.25, false},
                                           GateCase{"ru+en", "ru", 0.3, true}, GateCase{"ru+en", "de", 0.9, false},
                                           GateCase{"ru-en", "en", 0.9, true}));

TEST_F(StreamingPipelineTest, MixedModeKeepsLanguageRecordsFromTheTracker) {
  recognizer->script = {ok("первый кусок", "ru", 0.9), ok("second piece", "en", 0.5)};
  auto o = energy_options();
  o.language_mode = LanguageMode::ru_en;
  StreamingPipeline p(recognizer, o);
  ASSERT_TRUE(start(p));
  utterance();
  utterance(1.0, 0.3);  // ends while still open: delivered by stop's flush
  const auto r = p.stop();
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].language, "ru");
  EXPECT_EQ(r.segments[0].text, "первый кусок");
  EXPECT_EQ(r.segments[0].chunk_id, 0);
  // A weak "en" after a confident "ru" is recorded as Russian (moving average 0.66 -> 0.596).
  EXPECT_EQ(r.segments[1].language, "ru");
  EXPECT_EQ(r.segments[1].chunk_id, 1);
  // Only the language label is smoothed; the stored probability is the recogniser's own figure for
  // this chunk.
  EXPECT_DOUBLE_EQ(r.segments[1].lang_prob, 0.5);
  // Records hold the chunk's own audio, without the overlap; the first chunk is
  // shorter than 1.5 s, so all of it was heard again in front of the second.
  ASSERT_LT(r.segments[0].audio.size(), OVERLAP_SAMPLES);
  // Nothing precedes the first chunk, so what the recogniser heard and what the record holds are
  // the same samples.
  EXPECT_EQ(r.segments[0].audio, recognizer->recorded()[0].audio);
  EXPECT_EQ(r.segments[0].audio.size() + r.segments[1].audio.size(), recognizer->recorded()[1].audio.size());
}

TEST_F(StreamingPipelineTest, DropsKnownHallucinations) {
  // Taken from the filter's own list, so the test keeps working when the list changes, provided it
  // is not empty. The full stop added below shows that punctuation does not defeat the match.
  const std::string phrase = *KNOWN_HALLUCINATIONS.begin();
  recognizer->script = {ok(phrase + "."), ok("настоящий текст")};
  StreamingPipeline p(recognizer, energy_options());
  ASSERT_TRUE(start(p));
  utterance();
  utterance();
  EXPECT_EQ(p.stop().partial_text, "настоящий текст");
}

TEST_F(StreamingPipelineTest, ShortUtteranceIsKeptInTheTakeButNotRecognised) {
  recognizer->script = {ok("длинная фраза")};
  auto o = energy_options();
  // The first piece, at about 0.8 s, falls below this limit and the second lies above it. With a
  // single scripted answer, a wrongly submitted first piece would use up the text meant for the
  // second.
  o.min_chunk_ms = 1000;
  StreamingPipeline p(recognizer, o);
  ASSERT_TRUE(start(p));
  play(silence(0.15));
  utterance(0.45, 0.6);  // a piece of 0.15 + 0.45 + 0.21 s = 0.8 s
  utterance(1.5, 0.6);
  const auto r = p.stop();
  EXPECT_EQ(r.audio, played);
  ASSERT_EQ(recognizer->recorded().size(), 1u);
  EXPECT_EQ(r.partial_text, "длинная фраза");
  // One second at 16 kHz, the configured minimum: this was the long utterance.
  EXPECT_GT(recognizer->recorded()[0].audio.size(), 16000u);
}

TEST_F(StreamingPipelineTest, StopDrainsThePendingChunksAndTheFinalFlush) {
  test::LogCapture log("streaming_pipeline");
  recognizer->script = {ok("one"), ok("two"), ok("three")};
  // Parks the worker in its first call, so the second chunk has to queue behind it while the third
  // utterance is still open.
  recognizer->block_call = 0;
  StreamingPipeline p(recognizer, energy_options());
  ASSERT_TRUE(start(p));
  utterance();
  utterance();
  play(tone(1.0));  // still speaking when the key is released
  ASSERT_TRUE(recognizer->blocked.wait(10.0));
  // stop() blocks the test's own thread until the worker finishes, so the gate has to be opened
  // from another one.
  std::thread release([&] {
    // Let the worker go on only once stop is waiting for it.
    while (!log.contains("Waiting for 2 pending chunk(s) to finish transcription"))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    recognizer->gate.set();
  });
  const auto r = p.stop();
  // A std::thread that is still joinable when destroyed ends the program, and this one refers to
  // locals of the test.
  release.join();
  EXPECT_EQ(r.partial_text, "one two three");
  EXPECT_EQ(recognizer->recorded().size(), 3u);
}

TEST_F(StreamingPipelineTest, AStuckRecogniserIsAbandonedAfterTheTimeLimit) {
  test::LogCapture log("streaming_pipeline");
  recognizer->script = {ok("done"), ok("late")};
  // The first chunk is answered and only the second hangs, so stop() has one finished text to
  // return.
  recognizer->block_call = 1;
  auto o = energy_options();
  o.stop_timeout_sec = 0.2;
  // Held by pointer so that the pipeline can be destroyed in the middle of the test, while its
  // worker is still parked in the recogniser.
  auto p = std::make_unique<StreamingPipeline>(recognizer, o);
  ASSERT_TRUE(start(*p));
  utterance();
  utterance();
  // Ensures the worker is stuck in the second call, with the first chunk already handled, before
  // the 0.2 s limit starts to run.
  ASSERT_TRUE(recognizer->blocked.wait(10.0));
  const auto r = p->stop();
  EXPECT_EQ(r.partial_text, "done");
  EXPECT_EQ(r.audio, played);
  EXPECT_TRUE(log.contains("warning|Worker thread still alive after 0.2s timeout"));
  p.reset();  // the worker still runs; it must not touch freed memory
  // Opened only now, so that the answer "late" comes back to a worker whose pipeline no longer
  // exists.
  recognizer->gate.set();
  ASSERT_TRUE(recognizer->returned.wait(10.0));
  // The worker was abandoned and may still be running, so the events need the lock here.
  std::lock_guard lock(events_mutex);
  EXPECT_EQ(chunk_events.size(), 1u);  // nothing is published after stop gave up
}

TEST_F(StreamingPipelineTest, LabelsSpeakersThroughTheDiarizer) {
  auto diarizer = std::make_shared<ScriptedDiarizer>();
  // One answer per chunk: speaker 1, then no turns, then a change of speaker at 0.5 s. Labels
  // count from 0, so speaker 1 is shown as "Speaker 2".
  diarizer->answers = {{{0.0, 1.0, 1}}, {}, {{0.0, 0.5, 0}, {0.5, 2.0, 1}}};
  recognizer->script = {ok("первая"), ok("вторая"), ok("кто там это я")};
  // Used to split the third text: "кто" and "там" end by 0.45 s, inside speaker 0's turn, while
  // "это" and "я" start from 0.6 s, inside speaker 1's.
  recognizer->words = std::vector<WordTiming>{{" кто", 0.1, 0.3}, {" там", 0.3, 0.45}, {" это", 0.6, 0.8}, {" я", 0.8, 0.9}};
  auto o = energy_options();
  o.diarization = diarizer;
  StreamingPipeline p(recognizer, o);
  ASSERT_TRUE(start(p));
  EXPECT_EQ(diarizer->resets, 1);
  play(silence(0.5));
  utterance();
  utterance();
  utterance();
  // play() waits only for the frame thread; the text and records read next are produced by the
  // worker.
  ASSERT_TRUE(wait_for_chunks(3));
  EXPECT_EQ(p.get_current_text(), "[Speaker 2]: первая\n[Speaker 2]: вторая\n[Speaker 1]: кто там\n[Speaker 2]: это я");
  const auto records = p.chunk_records();
  const auto r = p.stop();
  EXPECT_EQ(r.partial_text, "[Speaker 2]: первая\n[Speaker 2]: вторая\n[Speaker 1]: кто там\n[Speaker 2]: это я");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].text, "первая");
  EXPECT_EQ(records[0].online_speaker, 1);
  EXPECT_EQ(records[1].online_speaker, 1);  // no turns: the last known speaker
  // A chunk with two voices still gets a single label in its record, here that of the first turn,
  // although the second turn is longer.
  EXPECT_EQ(records[2].online_speaker, 0);
  ASSERT_TRUE(records[0].embedding);
  // Offsets follow the recording: the first chunk starts 11 frames of padding before
  // the frame holding the tone's onset (frame 16, at 0.48 s), and the next one right
  // where it ended (the ring holds the silence between).
  EXPECT_NEAR(records[0].start_ts, (16 - 11) * 0.03, 1e-9);
  EXPECT_DOUBLE_EQ(records[1].start_ts, records[0].end_ts);
  EXPECT_DOUBLE_EQ(records[0].end_ts, records[0].start_ts + records[0].duration_sec);
  EXPECT_DOUBLE_EQ(p.get_committed_end_ts(), records[2].end_ts);
  ASSERT_EQ(chunk_events.size(), 3u);
  EXPECT_EQ(chunk_events[2].speaker, 0);
  // The event carries the unsplit text with one speaker; the split by words appears only in the
  // labelled text.
  EXPECT_EQ(chunk_events[2].text, "кто там это я");
}

TEST_F(StreamingPipelineTest, SileroFailureSwitchesToTheEnergyChunkerForTheRestOfTheTake) {
  test::LogCapture log("streaming_pipeline");
  recognizer->script = {ok("первая"), ok("вторая"), ok("третья")};
  auto o = energy_options();
  // A real SileroVAD around the stub model, so the chunker's own state machine is exercised and
  // only the probabilities are made up.
  o.make_chunker = [] {
    auto model = std::make_unique<LevelModel>();
    // Windows last 32 ms, so step 60 begins at 1.92 s, about 0.12 s into the second tone, which
    // starts at 1.8 s.
    model->fail_at = 60;  // during the second utterance
    return std::make_unique<SileroVAD>(std::move(model));
  };
  StreamingPipeline p(recognizer, o);
  ASSERT_TRUE(start(p));
  EXPECT_TRUE(p.using_neural_vad());
  play(silence(0.3));
  utterance(1.0, 0.5);  // windows 0..56
  // The first utterance has been closed by its silence, so no speech is open at this point.
  EXPECT_TRUE(p.get_active_speech_start_ts() == std::nullopt);
  play(tone(0.6));
  EXPECT_FALSE(p.using_neural_vad());
  // The same utterance goes on under the energy chunker. It must come out as one chunk, which
  // makes three recognitions in all.
  play(tone(0.6));
  play(silence(0.5));
  utterance();
  EXPECT_TRUE(p.is_running());
  const auto r = p.stop();
  EXPECT_EQ(r.audio, played);
  EXPECT_EQ(recognizer->recorded().size(), 3u);
  const auto lines = log.lines();
  // Exactly one such line shows that the failed model is not tried again for each later frame,
  // although the take goes on for seconds.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Silero VAD inference failed") != std::string::npos; }),
            1);
}

TEST_F(StreamingPipelineTest, ReportsWhereTheCurrentUtteranceBegan) {
  auto o = energy_options();
  // The neural chunker is needed here, since the energy chunker cannot report where speech began.
  o.make_chunker = [] { return std::make_unique<SileroVAD>(std::make_unique<LevelModel>()); };
  o.record_only = true;
  StreamingPipeline p(recognizer, o);
  ASSERT_TRUE(start(p));
  play(silence(1.0));
  EXPECT_FALSE(p.get_active_speech_start_ts());
  play(tone(0.5));
  const auto ts = p.get_active_speech_start_ts();
  ASSERT_TRUE(ts);
  EXPECT_NEAR(*ts, 1.0 - 0.32, 0.065);  // the onset less the padding, within two windows
  p.stop();
}

TEST_F(StreamingPipelineTest, RecordOnlyCapturesWithoutRecognising) {
  test::LogCapture log("streaming_pipeline");
  auto o = energy_options();
  o.record_only = true;
  StreamingPipeline p(recognizer, o);
  ASSERT_TRUE(start(p));
  EXPECT_TRUE(log.contains("Record-only mode: transcription worker skipped (CPU optimization)"));
  utterance();
  utterance();
  // Absent for two reasons that look alike to the caller: no open utterance, or, as here, a
  // chunker without that information.
  EXPECT_FALSE(p.get_active_speech_start_ts());  // the energy chunker cannot tell
  const auto r = p.stop();
  EXPECT_TRUE(log.contains("Record-only mode: no worker to wait for"));
  EXPECT_EQ(r.audio, played);
  EXPECT_EQ(r.partial_text, "");
  EXPECT_TRUE(recognizer->recorded().empty());
}

// A stuck key must not record without end: the take keeps exactly the limit, says so once,
// and the next take starts with a fresh allowance.
TEST_F(StreamingPipelineTest, MaximumDurationBoundsTheTakeAndIsReportedOnce) {
  auto o = energy_options();
  o.record_only = true;
  // At 16 kHz this is 20000 samples, the size expected below.
  o.max_duration_sec = 1.25;
  // Atomic because the report may arrive from a pipeline thread while the test reads the counter.
  std::atomic<int> reports{0};
  o.on_max_duration = [&] { ++reports; };
  StreamingPipeline p(recognizer, o);
  for (int take = 0; take < 2; ++take) {
    SCOPED_TRACE(take);
    reports = 0;
    played.clear();
    ASSERT_TRUE(start(p));
    play(tone(1.0));
    EXPECT_EQ(reports.load(), 0);
    // The limit falls 0.25 s into this tone. play() still expects each write to be accepted in
    // full, so samples past the limit are consumed without being kept, and the silence after it
    // must not trigger a second report.
    play(tone(1.0));
    play(silence(2.0));
    EXPECT_EQ(reports.load(), 1);
    const auto r = p.stop();
    ASSERT_EQ(r.audio.size(), 20000u);
    // `played` holds the full 4 s, so the take is compared with its beginning only.
    EXPECT_TRUE(std::equal(r.audio.begin(), r.audio.end(), played.begin()));
  }

  // Without a limit nothing is cut.
  o.max_duration_sec = 0;
  StreamingPipeline unlimited(recognizer, o);
  played.clear();
  reports = 0;
  ASSERT_TRUE(start(unlimited));
  play(tone(3.0));
  EXPECT_EQ(unlimited.stop().audio.size(), played.size());
  EXPECT_EQ(reports.load(), 0);
}

TEST_F(StreamingPipelineTest, StartFailsWhenNoStreamOpensAndRefusesWhileRunning) {
  test::LogCapture log("streaming_pipeline");
  {
    // Makes the feed refuse to open. The pipeline must report this through start() and stay
    // stopped, with the source's message passed on in the log.
    feed->fail_with = Status::error(ErrorKind::unavailable, "Device unavailable [PaErrorCode -9985]");
    StreamingPipeline p(recognizer, energy_options());
    EXPECT_FALSE(start(p));
    EXPECT_FALSE(p.is_running());
    EXPECT_TRUE(log.contains("error|Failed to start stream: Device unavailable [PaErrorCode -9985]"));
    auto no_source = energy_options();
    // A missing factory is a separate failure from one whose source will not open, and has its own
    // message.
    no_source.make_source = nullptr;
    StreamingPipeline q(recognizer, no_source);
    EXPECT_FALSE(q.start());
    EXPECT_TRUE(log.contains("error|Failed to start stream: no audio source"));
  }
  feed->fail_with = Status::success();
  StreamingPipeline p(recognizer, energy_options());
  ASSERT_TRUE(start(p));
  // The refused second start must leave the running take alone; the stop() that follows still ends
  // it normally, with no audio because none was played.
  EXPECT_FALSE(start(p));
  EXPECT_TRUE(p.stop().audio.empty());
  // A new take on the same object starts clean.
  recognizer->script = {ok("снова")};
  ASSERT_TRUE(start(p));
  played.clear();
  utterance();
  const auto r = p.stop();
  EXPECT_EQ(r.audio, played);
  EXPECT_EQ(r.partial_text, "снова");
}

TEST_F(StreamingPipelineTest, ACallbackErrorCostsOnlyItsChunk) {
  test::LogCapture log("streaming_pipeline");
  recognizer->script = {ok("раз"), ok("два")};
  auto o = energy_options();
  // A plain int is enough: the worker increments it, and the test reads it only after stop() has
  // waited for that worker.
  int calls = 0;
  o.on_partial_result = [&](const std::string&) {
    // Thrown on the worker's thread. The error must be caught there, since an exception that
    // escapes a thread's function ends the program. The first text still appears in the final
    // result.
    if (++calls == 1)
      throw std::runtime_error("overlay gone");
  };
  StreamingPipeline p(recognizer, o);
  ASSERT_TRUE(start(p));
  utterance();
  utterance();
  EXPECT_EQ(p.stop().partial_text, "раз два");
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(log.contains("error|Chunk transcription error: overlay gone"));
}

// Delegates to a chunker and records the thread of every frame; the first frame
// can be held until the test releases it.
class ThreadRecordingChunker final : public VoiceChunker {
 public:
  // Held jointly by the test and the chunker, because the pipeline owns the chunker and the test
  // needs the records after the chunker may be gone.
  struct Shared {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    bool hold_first = false;
    Event held, release;
  };
  ThreadRecordingChunker(std::unique_ptr<VoiceChunker> inner, std::shared_ptr<Shared> shared)
      : inner_(std::move(inner)), shared_(std::move(shared)) {}
  std::optional<AudioChunk> process_frame(std::span<const float> frame) override {
    bool first;
    {
      std::lock_guard lock(shared_->mutex);
      // Decided under the lock, before this call adds its own entry, so exactly one call counts as
      // first.
      first = shared_->threads.empty();
      shared_->threads.push_back(std::this_thread::get_id());
    }
    // Waits with the mutex released. `held` tells the test that the frame thread is stuck, and
    // `release` frees it again.
    if (first && shared_->hold_first) {
      shared_->held.set();
      shared_->release.wait();
    }
    return inner_->process_frame(frame);
  }
  // This and the calls below only forward, so the pipeline sees the inner chunker's behaviour
  // unchanged.
  std::optional<AudioChunk> flush() override { return inner_->flush(); }
  void reset() override { inner_->reset(); }
  std::optional<std::size_t> active_buffer_samples() const override { return inner_->active_buffer_samples(); }
  std::size_t pending_samples() const override { return inner_->pending_samples(); }

 private:
  std::unique_ptr<VoiceChunker> inner_;
  std::shared_ptr<Shared> shared_;
};

TEST_F(StreamingPipelineTest, VoiceActivityInferenceRunsOffTheCaptureThread) {
  auto shared = std::make_shared<ThreadRecordingChunker::Shared>();
  recognizer->script = {ok("раз"), ok("два")};
  auto o = energy_options();
  o.make_chunker = [shared] {
    return std::make_unique<ThreadRecordingChunker>(std::make_unique<SileroVAD>(std::make_unique<LevelModel>()),
                                                    shared);
  };
  StreamingPipeline p(recognizer, o);
  ASSERT_TRUE(start(p));
  utterance();
  utterance();
  const auto r = p.stop();
  EXPECT_EQ(r.partial_text, "раз два");
  std::lock_guard lock(shared->mutex);
  // Every 30 ms of the take reached the chunker, none of it on the thread that
  // delivered the samples (here the test's own thread).
  EXPECT_EQ(shared->threads.size(), played.size() / FRAME_SAMPLES);
  for (const auto& id : shared->threads) ASSERT_NE(id, std::this_thread::get_id());
}

TEST_F(StreamingPipelineTest, AStalledChunkerCostsCountedOverflowNotABlockedCapture) {
  test::LogCapture log("streaming_pipeline");
  auto shared = std::make_shared<ThreadRecordingChunker::Shared>();
  // Set before the pipeline is built, so that the frame thread finds it on its very first frame.
  shared->hold_first = true;
  auto o = energy_options();
  o.record_only = true;
  o.make_chunker = [shared] {
    return std::make_unique<ThreadRecordingChunker>(std::make_unique<SileroVAD>(std::make_unique<LevelModel>()),
                                                    shared);
  };
  StreamingPipeline p(recognizer, o);
  ASSERT_TRUE(start(p));
  // Six seconds arrive while the chunker is stuck on its first frame: the writes
  // go on (more than the ring holds), and what does not fit is dropped.
  const auto take = tone(6.0);
  // Written straight to the feed, because play() would wait for a drain that cannot happen while
  // the chunker is held. One frame is enough to get it stuck.
  feed->write(std::span<const float>(take).first(480));
  ASSERT_TRUE(shared->held.wait(10.0));
  // write() returns how many samples fitted. The rest of this block is lost from its end, so what
  // was accepted remains one unbroken stretch from the start.
  const std::size_t accepted = 480 + feed->write(std::span<const float>(take).subspan(480));
  EXPECT_LT(accepted, take.size());
  // The frame thread has to move again before stop(), as the samples waiting in the ring still
  // belong to the take.
  shared->release.set();
  const auto r = p.stop();
  // What was kept is the start of the take, sample for sample.
  ASSERT_EQ(r.audio.size(), accepted);
  EXPECT_TRUE(std::equal(r.audio.begin(), r.audio.end(), take.begin()));
  EXPECT_TRUE(log.contains(fmt::format("warning|Capture ring overflow: {} samples dropped so far", take.size() - accepted)));
}

}  // namespace
}  // namespace delvanook
