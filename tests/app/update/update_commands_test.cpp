// The application's update handling over a recording engine and a hand-fired timer: start-up,
// the periodic check, the offer in the tray, download, background staging, the hand-off to the
// restart helper, and what the user sees when something fails.
#include "app/update/update_commands.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/update/launcher_contract.h"
#include "infra/update/update_state.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/eventually.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using E = UpdateEventType;

// What the commands asked of the engine and of the program, in order.
class Journal {
 public:
  void add(std::string entry) {
    // Entries also arrive from the thread that stages a package, while the test thread polls the
    // list, so every access takes the lock.
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy, so a test can compare or poll the list while other threads go on adding to it.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Stands in for the real engine: each call leaves one journal entry, and the public fields choose
// how staging and applying end. Set those fields before sending the event that starts staging,
// because staging reads them on another thread without a lock.
class FakeEngine final : public UpdateEngine {
 public:
  // The journal is held by reference and must outlive the engine; the fixture owns it.
  FakeEngine(Journal& journal, fs::path install_root) : journal_(journal), install_root_(std::move(install_root)) {}
  void start_heartbeat() override { journal_.add("heartbeat"); }
  void check_now(bool channel_switch) override { journal_.add(channel_switch ? "check(switch)" : "check"); }
  void download_async(const UpdateInfo& info) override { journal_.add("download " + info.manifest.version); }
  std::optional<fs::path> stage_downloaded(const UpdateInfo& info, const fs::path& package) override {
    // The entry is written before the wait below, so a test that sees it knows staging has begun
    // even while it is being held.
    journal_.add("stage " + info.manifest.version + " " + package.filename().string());
    {
      std::unique_lock lock(mutex_);
      // The flag is true unless hold_staging() was called, so the wait normally passes at once.
      // The predicate also covers a release that comes before the wait begins.
      released_.wait(lock, [&] { return release_staging_; });
    }
    // Both failure outcomes leave before anything is written, so a failed staging puts no version
    // directory on disk. A set error wins over stage_gives_nothing.
    if (!stage_error.empty()) throw std::runtime_error(stage_error);
    if (stage_gives_nothing) return std::nullopt;
    const SideBySideLayout layout{install_root_};
    // Puts a file where the layout expects the program of this version, so the directory returned
    // below really exists.
    test::write_text(layout.real_executable(info.manifest.version), "program");
    return layout.version_dir(info.manifest.version);
  }
  bool apply_downloaded(const UpdateInfo& info, const std::optional<fs::path>& package) override {
    // The suffix shows what was handed over: "apply 2.2.0 staged" without a package, or the
    // version followed by the package's full path when there is one.
    journal_.add("apply " + info.manifest.version + (package ? " " + package->string() : " staged"));
    // The attempt is already in the journal here, so a test can tell an apply that failed from one
    // that was never tried.
    if (!apply_error.empty()) throw std::runtime_error(apply_error);
    return apply_result;
  }
  void set_channel(const std::string& channel) override { journal_.add("channel " + channel); }
  void shutdown() override { journal_.add("engine shutdown"); }

  void release_staging() {
    std::lock_guard lock(mutex_);
    // Set under the same mutex the waiter uses; otherwise the change could fall between its check
    // of the flag and its sleep, and the wake-up would be lost.
    release_staging_ = true;
    released_.notify_all();
  }

  std::string stage_error;
  bool stage_gives_nothing = false;
  std::string apply_error;
  bool apply_result = true;

 private:
  Journal& journal_;
  fs::path install_root_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_staging_ = true;

 public:
  // Holds staging until release_staging().
  void hold_staging() {
    // Call this before the DOWNLOAD_READY event. Staging that has already passed the wait is not
    // stopped, and a held one blocks its thread until release_staging().
    std::lock_guard lock(mutex_);
    release_staging_ = false;
  }
};

// A timer the test fires by hand; it records every schedule as "name delay".
class ManualTimer final : public CheckTimer {
 public:
  void schedule(double delay_sec, const std::string& name, std::function<void()> callback) override {
    std::lock_guard lock(mutex_);
    // The cast drops fractions of a second, so 30.0 is recorded as "updater.auto_check_first 30".
    scheduled.push_back(name + " " + std::to_string(static_cast<long long>(delay_sec)));
    // There is one slot: a new schedule replaces whatever callback was still pending.
    callback_ = std::move(callback);
  }
  void cancel() override {
    std::lock_guard lock(mutex_);
    // Drops only the pending callback. The record in `scheduled` stays, so tests can still count
    // schedules after a cancel.
    callback_ = nullptr;
  }
  void stop() override { cancel(); }
  // Runs the pending callback; false when none is pending.
  bool fire() {
    // The callback is taken out and the slot emptied before the call, outside the lock. A periodic
    // check schedules its successor from inside the callback: holding the mutex would deadlock
    // there, and clearing the slot afterwards would throw the new callback away.
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      callback = std::move(callback_);
      // A moved-from std::function has an unspecified value, so the slot is emptied explicitly;
      // otherwise a second fire() might find something to run.
      callback_ = nullptr;
    }
    if (!callback) return false;
    callback();
    return true;
  }
  std::vector<std::string> scheduled;

 private:
  std::mutex mutex_;
  std::function<void()> callback_;
};

// Fills in only the two versions; the rest of the manifest keeps its defaults, which is enough
// because the fake engine reads nothing but the version.
UpdateInfo info_for(const std::string& version) {
  UpdateInfo info;
  info.manifest.version = version;
  info.current_version = "2.1.0";
  return info;
}

// Without `info` the event carries none, which is how the table of status lines builds an offer
// that must be ignored.
UpdateEvent event_of(E type, std::optional<UpdateInfo> info = std::nullopt) {
  UpdateEvent e;
  e.type = type;
  e.info = std::move(info);
  return e;
}


class UpdateCommandsTest : public testing::Test {
 protected:
  // Lays out a full side-by-side installation of 2.1.0: launcher, helper, program and
  // current-version record. EXPECT is used because the ASSERT macros return from the function and
  // cannot be used in a constructor.
  UpdateCommandsTest() : store(Config{}, dir / "config.json") {
    const SideBySideLayout layout{install_root()};
    test::write_text(layout.stub_launcher(), "stub");
    test::write_text(layout.restart_helper(), "helper");
    test::write_text(layout.real_executable("2.1.0"), "program");
    EXPECT_TRUE(write_current_version(install_root(), "2.1.0").ok());
  }

