// Applying a saved change set to the running program (what is pushed into components, what
// reloads, what restarts), the tray's settings items, the bug report and the restart in place.
#include "app/settings/settings_commands.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/settings/config_file_watcher.h"
#include "app/settings/process_restart.h"
#include "app/support/app_fakes.h"
#include "support/fake_recognizer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;

// Keeps what the commands send to the tray, in order of arrival, so tests can check both the
// values and the number of messages. The calls these tests do not look at are empty.
class SettingsTray final : public Tray {
 public:
  void run(SetupCallback) override {}
  void stop() override {}
  void set_state(TrayState state, const std::string& message) override { states.emplace_back(state, message); }
  void notify(const std::string& title, const std::string& body) override { notes.emplace_back(title, body); }
  void update_meeting_state(bool) override {}
  void update_settings(const TraySettingsUpdate& u) override { updates.push_back(u); }
  std::vector<TraySettingsUpdate> updates;
  std::vector<std::pair<TrayState, std::string>> states;
  std::vector<std::pair<std::string, std::string>> notes;
};

// A diarization layer that reports itself as loaded and knows no speakers. Its presence in the
// context is what matters: changed diarization fields then lead to a restart question.
class NoDiarization final : public DiarizationLayerControl {
 public:
  bool is_loaded() const override { return true; }
  std::string load_error() const override { return ""; }
  std::optional<int> lookup_speaker(double, double) override { return std::nullopt; }
  std::shared_ptr<ChunkDiarizer> chunk_diarizer() override { return nullptr; }
};

class SettingsCommandsTest : public testing::Test {
 protected:
  // The context keeps the address of tray, so it is set in the body, once both members exist.
  SettingsCommandsTest() : store(Config{}, dir / "config.json") { context.set_tray(&tray); }

  // Hooks that write down what they were asked, as "name" or "name=value".
  SettingsHooks recording_hooks() {
    // The hooks write to the fixture's members through this, so they must not be called after the
    // fixture is gone. Calls land in one shared list, which lets a test compare the order across
    // different hooks as well as the values.
    SettingsHooks h;
    h.set_hotkey_mode = [this](const std::string& mode) {
      calls.push_back("hotkey=" + mode);
      return true;
    };
    h.set_autostart = [this](bool on) {
      calls.push_back(std::string("autostart=") + (on ? "on" : "off"));
      return true;
    };
    // The gain is cut to a whole number to keep the text short: 12.0 is written as "agc=12".
    h.set_auto_gain_max_db = [this](double db) { calls.push_back("agc=" + std::to_string(static_cast<int>(db))); };
    h.set_audio_preprocessing = [this](bool on) { calls.push_back(std::string("preprocessing=") + (on ? "on" : "off")); };
    h.set_crash_reports_enabled = [this](bool on) { calls.push_back(std::string("reports=") + (on ? "on" : "off")); };
    h.start_reload = [this] { calls.push_back("reload"); };
    h.rebuild_wakeword = [this] { calls.push_back("rebuild_wakeword"); };
    h.stop_wakeword = [this] { calls.push_back("stop_wakeword"); };
    h.discard_running_take = [this] {
      calls.push_back("discard_take");
      return true;
    };
    h.restart = [this] {
      calls.push_back("restart");
      return restart_result;
    };
    // Questions go to their own list and not to calls, so a prompt does not show up in the
    // expected call order.
    h.ask_yes_no = [this](const std::string& title, const std::string& text) -> std::optional<bool> {
      questions.push_back(title + "|" + text);
      return answer;
    };
    h.notify = [this](const std::string& title, const std::string& text) { tray.notify(title, text); };
    h.switch_update_channel = [this](const std::string& channel) { calls.push_back("channel=" + channel); };
    h.set_auto_check = [this](bool on) { calls.push_back(std::string("auto_check=") + (on ? "on" : "off")); };
    return h;
  }

