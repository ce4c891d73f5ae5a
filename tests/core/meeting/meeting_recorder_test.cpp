/*
 * Runs a MeetingRecorder against fake audio ports and synthetic or scripted speech functions, then
 * checks what it leaves on disk. Audio is pushed by the test itself, so it arrives as fast as the
 * recorder takes it and the cuts fall at known sample counts. A test builds a Session, adjusts the
 * options it hands out, starts the recorder, pushes audio and calls stop(). Results are then read
 * back from the session directory: the segment events, the WAV files and the final transcript. The
 * last test runs the recorder in a forked child and kills it, so there the files are the only
 * evidence.
 */
#include "core/meeting/meeting_recorder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/jsonl_file.h"
#include "common/text.h"
#include "common/turn_embeddings.h"
#include "common/wav_file.h"
#include "core/diarization/voiceprint_store.h"
#include "core/i18n/i18n.h"
#include "core/meeting/meeting_harness.h"
#include "ports/loopback_capture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

using test::RATE;
using test::ScriptTurn;

// A loopback port the test drives: push() delivers audio as the port's worker would.
class PushLoopback final : public LoopbackCapture {
 public:
  std::string adapter_name() const override { return "PushLoopback"; }
  std::vector<LoopbackDevice> list_devices() const override { return {}; }
  DeviceCheck check_device(const std::optional<OpaqueDeviceToken>& token) const override {
    // Noted before the verdict, so a test can see which device was asked for even when the check
    // refuses it.
    last_token = token;
    return reject ? DeviceCheck{false, "no such output"} : DeviceCheck{true, ""};
  }
  bool start(const std::optional<OpaqueDeviceToken>&, AudioCallback on_audio) override {
    std::lock_guard lock(mutex);
    callback = std::move(on_audio);
    return true;
  }
  // Takes the mutex that push() holds while the callback runs, so once this returns no callback is
  // in progress and later pushes do nothing. For the same reason a callback must not call stop()
  // or push() on this object: the mutex is not recursive.
  void stop() override {
    std::lock_guard lock(mutex);
    callback = nullptr;
  }
  void push(std::span<const float> frames) {
    std::lock_guard lock(mutex);
    if (callback) callback(frames);
  }
  bool reject = false;
  // Mutable because check_device() is const in the port's interface.
  mutable std::optional<OpaqueDeviceToken> last_token;
  std::mutex mutex;
  AudioCallback callback;
};

// The fakes are held by shared pointers, so the test keeps its own handle on the ports the
// recorder uses. Declare the Session before the recorder, so that the recorder is destroyed first,
// while the temporary directory still exists.
struct Session {
  test::TempDir dir;
  std::shared_ptr<test::PushSource::Channel> mic = std::make_shared<test::PushSource::Channel>();
  std::shared_ptr<PushLoopback> loopback = std::make_shared<PushLoopback>();
  test::SpeechFunctions functions = test::synthetic_speech_functions();

  // Takes seconds because the tests use short segments, and converts to the minutes the recorder
  // wants: 4.0 s becomes 4/60 of a minute. The loopback port is always supplied, but the tests
  // that record from it also set loopback_device_id.
  MeetingRecorderOptions options(double segment_sec) {
    MeetingRecorderOptions o;
    o.transcribe_fn = functions.transcribe;
    o.diarize_full_audio_fn = functions.diarize;
    o.extract_embedding_fn = functions.embed;
    o.sessions_dir = dir.path();
    o.segment_minutes = segment_sec / 60.0;
    o.make_microphone = test::push_source_factory(mic);
    o.loopback = loopback;
    return o;
  }
};

