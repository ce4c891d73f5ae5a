// The tray's meeting and voice-print commands over a fake microphone, loopback and dialogs.
#include "app/meetings/meeting_commands.h"

#include <gtest/gtest.h>

#include "app/meetings/meeting_unknowns.h"
#include "common/atomic_file.h"
#include "common/turn_embeddings.h"
#include "core/diarization/stage_o_onnx.h"
#include "core/diarization/voiceprint_store.h"
#include "core/i18n/i18n.h"
#include "core/meeting/meeting_harness.h"
#include "core/meeting/meeting_session.h"
#include "ports/loopback_capture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

// Stands in for the desktop tray by recording notification bodies and meeting states. Both lists
// are written under the mutex because a meeting finishes on one of the context's threads while the
// test's own thread asks noted().
class FakeTray final : public Tray {
 public:
  void run(SetupCallback) override {}
  void stop() override {}
  void set_state(TrayState, const std::string&) override {}
  // The title is dropped, so tests can match a notification by its body alone.
  void notify(const std::string&, const std::string& body) override {
    std::lock_guard lock(mutex);
    notes.push_back(body);
  }
  void update_meeting_state(bool active) override {
    std::lock_guard lock(mutex);
    meeting_states.push_back(active);
  }
  void update_settings(const TraySettingsUpdate&) override {}
  // Matches by prefix because several bodies end in a part that varies, such as a meeting id or a
  // path. The list is never cleared, so a match may come from a message sent earlier in the same
  // test; choose a prefix unique to the step being checked.
  bool noted(const std::string& prefix) {
    std::lock_guard lock(mutex);
    return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(prefix); });
  }
  std::mutex mutex;
  std::vector<std::string> notes;
  std::vector<bool> meeting_states;
};

// A system-audio source that accepts any device and delivers no sound: start() ignores its
// callback. What the tests learn from it is how often the device check ran and with which token.
class CountingLoopback final : public LoopbackCapture {
 public:
  std::string adapter_name() const override { return "CountingLoopback"; }
  std::vector<LoopbackDevice> list_devices() const override { return {}; }
  DeviceCheck check_device(const std::optional<OpaqueDeviceToken>& token) const override {
    ++checks;
    last_token = token;
    return {true, ""};
  }
  bool start(const std::optional<OpaqueDeviceToken>&, AudioCallback) override { return true; }
  void stop() override {}
  // Mutable because check_device() is const in the interface, yet has to leave a trace of the
  // call.
  mutable int checks = 0;
  mutable std::optional<OpaqueDeviceToken> last_token;
};

// Answers each voice-print dialog at once and records the request instead of showing a window. The
// rename callback passed to open_correction() is dropped, so no test here changes a transcript
// through that dialog.
class Dialogs final : public VoicePrintDialogs {
 public:
  void open_enroll(std::shared_ptr<VoicePrintStore>, ExtractEmbeddingFn, std::optional<int>,
                   std::filesystem::path) override {
    ++enrolls;
  }
  void open_speaker_list(std::shared_ptr<VoicePrintStore>) override { ++lists; }
  void open_correction(std::shared_ptr<VoicePrintStore>, std::filesystem::path dir,
                       std::function<void(const std::map<int, std::string>&)>) override {
    corrected = dir;
  }
  std::optional<std::filesystem::path> ask_save_json(const std::string& title, const std::string& name) override {
    titles.push_back(title);
    return file;
  }
  std::optional<std::filesystem::path> ask_open_json(const std::string& title) override {
    titles.push_back(title);
    return file;
  }
  void show_info(const std::string& title, const std::string& text) override { shown.push_back(title + "|" + text); }
  void show_error(const std::string& title, const std::string& text) override { shown.push_back(title + "|" + text); }
  int enrolls = 0, lists = 0;
  // The file member is the reply to both the save and the open picker; while it is empty, both
  // behave as if the user had cancelled. The corrected member stays empty until a correction
  // dialog has been asked for.
  std::optional<std::filesystem::path> corrected, file;
  std::vector<std::string> titles, shown;
};

