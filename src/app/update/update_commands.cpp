/*
 * Runs self-update from the first check to the hand-over. init builds an engine from the attached
 * host's configuration, and a timer then asks it for checks. The engine answers with events on its
 * own threads; on_update_event turns them into status text, the remembered offer and downloaded
 * path, notifications and a background staging job. The buttons and predicates read that state
 * under mutex_ and call the engine outside it. attach must come before init, and shutdown stops
 * the timer, the engine and the staging thread in that order. The last functions choose what a
 * restart launches.
 */
#include "app/update/update_commands.h"
#include "app/update/make_updater.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "common/py_format.h"
#include "infra/update/launcher_contract.h"
#include "infra/update/side_by_side.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

// Forwards its calls unchanged to a checker it owns by value, so the checker lives exactly as long
// as the engine.
class CheckerEngine final : public UpdateEngine {
 public:
  explicit CheckerEngine(UpdateCheckerOptions options) : checker_(std::move(options)) {}
  void start_heartbeat() override { checker_.start_heartbeat(); }
  void check_now(bool channel_switch) override { checker_.check_now(channel_switch); }
  void download_async(const UpdateInfo& info) override { checker_.download_async(info); }
  std::optional<fs::path> stage_downloaded(const UpdateInfo& info, const fs::path& package) override {
    return checker_.stage_downloaded(info, package);
  }
  bool apply_downloaded(const UpdateInfo& info, const std::optional<fs::path>& package) override {
    return checker_.apply_downloaded(info, package);
  }
  void set_channel(const std::string& channel) override { checker_.set_channel(channel); }
  void shutdown() override { checker_.shutdown(); }

 private:
  UpdateChecker checker_;
};

// Wall-clock seconds, because last_check_ts is saved and must still mean something after a
// restart; the timer below uses the steady clock instead.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Shared by the two ways an update becomes ready: staged by the engine itself, or unpacked by the
// prestage thread.
std::string ready_status(const std::string& version) {
  return fmt::format("Версия {} готова. Нажмите «Перезапустить и обновить».", version);
}

}  // namespace

std::unique_ptr<UpdateEngine> make_update_checker_engine(UpdateCheckerOptions options) {
  return std::make_unique<CheckerEngine>(std::move(options));
}

std::shared_ptr<UpdaterControl> make_updater() { return std::make_shared<UpdateCommands>(); }

// ---- ThreadCheckTimer ----

ThreadCheckTimer::~ThreadCheckTimer() { stop(); }

// Sets the deadline on the steady clock, so a change of the system time does not move it. The
// notify makes a loop already sleeping towards an older deadline look at the new one.
void ThreadCheckTimer::schedule(double delay_sec, const std::string& name, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  // Lets a callback still running during stop ask for its next run without reviving the timer.
  if (stopping_) return;
  due_ = std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay_sec));
  callback_ = std::move(callback);
  name_ = name;
  // The new thread blocks on mutex_ until this method returns, so its first look already finds
  // due_ set.
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  wake_.notify_all();
}

// Leaves the thread alive: loop wakes, finds no deadline and sleeps until the next schedule.
void ThreadCheckTimer::cancel() {
  std::lock_guard lock(mutex_);
  due_.reset();
  callback_ = nullptr;
  wake_.notify_all();
}

void ThreadCheckTimer::stop() {
  {
    // The lock ends before the join below, because loop needs mutex_ to see stopping_ and leave.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    due_.reset();
    callback_ = nullptr;
    wake_.notify_all();
  }
  // A thread that joins itself gets an error instead of waiting, so a call from inside the
  // callback skips the join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool ThreadCheckTimer::pending() const {
  std::lock_guard lock(mutex_);
  return due_.has_value();
}