  fs::path install_root() const { return dir / "install"; }

  // Returns commands that are attached to the host but not initialised; each test calls init()
  // itself, so it can act before that point. With `engine_throws` the factory fails as it would
  // for an engine that cannot be built.
  std::unique_ptr<UpdateCommands> make(bool engine_throws = false) {
    UpdateCommandsOptions o;
    o.timer = timer;
    o.install_root = install_root();
    o.make_engine = [this, engine_throws](UpdateCheckerOptions options) -> std::unique_ptr<UpdateEngine> {
      if (engine_throws) throw std::runtime_error("no signing key");
      // Reached only when the factory succeeds, so `given` stays empty in the failing case.
      given = options;
      auto made = std::make_unique<FakeEngine>(journal, install_root());
      // A borrowed pointer to an object that the commands own. It follows the newest engine and
      // must not be used once those commands are destroyed.
      engine = made.get();
      return made;
    };
    auto commands = std::make_unique<UpdateCommands>(std::move(o));
    UpdaterHost host;
    host.config = &store;
    host.appdata_dir = dir / "appdata";
    host.version = "2.1.0";
    host.variant = "cpu";
    host.notify = [this](const std::string& title, const std::string& body) { notes.push_back(title + "|" + body); };
    host.shutdown_for_handoff = [this](const std::string& tag) { journal.add("handoff " + tag); };
    host.stop_tray = [this] { journal.add("stop tray"); };
    // Records the exit instead of ending the process, so apply_update() returns and the test can
    // check the order of the steps.
    host.hard_exit = [this](const std::string& tag, int code) { journal.add("exit " + tag + " " + std::to_string(code)); };
    commands->attach(std::move(host));
    return commands;
  }