// Shares one context, tray, microphone channel, loopback and set of dialogs among all the
// MeetingCommands objects of a test. Since the tray and dialog records are shared too, counts add
// up across those objects.
class MeetingCommandsTest : public testing::Test {
 protected:
  // The constructor body runs after all the members have been built, so the tray is already alive
  // here although it is declared after the context.
  MeetingCommandsTest() { context.set_tray(&tray); }

  // Builds a separate command object over the shared fakes and the same voice-print database. With
  // with_speech false the speech service stays empty, which is how the tests reach the paths for
  // missing diarization and embeddings.
  std::unique_ptr<MeetingCommands> make(bool with_speech = true) {
    MeetingCommandServices s;
    s.make_microphone = test::push_source_factory(mic);
    if (with_speech) {
      s.speech = [] {
        const auto f = test::synthetic_speech_functions();
        return MeetingSpeech{f.diarize, f.embed};
      };
    }
    s.dialogs = dialogs;
    s.loopback = loopback;
    s.voiceprints_db = dir / "vp.db";
    // 2.0 / 60.0 of a minute is two seconds, so segments can close without pushing minutes of
    // audio.
    s.segment_minutes = 2.0 / 60.0;
    return std::make_unique<MeetingCommands>(context, std::move(s), dir.path());
  }

  // Declared first and therefore destroyed last, so the folder outlasts the other fixture members.
  test::TempDir dir;
  ConfigStore config;
  AppContext context{config};
  FakeTray tray;
  // The test keeps this end of the channel while the source made by the factory uses the other, so
  // audio and failures can be injected after the commands were built.
  std::shared_ptr<test::PushSource::Channel> mic = std::make_shared<test::PushSource::Channel>();
  std::shared_ptr<CountingLoopback> loopback = std::make_shared<CountingLoopback>();
  std::shared_ptr<Dialogs> dialogs = std::make_shared<Dialogs>();
  test::LogCapture log{"app"};
};

// Walks through one whole meeting, including a stop without a meeting and a second start. Both of
// those must be ignored with a log line and leave the tray state alone, which the exact list of
// states near the end confirms.
TEST_F(MeetingCommandsTest, AMeetingStartsStopsOnItsOwnThreadAndReportsItsTranscript) {
  auto commands = make();
  commands->on_meeting_toggle(false);
  EXPECT_TRUE(log.contains("No meeting running, ignoring stop"));
  commands->on_meeting_toggle(true);
  ASSERT_TRUE(commands->meeting_running()) << tray.notes.size();
  EXPECT_TRUE(tray.noted("Запись встречи начата: meeting-"));
  EXPECT_EQ(loopback->checks, 0) << "system audio is off: microphone only";
  commands->on_meeting_toggle(true);
  EXPECT_TRUE(log.contains("Meeting already running, ignoring start"));
  // Asserted rather than expected, because the later transcript checks mean nothing if the
  // microphone did not take the audio.
  ASSERT_TRUE(mic->push(test::render({{0, 1.0}, {1, 1.5}, {0, 1.2}})));
  commands->on_meeting_toggle(false);
  // This message is sent before the stop call returns, so it can be checked without waiting; the
  // one about the saved transcript needs the join below.
  EXPECT_TRUE(tray.noted("Завершение встречи… обработка сегментов"));
  // Finishing the segments runs on a context thread. Without this join, the checks on the running
  // flag, the transcript message and the tray states would race with it.
  context.threads.join_all();
  EXPECT_FALSE(commands->meeting_running());
  EXPECT_TRUE(tray.noted("Транскрипт встречи сохранён: "));
  // Exactly one update, false, for the whole run: neither the accepted start, the ignored start
  // nor the ignored stop pushes a state of its own.
  EXPECT_EQ(tray.meeting_states, std::vector<bool>{false});
  EXPECT_TRUE(log.contains("Meeting transcript ready: "));
  EXPECT_TRUE(std::filesystem::exists(commands->meetings_dir()));
  // Without a recogniser every text is empty, yet the recorder ran with diarization.
  EXPECT_EQ(commands->meeting_transcribe(std::vector<float>(16000, 0.1f)), "");
}

