/*
 * Runs the whole DelvaNookApp against fakes and checks its start, its run and its cleanup. The
 * fixture builds an AppComponents whose factories return fakes, and these write their calls into a
 * shared journal, so a test can compare the exact order of events. FakeTray::run calls the app's
 * setup and then the test's during_run hook, which means most checks on a live app execute inside
 * app->run(). Results are also read from the saved config.json, from the tray notices and from the
 * log file. Logging and the port registry are global, so the fixture sets them up and takes them
 * down around each test.
 */
#include "app/delvanook_app.h"

#include <mutex>
#include <stdexcept>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/build_info/build_info.h"
#include "app/placeholders.h"
#include "app/support/app_fakes.h"
#include "common/logging.h"
#include "core/i18n/i18n.h"
#include "platform/reference/reference_pack.h"
#include "ports/registry.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Ordered list of events shared by the fakes and the test. The mutex is needed because the model
// loader can report a tray state while the test body is reading.
struct Journal {
  void add(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  // Returns a copy made under the lock, so callers can search it with iterators while other
  // threads go on adding events.
  std::vector<std::string> list() {
    std::lock_guard lock(mutex);
    return events;
  }
  void clear() {
    std::lock_guard lock(mutex);
    events.clear();
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

// Records only hide() in the journal. Showing the overlay just sets the flag, so it leaves no
// entry in the expected event lists.
class FakeOverlay final : public Overlay {
 public:
  explicit FakeOverlay(Journal& j) : journal(j) {}
  void show(std::function<void()>) override { visible = true; }
  void hide() override {
    journal.add("overlay.hide");
    visible = false;
  }
  void set_text(const std::string&) override {}
  void clear() override {}
  void add_chunk(std::optional<int>, const std::string&) override {}
  void set_committed_lines(const std::vector<std::string>&) override {}
  void set_tail(const std::string&, std::optional<int>) override {}
  void set_state(OverlayState, const std::string&) override {}
  std::string get_text() const override { return ""; }
  bool is_visible() const override { return visible; }
  void shutdown() override {}
  Journal& journal;
  std::atomic<bool> visible = false;
};

// Stands in for the tray's event loop. run() does not block: it returns as soon as setup and the
// hook are done, and the app then goes on to its cleanup.
class FakeTray final : public Tray {
 public:
  FakeTray(Journal& j, std::function<void()> during_run) : journal(j), during_run(std::move(during_run)) {}
  void run(SetupCallback setup) override {
    journal.add("tray.run");
    // Setup comes before the hook, so during_run sees an app that has already been started.
    setup();
    if (during_run) during_run();
  }
  void stop() override { journal.add("tray.stop"); }
  void set_state(TrayState state, const std::string& message) override {
    journal.add("tray.state " + std::string(tray_state_value(state)));
  }
  void notify(const std::string& title, const std::string& body) override {
    if (notes) notes->add(title + ": " + body);
  }
  // Notices go to a separate journal so that they do not disturb exact comparisons of the event
  // order. While this is null, notify() drops them.
  Journal* notes = nullptr;
  void update_meeting_state(bool) override {}
  void update_settings(const TraySettingsUpdate&) override {}
  Journal& journal;
  std::function<void()> during_run;
};

// Dispatcher without a thread of its own. submit() runs the task at once on the caller's thread,
// so its effects are complete when submit() returns.
class FakeUi final : public UiDispatcher {
 public:
  FakeUi(Journal& j, std::function<void()> on_stop) : journal(j), on_stop(std::move(on_stop)) {}
  void start() override { journal.add("ui.start"); }
  void stop(double timeout) override {
    journal.add("ui.stop");
    // The hook runs while the app is still inside its cleanup, which lets a test look at the disk
    // at that very moment.
    if (on_stop) on_stop();
  }
  bool is_running() const override { return true; }
  void submit(std::function<void()> task, std::string) override { task(); }
  Journal& journal;
  std::function<void()> on_stop;
};

// A microphone that fails its check but claims to be recording. The first leads to the "no mic"
// line in the log, the second gives cleanup a recording to stop.
class FakeRecorder final : public RecorderControl {
 public:
  explicit FakeRecorder(Journal& j) : journal(j) {}
  Status check_device() override { return Status::error(ErrorKind::unavailable, "no mic"); }
  bool is_recording() const override { return true; }
  void stop() override { journal.add("recorder.stop"); }
  Journal& journal;
};

class FakeHotkey final : public HotkeyControl {
 public:
  explicit FakeHotkey(Journal& j) : journal(j) {}
  void start() override { journal.add("hotkey.start"); }
  void stop() override { journal.add("hotkey.stop"); }
  Journal& journal;
};

// Plays the user's answer to the consent question. An empty answer stands for a dismissed dialog,
// and throws makes the dialog itself fail.
class FakeReporter final : public CrashReporting {
 public:
  void init(const InitOptions& options) override { endpoint = options.endpoint; }
  std::optional<bool> ask_consent() override {
    // Counted before the throw, so a failed dialog still counts as one question asked.
    ++asks;
    if (throws) throw std::runtime_error("no display");
    return answer;
  }
  void set_enabled(bool on) override { enabled = on; }
  void set_tag(const std::string& key, const std::string& value) override { tags[key] = value; }
  void capture_message(const std::string&, const std::string&, const std::map<std::string, std::string>&) override {}
  std::optional<bool> answer;
  bool throws = false;
  int asks = 0;
  // Empty until set_enabled() is called, so a test can tell "switched off" from "never set".
  std::optional<bool> enabled;
  std::string endpoint;
  std::map<std::string, std::string> tags;
};

// Writes each command with its argument into the journal and keeps the host it was attached to, so
// a test can call back into the app the way an updater would.
class FakeUpdater final : public UpdaterControl {
 public:
  explicit FakeUpdater(Journal& j) : journal(j) {}
  void attach(UpdaterHost h) override { host = std::move(h); }
  void init() override { journal.add("updater.init"); }
  void cancel_auto_check() override { journal.add("updater.cancel_auto_check"); }
  void shutdown() override { journal.add("updater.shutdown"); }
  void check_now() override { journal.add("updater.check_now"); }
  void download_update() override { journal.add("updater.download_update"); }
  void apply_update() override { journal.add("updater.apply_update"); }
  bool is_update_downloadable() const override { return true; }
  std::string status_text() const override { return "Доступна версия 9.9.9"; }
  void switch_channel(const std::string& channel) override { journal.add("updater.switch_channel " + channel); }
  void set_auto_check(bool on) override { journal.add(std::string("updater.set_auto_check ") + (on ? "on" : "off")); }
  Journal& journal;
  std::optional<UpdaterHost> host;
};

// Downloads always fail here. The start must survive that and go on to load the model, which comes
// from the fake recognizer.
class FakeModels final : public ModelProvider {
 public:
  void apply_config(const Config&) override {}
  Status ensure_models_downloaded(const std::string&, AsrBackend, LanguageMode) override {
    return Status::error(ErrorKind::network, "offline");
  }
};

class FakeProbe final : public RuntimeProbe {
 public:
  // A missing list makes available_providers() throw, while an empty list would be a valid answer
  // with no providers.
  explicit FakeProbe(std::optional<std::vector<std::string>> providers) : providers_(std::move(providers)) {}
  std::vector<std::string> available_providers() override {
    if (!providers_) throw std::runtime_error("runtime missing");
    return *providers_;
  }
  bool diarization_runners_present() override { return false; }

 private:
  std::optional<std::vector<std::string>> providers_;
};

// Capabilities of a CUDA development build whose runtime lists `providers` (absent: throws).
std::function<Capabilities()> probe_with(std::optional<std::vector<std::string>> providers) {
  // The list is captured by value because the returned function outlives this call. Each detection
  // builds its own probe from it.
  return [providers] {
    FakeProbe probe(providers);
    return probe_capabilities(DetectOptions{"cuda", false, false}, probe);
  };
}

class AppTest : public testing::Test {
 protected:
  void SetUp() override {
    // Fills the global registry with the reference ports, among them the dialog the bug report
    // test scripts. TearDown empties it again so that nothing carries over into the next test.
    reference::register_all();
    LoggingOptions options;
    options.log_dir = dir / "logs";
    options.console = false;
    setup_logging(options);
    reporter = std::make_shared<FakeReporter>();
    // A definite "no" keeps the consent question settled in tests that are not about it; the
    // default empty answer would mean a dismissed dialog.
    reporter->answer = false;
  }
  void TearDown() override {
    shutdown_logging();
    detail::reset_registry_for_tests();
  }

  // Builds a full set of fakes. The factories capture the fixture and read during_run and
  // on_ui_stop only when the app calls them, so a test must set its hooks before the app creates
  // its tray and UI thread.
  AppComponents components() {
    AppComponents c;
    c.detect_capabilities = probe_with(std::vector<std::string>{"CPUExecutionProvider"});
    c.make_overlay = [this] { return std::make_unique<FakeOverlay>(journal); };
    c.make_tray = [this](TrayCallbacks, TrayValues values) {
      tray_values = values;
      auto tray = std::make_unique<FakeTray>(journal, during_run);
      tray->notes = &notes;
      return tray;
    };
    c.make_ui_thread = [this] { return std::make_unique<FakeUi>(journal, on_ui_stop); };
    c.make_recorder = [this](int, std::function<void()>, std::optional<int>) {
      return std::make_unique<FakeRecorder>(journal);
    };
    c.make_hotkey = [this](const std::string&, std::function<void()>, std::function<void()>) {
      return std::make_unique<FakeHotkey>(journal);
    };
    // Copies the current pointer. A test that replaces reporter has to do so before it calls
    // components().
    c.crash_reporter = reporter;
    // Each call makes a new updater. A test that needs to reach it puts its own into the returned
    // struct.
    c.updater = std::make_shared<FakeUpdater>(journal);
    c.models = std::make_shared<FakeModels>();
    c.make_gigaam_recognizer = [](const std::string&, const std::string&, const std::optional<fs::path>&) {
      return std::make_shared<test::FakeRecognizer>();
    };
    c.start_file_transcription = [this](const fs::path& path) {
      journal.add("file " + path.filename().string());
      file_dispatched.set();
    };
    // Keeps the handler instead of installing it, so a test can deliver a signal by a plain call
    // and the test process is not affected.
    c.install_signal_handlers = [this](std::function<void(int)> handler) { signal_handler = handler; };
    return c;
  }

  AppOptions options() { return AppOptions{dir / "config.json", dir / "data"}; }
  Config saved() { return Config::load(dir / "config.json"); }
  // Closes the log before reading the file. Nothing is logged after this until setup_logging() is
  // called again, so call it when the app has done all that the test wants to see.
  std::string log_text() {
    shutdown_logging();
    return test::read_text(dir / "logs" / LOG_FILE_NAME);
  }

  test::TempDir dir;
  // The fakes hold references to this journal. It belongs to the fixture and so outlives an app
  // that is local to a test body.
  Journal journal;
  Journal notes;
  std::shared_ptr<FakeReporter> reporter;
  std::function<void()> during_run;
  std::function<void()> on_ui_stop;
  std::function<void(int)> signal_handler;
  TrayValues tray_values;
  Event file_dispatched;
};

TEST_F(AppTest, FirstRunChoosesTheBackendFromTheProbe) {
  struct Case {
    const char* name;
    std::function<Capabilities()> detect;
    const char* backend;
    const char* log_line;
  };
  // A probe that throws and a detection that throws both end as CPU-only, so a broken runtime
  // still leads to a usable backend.
  const Case cases[] = {
      {"gpu", probe_with(std::vector<std::string>{"CUDAExecutionProvider", "CPUExecutionProvider"}), "whisper",
       "first-run platform analysis: chose whisper (GPU detected)"},
      {"cpu", probe_with(std::vector<std::string>{"CPUExecutionProvider"}), "gigaam",
       "first-run platform analysis: chose gigaam v3-e2e-rnnt (CPU-only)"},
      {"probe throws", probe_with(std::nullopt), "gigaam",
       "first-run platform analysis: chose gigaam v3-e2e-rnnt (CPU-only)"},
      {"detection throws", [] () -> Capabilities { throw std::runtime_error("broken"); }, "gigaam",
       "first-run platform analysis: chose gigaam v3-e2e-rnnt (CPU-only)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "config.json");
    Config start;
    // A model that differs from the one the analysis picks, which shows whether the analysis wrote
    // this field.
    start.gigaam_model = "v2-ctc";
    ASSERT_TRUE(start.save(dir / "config.json"));
    auto components = this->components();
    components.detect_capabilities = c.detect;
    { DelvaNookApp app(components, options()); }
    const Config after = saved();
    EXPECT_TRUE(after.first_run_done);
    EXPECT_EQ(after.asr_backend, c.backend);
    // Choosing gigaam also sets its model to v3-e2e-rnnt. Choosing whisper must leave the user's
    // v2-ctc alone.
    EXPECT_EQ(after.gigaam_model, std::string(c.backend) == "gigaam" ? "v3-e2e-rnnt" : "v2-ctc");
    const std::string text = log_text();
    // log_text() has closed the log, so it can be removed and opened afresh. Otherwise the
    // CPU-only line of one case would satisfy the next one too.
    fs::remove(dir / "logs" / LOG_FILE_NAME);
    setup_logging({dir / "logs", false});
    EXPECT_THAT(text, HasSubstr(c.log_line));
  }
}

TEST_F(AppTest, FirstRunIsDoneOnce) {
  auto components = this->components();
  { DelvaNookApp app(components, options()); }
  EXPECT_EQ(saved().asr_backend, "gigaam");
  // The second start sees a GPU. The backend must stay gigaam because the saved file says the
  // first run is done.
  components.detect_capabilities = probe_with(std::vector<std::string>{"CUDAExecutionProvider"});
  { DelvaNookApp app(components, options()); }
  EXPECT_EQ(saved().asr_backend, "gigaam");
}

TEST_F(AppTest, FirstRunThatCannotSaveRunsAgainNextTime) {
  // A regular file takes the place of the parent directory, so config.json can be neither created
  // nor saved there.
  test::write_text(dir / "blocker", "a file where a directory should be");
  AppOptions opts{dir / "blocker" / "config.json", dir / "data"};
  DelvaNookApp app(components(), opts);
  // The flag must stay false in memory as well, since setting it would claim an analysis whose
  // result was lost.
  EXPECT_FALSE(app.config().snapshot().first_run_done);
  EXPECT_THAT(log_text(), HasSubstr("first-run platform analysis failed: the configuration could not be saved"));
}

// A settings file the program cannot use is kept aside, never replaced by the defaults,
// and the start is not treated as a first one.
TEST_F(AppTest, DamagedSettingsFileIsKeptAsideAndReported) {
  Config mine;
  mine.first_run_done = true;
  mine.asr_backend = "whisper";
  mine.max_speakers = 5;
  const std::string text = mine.to_file_text();
  // Half of the text is cut off in the middle of the JSON, as after an interrupted write. The
  // exact bytes are kept to compare with the file set aside.
  const std::string truncated = text.substr(0, text.size() / 2);
  test::write_text(dir / "config.json", truncated);

  std::unique_ptr<DelvaNookApp> app;
  app = std::make_unique<DelvaNookApp>(components(), options());
  EXPECT_EQ(app->run(), 0);
  app.reset();

  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().rfind("config.json.bad-", 0) == 0) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::read_text(kept[0]), truncated);
  // The defaults now in config.json were not touched by the first-run analysis.
  const Config after = saved();
  EXPECT_EQ(after.asr_backend, Config{}.asr_backend);
  EXPECT_TRUE(after.first_run_done);
  const auto events = notes.list();
  // Exactly one notice is expected, even though both the constructor and run() have been through
  // by now.
  const auto damage_notes = std::count_if(events.begin(), events.end(),
                                          [](const std::string& e) { return e.rfind("Settings file damaged", 0) == 0; });
  EXPECT_EQ(damage_notes, 1);
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "Settings file damaged: Default settings are in use. The damaged file was kept as " +
                          kept[0].string()),
            events.end());
  const std::string log = log_text();
  // The log has to name both the damaged path and the copy, so that the user can find the old
  // settings.
  EXPECT_THAT(log, HasSubstr((dir / "config.json").string()));
  EXPECT_THAT(log, HasSubstr(kept[0].filename().string()));
  EXPECT_THAT(log, testing::Not(HasSubstr("first-run platform analysis")));