// (label, text) of every turn line of a final transcript, with its time in seconds.
struct FinalLine {
  int seconds;
  std::string label, text;
};
// Lines of any other form, such as headings and summary lines, are skipped rather than reported,
// so callers must check the count. For example "**[00:01:05] Anna:** alpha" gives 65 seconds,
// label "Anna" and text "alpha".
std::vector<FinalLine> final_lines(const std::filesystem::path& path) {
  std::vector<FinalLine> out;
  const std::string content = read_file(path);
  for (const auto& l : text::split_lines(content)) {
    // "**[hh:mm:ss] Label:** text"
    if (!l.starts_with("**[")) continue;
    const auto close = l.find("] ");
    const auto colon = l.find(":** ");
    if (close == std::string_view::npos || colon == std::string_view::npos) continue;
    // An own string, because sscanf needs a terminating null.
    const std::string time(l.substr(3, close - 3));
    int h = 0, m = 0, sec = 0;
    if (std::sscanf(time.c_str(), "%d:%d:%d", &h, &m, &sec) != 3) continue;
    out.push_back({h * 3600 + m * 60 + sec, std::string(l.substr(close + 2, colon - close - 2)),
                   std::string(l.substr(colon + 4))});
  }
  return out;
}

// Checks the shape only, not whether date and time are real: digits from index 8, a hyphen at 16
// and a Z at the end (index 23).
bool is_session_name(const std::string& name) {
  if (name.size() != std::string("meeting-20260527-143005Z").size() || !name.starts_with("meeting-")) return false;
  for (std::size_t i = 8; i < name.size(); ++i) {
    // The cast below matters: isdigit is undefined for negative values, which a plain char can
    // hold.
    const char c = name[i];
    if (i == 16 ? c != '-' : i == name.size() - 1 ? c != 'Z' : !std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

TEST(MeetingRecorderTest, RecordsSegmentsAndNamesEnrolledVoicesAcrossThem) {
  Session s;
  // The speaker labels in the transcript are words of the chosen language, and the language is set
  // outside the recorder, so tests that compare labels choose it first.
  set_language("en");
  auto store = std::make_shared<VoicePrintStore>(s.dir / "vp.db", 8);
  ASSERT_TRUE(store->enroll("Anna", {test::voice_embedding(s.functions, 0)}).ok());
  ASSERT_TRUE(store->enroll("Boris", {test::voice_embedding(s.functions, 1)}).ok());
  auto o = s.options(4.0);
  o.voiceprint_store = store;
  std::vector<SegmentEvent> done;
  std::vector<std::filesystem::path> finished;
  // The callback goes into the options before the recorder exists, so it reaches the recorder
  // through this pointer. It has to be set before start(), since after that a segment may finish.
  MeetingRecorder* self = nullptr;
  o.on_segment_done = [&](const SegmentEvent& e) {
    done.push_back(e);
    // This pins two things: the event is already in segments() when the callback runs, and the
    // recorder can be queried from inside the callback without blocking itself.
    EXPECT_EQ(self->segments().back(), e) << "the callback may read the recorder";
  };
  o.on_meeting_done = [&](const std::filesystem::path& p) { finished.push_back(p); };
  MeetingRecorder rec(o);
  self = &rec;
  // Two voices alternating for about 10 s: segments of 4, 4 and ~2 s.
  std::vector<ScriptTurn> script;
  for (int i = 0; i < 6; ++i) script.push_back({i % 2, 1.2 + 0.1 * i});
  std::vector<test::ReferenceTurn> reference;
  const auto audio = test::render(script, &reference);
  const auto dir = rec.start(5);
  ASSERT_TRUE(dir.ok()) << dir.message();
  EXPECT_TRUE(is_session_name(dir->filename().string())) << dir->filename();
  // A second start() is refused with this message and must leave the running session intact, as
  // the checks further down show.
  EXPECT_TRUE(rec.start().message() == "MeetingRecorder already running");
  ASSERT_TRUE(s.mic->push(audio));
  // No waiting is needed before this: stop() closes the short last segment and lets the queued
  // ones finish, so all three are expected below.
  const auto transcript = rec.stop();
  ASSERT_TRUE(transcript.has_value());
  EXPECT_FALSE(rec.is_running());
  EXPECT_EQ(rec.elapsed_seconds(), 0.0);

  const auto meta = nlohmann::json::parse(read_file(*dir / "meta.json"));
  EXPECT_EQ(meta["sample_rate"], 16000);
  EXPECT_EQ(meta["device"], 5);
  EXPECT_DOUBLE_EQ(meta["segment_seconds"].get<double>(), 4.0);

  const auto events = read_segment_events(*dir);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(done, events);
  const double total = audio.size() / double(RATE);
  const std::vector<double> starts = {0.0, 4.0, 8.0};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].seg_index, i);
    EXPECT_DOUBLE_EQ(events[i].seg_start_sec, starts[i]);
    // The first two segments are exactly full and the last one holds whatever remains after 8 s.
    EXPECT_NEAR(events[i].duration_sec, i < 2 ? 4.0 : total - 8.0, 1e-9);
    EXPECT_EQ(read_wav(events[i].wav_path).samples.size(), static_cast<std::size_t>(events[i].duration_sec * RATE));
    EXPECT_FALSE(std::filesystem::exists(events[i].wav_path + ".tmp"));
    ASSERT_TRUE(events[i].raw_embeddings_path.has_value());
    EXPECT_TRUE(read_turn_embeddings(*events[i].raw_embeddings_path, events[i].turns.size()).ok());
    EXPECT_FALSE(events[i].loop_wav_path.has_value());
    // Segment-local speaker numbers follow first appearance, texts follow the voice.
    for (const auto& t : events[i].turns) {
      // Turn times count from the start of their segment, so a turn from 1.0 to 2.0 in the segment
      // starting at 4.0 has its middle at 5.5 s of the meeting. The middle is used because the
      // ends may differ slightly from the reference or be cut at a segment border.
      const double mid = events[i].seg_start_sec + (t.start_sec + t.end_sec) / 2;
      const auto ref = std::find_if(reference.begin(), reference.end(),
                                    [&](const auto& r) { return r.start <= mid && mid <= r.end; });
      ASSERT_NE(ref, reference.end()) << mid;
      EXPECT_EQ(t.text, test::VOICE_WORD[ref->voice]);
    }
  }
  EXPECT_EQ(events[1].started_at_iso.substr(0, 2), "20");

  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], *transcript);
  const auto lines = final_lines(*transcript);
  // At least six, not exactly: a turn that runs across a segment cut comes out as two lines.
  ASSERT_GE(lines.size(), 6u);
  for (const auto& l : lines) {
    SCOPED_TRACE(l.text);
    // The word identifies the voice, as each synthetic voice has its own, so the label can be
    // checked without matching times.
    EXPECT_EQ(l.label, l.text == "alpha" ? "Anna" : "Boris");
  }
  const std::string md = read_file(*transcript);
  // A search from the back limited to position 0 tests for a prefix without scanning the whole
  // text.
  EXPECT_EQ(md.rfind("# Meeting transcript\n\n_Started: ", 0), 0u);
  EXPECT_NE(md.find("_Voice-print coverage: **100%**"), std::string::npos);
  EXPECT_NE(md.find("named: Anna, Boris)_"), std::string::npos) << md;
  const auto summary = nlohmann::json::parse(read_file(*dir / "meeting_summary.json"));
  EXPECT_DOUBLE_EQ(summary["coverage"].get<double>(), 1.0);
  ASSERT_EQ(summary["enrolled_speakers"].size(), 2u);
  EXPECT_EQ(summary["enrolled_speakers"][0]["name"], "Anna");
  // Both voices were recognised, so nobody is left to propose for enrolment.
  EXPECT_FALSE(std::filesystem::exists(*dir / "enrollment_candidates.json"));
}