// Holds mutex_ except while waiting or running a callback. After each wait it starts over from the
// conditions, so spurious wake-ups and replaced deadlines need no special handling.
void ThreadCheckTimer::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!due_) {
      wake_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < *due_) {
      // Woken early by a new schedule, a cancel or stop: look again.
      wake_.wait_until(lock, *due_);
      continue;
    }
    // The pending state is taken out and cleared before the callback runs. Clearing it afterwards
    // would wipe the next run that the callback itself schedules, as auto_check_tick does.
    auto callback = std::move(callback_);
    // Copied because a schedule made during the callback overwrites name_, while the log must name
    // the run that failed.
    const std::string name = name_;
    callback_ = nullptr;
    due_.reset();
    // The callback may call schedule or cancel, which lock the same non-recursive mutex.
    lock.unlock();
    // An exception leaving the thread's function would terminate the process.
    try {
      if (callback) callback();
    } catch (const std::exception& e) {
      get_logger("updater")->warn("{} failed: {}", name, e.what());
    } catch (...) {
      get_logger("updater")->warn("{} failed", name);
    }
    lock.lock();
  }
}

// ---- UpdateCommands ----

UpdateCommands::UpdateCommands(UpdateCommandsOptions options)
    : options_(std::move(options)), log_(get_logger("app")), timer_(options_.timer) {
  // From here on timer_ is not null, so the other methods use it unchecked.
  if (!timer_) timer_ = std::make_shared<ThreadCheckTimer>();
}

// The timer and engine callbacks hold a plain `this`, so they must be stopped before the members
// go away.
UpdateCommands::~UpdateCommands() { shutdown(); }

// host_ is read without a lock, also from the engine's threads, so it has to be set before init
// starts them.
void UpdateCommands::attach(UpdaterHost host) { host_ = std::move(host); }

// Hands out a shared copy, so the caller can use the engine without holding mutex_ even if init's
// failure path drops engine_ meanwhile.
std::shared_ptr<UpdateEngine> UpdateCommands::engine() const {
  std::lock_guard lock(mutex_);
  return engine_;
}

bool UpdateCommands::available() const { return engine() != nullptr; }

void UpdateCommands::set_status(std::string text) {
  std::lock_guard lock(mutex_);
  status_ = std::move(text);
}

std::string UpdateCommands::status_text() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// Each missing precondition is thrown and ends in the one catch below, which logs it and leaves
// engine_ empty.
void UpdateCommands::init() {
  try {
    if (!host_.config) throw std::runtime_error("no configuration attached");
    if (!options_.make_engine) throw std::runtime_error("no update checker in this build");
    const Config c = host_.config->snapshot();
    if (c.update_manifest_url_template.empty()) throw std::runtime_error("no update source configured");
    perform_startup_rollback_check(host_.appdata_dir, host_.version);
    UpdateCheckerOptions o;
    o.manifest_url_template = c.update_manifest_url_template;
    o.current_version = host_.version;
    o.current_variant = host_.variant;
    o.current_channel = c.update_channel;
    o.install_id = c.install_id;
    o.appdata_dir = host_.appdata_dir;
    o.install_root = options_.install_root;
    o.on_event = [this](const UpdateEvent& event) { on_update_event(event); };
    std::shared_ptr<UpdateEngine> made = options_.make_engine(std::move(o));
    if (!made) throw std::runtime_error("no update checker was made");
    {
      std::lock_guard lock(mutex_);
      // shutdown sets stopped_ under the same lock, so an engine is not published after shutdown
      // has looked for one; `made` is simply released here.
      if (stopped_) return;
      engine_ = made;
    }
    // Comes after engine_ is set, so that a throw here or in the scheduling lets the catch find
    // the engine and shut it down.
    made->start_heartbeat();
    if (c.auto_check_enabled) schedule_first_check();
  } catch (const std::exception& e) {
    // A warning, not an error: settings without an update source are ordinary, and errors
    // become crash reports.
    log_->warn("Updater init failed: {}", e.what());
    std::shared_ptr<UpdateEngine> failed;
    {
      std::lock_guard lock(mutex_);
      // Moving the engine out makes available() false at once. Its shutdown runs outside the lock,
      // since an event raised meanwhile needs mutex_ in on_update_event.
      failed = std::move(engine_);
    }
    if (failed) {
      try {
        failed->shutdown();
      } catch (...) {
      }
    }
  }
}

void UpdateCommands::schedule_first_check() {
  timer_->schedule(options_.first_check_delay_sec, "updater.auto_check_first", [this] { auto_check_tick(); });
}