// Covers starting with system audio, the fallback without speech functions, and a microphone that
// fails to open. The same command object is started again after shutdown(), so shutting down must
// leave it usable.
TEST_F(MeetingCommandsTest, SystemAudioAsksForTheDefaultOutputAndFailuresTakeTheCheckMarkBack) {
  config.update([](Config& c) { c.capture_system_audio = true; });
  auto commands = make(false);
  commands->on_meeting_toggle(true);
  ASSERT_TRUE(commands->meeting_running());
  EXPECT_EQ(loopback->checks, 1);
  EXPECT_FALSE(loopback->last_token.has_value()) << "no device chosen: the default output";
  // make(false) supplied no diarization function, so the recorder must still start and settle for
  // one speaker per segment.
  EXPECT_TRUE(log.contains("meeting: no whole-recording diarization; one speaker per segment"));
  // Unlike the toggle, shutdown() must have ended the meeting by the time it returns; no join
  // precedes the check.
  commands->shutdown();
  EXPECT_FALSE(commands->meeting_running());

  // The flag sits in the shared channel, so it affects the next microphone start without building
  // new commands.
  mic->fail = true;
  commands->on_meeting_toggle(true);
  EXPECT_TRUE(log.contains("Failed to start meeting recorder: device busy"));
  // The single false belongs to the failed start, which unticks the menu item. It also shows that
  // the shutdown above sent no state update.
  EXPECT_EQ(tray.meeting_states, std::vector<bool>{false});
  EXPECT_FALSE(commands->meeting_running());
}

// Goes through the voice menu twice: first without speech functions and finished meetings, where a
// message replaces the dialog, then with both in place.
TEST_F(MeetingCommandsTest, VoiceCommandsOpenTheirDialogsOrSayWhyNot) {
  auto without_speech = make(false);
  without_speech->on_enroll_voice();
  EXPECT_TRUE(tray.noted("Диаризация не загружена — нужна для записи эмбеддинга"));
  EXPECT_EQ(dialogs->enrolls, 0);
  without_speech->on_voice_correct_last();
  EXPECT_TRUE(tray.noted("Нет завершённых встреч"));
  EXPECT_FALSE(dialogs->corrected.has_value());

  auto commands = make();
  commands->on_enroll_voice();
  commands->on_voice_list();
  EXPECT_EQ(dialogs->enrolls, 1);
  EXPECT_EQ(dialogs->lists, 1);
  std::filesystem::create_directories(commands->meetings_dir() / "meeting-20260101-000000Z");
  // A decoy: "other" sorts after "meeting-20260101-000000Z", so taking the last directory by name
  // without checking its prefix would pick the wrong one.
  std::filesystem::create_directories(commands->meetings_dir() / "other");
  commands->on_voice_correct_last();
  EXPECT_EQ(dialogs->corrected, commands->meetings_dir() / "meeting-20260101-000000Z");

  // Export, then import of the same file: every voice merges.
  auto store = commands->get_voiceprint_store();
  ASSERT_TRUE(store);
  // One sample of 256 values, the length the voice-print store works with.
  ASSERT_TRUE(store->enroll("Anna", {std::vector<float>(256, 0.5f)}).ok());
  // The same path answers the save picker and then the open picker, so the import reads back what
  // the export has just written.
  dialogs->file = dir / "out.json";
  commands->on_voice_export();
  commands->on_voice_import();
  EXPECT_EQ(dialogs->titles, (std::vector<std::string>{"Экспорт голосовых отпечатков", "Импорт голосовых отпечатков"}));
  ASSERT_EQ(dialogs->shown.size(), 2u);
  EXPECT_EQ(dialogs->shown[0], "Готово|Экспортировано 1 голосов в:\n" + (dir / "out.json").string());
  // Anna is still in the store when the file is read, so her entry is merged: 0 created, 1 merged,
  // 0 skipped.
  EXPECT_EQ(dialogs->shown[1], "Готово|Импорт завершён:\n  создано: 0\n  объединено: 1\n  пропущено: 0");
  // An empty reply stands for a cancelled picker. The count of shown messages must stay at 2, with
  // neither a success nor an error box.
  dialogs->file.reset();
  commands->on_voice_export();
  EXPECT_EQ(dialogs->shown.size(), 2u) << "cancelled";
}

