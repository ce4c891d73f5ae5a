// The file commands: one entry with de-duplication, the worker's tray states and notices, the
// transcript file beside the source or elsewhere, the clipboard, and a real MP3 through the
// small trained speech model.
#include "app/files/file_commands.h"
#include "app/files/transcribe_command.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/support/app_fakes.h"
#include "common/wav_file.h"
#include "core/asr/transcriber.h"
#include "core/diarization/voiceprint_store.h"
#include "core/i18n/i18n.h"
#include "infra/media/media_decoder.h"
#include "support/error_rates.h"
#include "support/log_capture.h"
#include "support/speech_synth.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Says the same sentence for every piece of audio, and remembers how it was asked.
class SentenceRecognizer final : public Recognizer {
 public:
  Status load_model() override { return Status::success(); }
  Status load_fallback_model(const std::string&) override { return Status::success(); }
  // Returns an empty result, so a transcript that holds the fake sentence can only have come
  // through transcribe_with_mode.
  TranscriptionResult transcribe(std::span<const float>, const std::optional<std::string>&, Task, bool, QualityMode,
                                 bool) override {
    return {};
  }
  TranscriptionResult transcribe_with_mode(std::span<const float> audio, LanguageMode mode,
                                           const std::optional<std::vector<std::string>>&, bool use_internal_vad,
                                           QualityMode) override {
    // Each call overwrites the last one's values. A check on samples therefore sees the size of
    // the final piece, not a sum over the file.
    samples = audio.size();
    vad = use_internal_vad;
    language = std::string(to_string(mode));
    TranscriptionResult r;
    r.success = true;
    // The blanks at both ends are deliberate: the tests expect "hello from the file" without them,
    // so the text has to be trimmed on its way into the transcript.
    r.text = " hello from the file ";
    return r;
  }
  TranscriptionResult transcribe_streaming_with_mode(std::span<const float>, LanguageMode,
                                                     const std::optional<std::vector<std::string>>&,
                                                     const SegmentCallback&, bool) override {
    return {};
  }
  TranscriptionResult transcribe_with_hints(const std::vector<HintedSegment>&, const SegmentCallback&) override {
    return {};
  }
  bool is_loaded() const override { return true; }
  bool is_using_gpu() const override { return false; }
  std::string prompt_context() const override { return {}; }
  void set_prompt_context(std::string) override {}

  // Written on the worker thread. The start values differ from what a file run should leave (0
  // samples, vad true), so a check on them fails if the recognizer was not asked at all. language
  // is a plain string, so read it only after join_all.
  std::atomic<std::size_t> samples = 0;
  std::atomic<bool> vad = true;
  std::string language;
};

// Gives each test a temporary directory, a configuration, a context with a recording tray and the
// fake recognizer, and a short source file. Starting a file hands the work to a thread of the
// context, so a test calls join_all before it looks at the tray, the clipboard or the written
// files.
class FileCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the interface language, since the tests compare whole notice texts.
    set_language("en");
    config = ConfigStore::load(dir / "config.json");
    config->update([](Config& c) { c.language_mode = "en"; });
    context = std::make_unique<AppContext>(*config);
    context->set_tray(&tray);
    recognizer = std::make_shared<SentenceRecognizer>();
    context->recognizer.publish(recognizer, "Whisper");
    source = dir / "in" / "Team call.wav";
    fs::create_directories(source.parent_path());
    // Two seconds at 16000 samples a second, so 32000 samples. The "(2s)" in the notice and the
    // sample count checked later come from here. The file name has a space in it, which the output
    // names must keep.
    write_wav(source, std::vector<float>(16000 * 2, 0.01f), 16000);
  }
  // Workers use the tray, the recognizer and the clipboard string of this fixture, so they must
  // have ended before those members are destroyed, also when a failed ASSERT left the test body
  // early.
  void TearDown() override { context->threads.join_all(); }

  // Real decoding, but a clipboard that just fills the member string. The diarization, voiceprint
  // store and file chooser entries stay as FileServices sets them; a test that needs one assigns
  // it on its own copy.
  FileServices services() {
    FileServices s;
    s.decode = [](const fs::path& p, const std::function<void(double)>& progress) { return decode_audio_file(p, progress); };
    s.copy_to_clipboard = [this](const std::string& text) {
      clipboard = text;
      return Status::success();
    };
    return s;
  }
  FileCommands make(FileCommandsOptions options = {}) {
    // Fills in the data folder only when the caller gave none, so a test can set a single option
    // such as dedup_sec and still write inside the temporary directory.
    if (options.app_data_dir.empty()) options.app_data_dir = dir / "data";
    return FileCommands(*context, services(), options);
  }

  test::TempDir dir;
  std::unique_ptr<ConfigStore> config;
  std::unique_ptr<AppContext> context;
  test::RecordingTray tray;
  std::shared_ptr<SentenceRecognizer> recognizer;
  fs::path source;
  std::string clipboard;
};