TEST(MeetingRecorderTest, StoppingBeforeAnyAudioWritesNothing) {
  Session s;
  MeetingRecorder rec(s.options(4.0));
  EXPECT_FALSE(rec.stop().has_value()) << "not running";
  const auto dir = rec.start();
  ASSERT_TRUE(dir.ok());
  EXPECT_FALSE(rec.stop().has_value());
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(*dir)) files.push_back(e.path().filename().string());
  // The metadata is written at start; without audio there is no segment, no log and no transcript.
  EXPECT_EQ(files, std::vector<std::string>{"meta.json"});

  // A microphone that cannot be opened fails start; the session directory exists then.
  s.mic->fail = true;
  // The same recorder is started again after a stop, so this also shows that a stopped one can be
  // reused as far as opening the microphone.
  const auto failed = rec.start();
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "device busy");
  EXPECT_FALSE(rec.is_running());
}

TEST(MeetingRecorderTest, DualTrackGivesOneSelfTurnFirstAndDiarizesTheLoopback) {
  Session s;
  set_language("en");
  auto o = s.options(3.0);
  o.loopback_device_id = std::nullopt;  // the default output
  o.aec_gate_enabled = true;
  MeetingRecorder rec(o);
  ASSERT_TRUE(rec.start().ok());
  EXPECT_TRUE(rec.loopback_active());
  EXPECT_FALSE(s.loopback->last_token.has_value());
  // Remote voices 1 and 2 on the loopback; the microphone hears them as an echo, and the user
  // (voice 0) speaks only in the second segment, while the loopback is silent.
  auto loop = test::render({{1, 1.2}, {2, 1.2}}, nullptr);  // 3.0 s
  // The remote speech fills the first 3 s segment and the padding makes the second one silent on
  // the loopback, 6 s in all.
  loop.resize(6 * RATE, 0.0f);
  std::vector<float> mic(loop.size(), 0.0f);
  for (std::size_t i = 0; i < loop.size(); ++i) mic[i] = 0.3f * loop[i];
  const auto self = test::render({{0, 1.5}}, nullptr, 0.0);
  // The user's speech begins at 3.5 s, half a second into the second segment. That leaves 2.5 s of
  // buffer for it; std::copy does not check, so a longer turn would write past the end.
  std::copy(self.begin(), self.end(), mic.begin() + 3 * RATE + RATE / 2);
  // Both tracks advance together in blocks of 0.1 s, loopback first so that its audio is there
  // when the matching microphone block arrives. Pushing all 6 s of loopback at once would lose
  // audio, as the recorder keeps only 2 s of it while waiting for the microphone.
  for (std::size_t at = 0; at < mic.size(); at += 1600) {
    const std::size_t n = std::min<std::size_t>(1600, mic.size() - at);
    s.loopback->push(std::span<const float>(loop).subspan(at, n));
    ASSERT_TRUE(s.mic->push(std::span<const float>(mic).subspan(at, n)));
  }
  const auto transcript = rec.stop();
  ASSERT_TRUE(transcript.has_value());
  const auto events = read_segment_events(*rec.session_dir());
  ASSERT_EQ(events.size(), 2u);
  // First segment: the gate silenced the echo, so no self turn; two remote speakers.
  ASSERT_TRUE(events[0].loop_wav_path.has_value());
  EXPECT_TRUE(std::filesystem::exists(*events[0].loop_wav_path));
  std::vector<std::string> texts;
  for (const auto& t : events[0].turns) {
    EXPECT_NE(t.speaker_id, SELF_SPEAKER_ID);
    texts.push_back(t.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"bravo", "charlie"}));
  // Second segment: the self turn spans the segment and comes first.
  ASSERT_FALSE(events[1].turns.empty());
  EXPECT_EQ(events[1].turns[0].speaker_id, SELF_SPEAKER_ID);
  EXPECT_EQ(events[1].turns[0].start_sec, 0.0);
  EXPECT_EQ(events[1].turns[0].text, "alpha");
  const auto lines = final_lines(*transcript);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].label, "Me");
  EXPECT_EQ(lines[0].label, "Speaker 1");
  EXPECT_EQ(lines[1].label, "Speaker 2");
}