  // A second damaged file on the next start does not replace the first one kept.
  test::write_text(dir / "config.json", "{\"version\": 13,");
  { DelvaNookApp again(components(), options()); }
  std::set<std::string> contents;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().rfind("config.json.bad-", 0) == 0) contents.insert(test::read_text(entry.path()));
  // Comparing contents instead of names shows that both damaged files survived, whatever suffix
  // each one got.
  EXPECT_EQ(contents, (std::set<std::string>{truncated, "{\"version\": 13,"}));
}

TEST_F(AppTest, CrashReportConsent) {
  struct Case {
    const char* name;
    std::optional<bool> answer;
    bool throws;
    // The value expected in the configuration. Empty means that the question is still open.
    std::optional<bool> stored;
  };
  const Case cases[] = {{"yes", true, false, true},
                        {"no", false, false, false},
                        {"dismissed", std::nullopt, false, std::nullopt},
                        {"dialog fails", std::nullopt, true, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a settings file each case begins as a first start, with no answer stored by the case
    // before.
    fs::remove(dir / "config.json");
    reporter = std::make_shared<FakeReporter>();
    reporter->answer = c.answer;
    reporter->throws = c.throws;
    { DelvaNookApp app(components(), options()); }
    EXPECT_EQ(reporter->asks, 1);
    EXPECT_EQ(saved().crash_reports_enabled, c.stored);
    // Without an answer reporting is switched off explicitly: a dismissed dialog stores nothing,
    // yet enabled is false.
    EXPECT_EQ(reporter->enabled, c.stored.value_or(false));
    EXPECT_EQ(reporter->tags["asr_backend"], "gigaam");
    EXPECT_EQ(reporter->endpoint, DEFAULT_CRASH_REPORTS_ENDPOINT);
    // The next start asks again only when there was no answer.
    reporter->asks = 0;
    // The dialog works on the second start. In the "dialog fails" case this shows that the
    // question is really asked again and not just skipped.
    reporter->throws = false;
    { DelvaNookApp app(components(), options()); }
    // For "no" the stored false counts as an answer, so asks stays 0. For "dismissed" nothing was
    // stored, so it becomes 1.
    EXPECT_EQ(reporter->asks, c.stored.has_value() ? 0 : 1);
  }
  EXPECT_THAT(log_text(), HasSubstr("consent_dialog failed: no display"));
}

TEST_F(AppTest, InstallIdIsStoredOnTheFirstStartOnly) {
  AppComponents c = components();
  // Shared by both generators, so the final value of 1 proves that the second one was never
  // called.
  int calls = 0;
  c.install_id = [&] {
    ++calls;
    return std::string("0123456789abcdef");
  };
  {
    DelvaNookApp app(std::move(c), options());
    EXPECT_EQ(app.install_id(), "0123456789abcdef");
  }
  EXPECT_EQ(saved().install_id, "0123456789abcdef");
  AppComponents again = components();
  again.install_id = [&] {
    ++calls;
    return std::string("ffffffffffffffff");
  };
  {
    DelvaNookApp app(std::move(again), options());
    // The stored identifier wins over the new generator, which would have returned all f's.
    EXPECT_EQ(app.install_id(), "0123456789abcdef");
  }
  EXPECT_EQ(calls, 1);
}

TEST_F(AppTest, BugReportAsksFirstThenSendsAFreshSnapshot) {
  AppComponents c = components();
  std::vector<bool> sent;
  c.send_diagnostic_snapshot = [&](bool force) {
    sent.push_back(force);
    return true;
  };
  DelvaNookApp app(std::move(c), options());
  // The answers are used up in order: a refusal, a dismissed dialog, then a yes. Only the third
  // request may send anything.
  reference::DIALOG()->set_next_answers({false, std::nullopt, true});
  app.settings().on_bug_report();
  app.settings().on_bug_report();
  EXPECT_TRUE(sent.empty());
  app.settings().on_bug_report();
  // One entry means one snapshot sent, and its value true is the force argument.
  EXPECT_EQ(sent, std::vector<bool>{true});
  EXPECT_EQ(reference::DIALOG()->questions().back().first, t("bug_report_title"));
}

TEST_F(AppTest, RunStartsUpAndCleanupRunsOnceInOrder) {
  // A pid file left by an earlier process. The app must replace it with its own number instead of
  // refusing to start.
  test::write_text(dir / "data" / PID_FILE_NAME, "99999");
  // Declared empty so that the hook can capture it by reference. It is filled before run() calls
  // the hook.
  std::unique_ptr<DelvaNookApp> app;
  std::string pid_during_run;
  std::string config_at_ui_stop;
  during_run = [&] {
    pid_during_run = test::read_text(dir / "data" / PID_FILE_NAME);
    app->overlay()->show();
    EXPECT_TRUE(app->model_loaded().wait(10.0));
    // The loader shows idle right after it opens the model-loaded gate.
    EXPECT_TRUE(test::wait_until([&] {
      const auto events = journal.list();
      return std::find(events.begin(), events.end(), "tray.state idle") != events.end();
    }));
    // Changed in memory only. The new value reaches the disk through the save in cleanup, which is
    // how the test finds out when that save happens.
    app->config().update([](Config& c) { c.max_speakers = 7; });
  };
  on_ui_stop = [&] { config_at_ui_stop = test::read_text(dir / "config.json"); };
  app = std::make_unique<DelvaNookApp>(components(), options());
  EXPECT_EQ(app->run(), 0);

  EXPECT_EQ(pid_during_run, std::to_string(::getpid()));
  EXPECT_FALSE(fs::exists(dir / "data" / PID_FILE_NAME));
  // The order matters: input sources stop first, then the overlay and the updater, and the UI
  // thread last.
  EXPECT_EQ(journal.list(),
            (std::vector<std::string>{"updater.init", "tray.run", "ui.start", "hotkey.start", "tray.state idle",
                                      "hotkey.stop", "recorder.stop", "overlay.hide", "updater.cancel_auto_check",
                                      "updater.shutdown", "ui.stop"}));
  // The configuration is saved after the UI thread stopped.
  EXPECT_THAT(config_at_ui_stop, testing::Not(HasSubstr("\"max_speakers\": 7")));
  EXPECT_THAT(test::read_text(dir / "config.json"), HasSubstr("\"max_speakers\": 7"));
  EXPECT_TRUE(app->cleanup_done());

  // Neither this second call nor the destructor may stop anything again, so the journal still
  // holds the same 11 events.
  app->cleanup();
  app.reset();
  EXPECT_EQ(journal.list().size(), 11u);
  const std::string text = log_text();
  // The snapshot is logged before the hook runs, so it shows max_speakers=12 and not the 7 set
  // later.
  for (const char* line :
       {"Starting DelvaNook", "CONFIG SNAPSHOT:", "  asr_backend=gigaam  language_mode=auto",
        "  whisper_model=large-v3-turbo  device=cuda  compute_type=int8_float16", "  max_duration=120s",
        "  diarization_enabled=False (device=cuda, max_speakers=12, filter=off)",
        "  hallucination_filter=True  term_replacements=True", "  progressive_gigaam=True (interval=2.0s)",
        "  wakeword=False", "Model download failed: offline. App will continue, model loading may fail.",
        "Microphone check failed: no mic — continuing without one.", "pid lock: wrote", "Cleaning up...",
        "DelvaNook stopped"})
    EXPECT_THAT(text, HasSubstr(line));
  // The first and the last match are at the same place, so the line was written once.
  EXPECT_EQ(text.find("Cleaning up..."), text.rfind("Cleaning up..."));
  EXPECT_THAT(text, HasSubstr(std::string(60, '=')));
}

TEST_F(AppTest, TheUpdaterReachesTheProgramAndTheSettingsWindow) {
  AppComponents c = components();
  auto updater = std::make_shared<FakeUpdater>(journal);
  c.updater = updater;
  std::optional<SettingsWindowRequest> opened;
  // Keeps the request instead of opening a window. The test then presses its buttons by calling
  // the callbacks.
  c.settings_window.open = [&](SettingsWindowRequest request) { opened = std::move(request); };
  std::vector<int> exits;
  AppOptions o = options();
  // Replaces the real process exit, which would end the test program, with a note of the exit
  // code.
  o.hard_exit = [&](int code) { exits.push_back(code); };
  std::unique_ptr<DelvaNookApp> app;
  during_run = [&] {
    // Fatal on purpose: the next line dereferences the host, which is empty unless the app has
    // attached itself.
    ASSERT_TRUE(updater->host);
    const UpdaterHost& host = *updater->host;
    EXPECT_EQ(host.config, &app->config());
    EXPECT_EQ(host.appdata_dir, dir / "data");
    EXPECT_EQ(host.version, app_version());
    EXPECT_EQ(host.variant, build_variant());
    host.notify("DelvaNook — обновление", "Доступна версия 9.9.9.");
    ASSERT_FALSE(notes.list().empty());
    EXPECT_EQ(notes.list().back(), "DelvaNook — обновление: Доступна версия 9.9.9.");

    // The window's update area and the saved update settings reach the updater.
    app->settings().open_settings_window();
    ASSERT_TRUE(opened);
    const SettingsCallbacks& cb = opened->callbacks;
    ASSERT_TRUE(cb.check_for_updates && cb.download_update && cb.apply_update && cb.update_status &&
                cb.update_downloadable && cb.update_ready);
    cb.check_for_updates();
    cb.download_update();
    cb.apply_update();
    EXPECT_EQ(cb.update_status(), "Доступна версия 9.9.9");
    EXPECT_TRUE(cb.update_downloadable());
    EXPECT_FALSE(cb.update_ready());
    app->config().update([](Config& cfg) {
      cfg.update_channel = "beta";
      cfg.auto_check_enabled = false;
    });
    app->settings().on_settings_save({"update_channel", "auto_check_enabled"});

    // The hand-off stops the hotkey and the update timer and saves; the exit is the program's.
    journal.clear();
    host.shutdown_for_handoff("apply");
    host.stop_tray();
    host.hard_exit("apply", 0);
    std::vector<std::string> handoff = journal.list();
    // The model loader may show its state meanwhile.
    std::erase_if(handoff, [](const std::string& e) { return e.starts_with("tray.state"); });
    // A hand-off stops less than a full cleanup: the UI thread is not stopped here, and the tray
    // stops through its own host call.
    EXPECT_EQ(handoff, (std::vector<std::string>{"hotkey.stop", "recorder.stop", "updater.cancel_auto_check", "tray.stop"}));
    EXPECT_EQ(exits, std::vector<int>{0});
  };
  app = std::make_unique<DelvaNookApp>(std::move(c), std::move(o));
  journal.clear();
  // The recorded hard exit did not end anything, so run() still returns normally after the hook.
  EXPECT_EQ(app->run(), 0);
  EXPECT_THAT(log_text(), HasSubstr("apply: hotkey listener stopped"));
  EXPECT_THAT(log_text(), HasSubstr("apply: config saved"));
  EXPECT_THAT(log_text(), HasSubstr("apply: process terminates here (exit code 0)"));
}

TEST_F(AppTest, TrayStartsWithTheConfiguredValues) {
  Config start;
  // Keeps the first-run analysis away; it would overwrite "hybrid" with a backend of its own
  // choice.
  start.first_run_done = true;
  start.language_mode = "ru";
  start.asr_backend = "hybrid";
  start.wakeword_enabled = true;
  start.hotkey = "ctrl+space";
  start.notifications = false;
  start.set_audio_device(4);
  start.crash_reports_enabled = false;
  ASSERT_TRUE(start.save(dir / "config.json"));
  DelvaNookApp app(components(), options());
  app.run();
  EXPECT_EQ(tray_values.language, "ru");
  EXPECT_EQ(tray_values.asr_backend, "hybrid");
  EXPECT_TRUE(tray_values.wakeword);
  EXPECT_EQ(tray_values.hotkey, "ctrl+space");
  EXPECT_FALSE(tray_values.notifications);
  EXPECT_EQ(tray_values.audio_device, 4);
  EXPECT_FALSE(tray_values.meeting_active);
}

TEST_F(AppTest, SignalStopsTheTray) {
  std::unique_ptr<DelvaNookApp> app;
  during_run = [&] {
    ASSERT_TRUE(signal_handler);
    EXPECT_TRUE(app->is_running());
    // 15 is the number of SIGTERM. The handler has to stop the tray and clear the running flag
    // before it returns, as the next line checks.
    signal_handler(15);
    EXPECT_FALSE(app->is_running());
    app->on_exit();  // already stopping: nothing more
  };
  app = std::make_unique<DelvaNookApp>(components(), options());
  app->run();
  const auto events = journal.list();
  EXPECT_NE(std::find(events.begin(), events.end(), "tray.stop"), events.end());
  const std::string text = log_text();
  EXPECT_THAT(text, HasSubstr("Signal 15 received, stopping..."));
  // on_exit() came after the signal had already stopped the app, so it must not log a second
  // reason for stopping.
  EXPECT_THAT(text, testing::Not(HasSubstr("Exit requested")));
}

TEST_F(AppTest, ExitItemLogsOnce) {
  std::unique_ptr<DelvaNookApp> app;
  during_run = [&] {
    app->on_exit();
    app->on_exit();
  };
  app = std::make_unique<DelvaNookApp>(components(), options());
  app->run();
  const std::string text = log_text();
  EXPECT_EQ(text.find("Exit requested"), text.rfind("Exit requested"));
  // Needed beside the check above: with no match at all, find and rfind both return npos and would
  // compare equal.
  EXPECT_NE(text.find("Exit requested"), std::string::npos);
}

TEST_F(AppTest, QueuedRequestsReachTheFileEntryOnceTheModelIsLoaded) {
  std::unique_ptr<DelvaNookApp> app;
  test::write_text(dir / "talk.wav", "x");
  during_run = [&] {
    // A request is a file in the queue directory whose text is the path to transcribe.
    test::write_text(app->queue_dir() / "1.req", (dir / "talk.wav").string());
    // One dispatch from the command line, one from the queue.
    test::wait_until([&] {
      const auto events = journal.list();
      return std::count(events.begin(), events.end(), "file talk.wav") == 2;
    });
  };
  app = std::make_unique<DelvaNookApp>(components(), options());
  // Called before run(), when no model is loaded yet, so the path has to be held until the loader
  // is done.
  app->start_external_file_sources({dir / "talk.wav"});
  app->run();
  const auto events = journal.list();
  EXPECT_EQ(std::count(events.begin(), events.end(), "file talk.wav"), 2);
  // A handled request is deleted, so the next start does not transcribe the same file again.
  EXPECT_FALSE(fs::exists(app->queue_dir() / "1.req"));
}

}  // namespace
}  // namespace delvanook