// A store that cannot be opened must not be remembered as broken. The object is built by hand
// because make() would point it at a usable database path.
TEST_F(MeetingCommandsTest, AnUnavailableStoreIsReportedAndTriedAgain) {
  // A regular file takes the place of the database's parent directory, so the store cannot be
  // created beneath it until the file is removed.
  test::write_text(dir / "blocker", "a file where a directory should be");
  MeetingCommandServices s;
  s.voiceprints_db = dir / "blocker" / "vp.db";
  s.dialogs = dialogs;
  MeetingCommands commands(context, std::move(s), dir.path());
  commands.on_voice_list();
  EXPECT_TRUE(tray.noted("Хранилище голосов недоступно"));
  EXPECT_TRUE(log.contains("voiceprint store init failed: "));
  EXPECT_EQ(dialogs->lists, 0);
  std::filesystem::remove(dir / "blocker");
  // Same object, same path: the list opens now because the failed attempt was not cached.
  commands.on_voice_list();
  EXPECT_EQ(dialogs->lists, 1);
}


// A finished two-segment meeting of two voices (A along axis 0, B along axis 1, 256-dimensional
// like the store): A speaks first, so it is global speaker 0 and B global speaker 1.
std::vector<float> voice(int axis, float wobble) {
  std::vector<float> v(256, 0.0f);
  v[static_cast<std::size_t>(axis)] = 1.0f;
  // Keeps turns of one voice slightly apart without blurring the voices. With wobbles of 0 and 0.1
  // the cosine is about 0.995, while the largest product between the two voices is 0.1 * 0.05 =
  // 0.005.
  v[10] = wobble;
  return v;
}