  // Members are built in this order: the store takes its path from dir, and the context is built
  // on the store.
  test::TempDir dir;
  ConfigStore store;
  AppContext context{store};
  SettingsTray tray;
  std::vector<std::string> calls;
  std::vector<std::string> questions;
  // The answer to each question, "no" unless a test changes it. In the table of change sets this
  // keeps a restart prompt from adding a "restart" call.
  std::optional<bool> answer = false;
  // A restart that fails returns to the commands with a reason, which they then have to show. The
  // default is therefore the failing one.
  Status restart_result = Status::error(ErrorKind::failed, "restart refused in the test");
};

// One change set with the state of the program it meets. The same field can lead to different
// calls depending on what is loaded, so the three flags are part of the case.
struct ApplyCase {
  const char* name;
  // The field names handed to on_settings_save(). The values themselves are read from the record,
  // so a case needs both the name here and the edit below.
  std::vector<std::string> changes;
  // Edits made to the record before the hand-over (the window's Save did them).
  std::function<void(Config&)> edit;
  // Decides between restart and reload for the model and backend fields: "gigaam_model" gives
  // "restart" with a recogniser loaded and "reload" without one.
  bool recognizer_loaded = false;
  bool listener = false;
  bool diarization_layer = false;
  std::vector<std::string> expected_calls;
};

// The expected lists are exact, so a row also proves what is not called. A minimum duration gives
// no call at all, a new wake word threshold rebuilds the listener without a reload, and a restart
// takes the place of a reload and does not come on top of it.
std::vector<ApplyCase> apply_cases() {
  return {
      {"only_min_duration_calls_nothing", {"min_duration_ms"}, [](Config& c) { c.min_duration_ms = 900; }, true, false,
       false, {}},
      {"hotkey_rebinds_and_reloads", {"hotkey"}, [](Config& c) { c.hotkey = "ctrl+space"; }, true, false, false,
       {"hotkey=ctrl+space", "reload"}},
      {"gigaam_model_with_recogniser_restarts", {"gigaam_model"}, [](Config& c) { c.gigaam_model = "v2-ctc"; }, true,
       false, false, {"restart"}},
      {"gigaam_model_without_recogniser_reloads", {"gigaam_model"}, [](Config& c) { c.gigaam_model = "v2-ctc"; },
       false, false, false, {"reload"}},
      {"backend_with_recogniser_restarts_after_the_pushes", {"asr_backend", "autostart"},
       [](Config& c) {
         // Two fields change together. Autostart must be pushed before the restart, since a
         // restart that succeeds would leave no later moment for it.
         c.asr_backend = "whisper";
         c.autostart = true;
       },
       true, false, false, {"autostart=on", "restart"}},
      {"microphone_reloads", {"audio_device"}, [](Config& c) { c.set_audio_device(2); }, true, false, false, {"reload"}},
      {"gain_consent_and_preprocessing_are_pushed", {"audio_preprocessing", "auto_gain_max_db", "crash_reports_enabled"},
       [](Config& c) {
         // The calls come in the order of the steps in on_settings_save(), not in that of the
         // names: the change set starts with audio_preprocessing, but the expected list starts
         // with "reports=on" and has "preprocessing=off" third.
         c.auto_gain_max_db = 12;
         c.crash_reports_enabled = true;
         c.audio_preprocessing = false;
       },
       false, false, false, {"reports=on", "agc=12", "preprocessing=off", "reload"}},
      {"wakeword_off_stops_a_running_listener", {"wakeword_enabled"}, [](Config& c) { c.wakeword_enabled = false; },
       true, true, false, {"stop_wakeword", "reload"}},
      {"wakeword_detector_fields_rebuild_the_listener", {"wakeword_threshold"},
       [](Config& c) {
         // Only the threshold is named as changed. The record also says that the wake word is on,
         // so the running listener is rebuilt and not stopped.
         c.wakeword_enabled = true;
         c.wakeword_threshold = 0.8;
       },
       true, true, false, {"rebuild_wakeword"}},
      {"update_channel_switches_the_updater", {"update_channel"}, [](Config& c) { c.update_channel = "beta"; }, true,
       false, false, {"channel=beta"}},
      {"periodic_check_switched_on_the_download_option_is_only_stored",
       {"auto_check_enabled", "auto_download_enabled"},
       [](Config& c) { c.auto_check_enabled = true; }, false, false, false, {"auto_check=on"}},
      {"periodic_check_switched_off", {"auto_check_enabled"}, [](Config& c) { c.auto_check_enabled = false; }, false,
       false, false, {"auto_check=off"}},
      {"diarization_fields_with_a_layer_ask_to_restart", {"max_speakers"}, [](Config& c) { c.max_speakers = 4; }, true,
       false, true, {"reload"}},
  };
}