TEST(MeetingRecorderTest, ARejectedLoopbackDeviceRecordsMicrophoneOnly) {
  Session s;
  s.loopback->reject = true;
  auto o = s.options(2.0);
  o.loopback_device_id = "speakers-7";
  // Created before the recorder, because the message is logged when the session starts.
  test::LogCapture log("meeting");
  MeetingRecorder rec(o);
  ASSERT_TRUE(rec.start().ok());
  EXPECT_FALSE(rec.loopback_active());
  ASSERT_TRUE(s.loopback->last_token.has_value());
  EXPECT_EQ(s.loopback->last_token->value, "speakers-7");
  ASSERT_TRUE(s.mic->push(test::render({{0, 3.0}})));
  ASSERT_TRUE(rec.stop().has_value());
  EXPECT_TRUE(log.contains("Loopback disabled for this session: no such output (meeting continues mic-only)"));
  for (const auto& e : std::filesystem::directory_iterator(*rec.session_dir()))
    EXPECT_EQ(e.path().string().find("_loop.wav"), std::string::npos) << e.path();
}

TEST(MeetingRecorderTest, TurnRulesShortTurnsEmptyTextsAndLocalNumbers) {
  Session s;
  set_language("en");
  auto o = s.options(60.0);
  // Fixed turns: 0.15 s is dropped; the empty text stays in the log, not in the transcript.
  o.diarize_full_audio_fn = [](std::span<const float>) {
    // The second entry lasts 0.15 s and must not reach the recogniser; the others last 1.0, 0.8
    // and 1.0 s. Three calls are therefore expected, and the call counter below relies on that.
    return std::vector<DiarizedSegment>{{0.0, 1.0, 0}, {1.0, 1.15, 1}, {1.2, 2.0, 1}, {2.0, 3.0, 0}};
  };
  int calls = 0;
  o.transcribe_fn = [&](std::span<const float>) -> std::string {
    ++calls;
    if (calls == 2) return "   ";
    // A failing recogniser costs only the text: the turn stays in the log with an empty string,
    // like the blank one before it.
    if (calls == 3) throw std::runtime_error("recogniser gone");
    return "  words  ";
  };
  // Only one turn gets an embedding: no global labelling, local numbers stay.
  int embeds = 0;
  o.extract_embedding_fn = [&](std::span<const float>) -> std::optional<std::vector<float>> {
    // Only the first kept turn gets a vector; the failures for the others must not lose the
    // segment.
    if (embeds++ == 0) return std::vector<float>{1, 0, 0};
    throw std::runtime_error("no embedding");
  };
  test::LogCapture log("meeting");
  MeetingRecorder rec(o);
  ASSERT_TRUE(rec.start().ok());
  ASSERT_TRUE(s.mic->push(std::vector<float>(4 * RATE, 0.1f)));
  const auto transcript = rec.stop();
  ASSERT_TRUE(transcript.has_value());
  const auto events = read_segment_events(*rec.session_dir());
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].turns.size(), 3u);
  EXPECT_EQ(events[0].turns[0], (MeetingTurn{0.0, 1.0, 0, "words"}));
  EXPECT_EQ(events[0].turns[1], (MeetingTurn{1.2, 2.0, 1, ""}));
  EXPECT_EQ(events[0].turns[2], (MeetingTurn{2.0, 3.0, 0, ""}));
  EXPECT_TRUE(log.contains("MeetingRecorder: transcribe call failed: recogniser gone"));
  const auto lines = final_lines(*transcript);
  ASSERT_EQ(lines.size(), 1u);
  // Local speaker 0 is printed as 1, since labels count from one.
  EXPECT_EQ(lines[0].label, "Speaker 1");
  // The stored indices tell which turns have an embedding, so turns without one can be left out of
  // the file.
  EXPECT_EQ(read_turn_embeddings(*events[0].raw_embeddings_path, 3)->indices, std::vector<std::int64_t>{0});
}