// Writes the files that a finished meeting leaves behind: embeddings per segment, the event log,
// the candidate list and the final transcript. The candidate ids are global speaker numbers and
// are not checked against the turns, so a test can list one that does not exist.
void write_meeting(const std::filesystem::path& session, const std::vector<int>& candidates) {
  std::filesystem::create_directories(session);
  std::string jsonl;
  // Turns: (start, end, local speaker, text); the voice of each turn follows.
  const std::vector<std::vector<std::tuple<double, double, int, std::string, int>>> segs = {
      {{0.0, 10.0, 0, "hello", 0}, {10.0, 40.0, 1, "long talk", 1}, {40.0, 45.0, 0, "", 0}},
      {{0.0, 2.0, 0, "again", 1}, {2.0, 9.0, 1, "yes", 0}}};
  for (std::size_t s = 0; s < segs.size(); ++s) {
    SegmentEvent ev;
    ev.seg_index = static_cast<int>(s);
    // The second segment starts at 600 s, which is the [00:10:00] stamp in the transcript below.
    ev.seg_start_sec = 600.0 * static_cast<double>(s);
    TurnEmbeddings emb;
    for (std::size_t t = 0; t < segs[s].size(); ++t) {
      const auto& [a, b, spk, text, v] = segs[s][t];
      ev.turns.push_back({a, b, spk, text});
      // Ties each vector to its turn's position within the segment, so a reader can find the
      // duration and text that belong to it.
      emb.indices.push_back(static_cast<std::int64_t>(t));
      emb.embeddings.push_back(voice(v, 0.05f * static_cast<float>(t)));
    }
    const auto npz = session / (segment_stem(ev.seg_index) + ".embeddings.npz");
    write_turn_embeddings(npz, emb);
    ev.raw_embeddings_path = npz.string();
    jsonl += segment_event_to_json(ev).dump() + "\n";
  }
  test::write_text(session / TRANSCRIPT_JSONL_NAME, jsonl);
  nlohmann::json c = {{"min_talk_time_sec", 30.0}, {"candidates", nlohmann::json::array()}};
  // Each listed id gets the same talk time of 32 s and no matching name, whatever the turns say;
  // the figure is true for B, global speaker 1.
  for (int id : candidates)
    c["candidates"].push_back({{"global_id", id}, {"talk_time_sec", 32.0}, {"best_match_similarity", 0.1},
                               {"best_match_name", nullptr}, {"centroid_b64", nullptr}});
  test::write_text(session / ENROLLMENT_CANDIDATES_NAME, c.dump(1));
  // Labels count from one, so global speaker 0 appears as 1 and speaker 1 as 2. Label 21 is there
  // because it begins with the digit of label 2: a careless replacement of B's label would damage
  // it.
  const auto label = [](int n) { return t("speaker_unknown", {{"n", std::to_string(n)}}); };
  test::write_text(session / TRANSCRIPT_FINAL_NAME,
                   "# Meeting transcript\n\n**[00:00:00] " + label(1) + ":** hello\n\n**[00:00:10] " + label(2) +
                       ":** long talk\n\n**[00:10:00] " + label(21) + ":** other\n\n");
}

TEST(MeetingUnknownSpeakers, GroupsTheCandidatesVectorsByGlobalSpeakerWithTheirTurns) {
  test::TempDir dir;
  const auto session = dir / "meeting-20260101-000000Z";
  write_meeting(session, {1});
  const auto speakers = meeting_unknown_speakers(session);
  ASSERT_EQ(speakers.size(), 1u) << "only the listed candidate; speaker 0 talked too little";
  const auto& b = speakers[0];
  EXPECT_EQ(b.speaker, 1);
  // B owns turn 1 of the first segment (10 to 40 s, so 30 s) and turn 0 of the second (0 to 2 s,
  // so 2 s). The durations and texts below follow that order.
  ASSERT_EQ(b.embeddings.size(), 2u) << "B's turns in both segments";
  EXPECT_EQ(b.durations_sec, (std::vector<double>{30.0, 2.0}));
  EXPECT_EQ(b.texts, (std::vector<std::optional<std::string>>{"long talk", "again"}));
  EXPECT_EQ(b.audio_paths, (std::vector<std::optional<std::string>>(2, std::nullopt)));
  EXPECT_EQ(b.gender, VoiceGender::unknown);
}

TEST(MeetingUnknownSpeakers, NothingWithoutCandidatesOrWithAnUnreadableList) {
  test::TempDir dir;
  const auto session = dir / "m";
  write_meeting(session, {});
  EXPECT_TRUE(meeting_unknown_speakers(session).empty());
  // The array and the outer object are left open, so parsing fails. Reading must then give an
  // empty list instead of letting the error out.
  test::write_text(session / ENROLLMENT_CANDIDATES_NAME, "{\"candidates\": [{\"global_id\": 1}");
  EXPECT_TRUE(read_enrollment_candidate_ids(session).empty());
  EXPECT_TRUE(meeting_unknown_speakers(session).empty());
  std::filesystem::remove(session / ENROLLMENT_CANDIDATES_NAME);
  EXPECT_TRUE(meeting_unknown_speakers(session).empty());
  // A candidate id the embeddings do not hold.
  write_meeting(session, {5});
  // The embeddings form global speakers 0 and 1, so id 5 has no vectors and must be left out
  // rather than returned empty.
  EXPECT_TRUE(meeting_unknown_speakers(session).empty());
}