  // Declared first because the store's path is built from it; members are destroyed in reverse
  // order, so the directory also outlasts the store.
  test::TempDir dir;
  ConfigStore store;
  Journal journal;
  // Shared with the commands: they schedule on it, and the test keeps its own handle to fire it.
  std::shared_ptr<ManualTimer> timer = std::make_shared<ManualTimer>();
  FakeEngine* engine = nullptr;
  std::optional<UpdateCheckerOptions> given;
  std::vector<std::string> notes;
};

TEST_F(UpdateCommandsTest, InitMakesTheEngineFromTheSettingsAndSchedulesTheFirstCheckOnlyWhenAsked) {
  struct Case {
    const char* name;
    std::string manifest_template;
    bool auto_check;
    bool engine_throws;
    bool available;
    std::vector<std::string> scheduled;
    std::vector<std::string> journal;
  };
  const Case cases[] = {
      {"periodic check on", "http://127.0.0.1:1/m-{channel}-{variant}.json", true, false, true,
       {"updater.auto_check_first 30"}, {"heartbeat"}},
      {"periodic check off: nothing runs until asked", "http://127.0.0.1:1/m.json", false, false, true, {},
       {"heartbeat"}},
      {"no update source", "", true, false, false, {}, {}},
      {"the engine cannot be made", "http://127.0.0.1:1/m.json", true, true, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal.clear();
    timer->scheduled.clear();
    // The channel and the install id are given recognisable values here, and are looked for again
    // below in the options passed to the engine.
    store.update([&](Config& cfg) {
      cfg.update_manifest_url_template = c.manifest_template;
      cfg.auto_check_enabled = c.auto_check;
      cfg.update_channel = "beta";
      cfg.install_id = "abc123";
    });
    test::LogCapture log("app");
    auto commands = make(c.engine_throws);
    commands->init();
    EXPECT_EQ(commands->available(), c.available);
    EXPECT_EQ(timer->scheduled, c.scheduled);
    EXPECT_EQ(journal.entries(), c.journal);
    // The failure must be logged in exactly the cases where no updater is available, which
    // includes the empty address and not only the throwing factory.
    EXPECT_EQ(log.contains("Updater init failed"), !c.available);
    if (c.available) {
      ASSERT_TRUE(given);
      EXPECT_EQ(given->manifest_url_template, c.manifest_template);
      EXPECT_EQ(given->current_version, "2.1.0");
      EXPECT_EQ(given->current_variant, "cpu");
      EXPECT_EQ(given->current_channel, "beta");
      EXPECT_EQ(given->install_id, "abc123");
      EXPECT_EQ(given->appdata_dir, dir / "appdata");
      // The start-up rollback check ran: the first run records this version as good.
      EXPECT_EQ(UpdateState::load(state_path(dir / "appdata")).last_good_version, "2.1.0");
    }
    // Without an updater the check button says so.
    commands->check_now();
    if (!c.available) EXPECT_EQ(commands->status_text(), "Updater недоступен");
    commands->shutdown();
    // Clears the options so that the next case cannot pass on those left over from this one.
    given.reset();
  }
}

TEST_F(UpdateCommandsTest, PeriodicCheckRunsEverySixHoursUntilSwitchedOff) {
  auto commands = make();
  commands->init();
  journal.clear();
  // The first call runs the check set for 30 seconds and schedules the next; the second runs that
  // one and schedules another. Six hours are 6 * 3600 = 21600 seconds, so the record holds 30,
  // 21600, 21600.
  ASSERT_TRUE(timer->fire());
  ASSERT_TRUE(timer->fire());
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"check", "check"}));
  EXPECT_EQ(timer->scheduled, (std::vector<std::string>{"updater.auto_check_first 30", "updater.auto_check 21600",
                                                        "updater.auto_check 21600"}));

  // Switched off in the file: the tick checks nothing and schedules nothing.
  store.update([](Config& c) { c.auto_check_enabled = false; });
  // The callback left by the second tick is still pending, so this call returns true. It schedules
  // no successor, so the next call returns false.
  EXPECT_TRUE(timer->fire());
  EXPECT_FALSE(timer->fire());
  EXPECT_EQ(journal.entries().size(), 2u);

  // Switched on in the settings: the first check is 30 s away again; off cancels it.
  store.update([](Config& c) { c.auto_check_enabled = true; });
  commands->set_auto_check(true);
  EXPECT_EQ(timer->scheduled.back(), "updater.auto_check_first 30");
  commands->set_auto_check(false);
  EXPECT_FALSE(timer->fire());
  // Three schedules from the first part plus one from switching on; switching off adds none.
  EXPECT_EQ(timer->scheduled.size(), 4u);
}