TEST(MeetingRecorderTest, EachDiarizedTurnIsHeardAfterHalfASecondOfSilence) {
  Session s;
  auto o = s.options(60.0);
  o.diarize_full_audio_fn = [](std::span<const float>) {
    return std::vector<DiarizedSegment>{{0.5, 1.5, 0}, {2.0, 2.75, 1}};
  };
  std::vector<std::vector<float>> heard;
  o.transcribe_fn = [&](std::span<const float> a) -> std::string {
    // Copied, because the span only borrows samples that need not outlive the call.
    heard.emplace_back(a.begin(), a.end());
    return "words";
  };
  MeetingRecorder rec(o);
  ASSERT_TRUE(rec.start().ok());
  // A saw tooth of 997 samples, steps well above the WAV's 16-bit steps, so the samples the
  // recogniser gets show to the sample where in the segment they came from.
  std::vector<float> audio(3 * RATE);
  // Neighbouring samples differ by 0.9/997, about 0.0009, so the tolerance of 0.0001 below catches
  // an offset of a single sample. The +1 keeps the audio from ever being zero, so it can't pass
  // for the leading silence.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.9f * static_cast<float>(i % 997 + 1) / 997.0f;
  ASSERT_TRUE(s.mic->push(audio));
  ASSERT_TRUE(rec.stop().has_value());
  ASSERT_EQ(heard.size(), 2u);
  // The diarizer's times in samples: 0.5 s is 8000 and 2.0 s is 32000, with lengths of 16000 and
  // 12000 for 1.0 and 0.75 s.
  const std::size_t starts[2] = {RATE / 2, 2 * RATE}, lengths[2] = {RATE, 3 * RATE / 4};
  for (std::size_t k = 0; k < 2; ++k) {
    ASSERT_EQ(heard[k].size(), TURN_LEAD_SILENCE_SAMPLES + lengths[k]) << k;
    EXPECT_TRUE(std::all_of(heard[k].begin(), heard[k].begin() + TURN_LEAD_SILENCE_SAMPLES, [](float x) { return x == 0.0f; }));
    EXPECT_NEAR(heard[k][TURN_LEAD_SILENCE_SAMPLES], audio[starts[k]], 1e-4) << k;
    EXPECT_NEAR(heard[k].back(), audio[starts[k] + lengths[k] - 1], 1e-4) << k;
  }
}