// Runs the step that follows a finished recording on prepared files. It needs no speech functions,
// because the embeddings were already saved with the segments.
TEST_F(MeetingCommandsTest, AFinishedMeetingEnrolsItsUnknownSpeakersAndNamesThemInTheTranscript) {
  auto commands = make(false);
  const auto session = commands->meetings_dir() / "meeting-20260101-000000Z";
  write_meeting(session, {1});
  commands->on_meeting_recorder_done(session / TRANSCRIPT_FINAL_NAME);
  // Wait for the context's threads before looking at the tray, the store or the rewritten
  // transcript.
  context.threads.join_all();
  EXPECT_TRUE(tray.noted("Добавлено 1 новых голосов (переименуйте через «Управление голосами»)"));
  auto store = commands->get_voiceprint_store();
  ASSERT_TRUE(store);
  const auto speakers = store->list_speakers();
  ASSERT_TRUE(speakers.ok());
  ASSERT_EQ(speakers->size(), 1u);
  // The name is generated during enrolment, so the test reads it back and looks for it in the
  // transcript instead of assuming its form.
  const std::string name = speakers->front().name;
  // Both of B's turns become samples, the 2 s one included.
  EXPECT_EQ(speakers->front().n_samples, 2);
  const std::string md = test::read_text(session / TRANSCRIPT_FINAL_NAME);
  EXPECT_NE(md.find("**[00:00:10] " + name + ":** long talk"), std::string::npos) << md;
  EXPECT_NE(md.find(t("speaker_unknown", {{"n", "1"}}) + ":** hello"), std::string::npos) << "speaker 0 stays";
  EXPECT_NE(md.find(t("speaker_unknown", {{"n", "21"}}) + ":** other"), std::string::npos) << md;

  // The enrolled voice now matches B: running again enrols no duplicate.
  EXPECT_EQ(commands->auto_enroll_unknowns(session), 0);
  // The candidate file still lists speaker 1, so the match against the stored voice is what kept
  // the second run from adding another entry.
  const auto again = store->list_speakers();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 1u);
}

TEST_F(MeetingCommandsTest, NoCandidatesNoEnrolment) {
  auto commands = make(false);
  const auto session = commands->meetings_dir() / "meeting-20260101-000000Z";
  write_meeting(session, {});
  commands->on_meeting_recorder_done(session / TRANSCRIPT_FINAL_NAME);
  context.threads.join_all();
  // The join above gives this negative check its weight: a late message would already have
  // arrived. An empty candidate list must pass in silence, not announce zero voices.
  EXPECT_FALSE(tray.noted("Добавлено"));
  const auto speakers = commands->get_voiceprint_store()->list_speakers();
  ASSERT_TRUE(speakers.ok());
  EXPECT_TRUE(speakers->empty());
}