TEST_F(UpdateCommandsTest, EachEventShowsItsStatusLine) {
  struct Case {
    const char* name;
    UpdateEvent event;
    std::string status;
  };
  UpdateEvent progress = event_of(E::DOWNLOAD_PROGRESS);
  // 1572864 / 1048576 is 1.5 and 3250000 / 1048576 is about 3.099, shown as 3.1; 1572864 / 3250000
  // is about 48.4%, shown as 48%.
  progress.bytes_done = 1'572'864;  // 1.5 MiB
  progress.bytes_total = 3'250'000;
  UpdateEvent no_total = event_of(E::DOWNLOAD_PROGRESS);
  no_total.bytes_done = 10;
  UpdateEvent error = event_of(E::ERROR);
  error.message = "download failed: HTTP 404";
  const Case cases[] = {
      {"checking", event_of(E::CHECKING), "Проверка обновлений…"},
      {"no update", event_of(E::NO_UPDATE), "Обновлений нет (вы на версии 2.1.0)"},
      {"downloading", event_of(E::DOWNLOADING), "Скачивание обновления…"},
      {"progress", progress, "Скачивание: 1.5 / 3.1 МБ (48%)"},
      {"progress without a total changes nothing", no_total, "before"},
      {"offer without its info is ignored", event_of(E::UPDATE_AVAILABLE), "before"},
      {"error", error, "Ошибка: download failed: HTTP 404"},
  };
  auto commands = make();
  commands->init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a known error line, "Ошибка: x", so an event that should change
    // nothing is told apart from one that happens to repeat the previous text.
    UpdateEvent before = event_of(E::ERROR);
    before.message = "x";
    commands->on_update_event(before);
    const std::string shown_before = commands->status_text();
    commands->on_update_event(c.event);
    // "before" is a marker and not a real status: it means the line must still be the one read
    // just ahead of the event.
    EXPECT_EQ(commands->status_text(), c.status == "before" ? shown_before : c.status);
  }
  EXPECT_GT(store.read([](const Config& c) { return c.last_check_ts; }), 0) << "a check without an update is recorded";
  EXPECT_TRUE(notes.empty());
}