// Runs on the timer's thread and keeps itself going. With the defaults the first tick comes after
// 30 s and the next 21,600 s after that check call returned. When checks are off it returns
// without scheduling, which ends the chain until schedule_first_check starts a new one.
void UpdateCommands::auto_check_tick() {
  const auto engine = this->engine();
  if (!engine || !host_.config || !host_.config->read([](const Config& c) { return c.auto_check_enabled; })) return;
  try {
    engine->check_now(false);
  } catch (const std::exception& e) {
    log_->warn("auto-check failed: {}", e.what());
  }
  // Reached also after a logged failure, so one failed check does not end the periodic ones.
  timer_->schedule(options_.check_interval_sec, "updater.auto_check", [this] { auto_check_tick(); });
}

void UpdateCommands::cancel_auto_check() { timer_->cancel(); }

// Safe to repeat: stopped_ makes a second call, such as the destructor's, return at once. engine_
// stays set, so a staging job still running keeps a valid engine.
void UpdateCommands::shutdown() {
  std::shared_ptr<UpdateEngine> engine;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    engine = engine_;
  }
  // Goes first, so that no periodic tick calls the engine while it shuts down.
  timer_->stop();
  if (engine) {
    try {
      engine->shutdown();
    } catch (const std::exception& e) {
      log_->warn("updater shutdown failed: {}", e.what());
    }
  }
  // Taken after mutex_ was released: start_prestage locks prestage_mutex_ and then mutex_, and the
  // opposite nesting here could deadlock.
  std::lock_guard lock(prestage_mutex_);
  prestage_.join();
}

// Only the lack of an engine is reported here; the outcome of a check arrives later as an event.
void UpdateCommands::check_now() {
  const auto engine = this->engine();
  if (!engine) {
    set_status("Updater недоступен");
    return;
  }
  engine->check_now(false);
}

void UpdateCommands::switch_channel(const std::string& channel) {
  const auto engine = this->engine();
  if (!engine) return;
  // The channel is set first so that the check that follows already asks for the new one.
  engine->set_channel(channel);
  engine->check_now(true);
}

// `enabled` is not stored here. The tick reads auto_check_enabled from the configuration, so that
// setting must agree or the first tick ends the chain.
void UpdateCommands::set_auto_check(bool enabled) {
  timer_->cancel();
  if (enabled && available()) schedule_first_check();
}

// True when a version is offered that is neither staged nor lying downloaded on disk. If the
// downloaded file has been deleted, the download is offered again.
bool UpdateCommands::is_update_downloadable() const {
  std::optional<fs::path> downloaded;
  {
    std::lock_guard lock(mutex_);
    if (!engine_ || !latest_info_) return false;
    downloaded = downloaded_path_;
  }
  // Called with mutex_ released, because is_update_ready locks it itself.
  if (is_update_ready()) return false;
  std::error_code ec;
  return !(downloaded && fs::exists(*downloaded, ec));
}

Result<fs::path> UpdateCommands::install_root() const {
  if (options_.install_root) return *options_.install_root;
  return resolve_install_root();
}

// Looks at the disk rather than at a flag, so a version staged by an earlier run counts as soon as
// the checker offers it again. Any exception means "not ready", which keeps the polling window
// free of errors.
bool UpdateCommands::is_update_ready() const {
  try {
    std::string version;
    {
      std::lock_guard lock(mutex_);
      if (!engine_ || !latest_info_) return false;
      version = latest_info_->manifest.version;
    }
    // The name comes from the manifest and is checked before the layout uses it to look up a
    // staged version.
    if (!is_valid_version_name(version)) return false;
    const auto root = install_root();
    return root.ok() && SideBySideLayout{*root}.is_staged(version);
  } catch (...) {
    return false;
  }
}

// Copies engine and offer under the lock and starts the download outside it; progress and result
// come back through on_update_event.
void UpdateCommands::download_update() {
  log_->info("download: handler entered");
  std::shared_ptr<UpdateEngine> engine;
  std::optional<UpdateInfo> info;
  {
    std::lock_guard lock(mutex_);
    engine = engine_;
    info = latest_info_;
  }
  if (!engine || !info) {
    log_->info("download: no update info — bailing out");
    return;
  }
  try {
    engine->download_async(*info);
  } catch (const std::exception& e) {
    log_->error("download: download_async raised: {}", e.what());
  }
}