TEST_F(FileCommandsTest, OneFileEndsInATranscriptBesideItAndTwoNotices) {
  FileCommands files = make();
  test::LogCapture log("app");
  ASSERT_TRUE(files.start_file_transcription(source));
  context->threads.join_all();
  const fs::path written = source.parent_path() / "Team call.transcript.md";
  EXPECT_EQ(test::read_text(written), "# Team call\n\nhello from the file\n\n");
  // The size of the last piece equals the whole file plus padding: the two seconds went to the
  // recognizer in one call, not cut into parts.
  EXPECT_EQ(recognizer->samples, 32000u + PAD_SAMPLES);
  EXPECT_FALSE(recognizer->vad);
  EXPECT_EQ(recognizer->language, "en");
  ASSERT_EQ(tray.notifications.size(), 2u);
  EXPECT_EQ(tray.notifications[0].title, "DelvaNook");
  EXPECT_EQ(tray.notifications[0].body, "Team call.wav — processing in background");
  EXPECT_EQ(tray.notifications[1].body, "Team call.wav (2s) — saved to " + written.string());
  const auto states = tray.state_list();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].first, TrayState::PROCESSING);
  EXPECT_EQ(states[1].first, TrayState::IDLE);
  // 34 bytes: 11 for "# Team call", 2 line ends, 19 for the sentence and 2 more line ends.
  // Changing the fake sentence or the source name changes this number.
  EXPECT_TRUE(log.contains("file transcribe: wrote " + written.string() + " (34 bytes)"));
  // Diarization off: no session directory.
  EXPECT_FALSE(fs::exists(dir / "data" / "file-sessions"));
}