TEST(MeetingRecorderTest, FailingDiarizerFallsBackToOneTurn) {
  Session s;
  auto o = s.options(60.0);
  o.diarize_full_audio_fn = [](std::span<const float>) -> std::vector<DiarizedSegment> {
    throw std::runtime_error("model missing");
  };
  test::LogCapture log("meeting");
  MeetingRecorder rec(o);
  ASSERT_TRUE(rec.start().ok());
  ASSERT_TRUE(s.mic->push(test::render({{2, 1.0}})));
  ASSERT_TRUE(rec.stop().has_value());
  const auto events = read_segment_events(*rec.session_dir());
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].turns.size(), 1u);
  // The whole segment is still transcribed, as a single turn starting at 0.
  EXPECT_EQ(events[0].turns[0].text, "charlie");
  EXPECT_EQ(events[0].turns[0].start_sec, 0.0);
  EXPECT_TRUE(log.contains("seg000: diarisation failed (model missing), falling back to single-speaker"));
}

TEST(MeetingRecorderTest, UnnamedSpeakersWithThirtySecondsBecomeCandidates) {
  // Both sides of the limit: 29 s is too little and exactly 30 s is enough. Each round has its own
  // Session, so nothing carries over.
  for (const double talk : {29.0, 30.0}) {
    SCOPED_TRACE(talk);
    Session s;
    auto store = std::make_shared<VoicePrintStore>(s.dir / "vp.db", 8);
    ASSERT_TRUE(store->enroll("Anna", {test::voice_embedding(s.functions, 0)}).ok());
    auto o = s.options(120.0);
    o.voiceprint_store = store;
    MeetingRecorder rec(o);
    ASSERT_TRUE(rec.start().ok());
    // Voice 3 (unknown) talks `talk` seconds in two turns; Anna talks 5 s.
    ASSERT_TRUE(s.mic->push(test::render({{3, talk / 2}, {0, 5.0}, {3, talk / 2}}, nullptr, 0.0)));
    ASSERT_TRUE(rec.stop().has_value());
    const auto path = *rec.session_dir() / "enrollment_candidates.json";
    const auto summary = nlohmann::json::parse(read_file(*rec.session_dir() / "meeting_summary.json"));
    EXPECT_NEAR(summary["total_speech_sec"].get<double>(), talk + 5.0, 0.25);
    if (talk < 30.0) {
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    const auto j = nlohmann::ordered_json::parse(read_file(path));
    EXPECT_EQ(j["min_talk_time_sec"], 30.0);
    ASSERT_EQ(j["candidates"].size(), 1u);
    EXPECT_EQ(j["candidates"][0]["global_id"], 0);
    EXPECT_NEAR(j["candidates"][0]["talk_time_sec"].get<double>(), 30.0, 1e-6);
    // The closest enrolled voice is too unlike to be named, yet its similarity is still reported.
    EXPECT_TRUE(j["candidates"][0]["best_match_name"].is_null());
    EXPECT_LT(j["candidates"][0]["best_match_similarity"].get<double>(), 0.5);
  }
}

TEST(MeetingRecorderTest, StopWaitsForABusyWorkerAndNothingIsAppendedAfterIt) {
  Session s;
  auto o = s.options(1.0);
  o.diarize_full_audio_fn = nullptr;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  o.transcribe_fn = [&](std::span<const float>) -> std::string {
    // Only the first call blocks, which holds the worker on segment 0 while the other two segments
    // wait.
    if (calls++ == 0) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
    }
    return "late";
  };
  // Shorter than the 600 ms before the release, so the timeout surely passes while the worker is
  // busy. stop() must then log it, drop the waiting segments and still not return until the
  // running call ends.
  o.finalize_timeout_sec = 0.2;
  test::LogCapture log("meeting");
  MeetingRecorder rec(o);
  ASSERT_TRUE(rec.start().ok());
  ASSERT_TRUE(s.mic->push(std::vector<float>(3 * RATE, 0.1f)));
  std::atomic<bool> stop_returned{false};
  // Has to run in its own thread, started before stop(), because stop() blocks until this releases
  // the worker.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(stop_returned.load()) << "stop() returned while the worker was still busy";
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  });
  const auto result = rec.stop();
  stop_returned = true;
  releaser.join();
  EXPECT_TRUE(log.contains("MeetingRecorder: finalize worker still running at stop()"));
  EXPECT_FALSE(result.has_value()) << "the abandoned segments are not in the transcript";
  const auto jsonl = *rec.session_dir() / "transcript.jsonl";
  const std::string before = std::filesystem::exists(jsonl) ? read_file(jsonl) : "";
  // Gives a late append time to show up before the log is compared again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(std::filesystem::exists(jsonl) ? read_file(jsonl) : "", before);
  EXPECT_TRUE(before.empty());
  EXPECT_EQ(calls.load(), 1) << "the remaining segments were dropped, not processed";
  // The audio is still on disk.
  EXPECT_TRUE(std::filesystem::exists(*rec.session_dir() / "seg002.wav"));
}