TEST_F(UpdateCommandsTest, OfferAcceptedDownloadsStagesInTheBackgroundAndHandsOverToTheHelper) {
  auto commands = make();
  commands->init();
  journal.clear();

  // The offer: status, tray notification, remembered in the settings.
  commands->on_update_event(event_of(E::UPDATE_AVAILABLE, info_for("2.2.0")));
  EXPECT_EQ(commands->status_text(), "Доступна версия 2.2.0");
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "DelvaNook — обновление|Доступна версия 2.2.0. Откройте Настройки → Обновления."}));
  EXPECT_EQ(store.read([](const Config& c) { return c.last_seen_version; }), "2.2.0");
  EXPECT_TRUE(commands->is_update_downloadable());
  EXPECT_FALSE(commands->is_update_ready());
  EXPECT_TRUE(journal.entries().empty()) << "nothing is downloaded without the user";

  // The user accepts: the download starts; the package arrives and is staged on a thread.
  commands->download_update();
  EXPECT_EQ(journal.entries(), std::vector<std::string>{"download 2.2.0"});
  const fs::path package = dir / "appdata" / "update-cache" / "DelvaNook-2.2.0-cpu.zip";
  test::write_text(package, "zip");
  // Must come before the event, or the staging thread could finish before the state in between is
  // checked.
  engine->hold_staging();
  UpdateEvent ready = event_of(E::DOWNLOAD_READY, info_for("2.2.0"));
  ready.downloaded_path = package;
  commands->on_update_event(ready);
  EXPECT_EQ(commands->status_text(), "Версия 2.2.0 скачана, распаковка…");
  // The second entry is "stage ...", so the thread is now inside the engine and held there; the
  // two checks that follow cannot race with the end of staging.
  ASSERT_TRUE(test::eventually([&] { return journal.entries().size() == 2; }));
  // Downloaded but not staged yet: neither ready nor to be downloaded again.
  EXPECT_FALSE(commands->is_update_ready());
  EXPECT_FALSE(commands->is_update_downloadable());
  engine->release_staging();
  ASSERT_TRUE(test::eventually([&] { return commands->is_update_ready(); }));
  // Waited for separately, because readiness can become visible before the notification has been
  // recorded.
  ASSERT_TRUE(test::eventually([&] { return notes.size() == 2; }));
  EXPECT_EQ(commands->status_text(), "Версия 2.2.0 готова. Нажмите «Перезапустить и обновить».");
  EXPECT_EQ(notes.back(), "DelvaNook — обновление|Версия 2.2.0 готова. Откройте Настройки → Обновления.");
  EXPECT_FALSE(commands->is_update_downloadable());

  // Restart and apply: hand-off shutdown, the staged version applied, tray stopped, exit 0.
  commands->apply_update();
  // The order matters: the program's parts shut down before the version is applied, and the tray
  // stops and the process exits only after the apply succeeded. The apply gets no package, since
  // the version was staged beforehand.
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"download 2.2.0", "stage 2.2.0 DelvaNook-2.2.0-cpu.zip",
                                                         "handoff apply", "apply 2.2.0 staged", "stop tray",
                                                         "exit apply 0"}));
}

TEST_F(UpdateCommandsTest, DeclinedOfferDownloadsNothingUnlessBackgroundDownloadIsOn) {
  // Both passes share one store, so the second is offered a version the settings already remember
  // as seen; the download must start all the same.
  for (const bool auto_download : {false, true}) {
    SCOPED_TRACE(auto_download ? "background download on" : "offer declined");
    journal.clear();
    store.update([&](Config& c) { c.auto_download_enabled = auto_download; });
    auto commands = make();
    commands->init();
    commands->on_update_event(event_of(E::UPDATE_AVAILABLE, info_for("2.2.0")));
    // Declining is closing the notice: no button, and the apply button finds nothing ready.
    commands->apply_update();
    // The heartbeat is expected because the journal is not cleared after init(). No "handoff"
    // entry may appear: with nothing ready, apply_update() must not begin shutting down.
    const std::vector<std::string> expected =
        auto_download ? std::vector<std::string>{"heartbeat", "download 2.2.0"} : std::vector<std::string>{"heartbeat"};
    EXPECT_EQ(journal.entries(), expected);
    EXPECT_EQ(commands->status_text(), "Нет готового обновления для применения");
  }
}

TEST_F(UpdateCommandsTest, ADeltaStagedByTheDownloadIsReadyAtOnce) {
  auto commands = make();
  commands->init();
  // The program of 2.2.0 is already in place and the event names no package, so there is nothing
  // to unpack. The checks below therefore need no waiting.
  test::write_text(SideBySideLayout{install_root()}.real_executable("2.2.0"), "program");
  commands->on_update_event(event_of(E::DOWNLOAD_READY, info_for("2.2.0")));
  EXPECT_EQ(commands->status_text(), "Версия 2.2.0 готова. Нажмите «Перезапустить и обновить».");
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "DelvaNook — обновление|Версия 2.2.0 готова. Откройте Настройки → Обновления."}));
  EXPECT_TRUE(commands->is_update_ready());
}