// A panel that blocks its caller (macOS) runs on a picker thread of its own, never the caller's;
// a cancelled panel starts nothing and a failed one is logged.
TEST_F(FileCommandsTest, ABlockingSystemPanelRunsOnAPickerThreadOfItsOwn) {
  // panel stands for the system dialog and is handed the source path to return, drop or fail on.
  // log_line may be null, in which case the log is not checked.
  struct Case {
    const char* name;
    std::function<std::optional<fs::path>(const fs::path&)> panel;
    bool written;
    const char* log_line;
  };
  const Case cases[] = {
      {"chosen", [](const fs::path& p) { return std::optional<fs::path>(p); }, true, "file transcribe: wrote "},
      {"cancelled", [](const fs::path&) { return std::optional<fs::path>(); }, false, nullptr},
      {"failed", [](const fs::path&) -> std::optional<fs::path> { throw std::runtime_error("no window server"); },
       false, "file transcribe: NSOpenPanel failed: no window server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileServices s = services();
    std::string title, thread_name;
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran_on;
    s.choose_file = [](const std::string&) -> std::optional<fs::path> {
      ADD_FAILURE() << "the toolkit dialog is not used when a system panel is given";
      return std::nullopt;
    };
    // Captures the locals of this loop pass by reference and runs on another thread, so join_all
    // has to come before they are read and before the pass ends.
    s.choose_file_blocking = [&](const std::string& t) {
      title = t;
      ran_on = std::this_thread::get_id();
      // Sixteen bytes is the longest thread name Linux keeps, with its closing zero;
      // "MacFilePicker" takes 14 of them.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      thread_name = name;
      return c.panel(source);
    };
    FileCommands files(*context, s, FileCommandsOptions{dir / "data"});
    test::LogCapture log("app");
    files.on_transcribe_file();
    // In the "chosen" case the transcript must exist once this returns, so the join has to cover
    // the transcription that the picker sets off as well as the picker itself.
    context->threads.join_all();
    EXPECT_EQ(title, "Choose audio or video file");
    EXPECT_NE(ran_on, caller);
    EXPECT_EQ(thread_name, "MacFilePicker");
    EXPECT_EQ(fs::exists(source.parent_path() / "Team call.transcript.md"), c.written);
    if (c.log_line) EXPECT_TRUE(log.contains(c.log_line));
    // The cases share one source folder. Without this the "cancelled" case would find the
    // transcript of the "chosen" one. Removing a file that is not there is no error.
    fs::remove(source.parent_path() / "Team call.transcript.md");
  }
}

TEST_F(FileCommandsTest, TheSameFileWithinThreeSecondsStartsOnce) {
  FileCommands files = make();
  test::LogCapture log("app");
  EXPECT_TRUE(files.start_file_transcription(source));
  // Another spelling of the same path is the same file.
  EXPECT_FALSE(files.start_file_transcription(source.parent_path() / "." / source.filename()));
  context->threads.join_all();
  EXPECT_TRUE(log.contains("file dispatch: Team call.wav already in-flight"));
  // One start notice and one end notice: the refused second call added none of its own.
  EXPECT_EQ(tray.notifications.size(), 2u);

  // A window of 50 ms with a pause of 100 ms shows that the same file may start again once the
  // window has passed.
  FileCommands quick = make({.dedup_sec = 0.05});
  EXPECT_TRUE(quick.start_file_transcription(source));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(quick.start_file_transcription(source));
  context->threads.join_all();
}

// Calls dispatch_file_result directly with a hand-made result, so no thread, decoder or recognizer
// takes part. One FileCommands object serves all cases while the configuration changes between
// them, which means the output settings have to be read at each call and not kept from
// construction.
TEST_F(FileCommandsTest, OutputTargetsAndDirectories) {
  FileTranscriptionResult result;
  result.source_path = source.string();
  result.duration_sec = 2.0;
  TranscriptTurn turn;
  turn.end_sec = 2.0;
  turn.text = "words";
  result.turns.push_back(turn);
  FileCommands files = make();
  test::ScopedEnv env("DELVANOOK_TEST_OUT", (dir / "out").c_str());
  struct Case {
    const char* target;
    std::string output_dir;
    std::string format;
    std::string expected_dest;
    std::string expected_clipboard;
  };
  // A path below a regular file cannot be created as a directory, whoever runs the test. The
  // "json" case uses it to show the transcript falling back to the source's folder.
  test::write_text(dir / "blocker", "a file where a directory would go");
  // "<source>" and an empty directory both mean the folder of the source; both spellings of an
  // environment variable are expanded, and missing folders are created. The returned text is the
  // file's path when one was written, also for "both", the word "clipboard" when only that was
  // filled, and "?" for an unknown target.
  const Case cases[] = {
      {"file", "<source>", "srt", (source.parent_path() / "Team call.transcript.srt").string(), ""},
      {"file", "", "txt", (source.parent_path() / "Team call.transcript.txt").string(), ""},
      {"file", "${DELVANOOK_TEST_OUT}/sub", "vtt", (dir / "out" / "sub" / "Team call.transcript.vtt").string(), ""},
      {"file", (dir / "blocker" / "x").string(), "json", (source.parent_path() / "Team call.transcript.json").string(), ""},
      {"both", "$DELVANOOK_TEST_OUT", "md", (dir / "out" / "Team call.transcript.md").string(), "[Speaker 0]: words"},
      {"clipboard", "<source>", "md", "clipboard", "[Speaker 0]: words"},
      {"nowhere", "<source>", "md", "?", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.output_dir);
    // Cleared for each case, or the text left by "both" would show up in a later case that expects
    // an empty clipboard.
    clipboard.clear();
    config->update([&](Config& cfg) {
      cfg.file_output_target = c.target;
      cfg.file_output_dir = c.output_dir;
      cfg.file_export_format = c.format;
    });
    EXPECT_EQ(files.dispatch_file_result(source, result), c.expected_dest);
    // A leading slash tells a real path from the words "clipboard" and "?".
    if (c.expected_dest.front() == '/') EXPECT_TRUE(fs::is_regular_file(c.expected_dest));
    EXPECT_EQ(clipboard, c.expected_clipboard);
  }
  EXPECT_EQ(test::read_text(dir / "out" / "sub" / "Team call.transcript.vtt"),
            "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\n<v Speaker 0>words\n");
}

TEST_F(FileCommandsTest, AnUnwritableSourceFolderFallsBackToTheDataFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  FileCommands files = make();
  FileTranscriptionResult result;
  result.turns.push_back(TranscriptTurn{.end_sec = 1.0, .text = "words"});
  // Read and execute without write: the folder can be entered and listed, but no file can be
  // created in it.
  fs::permissions(source.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  const std::string dest = files.dispatch_file_result(source, result);
  // Write permission comes back before the check, so that the temporary directory can be removed
  // whatever the outcome.
  fs::permissions(source.parent_path(), fs::perms::owner_all);
  EXPECT_EQ(dest, (dir / "data" / "file-transcripts" / "Team call.transcript.md").string());
}

TEST_F(FileCommandsTest, AWriteThatFailsIsReportedInTheDestination) {
  FileCommands files = make();
  FileTranscriptionResult result;
  result.turns.push_back(TranscriptTurn{.end_sec = 1.0, .text = "words"});
  // A folder where the transcript would go: not a permission problem, so no fallback.
  fs::create_directories(source.parent_path() / "Team call.transcript.md");
  test::LogCapture log("app");
  const std::string dest = files.dispatch_file_result(source, result);
  // rfind with position 0 is a test for a prefix; the rest of the message is left open.
  EXPECT_EQ(dest.rfind("<write error: cannot replace ", 0), 0u) << dest;
  EXPECT_TRUE(log.contains("file transcribe: write failed: "));
  EXPECT_FALSE(fs::exists(dir / "data" / "file-transcripts"));
  // The folder in the way is still there and nothing was dropped inside it.
  EXPECT_TRUE(fs::is_empty(source.parent_path() / "Team call.transcript.md"));
}

TEST_F(FileCommandsTest, AFileThatCannotBeDecodedIsReportedAndTheTrayReturnsToIdle) {
  test::write_text(dir / "in" / "notes.mp3", "not audio at all");
  FileCommands files = make();
  // Starting succeeds even for a file that is not audio, because decoding happens on the worker.
  // The failure shows up as the second notice.
  ASSERT_TRUE(files.start_file_transcription(dir / "in" / "notes.mp3"));
  context->threads.join_all();
  ASSERT_EQ(tray.notifications.size(), 2u);
  EXPECT_THAT(tray.notifications[1].body, HasSubstr("notes.mp3: cannot read"));
  EXPECT_EQ(tray.last_state()->first, TrayState::IDLE);
  EXPECT_FALSE(fs::exists(dir / "in" / "notes.transcript.md"));
}

TEST_F(FileCommandsTest, WithoutALoadedModelNothingIsWrittenAndTheNoticeSaysWhy) {
  // Replaces the recognizer that SetUp published with none. The start is still accepted, and the
  // missing model is reported by the worker's closing notice.
  context->recognizer.publish(nullptr, "");
  FileCommands files = make();
  ASSERT_TRUE(files.start_file_transcription(source));
  context->threads.join_all();
  ASSERT_EQ(tray.notifications.size(), 2u);
  EXPECT_EQ(tray.notifications[1].body, "Team call.wav: the speech model is not loaded");
  EXPECT_FALSE(fs::exists(source.parent_path() / "Team call.transcript.md"));
}

// Diarization on: a file of two voices (a fake diarizer and embedder) whose speakers the store
// does not know ends in a transcript that already names them, and the tray shows its progress.
TEST_F(FileCommandsTest, UnknownSpeakersAreEnrolledAndTheWrittenTranscriptNamesThem) {
  config->update([](Config& c) { c.diarization_enabled = true; });
  // The store is made for vectors of two numbers, the length that the fake embedder below returns.
  auto store = std::make_shared<VoicePrintStore>(dir / "voiceprints.db", 2);
  FileServices s = services();
  s.diarization = [] {
    FileDiarization d;
    d.diarize_full_audio = [](std::span<const float>) {
      // Start, end and speaker: four turns of half a second that fill the two-second file, with
      // speakers 0, 1, 0, 1.
      return std::vector<DiarizedSegment>{{0, 0.5, 0}, {0.5, 1, 1}, {1, 1.5, 0}, {1.5, 2, 1}};
    };
    // The turns alternate between two voices.
    d.extract_embedding = [n = 0](std::span<const float>) mutable -> std::optional<std::vector<float>> {
      return n++ % 2 ? std::vector<float>{0.0f, 1.0f} : std::vector<float>{1.0f, 0.0f};
    };
    return std::optional<FileDiarization>(d);
  };
  s.voiceprint_store = [store] { return store; };
  FileCommands files(*context, s, {.app_data_dir = dir / "data"});
  ASSERT_TRUE(files.start_file_transcription(source));
  context->threads.join_all();

  const auto speakers = *store->list_speakers();
  ASSERT_EQ(speakers.size(), 2u);
  const std::string md = test::read_text(source.parent_path() / "Team call.transcript.md");
  for (const auto& sp : speakers) {
    EXPECT_THAT(md, HasSubstr("] " + sp.name + ":** hello from the file")) << md;
  }
  // No numbered "Speaker N" label is left: the names must have been put in before the transcript
  // was written.
  EXPECT_THAT(md, ::testing::Not(HasSubstr("Speaker"))) << md;
  // Start, enrolment and saved, in that order; the enrolment notice comes between the two that a
  // plain file gives.
  ASSERT_EQ(tray.notifications.size(), 3u);
  EXPECT_EQ(tray.notifications[1].body, "Добавлено 2 новых голосов (переименуйте через «Управление голосами»)");

  // The tray followed the file from the first percent to the last, never backwards.
  ASSERT_GE(tray.progress.size(), 3u);
  // Starts below zero so that a first value of 0 passes. An entry without a value would mean the
  // progress was cleared midway. This loop has to run before the second file, which would begin
  // again at a low percent.
  int last = -1;
  for (const auto& p : tray.progress) {
    ASSERT_TRUE(p);
    EXPECT_GE(*p, last);
    last = *p;
  }
  EXPECT_EQ(tray.progress.front(), 0);
  EXPECT_EQ(last, 100);

  // A second file of the same voices names them from the store instead of enrolling again.
  const fs::path again = source.parent_path() / "again.wav";
  // A copy under another name, as the same path could be refused as a duplicate.
  fs::copy_file(source, again);
  ASSERT_TRUE(files.start_file_transcription(again));
  context->threads.join_all();
  EXPECT_EQ(store->list_speakers()->size(), 2u);
  // Cuts off the titles, "# again" with 7 characters and "# Team call" with 11. What is left must
  // match to the letter, speaker names included.
  EXPECT_EQ(test::read_text(source.parent_path() / "again.transcript.md").substr(7), md.substr(11));
  EXPECT_EQ(tray.notifications.size(), 5u) << "no second enrolment notice";
}

TEST(FileProgress, StagesMapOntoOneScale) {
  struct Case {
    const char* stage;
    double fraction;
    bool diarized;
    int expected;
  };
  // With diarization, loading covers 0 to 5, diarising 5 to 50 and transcribing 50 to 100; without
  // it, transcribing covers 5 to 100 and a diarising stage stays at 5. Fractions are cut, not
  // rounded: 5 + 0.5 * 45 = 27.5 gives 27 and 5 + 0.5 * 95 = 52.5 gives 52. Values out of range
  // are held at the ends, so 1.5 gives 100 and -1 gives 0.
  const Case cases[] = {
      {"loading", 0.0, true, 0},        {"loading", 1.0, true, 5},         {"diarising", 0.0, true, 5},
      {"diarising", 0.5, true, 27},     {"diarising", 1.0, true, 50},      {"transcribing", 0.0, true, 50},
      {"transcribing", 0.5, true, 75},  {"transcribing", 1.0, true, 100},  {"diarising", 1.0, false, 5},
      {"transcribing", 0.5, false, 52}, {"transcribing", 1.5, false, 100}, {"loading", -1.0, false, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_progress_percent(c.stage, c.fraction, c.diarized), c.expected)
        << c.stage << " " << c.fraction << " " << c.diarized;
}

// "--transcribe" with the configuration's diarization switch: off, on with a diarizer that
// cannot load (one speaker and a warning), and on with one (speakers enrolled and named).
TEST_F(FileCommandsTest, TheCommandLineDiarizesOnlyWhenTheConfigurationSaysSo) {
  // loads says whether the fake diarizer can be loaded. It is true in the "off" case too, so that
  // the missing names there come from the switch and not from a failed load.
  struct Case {
    const char* what;
    bool enabled;
    bool loads;
    bool warned;
    bool named;
  };
  const Case cases[] = {{"off", false, true, false, false},
                        {"on, nothing loads", true, false, true, false},
                        {"on", true, true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory per case, so the voiceprint store and the session folder of one case cannot
    // satisfy the checks of the next.
    test::TempDir data;
    auto store = std::make_shared<VoicePrintStore>(data / "voiceprints.db", 2);
    int loads = 0;
    TranscribeDiarization d;
    d.load = [&](const Config&) -> Result<FileDiarization> {
      ++loads;
      if (!c.loads) return Status::error(ErrorKind::unavailable, "no segmentation model");
      FileDiarization f;
      f.diarize_full_audio = [](std::span<const float>) {
        return std::vector<DiarizedSegment>{{0, 1, 0}, {1, 2, 1}};
      };
      f.extract_embedding = [n = 0](std::span<const float>) mutable -> std::optional<std::vector<float>> {
        return n++ % 2 ? std::vector<float>{0.0f, 1.0f} : std::vector<float>{1.0f, 0.0f};
      };
      return f;
    };
    d.store = [store] { return store; };
    d.app_data_dir = data / "app";
    // A copy that hides the fixture's member of the same name from here on. Switching diarization
    // on in it leaves the stored configuration as it was.
    Config config = context->config.snapshot();
    config.diarization_enabled = c.enabled;
    std::ostringstream out, err;
    const RecognizerLoader load_recognizer = [this](const Config&) -> Result<std::shared_ptr<Recognizer>> {
      return std::shared_ptr<Recognizer>(recognizer);
    };
    TranscribeCommandOptions o;
    o.input = source;
    o.out = data / "t.md";
    // The command does its work before it returns, so no join is needed. It also returns 0 when
    // the diarizer cannot load: that costs the speaker names, not the transcript.
    ASSERT_EQ(run_transcribe_command(o, config, load_recognizer, out, err, d), 0) << err.str();
    // With the switch off the loader must not even be called; with it on, one call is enough for
    // the whole run.
    EXPECT_EQ(loads, c.enabled ? 1 : 0);
    EXPECT_EQ(err.str().find("diarization unavailable, one speaker: no segmentation model") != std::string::npos, c.warned)
        << err.str();
    const std::string md = test::read_text(data / "t.md");
    // A session directory belongs to a run that really diarized, so neither "off" nor a failed
    // load may leave one behind.
    EXPECT_EQ(fs::exists(data / "app" / "file-sessions"), c.named);
    EXPECT_EQ(store->list_speakers()->size(), c.named ? 2u : 0u);
    if (c.named) {
      // The result is kept in a variable because the loop walks over what it holds; looping over
      // the dereferenced temporary could outlive it.
      const auto speakers = store->list_speakers();
      for (const auto& sp : *speakers) EXPECT_THAT(md, HasSubstr("] " + sp.name + ":** hello"));
      EXPECT_THAT(err.str(), HasSubstr("Добавлено 2 новых голосов"));
    } else {
      EXPECT_EQ(md, "# Team call\n\nhello from the file\n\n");
    }
  }
}

TEST(FileCommandHelpers, SessionDirectoryNamesAndPickerTypes) {
  const auto when = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01 00:00:00 UTC
  // The directory name carries the local time, so the zone is pinned to make the expected text the
  // same on each machine. tzset makes the C library take up the changed variable.
  test::ScopedEnv tz("TZ", "UTC");
  tzset();
  // The extension is dropped and each character that does not fit becomes one underscore, without
  // merging: " #" gives two, " (" two and ")" one. Cyrillic letters stay.
  EXPECT_EQ(file_session_dir("/data", "/x/Встреча #2 (final).mp3", when),
            fs::path("/data/file-sessions/Встреча__2__final_-20260101-000000"));
  const auto types = file_picker_types();
  ASSERT_EQ(types.size(), 4u);
  EXPECT_EQ(types[0].first, "Audio");
  // Each pattern in the list holds one star, so counting stars counts the file types offered.
  // Adding a type means raising this number.
  EXPECT_EQ(std::count(types[0].second.begin(), types[0].second.end(), '*'), 35);
  EXPECT_EQ(std::count(types[1].second.begin(), types[1].second.end(), '*'), 26);
  EXPECT_EQ(types[2].second, types[0].second + " " + types[1].second);
  EXPECT_EQ(types[3], (std::pair<std::string, std::string>{"All files", "*.*"}));
  test::ScopedEnv env("DELVANOOK_TEST_X", "/opt");
  // Both spellings are replaced, the second one giving a double slash since its value starts with
  // one. An unset name, a brace that is not closed and a lone dollar sign stay as written.
  EXPECT_EQ(expand_environment("$DELVANOOK_TEST_X/a/${DELVANOOK_TEST_X}/$NOT_SET_ANYWHERE_42/${broken/$"),
            "/opt/a//opt/$NOT_SET_ANYWHERE_42/${broken/$");
}

// The whole path with the real decoder and the small trained model: an MP3 of two held-out
// sentences becomes a Markdown transcript with their words.
TEST(FileCommandsOnSpeech, AnMp3BecomesAMarkdownTranscriptOfItsWords) {
  const fs::path model = fs::path(DELVANOOK_TEST_DATA_DIR) / "speech_model" / "tiny-int8";
  // Skips, rather than fails, where the tools that make the speech and the MP3 are not installed.
  if (!test::speech_tools_available() || !test::tool_available("ffmpeg")) GTEST_SKIP() << "needs espeak-ng, sox, ffmpeg";
  TranscriberOptions o;
  o.model_size = model.string();
  o.device = Device::cpu;
  o.logical_processors = 2;
  auto whisper = std::make_shared<Transcriber>(o);
  ASSERT_TRUE(whisper->load_model().ok());
  test::TempDir dir;
  const std::string sentence = "i fixed the server";
  // Half a second of silence at 16000 samples a second before the speech, and the same again after
  // it.
  std::vector<float> audio(8000, 0.0f);
  const auto speech = test::speak(sentence, "en-gb-x-gbclan+m6", 175, 42);
  audio.insert(audio.end(), speech.begin(), speech.end());
  audio.insert(audio.end(), 8000, 0.0f);
  write_wav(dir / "s.wav", audio, 16000);
  const fs::path mp3 = dir / "clip.mp3";
  // Goes through a real MP3 encoder so that the decoder gets compressed input. The quotes keep the
  // shell from splitting the paths.
  ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + (dir / "s.wav").string() + "' -c:a libmp3lame -b:a 64k '" +
                         mp3.string() + "'").c_str()),
            0);

  set_language("en");
  auto config = ConfigStore::load(dir / "config.json");
  config->update([](Config& c) { c.language_mode = "en"; });
  // Built by hand, as this test does not use the fixture. The context holds a pointer to the tray,
  // so the threads have to be joined before either goes out of scope.
  AppContext context(*config);
  test::RecordingTray tray;
  context.set_tray(&tray);
  context.recognizer.publish(whisper, "Whisper");
  FileServices s;
  s.decode = [](const fs::path& p, const std::function<void(double)>& progress) { return decode_audio_file(p, progress); };
  FileCommands files(context, s, {.app_data_dir = dir / "data"});
  ASSERT_TRUE(files.start_file_transcription(mp3));
  context.threads.join_all();
  const std::string md = test::read_text(dir / "clip.transcript.md");
  ASSERT_EQ(md.rfind("# clip\n\n", 0), 0u) << md;
  // Skips the 8 characters of "# clip" and its two line ends. The small model may mishear, so the
  // limit is an error rate and not an exact text: with 18 characters in the sentence, about six
  // wrong ones still pass.
  EXPECT_LT(test::char_error_rate(sentence, md.substr(8)), 0.35) << md;
}

}  // namespace
}  // namespace delvanook