TEST(MeetingRecorderTest, LoopbackIsBoundedWhileTheMicrophoneStalls) {
  Session s;
  auto o = s.options(1.0);
  o.loopback_device_id = std::nullopt;
  MeetingRecorder rec(o);
  ASSERT_TRUE(rec.start().ok());
  test::LogCapture log("meeting");
  const std::vector<float> block(1600, 0.2f);
  for (int i = 0; i < 100; ++i) s.loopback->push(block);  // 10 s, no microphone audio
  // 100 blocks of 1600 samples make 160000; 2 s, or 32000, are kept, so 128000 are counted as
  // dropped.
  EXPECT_EQ(rec.loopback_dropped(), 10u * RATE - 2u * RATE);
  EXPECT_TRUE(log.contains("microphone stalled"));
  ASSERT_TRUE(s.mic->push(std::vector<float>(RATE / 2, 0.0f)));
  (void)rec.stop();
  const auto loop = read_wav(*rec.session_dir() / "seg000_loop.wav");
  // The 2 s that were held are written out in full, although the microphone delivered only half a
  // second.
  EXPECT_EQ(loop.samples.size(), 2u * RATE);
}

// Crash safety: a recorder killed at a random moment leaves every closed segment and the
// transcript lines so far readable; at most the open segment is lost.
TEST(MeetingRecorderCrashTest, KilledAtRandomPointsLeavesClosedSegmentsReadable) {
  // A fixed seed repeats the same waiting times in each run, though where the recorder stands at
  // the kill still depends on scheduling.
  std::mt19937 rng(2024);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    test::TempDir dir;
    // The child reports through this pipe how many samples it has fed, which the parent can still
    // read after the kill.
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves only by _exit or by the kill, so it never returns into the test framework
    // and runs no destructors on its copies of the parent's objects.
    if (child == 0) {
      close(progress[0]);
      Session s;
      auto o = s.options(1.0);
      // Writes into the parent's directory, which the parent inspects afterwards.
      o.sessions_dir = dir.path();
      MeetingRecorder rec(o);
      if (!rec.start().ok()) _exit(2);
      // About 20 times real time: fast, yet slower than segments are written out.
      const auto audio = test::render({{0, 1.3}, {1, 0.9}, {0, 1.6}, {1, 1.1}}, nullptr);
      std::uint64_t fed = 0;
      for (;;) {
        for (std::size_t at = 0; at < audio.size(); at += RATE / 4) {
          const auto block = std::span<const float>(audio).subspan(at, std::min<std::size_t>(RATE / 4, audio.size() - at));
          if (!s.mic->push(block)) _exit(3);
          fed += block.size();
          // Sent only after the push was accepted, so the parent never counts audio the recorder
          // did not get. The total is cumulative, so the last value read is enough.
          if (write(progress[1], &fed, sizeof fed) != sizeof fed) _exit(4);
          std::this_thread::sleep_for(std::chrono::milliseconds(12));
        }
      }
    }
    // The parent must close its own write end, or the read loop below would never see the end of
    // the pipe and would hang.
    close(progress[1]);
    std::uniform_int_distribution<int> wait_ms(150, 900);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(rng)));
    kill(child, SIGKILL);
    int status = 0;
    // Once the child has been reaped it can write nothing more, so the files checked below no
    // longer change.
    waitpid(child, &status, 0);
    // Fails if the child gave up by itself with one of its exit codes instead of being killed.
    EXPECT_TRUE(WIFSIGNALED(status));
    std::uint64_t fed = 0, v = 0;
    while (read(progress[0], &v, sizeof v) == sizeof v) fed = v;
    close(progress[0]);

    std::vector<std::filesystem::path> sessions;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) sessions.push_back(e.path());
    ASSERT_EQ(sessions.size(), 1u);
    const auto session = sessions[0];
    EXPECT_TRUE(nlohmann::json::accept(read_file(session / "meta.json")));
    int wavs = 0;
    // Counts up to the first missing number. Each file found must hold a full second, so a partly
    // written segment under its final name would fail.
    for (int i = 0; std::filesystem::exists(session / (segment_stem(i) + ".wav")); ++i) {
      ++wavs;
      EXPECT_EQ(read_wav(session / (segment_stem(i) + ".wav")).samples.size(), static_cast<std::size_t>(RATE));
    }
    // Audio confirmed as fed is in closed segments, except the open segment (and one that was
    // being written at the kill).
    EXPECT_GE(wavs, static_cast<int>(fed / RATE) - 2);
    const auto events = read_segment_events(session);
    // A segment is saved before it is transcribed, so the log may lag behind the files but never
    // lead them.
    EXPECT_LE(events.size(), static_cast<std::size_t>(wavs));
    for (std::size_t i = 0; i < events.size(); ++i) {
      // The lines that survive are the first segments in order, without gaps.
      EXPECT_EQ(events[i].seg_index, static_cast<int>(i));
      EXPECT_TRUE(std::filesystem::exists(events[i].wav_path));
      if (events[i].raw_embeddings_path) {
        EXPECT_TRUE(read_turn_embeddings(*events[i].raw_embeddings_path, events[i].turns.size()).ok());
      }
    }
    std::cout << "round " << round << ": fed " << fed / double(RATE) << " s, " << wavs << " segments, "
              << events.size() << " transcribed\n";
  }
}

}  // namespace
}  // namespace delvanook