TEST_F(UpdateCommandsTest, FailuresReachTheStatusLineAndStopTheHandOff) {
  // For cases that fail in staging, `status` is the line after staging; for the others it is the
  // line after apply_update(). `journal_tail` holds what apply_update() alone adds.
  struct Case {
    const char* name;
    std::string stage_error;
    bool stage_gives_nothing;
    std::string apply_error;
    bool apply_result;
    std::string status;
    std::vector<std::string> journal_tail;
  };
  const Case cases[] = {
      {"staging throws", "disk full", false, "", true, "Ошибка распаковки: disk full", {}},
      {"staging reported an error event", "", true, "", true, "Версия 2.2.0 скачана, распаковка…", {}},
      {"apply throws", "", false, "helper missing", true, "Ошибка применения: helper missing",
       {"handoff apply", "apply 2.2.0 staged"}},
      {"apply refused", "", false, "", false, "Версия 2.2.0 готова. Нажмите «Перезапустить и обновить».",
       {"handoff apply", "apply 2.2.0 staged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases that stage successfully leave 2.2.0 on disk. Without this, a later case could find
    // the version in place before its own staging had run.
    fs::remove_all(SideBySideLayout{install_root()}.version_dir("2.2.0"));
    journal.clear();
    notes.clear();
    auto commands = make();
    commands->init();
    // The engine exists only once init() has run, and the staging thread has not started yet, so
    // this is the moment to set the outcomes.
    engine->stage_error = c.stage_error;
    engine->stage_gives_nothing = c.stage_gives_nothing;
    engine->apply_error = c.apply_error;
    engine->apply_result = c.apply_result;
    commands->on_update_event(event_of(E::UPDATE_AVAILABLE, info_for("2.2.0")));
    UpdateEvent ready = event_of(E::DOWNLOAD_READY, info_for("2.2.0"));
    // This file is never created; the fake engine uses only its name.
    ready.downloaded_path = dir / "package.zip";
    commands->on_update_event(ready);
    // The two entries are "heartbeat" and "stage 2.2.0 package.zip". The second shows that staging
    // started, not that it ended, hence the join below.
    ASSERT_TRUE(test::eventually([&] { return journal.entries().size() >= 2; }));
    commands->shutdown();  // joins the staging thread
    const bool staged = c.stage_error.empty() && !c.stage_gives_nothing;
    EXPECT_EQ(commands->is_update_ready(), staged);
    if (!staged) EXPECT_EQ(commands->status_text(), c.status);
    journal.clear();
    commands->apply_update();
    // The tail never holds "stop tray" or "exit": when the apply throws or is refused, the program
    // must not be ended, although the hand-off shutdown has already run.
    EXPECT_EQ(journal.entries(), c.journal_tail);
    EXPECT_EQ(commands->status_text(), staged ? c.status : "Нет готового обновления для применения");
  }
}

TEST_F(UpdateCommandsTest, ChannelSwitchSetsTheChannelAndChecksAtOnce) {
  auto commands = make();
  commands->switch_channel("beta");  // before init: no updater, nothing to do
  commands->init();
  journal.clear();
  commands->switch_channel("beta");
  // The channel is set before the check, so the check already looks at the new one, and it is
  // marked as caused by a switch.
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"channel beta", "check(switch)"}));
  commands->shutdown();
  EXPECT_EQ(journal.entries().back(), "engine shutdown");
}

TEST_F(UpdateCommandsTest, ABuildWithoutASigningKeyKeepsTheBooksAndTellsWhyItCannotCheck) {
  // The program's own engine, in this build (no signing key), on an address nothing serves.
  store.update([](Config& c) {
    c.update_manifest_url_template = "http://127.0.0.1:9/manifest-{channel}-{variant}.json";
    c.auto_check_enabled = false;
  });
  UpdateCommandsOptions o;
  o.timer = timer;
  o.install_root = install_root();
  UpdateCommands commands(std::move(o));
  UpdaterHost host;
  host.config = &store;
  host.appdata_dir = dir / "appdata";
  host.version = "2.1.0";
  host.variant = "cpu";
  commands.attach(std::move(host));
  commands.init();
  // The missing key does not stop the engine from being made; it shows up only as the answer to a
  // check. The state file is likewise written by init(), before any check.
  ASSERT_TRUE(commands.available());
  EXPECT_EQ(UpdateState::load(state_path(dir / "appdata")).current_version, "2.1.0");
  commands.check_now();
  // Waits for the error prefix, so a passing line such as "Проверка обновлений…" does not end the
  // wait too early.
  ASSERT_TRUE(test::eventually([&] { return commands.status_text().starts_with("Ошибка: "); }));
  EXPECT_EQ(commands.status_text(), "Ошибка: signing key not configured; updates disabled in this build");
  EXPECT_FALSE(commands.is_update_downloadable());
  EXPECT_FALSE(commands.is_update_ready());
}