TEST_F(SettingsCommandsTest, EachChangeSetPushesReloadsOrRestartsAsItShould) {
  for (const ApplyCase& a : apply_cases()) {
    SCOPED_TRACE(a.name);
    calls.clear();
    questions.clear();
    // Puts the record back to defaults before the edit; otherwise the values of one row would
    // carry over into the next.
    store.update([](Config& c) { c = Config{}; });
    store.update(a.edit);
    // Publishing a null recogniser clears the one an earlier row left behind. The listener and the
    // layer below are reset in the same way.
    context.recognizer.publish(a.recognizer_loaded ? std::make_shared<test::FakeRecognizer>() : nullptr, "Whisper");
    auto listener = std::make_shared<test::FakeWakeWord>();
    context.exchange_wakeword_listener(a.listener ? listener : nullptr);
    context.set_diarization_layer(a.diarization_layer ? std::make_shared<NoDiarization>() : nullptr);
    SettingsCommands commands(context, recording_hooks());
    const SettingsApplyReport report = commands.on_settings_save(a.changes);
    EXPECT_EQ(calls, a.expected_calls);
    // The report has to agree with the hooks: reloaded is true for exactly one "reload" entry and
    // false for none.
    EXPECT_EQ(report.reloaded, std::count(calls.begin(), calls.end(), "reload") == 1);
    // The single row with a layer also changes a diarization field, so the flag can stand for "a
    // prompt is expected".
    EXPECT_EQ(!report.restart_prompted.empty(), a.diarization_layer);
    EXPECT_EQ(questions.size(), a.diarization_layer ? 1u : 0u);
  }
}

TEST_F(SettingsCommandsTest, TrayGetsOnlyTheChangedValues) {
  // Both values differ from what the tray was last told, but the change set names only the hotkey.
  // The language must therefore stay unset in the update, which marks it as not to be touched.
  store.update([](Config& c) {
    c.language_mode = "ru";
    c.hotkey = "win+ctrl";
  });
  SettingsCommands commands(context, recording_hooks());
  commands.on_settings_save({"hotkey", "notifications"});
  // Two changed fields travel in one update, not in one update each.
  ASSERT_EQ(tray.updates.size(), 1u);
  EXPECT_EQ(tray.updates[0].hotkey, std::optional<std::string>("win+ctrl"));
  EXPECT_EQ(tray.updates[0].notifications, std::optional<bool>(true));
  EXPECT_FALSE(tray.updates[0].language.has_value());
  EXPECT_FALSE(tray.updates[0].audio_device.has_value());
}

// A save with nothing changed must not even send an empty update to the tray; the log line is its
// one trace.
TEST_F(SettingsCommandsTest, EmptyChangeSetDoesNothing) {
  test::LogCapture log("app");
  SettingsCommands commands(context, recording_hooks());
  commands.on_settings_save({});
  EXPECT_THAT(calls, IsEmpty());
  EXPECT_THAT(tray.updates, IsEmpty());
  EXPECT_TRUE(log.contains("on_settings_save: no fields changed"));
}

TEST_F(SettingsCommandsTest, AFailingStepIsLoggedAndTheNextStepsStillRun) {
  SettingsHooks h = recording_hooks();
  // Replaces the recording hook, so no "hotkey=" entry can appear. The exception must be caught
  // inside on_settings_save(), and its text goes to the log.
  h.set_hotkey_mode = [](const std::string&) -> bool { throw std::runtime_error("hook gone"); };
  store.update([](Config& c) { c.hotkey = "ctrl+space"; });
  test::LogCapture log("app");
  SettingsCommands commands(context, h);
  commands.on_settings_save({"autostart", "hotkey"});
  EXPECT_TRUE(log.contains("on_settings_save: hotkey rebind raised: hook gone"));
  // "autostart=off" is pushed from the default value: being named in the change set is enough,
  // even without an edit to the record.
  EXPECT_THAT(calls, ElementsAre("autostart=off", "reload"));
}