void UpdateCommands::apply_update() {
  log_->info("apply: handler entered");
  if (!is_update_ready()) {
    log_->info("apply: no ready update — bailing out");
    set_status("Нет готового обновления для применения");
    return;
  }
  std::shared_ptr<UpdateEngine> engine;
  UpdateInfo info;
  {
    std::lock_guard lock(mutex_);
    engine = engine_;
    // Checked again because the lock was free between is_update_ready and here.
    if (!engine || !latest_info_) return;
    info = *latest_info_;
  }
  log_->info("apply: starting for version {} (zip already staged)", info.manifest.version);
  // Runs before the hand-over; if it throws, the error is logged and the update goes on.
  if (host_.shutdown_for_handoff) {
    try {
      host_.shutdown_for_handoff("apply");
    } catch (const std::exception& e) {
      log_->error("apply: hand-off shutdown raised: {}", e.what());
    }
  }
  log_->info("apply: calling apply_downloaded()");
  bool ok = false;
  try {
    // No package path is passed, since is_update_ready has already found the version staged.
    ok = engine->apply_downloaded(info, std::nullopt);
  } catch (const std::exception& e) {
    log_->error("apply: apply_downloaded raised: {}", e.what());
    set_status(fmt::format("Ошибка применения: {}", e.what()));
    return;
  }
  log_->info("apply: apply_downloaded() returned ok={}", py_bool(ok));
  if (!ok) {
    log_->info("apply: apply_downloaded returned False — see ERROR event for details");
    return;
  }
  // The tray goes only after a successful hand-over, so a refused update leaves the icon in place.
  if (host_.stop_tray) {
    try {
      host_.stop_tray();
      log_->info("apply: tray stopped");
    } catch (const std::exception& e) {
      log_->warn("apply: tray stop raised: {}", e.what());
    }
  }
  if (host_.hard_exit) host_.hard_exit("apply", 0);
}

// Swallows what the host throws, so that a failed notification does not look like a failed staging
// to start_prestage.
void UpdateCommands::notify_ready(const std::string& version) {
  if (!host_.notify) return;
  try {
    host_.notify(UPDATE_NOTIFY_TITLE, fmt::format("Версия {} готова. Откройте Настройки → Обновления.", version));
  } catch (const std::exception& e) {
    log_->warn("update notification failed: {}", e.what());
  }
}

// Can run on several threads, so shared state is written under mutex_ while host callbacks and
// engine calls run without it. Offer and ready events without info are ignored.
void UpdateCommands::on_update_event(const UpdateEvent& event) {
  switch (event.type) {
    case UpdateEventType::CHECKING:
      set_status("Проверка обновлений…");
      log_->info("Updater: checking…");
      return;
    case UpdateEventType::NO_UPDATE:
      set_status(fmt::format("Обновлений нет (вы на версии {})", host_.version));
      if (host_.config && !host_.config->update_and_save([](Config& c) { c.last_check_ts = unix_now(); }))
        log_->warn("Updater: the configuration could not be saved");
      log_->info("Updater: no update");
      return;
    case UpdateEventType::UPDATE_AVAILABLE: {
      if (!event.info) return;
      const std::string v = event.info->manifest.version;
      {
        // Offer and status change under one lock, so whoever reads the new text also finds the
        // version it names.
        std::lock_guard lock(mutex_);
        latest_info_ = event.info;
        status_ = fmt::format("Доступна версия {}", v);
      }
      bool auto_download = false;
      if (host_.config) {
        if (!host_.config->update_and_save([&](Config& c) {
              c.last_check_ts = unix_now();
              c.last_seen_version = v;
            }))
          log_->warn("Updater: the configuration could not be saved");
        auto_download = host_.config->read([](const Config& c) { return c.auto_download_enabled; });
      }
      log_->info("Updater: {} available", v);
      if (host_.notify) {
        try {
          host_.notify(UPDATE_NOTIFY_TITLE, fmt::format("Доступна версия {}. Откройте Настройки → Обновления.", v));
        } catch (const std::exception& e) {
          log_->warn("update notification failed: {}", e.what());
        }
      }
      if (auto_download) {
        try {
          if (const auto engine = this->engine()) engine->download_async(*event.info);
        } catch (const std::exception& e) {
          log_->error("download: download_async raised: {}", e.what());
        }
      }
      return;
    }
    case UpdateEventType::DOWNLOADING:
      set_status("Скачивание обновления…");
      log_->info("Updater: downloading");
      return;
    case UpdateEventType::DOWNLOAD_PROGRESS: {
      // An unknown total would divide by zero; the plain downloading text stays instead.
      if (event.bytes_total == 0) return;
      constexpr double MB = 1'048'576.0;
      // Rounded down, so 100 appears only when the whole size has arrived. For example, 5,242,880
      // of 20,971,520 bytes shows 5.0 / 20.0 and 25%.
      const auto percent = static_cast<long long>(
          std::floor(100.0 * static_cast<double>(event.bytes_done) / static_cast<double>(event.bytes_total)));
      set_status(fmt::format("Скачивание: {:.1f} / {:.1f} МБ ({}%)", static_cast<double>(event.bytes_done) / MB,
                             static_cast<double>(event.bytes_total) / MB, percent));
      return;
    }
    case UpdateEventType::DOWNLOAD_READY: {
      if (!event.info) return;
      const std::string v = event.info->manifest.version;
      {
        std::lock_guard lock(mutex_);
        latest_info_ = event.info;
        // Overwritten even when absent, so a path from an earlier package does not linger.
        downloaded_path_ = event.downloaded_path;
      }
      log_->info("Updater: {} ready (path={})", v,
                 event.downloaded_path ? event.downloaded_path->string() : std::string("<delta-staged>"));
      // Without a package there is nothing to unpack: the engine has staged the version already.
      if (!event.downloaded_path) {
        set_status(ready_status(v));
        notify_ready(v);
        return;
      }
      set_status(fmt::format("Версия {} скачана, распаковка…", v));
      start_prestage(*event.info, *event.downloaded_path);
      return;
    }
    case UpdateEventType::ERROR:
      set_status(fmt::format("Ошибка: {}", event.message));
      log_->warn("Updater error: {}", event.message);
      return;
  }
}