TEST(RestartCommandTest, ASideBySideInstallationRestartsThroughItsLauncher) {
  test::TempDir dir;
  // The argument is there to tell the results apart: the fallback keeps "--demo", while a start
  // through the launcher carries no arguments.
  const RestartCommand self{"/usr/bin/delvanook", {"--demo"}};
  const SideBySideLayout complete{dir / "complete"};
  test::write_text(complete.stub_launcher(), "stub");
  test::write_text(complete.restart_helper(), "helper");
  test::write_text(complete.real_executable("2.1.0"), "exe");
  ASSERT_TRUE(write_current_version(complete.root, "2.1.0").ok());
  // Differs from the complete installation only in lacking the stub launcher, so that file alone
  // decides between the two outcomes.
  const SideBySideLayout no_launcher{dir / "no-launcher"};
  test::write_text(no_launcher.restart_helper(), "helper");
  test::write_text(no_launcher.real_executable("2.1.0"), "exe");
  ASSERT_TRUE(write_current_version(no_launcher.root, "2.1.0").ok());

  struct Case {
    const char* name;
    Result<fs::path> root;
    std::optional<RestartCommand> fallback;
    std::optional<fs::path> executable;
  };
  // The build-tree case uses the parent directory of both installations, which has no launcher or
  // program of its own. In the last case there is no fallback either, so no command may come back.
  const Case cases[] = {
      {"launcher alone", complete.root, self, complete.stub_launcher()},
      {"side by side without a launcher", no_launcher.root, self, self.executable},
      {"a build tree", dir.path(), self, self.executable},
      {"unknown root", Status::error(ErrorKind::not_found, "no exe"), self, self.executable},
      {"nothing to start", dir.path(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto command = restart_command_for(c.root, c.fallback);
    // An ASSERT, because the lines below dereference both optionals and need them to agree.
    ASSERT_EQ(command.has_value(), c.executable.has_value());
    if (!command) continue;
    EXPECT_EQ(command->executable, *c.executable);
    EXPECT_EQ(command->arguments.empty(), *c.executable == complete.stub_launcher());
  }
}

TEST(ThreadCheckTimerTest, FiresOnceCanRescheduleFromItsCallbackAndStopsCleanly) {
  ThreadCheckTimer timer;
  std::mutex mutex;
  std::condition_variable changed;
  int fired = 0;
  // Held in a named std::function because the callback has to pass itself to schedule() again.
  std::function<void()> tick = [&] {
    std::lock_guard lock(mutex);
    // Counts before comparing: the first and second calls schedule another, the third does not, so
    // `fired` ends at 3.
    if (++fired < 3) timer.schedule(0.001, "again", tick);
    changed.notify_all();
  };
  timer.schedule(0.001, "first", tick);
  {
    std::unique_lock lock(mutex);
    // The ten seconds only limit a hang; the wait ends as soon as the third call is counted.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return fired == 3; }));
  }
  // The third callback may still be returning at this point, so the timer must give up its pending
  // entry before running it and not after.
  EXPECT_FALSE(timer.pending());

  // A cancelled callback never runs; a stopped timer takes no more.
  timer.schedule(3600, "later", [&] { ++fired; });
  EXPECT_TRUE(timer.pending());
  timer.cancel();
  EXPECT_FALSE(timer.pending());
  timer.stop();
  // With no delay at all, a timer that still accepted work would run this at once.
  timer.schedule(0, "after stop", [&] { ++fired; });
  EXPECT_FALSE(timer.pending());
  // The 3 comes from the rescheduling part alone; neither the cancelled callback nor the one given
  // after stop() may add to it.
  EXPECT_EQ(fired, 3);
}

}  // namespace
}  // namespace delvanook