TEST_F(SettingsCommandsTest, FailedRestartLeavesTheTrayInErrorWithTheReason) {
  store.update([](Config& c) { c.device = "cpu"; });
  // Without a loaded recogniser the table above expects model fields to reload; this one makes the
  // device change take the restart path.
  context.recognizer.publish(std::make_shared<test::FakeRecognizer>(), "Whisper");
  SettingsCommands commands(context, recording_hooks());
  const auto report = commands.on_settings_save({"device"});
  // restarted says that the restart path was taken, not that it worked: here it is true although
  // the hook returned an error. The failure shows in the tray state.
  EXPECT_TRUE(report.restarted);
  ASSERT_FALSE(tray.states.empty());
  EXPECT_EQ(tray.states.back(), std::make_pair(TrayState::ERROR, std::string("restart refused in the test")));
}

// The counterpart of the table row with a layer, where the answer is "no". The reload comes first
// in both; with "yes" the restart follows it, and the question names the field that caused it.
TEST_F(SettingsCommandsTest, DiarizationRestartPromptAnsweredYesRestarts) {
  answer = true;
  store.update([](Config& c) { c.diarization_latency_sec = 2.0; });
  context.set_diarization_layer(std::make_shared<NoDiarization>());
  SettingsCommands commands(context, recording_hooks());
  commands.on_settings_save({"diarization_latency_sec"});
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_THAT(questions[0], testing::HasSubstr("diarization_latency_sec"));
  EXPECT_THAT(calls, ElementsAre("reload", "restart"));
}

TEST_F(SettingsCommandsTest, CommitKeepsTrayChangesMadeWhileTheWindowWasOpen) {
  // Copied before the tray's change below, so this copy still has the old language. Writing it
  // back whole would undo that change; commit() has to carry over just the fields named in its
  // list.
  Config edited = store.snapshot();
  edited.hotkey = "win+shift";
  store.update([](Config& c) { c.language_mode = "en"; });  // the tray, meanwhile
  SettingsCommands commands(context, recording_hooks());
  ASSERT_TRUE(commands.commit(edited, {"hotkey"}));
  // Read from the file and not from the store, which shows that commit() also saved the record.
  const Config on_disk = Config::load(dir / "config.json");
  EXPECT_EQ(on_disk.hotkey, "win+shift");
  EXPECT_EQ(on_disk.language_mode, "en");
}

// Five commands leave three calls. The unknown language "klingon" does not replace "ru+en" in the
// file, and choosing the same hotkey a second time does not bind it again.
TEST_F(SettingsCommandsTest, TrayItemsStoreSaveAndReachTheRunningComponents) {
  auto listener = std::make_shared<test::FakeWakeWord>();
  context.exchange_wakeword_listener(listener);
  SettingsCommands commands(context, recording_hooks());
  commands.on_language_change("ru+en");
  commands.on_language_change("klingon");
  commands.on_audio_device_change(4);
  commands.on_hotkey_change("ctrl+shift+space");
  commands.on_hotkey_change("ctrl+shift+space");
  const Config on_disk = Config::load(dir / "config.json");
  EXPECT_EQ(on_disk.language_mode, "ru+en");
  EXPECT_EQ(on_disk.audio_device(), 4);
  EXPECT_EQ(on_disk.hotkey, "ctrl+shift+space");
  EXPECT_THAT(calls, ElementsAre("rebuild_wakeword", "discard_take", "hotkey=ctrl+shift+space"));
  calls.clear();
  // A change in the list of devices rebuilds the listener but must not change the user's choice:
  // the file still names device 4.
  commands.on_audio_devices_changed();
  EXPECT_THAT(calls, ElementsAre("rebuild_wakeword"));
  EXPECT_EQ(on_disk.audio_device(), Config::load(dir / "config.json").audio_device());
}