void UpdateCommands::start_prestage(const UpdateInfo& info, const fs::path& package) {
  std::lock_guard lock(prestage_mutex_);
  {
    // Checked while prestage_mutex_ is held. Either shutdown came first and no job starts, or it
    // comes later and waits for that mutex to join the job started here.
    std::lock_guard state(mutex_);
    if (stopped_) return;
  }
  // A second package while the first is still staging waits for it (the checker never stages
  // the same version twice at once).
  prestage_.join();
  // info and package are captured by value, because the event they came from is gone before the
  // job ends.
  prestage_.start("updater.prestage", [this, info, package](const Event&) {
    const std::string v = info.manifest.version;
    try {
      const auto engine = this->engine();
      if (!engine) return;
      const auto staged = engine->stage_downloaded(info, package);
      if (!staged) {
        log_->warn("pre-staging of {} gave no staged directory", v);
        return;
      }
      // Announced only now, since apply_update refuses a version that is not staged.
      set_status(ready_status(v));
      log_->info("Updater: {} pre-staged at {}", v, staged->string());
      notify_ready(v);
    } catch (const std::exception& e) {
      log_->error("pre-staging raised: {}", e.what());
      set_status(fmt::format("Ошибка распаковки: {}", e.what()));
    }
  });
}

// Detection problems do not reach the caller: they are logged and lead to `fallback`. A known
// layout of another kind takes the same way silently.
std::optional<RestartCommand> restart_command_for(const Result<fs::path>& install_root,
                                                  const std::optional<RestartCommand>& fallback) {
  const auto log = get_logger("app");
  try {
    if (install_root.ok() && detect_install_layout(*install_root).kind == LayoutKind::SIDE_BY_SIDE) {
      const fs::path launcher = SideBySideLayout{*install_root}.stub_launcher();
      std::error_code ec;
      if (fs::is_regular_file(launcher, ec)) return RestartCommand{launcher, {}};
      log->warn("restart: side-by-side installation without its launcher {}; restarting this executable",
                launcher.string());
    } else if (!install_root.ok()) {
      log->info("restart: installation layout unknown ({}); restarting this executable", install_root.message());
    }
  } catch (const std::exception& e) {
    log->warn("restart: layout detection failed: {}", e.what());
  }
  return fallback;
}

std::optional<RestartCommand> restart_command_for_this_install(const std::optional<RestartCommand>& fallback) {
  return restart_command_for(resolve_install_root(), fallback);
}

}  // namespace delvanook