// Steps through the backends in order: streaming layer, the backend without an engine, then the
// ONNX diarizer failing and finally loading. One command object serves throughout, so what it
// caches or forgets between calls is part of the test.
TEST_F(MeetingCommandsTest, WholeRecordingDiarizationFollowsTheBackendAndFallsThroughToTheStreamingLayer) {
  namespace fs = std::filesystem;
  const fs::path data = fs::path(DELVANOOK_TEST_DATA_DIR) / "diarization";
  // A root holding the batch diarizer's assets, with the small 11-class model.
  const fs::path root = dir / "root";
  fs::create_directories(root / "research/diarizen_onnx");
  fs::create_directories(root / "assets/diarizen");
  fs::copy_file(data / "tiny_seg_11.onnx", root / STAGE_O_SEGMENTATION_FILE);
  // Apart from the segmentation model, these two assets hold a single character; that is enough
  // for the load expected at the end of the test.
  atomic_write_file(root / STAGE_O_XVEC_FILE, "x");
  atomic_write_file(root / STAGE_O_PLDA_FILE, "x");
  // The factory below reads both variables by reference. They are declared before the commands, so
  // they outlive the object that stores the factory.
  int created = 0;
  bool assets = false;
  MeetingCommandServices s;
  s.voiceprints_db = dir / "vp.db";
  s.make_stage_o_onnx = [&](const std::optional<std::string>& device) {
    ++created;
    // The test sets no device, so this is the value a default configuration passes on.
    EXPECT_EQ(device, std::optional<std::string>("cuda")) << "the configured diarization device";
    StageOOnnxOptions o;
    o.device = device;
    // Chosen at each call: until the flag is set, the root is a directory that does not exist and
    // the load fails.
    o.roots = {assets ? root : dir / "nowhere"};
    o.embedding_model_path = data / "models" / "speaker-embedding.onnx";
    return std::make_unique<StageOOnnx>(o);
  };
  MeetingCommands commands(context, std::move(s), dir.path());
  int stage_n_calls = 0;
  // Returns exactly one turn and counts its calls, so a result of size 1 together with the counter
  // shows that the streaming layer answered.
  const DiarizeFullAudioFn stage_n = [&](std::span<const float>) {
    ++stage_n_calls;
    return std::vector<DiarizedSegment>{{0.0, 1.0, 0}};
  };
  const DiarizeFullAudioFn failing = [](std::span<const float>) -> std::vector<DiarizedSegment> {
    throw std::runtime_error("layer gone");
  };
  const std::vector<float> audio(16000 * 3, 0.01f);

  // The streaming layer by default; its failure gives no turns, and so does its absence.
  EXPECT_EQ(commands.meeting_diarize(audio, stage_n).size(), 1u);
  // An exception from the layer must not reach the caller; it becomes a log line and an empty
  // result.
  EXPECT_TRUE(commands.meeting_diarize(audio, failing).empty());
  EXPECT_TRUE(log.contains("meeting diarize failed: layer gone"));
  EXPECT_TRUE(commands.meeting_diarize(audio, {}).empty());

  // The heavy backend has no engine in this build.
  config.update([](Config& c) { c.diarization_backend = "stage_o"; });
  stage_n_calls = 0;
  EXPECT_EQ(commands.meeting_diarize(audio, stage_n).size(), 1u);
  EXPECT_EQ(stage_n_calls, 1);
  EXPECT_TRUE(log.contains("Stage O unavailable (diarizen package not installed)"));

  // The ONNX batch diarizer: a failed load falls through and is tried again next time.
  config.update([](Config& c) { c.diarization_backend = "stage_o_onnx"; });
  stage_n_calls = 0;
  EXPECT_EQ(commands.meeting_diarize(audio, stage_n).size(), 1u);
  EXPECT_EQ(commands.meeting_diarize(audio, stage_n).size(), 1u);
  EXPECT_EQ(stage_n_calls, 2);
  // One creation per call: the diarizer that failed to load was dropped, not kept for the second
  // call.
  EXPECT_EQ(created, 2);
  EXPECT_TRUE(log.contains("Stage O ONNX load failed: Stage O assets missing"));
  // This call makes a third attempt at loading, which counts towards the total checked at the end.
  EXPECT_TRUE(commands.meeting_diarize(audio, {}).empty()) << "no streaming layer either";

  // Once it loads it answers (whatever the small model finds) and is kept.
  assets = true;
  stage_n_calls = 0;
  (void)commands.meeting_diarize(audio, stage_n);
  (void)commands.meeting_diarize(audio, stage_n);
  EXPECT_EQ(stage_n_calls, 0);
  // Two failed attempts, a third in the call without a streaming layer, and one that succeeded
  // make 4. The last call reused the loaded diarizer; otherwise there would be 5.
  EXPECT_EQ(created, 4);
}

}  // namespace
}  // namespace delvanook