// Three outcomes of one command. Declining sends no note, agreeing without a way to send gives a
// note with the report folder, and a successful send gives a different text.
TEST_F(SettingsCommandsTest, BugReportWithoutSnapshotSenderSaysItFailedWithTheFolder) {
  SettingsHooks h = recording_hooks();
  h.crash_report_dir = [] { return fs::path("/data/crashreports"); };
  SettingsCommands commands(context, h);
  answer = false;
  commands.on_bug_report();
  EXPECT_THAT(tray.notes, IsEmpty());
  answer = true;
  commands.on_bug_report();
  ASSERT_EQ(tray.notes.size(), 1u);
  EXPECT_EQ(tray.notes[0].first, "DelvaNook");
  EXPECT_THAT(tray.notes[0].second, testing::HasSubstr("/data/crashreports"));
  h.send_snapshot = [] { return true; };
  // A new command object takes up the hook that was just added. The tray keeps its earlier note,
  // so the new one is at index 1.
  SettingsCommands sending(context, h);
  sending.on_bug_report();
  ASSERT_EQ(tray.notes.size(), 2u);
  EXPECT_NE(tray.notes[1].second, tray.notes[0].second);
}

// A running UI thread that counts what it was handed and runs it at once.
class CountingUi final : public UiDispatcher {
 public:
  void start() override {}
  void stop(double) override {}
  bool is_running() const override { return true; }
  // The task is finished when submit() returns, so a test can look at its effects without waiting.
  void submit(std::function<void()> task, std::string) override {
    ++submitted;
    task();
  }
  int submitted = 0;
};

TEST_F(SettingsCommandsTest, TheWindowsUpdateAreaReachesTheUpdaterHooks) {
  CountingUi ui;
  context.set_ui(&ui);
  // Filled by the open_window hook. The request is kept so that the test can call its callbacks as
  // the window would.
  std::optional<SettingsWindowRequest> opened;
  SettingsHooks h = recording_hooks();
  h.open_window = [&](SettingsWindowRequest request) { opened = std::move(request); };
  h.check_for_updates = [this] { calls.push_back("check"); };
  h.update_status = [] { return std::string("Доступна версия 2.2.0"); };
  h.download_update = [this] { calls.push_back("download"); };
  h.update_downloadable = [] { return true; };
  h.apply_update = [this] { calls.push_back("apply"); };
  h.update_ready = [] { return false; };
  SettingsCommands commands(context, std::move(h));
  commands.open_settings_window();
  // ui is a local object while the context belongs to the fixture, so the pointer is taken out
  // before ui goes away.
  context.set_ui(nullptr);
  ASSERT_TRUE(opened);
  const SettingsCallbacks& cb = opened->callbacks;
  // Calling an empty std::function throws, so the presence of the callbacks is asserted before the
  // first one is used.
  ASSERT_TRUE(cb.check_for_updates && cb.download_update && cb.apply_update && cb.update_status &&
              cb.update_downloadable && cb.update_ready);
  cb.check_for_updates();
  cb.download_update();
  cb.apply_update();
  // Three distinct entries in this order show that no two callbacks were wired to the same hook.
  EXPECT_EQ(calls, (std::vector<std::string>{"check", "download", "apply"}));
  EXPECT_EQ(cb.update_status(), "Доступна версия 2.2.0");
  EXPECT_TRUE(cb.update_downloadable());
  EXPECT_FALSE(cb.update_ready());
}

// The presence of the spawn hook picks the path. Without it the window is opened through the UI
// thread. With it nothing is submitted there, not even when the spawn throws: that failure is
// logged and no window opens in its place.
TEST_F(SettingsCommandsTest, SettingsItemOpensTheWindowHereOrStartsTheSettingsProcess) {
  struct Case {
    const char* name;
    // Absent: no settings process in this build (the window opens in this process).
    std::optional<std::function<long()>> spawn;
    int submitted;
    int windows;
    const char* log_line;
  };
  const Case cases[] = {
      {"window_in_this_process", std::nullopt, 1, 1, "info|UiThread: opening Settings window"},
      {"own_process", [] { return 4242L; }, 0, 0, "info|tray: spawned Settings subprocess pid=4242"},
      {"own_process_fails",
       []() -> long { throw std::runtime_error("cannot start /Applications/DelvaNook.app/Contents/MacOS/DelvaNook"); },
       0, 0,
       "error|tray: failed to spawn Settings subprocess: cannot start "
       "/Applications/DelvaNook.app/Contents/MacOS/DelvaNook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingUi ui;
    context.set_ui(&ui);
    int windows = 0;
    SettingsHooks h = recording_hooks();
    h.open_window = [&](SettingsWindowRequest) { ++windows; };
    // For the first case the hook stays unset, which is how the commands learn that there is no
    // settings process.
    if (c.spawn) h.spawn_settings_process = *c.spawn;
    test::LogCapture log("app");
    SettingsCommands(context, h).open_settings_window();
    context.set_ui(nullptr);
    EXPECT_EQ(ui.submitted, c.submitted);
    EXPECT_EQ(windows, c.windows);
    EXPECT_TRUE(log.contains("info|tray: Settings menu clicked"));
    EXPECT_TRUE(log.contains(c.log_line));
  }
}

// check_now() makes each look at the file happen at a known point of the test and returns the
// names of the fields it took over.
TEST(ConfigFileWatcherTest, TakesUpForeignWritesButNotItsOwnSaves) {
  test::TempDir dir;
  const fs::path path = dir / "config.json";
  ConfigStore store(Config{}, path);
  // The file has to exist before the watcher starts, so there is a known state to compare later
  // writes with.
  ASSERT_TRUE(store.save());
  std::vector<std::vector<std::string>> applied;
  ConfigFileWatcher watcher(store, path, [&](const std::vector<std::string>& c) { applied.push_back(c); }, 3600);
  watcher.start();
  // The program's own save.
  store.update_and_save([](Config& c) { c.language_mode = "en"; });
  EXPECT_THAT(watcher.check_now(), IsEmpty());
  // Another process writes the file.
  Config other = Config::load(path);
  // other was loaded from the file, so it has the language saved just above. Only the two fields
  // edited here differ from the record.
  other.hotkey = "win+ctrl";
  other.set_audio_device(7);
  ASSERT_TRUE(other.save(path));
  // The device was set after the hotkey but is listed first, so the order of the names does not
  // follow the order of the edits.
  EXPECT_THAT(watcher.check_now(), ElementsAre("audio_device", "hotkey"));
  EXPECT_EQ(store.snapshot().hotkey, "win+ctrl");
  EXPECT_EQ(store.snapshot().audio_device(), 7);
  EXPECT_EQ(store.snapshot().language_mode, "en");
  // One callback for one foreign write, with both fields in it; the program's own save before it
  // caused none.
  ASSERT_EQ(applied.size(), 1u);
  // Nothing new: nothing applied again.
  EXPECT_THAT(watcher.check_now(), IsEmpty());
  // An own save followed by an edit not saved yet: the file's older value is not taken
  // back into the record.
  store.update_and_save([](Config& c) { c.language_mode = "ru"; });
  // Now the file says "ru" and the record says "ru+en". A plain comparison of the two would see a
  // difference and bring back the older value, so the watcher must know that the file's content is
  // the program's own save.
  store.update([](Config& c) { c.language_mode = "ru+en"; });
  EXPECT_THAT(watcher.check_now(), IsEmpty());
  EXPECT_EQ(store.snapshot().language_mode, "ru+en");
  watcher.stop();
}

// The order is the contract. Shutdown comes before the spawn so that the new process does not meet
// the old one still at work, the pid file can be handed over only once the new pid is known, and
// the exit comes last because nothing runs after it.
TEST(ProcessRestarterTest, ShutsDownSpawnsHandsOverThePidFileAndExitsInThatOrder) {
  std::vector<std::string> steps;
  RestartSteps s;
  // An executable that exists on the system, because restart() refuses a command whose program is
  // missing.
  s.command = [] { return std::optional<RestartCommand>(RestartCommand{"/bin/true", {"--a", "b"}}); };
  s.shutdown_for_handoff = [&] { steps.push_back("shutdown"); };
  s.spawn = [&](const RestartCommand& c) -> Result<long> {
    steps.push_back("spawn " + c.executable.string() + " " + c.arguments[0] + " " + c.arguments[1]);
    return 4242L;
  };
  s.hand_over_pid_file = [&](long pid) { steps.push_back("pid " + std::to_string(pid)); };
  s.stop_tray = [&] { steps.push_back("tray"); };
  s.hard_exit = [&](int code) { steps.push_back("exit " + std::to_string(code)); };
  EXPECT_TRUE(ProcessRestarter(s).restart().ok());
  EXPECT_THAT(steps, ElementsAre("shutdown", "spawn /bin/true --a b", "pid 4242", "tray", "exit 0"));
}

// The command is checked before anything is stopped: with no command, or with a program that does
// not exist, the steps stay empty and the running program goes on. A spawn that fails comes later,
// when the shutdown is already done; the error is returned and the exit is skipped.
TEST(ProcessRestarterTest, NothingStopsWhenThereIsNoUsableCommandAndAFailedSpawnDoesNotExit) {
  std::vector<std::string> steps;
  RestartSteps s;
  s.shutdown_for_handoff = [&] { steps.push_back("shutdown"); };
  s.hard_exit = [&](int) { steps.push_back("exit"); };
  s.command = [] { return std::optional<RestartCommand>(); };
  EXPECT_FALSE(ProcessRestarter(s).restart().ok());
  s.command = [] { return std::optional<RestartCommand>(RestartCommand{"/nonexistent/delvanook", {}}); };
  EXPECT_FALSE(ProcessRestarter(s).restart().ok());
  EXPECT_THAT(steps, IsEmpty());
  s.command = [] { return std::optional<RestartCommand>(RestartCommand{"/bin/true", {}}); };
  s.spawn = [](const RestartCommand&) -> Result<long> { return Status::error(ErrorKind::failed, "no fork"); };
  const Status failed = ProcessRestarter(s).restart();
  // The message of the spawn comes through unchanged, so the caller can show the actual reason.
  EXPECT_EQ(failed.message(), "no fork");
  EXPECT_THAT(steps, ElementsAre("shutdown"));
}

TEST(ProcessRestarterTest, SpawnStartsTheCommandWithItsArgumentsAndOnlyStandardDescriptors) {
  test::TempDir dir;
  const fs::path out = dir / "out.txt";
  // A descriptor of ours that the new process must not inherit.
  const int opened = ::open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(opened, 0);
  // dup2 gives the copy a fixed number and does not set close-on-exec on it, so it would pass to
  // the child unless spawn_detached() prevents that. A number as high as 200 is also easy to tell
  // from the few the child opens itself.
  const int leaked = ::dup2(opened, 200);
  ::close(opened);
  ASSERT_EQ(leaked, 200);
  // For sh -c the first argument after the script is $0, so "hello world" is $1 and the file is
  // $2. The space shows that arguments are passed on whole, without being split. The script then
  // adds the descriptors that ls, started by that shell, sees as open.
  const Result<long> pid = spawn_detached(
      {"/bin/sh", {"-c", "echo \"$1\" > \"$2\"; ls /proc/self/fd >> \"$2\"", "sh", "hello world", out.string()}});
  ASSERT_TRUE(pid.ok()) << pid.message();
  int status = 0;
  // The process is still a child of this one, so it can be waited for. Only after it has ended is
  // the output file complete.
  ASSERT_EQ(::waitpid(static_cast<pid_t>(*pid), &status, 0), static_cast<pid_t>(*pid));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string text = test::read_text(out);
  EXPECT_THAT(text, testing::StartsWith("hello world\n"));
  // ls writes one name per line into a file, so the number is searched for as a whole line; "200"
  // inside a longer text would not count.
  EXPECT_EQ(text.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << text;
  ::close(leaked);
  // A program that cannot be started has to come back as an error, not as the pid of a child that
  // ends at once.
  EXPECT_FALSE(spawn_detached({"/nonexistent/program", {}}).ok());
}

}  // namespace
}  // namespace delvanook
