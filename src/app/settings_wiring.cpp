// What the settings commands reach in the running program, and the restart in place.
#include <exception>

#include "app/build_info/build_info.h"
#include "app/delvanook_app.h"
#include "app/update/make_updater.h"
#include "common/atomic_file.h"
#include "common/logging.h"
#include "ports/registry.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

// Runs one shutdown step and turns a std::exception into a warning, so that a failing step does
// not keep the later ones, such as saving the configuration, from running. Anything thrown that is
// not a std::exception still passes through.
template <typename Fn>
void step_quietly(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    get_logger("app")->warn("restart: hand-off step failed: {}", e.what());
  }
}

}  // namespace

// Hooks whose component is absent stay empty, which SettingsCommands takes as a feature that is
// not part of the build. The closures that capture this must not outlive the app, while the crash
// reporter, snapshot and updater hooks carry their own copy of the handle.
SettingsHooks DelvaNookApp::settings_hooks() {
  SettingsHooks h;
  const SettingsWindowServices& window = components_.settings_window;
  h.open_window = window.open;
  h.spawn_settings_process = components_.spawn_settings_process;
  h.input_devices = window.input_devices;
  h.output_devices = window.output_devices;
  h.environment = [this] {
    SettingsEnvironment env = components_.settings_window.environment ? components_.settings_window.environment()
                                                                       : SettingsEnvironment{};
    // Set after the probe, so the window shows the file the running record belongs to; the default
    // path stands in when the record has none.
    env.config_path = config_->path().value_or(get_config_path());
    env.config_dir = env.config_path.parent_path();
    return env;
  };
  h.version = [] { return app_version(); };
  // Without a hotkey component the answer is false, the same as for a rebind that failed.
  h.set_hotkey_mode = [this](const std::string& mode) { return hotkey_ && hotkey_->set_hotkey_mode(mode); };
  h.set_autostart = [this](bool on) {
    // A missing manager throws, which keeps it apart from a false result, where the manager was
    // asked and the change did not take.
    if (!autostart_) throw std::runtime_error("the autostart manager is not bound");
    return on ? autostart_->enable() : autostart_->disable();
  };
  h.set_auto_gain_max_db = [this](double max_db) { audio_processor_->set_auto_gain_max_db(max_db); };
  h.set_audio_preprocessing = [this](bool on) { audio_processor_->set_enabled(on); };
  if (auto reporter = components_.crash_reporter) {
    h.set_crash_reports_enabled = [reporter](bool on) { reporter->set_enabled(on); };
    h.capture_message = [reporter](const std::string& text, const std::string& level,
                                   const std::map<std::string, std::string>& tags) {
      reporter->capture_message(text, level, tags);
    };
    h.flush_reports = [reporter](double timeout_sec) { reporter->flush_pending(timeout_sec); };
    // An empty folder leaves this hook unset, unlike crash_report_dir below, which falls back to a
    // default folder.
    if (!reporter->crash_dir().empty()) h.report_queue_dir = [reporter] { return reporter->crash_dir(); };
  }
  if (auto snapshot = components_.send_diagnostic_snapshot) h.send_snapshot = [snapshot] { return snapshot(true); };
  h.start_reload = [this] {
    // A thread that could not be started becomes an exception, so the caller does not report a
    // reload that never began.
    if (!context_->threads.start("ReloadTranscriber", [this] { models_->reload_transcriber_async(); }))
      throw std::runtime_error("shutting down");
  };
  h.stop_wakeword = [this] {
    // The exchange empties the shared slot before the stop, so whoever asks the context meanwhile
    // no longer gets a listener that is going down.
    if (auto listener = context_->exchange_wakeword_listener(nullptr)) listener->stop();
  };
  h.rebuild_wakeword = [this] {
    context_->threads.start("WakeWordRebuild", [this] {
      try {
        if (auto listener = context_->exchange_wakeword_listener(nullptr)) listener->stop();
        // The switch is read here, on the rebuild thread and after the old listener is gone. With
        // the wake word turned off the rebuild therefore ends with no listener at all.
        if (config_->read([](const Config& c) { return c.wakeword_enabled; })) models_->init_wakeword();
      } catch (const std::exception& e) {
        log_->warn("wake-word listener rebuild failed: {}", e.what());
      }
    });
  };
  h.discard_running_take = [this] {
    // A pipeline that exists but is not running counts as no take: the result is false, and the
    // tray and overlay are left alone.
    auto running = session_->pipeline();
    if (!running || !running->is_running()) return false;
    log_->info("Restarting pipeline with new audio device");
    session_->drop_pipeline();
    // The take is gone: nothing is recording any more.
    context_->show_tray_state(TrayState::IDLE);
    if (Overlay* overlay = context_->overlay()) overlay->hide();
    return true;
  };
  // A restart function supplied with the components takes precedence over the built-in
  // restart_app.
  h.restart = [this] { return components_.restart_app ? components_.restart_app() : restart_app(); };
  h.ask_yes_no = [](const std::string& title, const std::string& text) -> std::optional<bool> {
    return get_native_dialog()->ask_yes_no(title, text);
  };
  h.notify = [this](const std::string& title, const std::string& text) {
    if (tray_) tray_->notify(title, text);
  };
  if (auto updater = components_.updater) {
    h.check_for_updates = [updater] { updater->check_now(); };
    h.update_status = [updater] { return updater->status_text(); };
    h.download_update = [updater] { updater->download_update(); };
    h.update_downloadable = [updater] { return updater->is_update_downloadable(); };
    h.apply_update = [updater] { updater->apply_update(); };
    h.update_ready = [updater] { return updater->is_update_ready(); };
    h.switch_update_channel = [updater](const std::string& channel) { updater->switch_channel(channel); };
    h.set_auto_check = [updater](bool on) { updater->set_auto_check(on); };
  }
  h.crash_report_dir = [this] {
    const auto reporter = components_.crash_reporter;
    const auto dir = reporter ? reporter->crash_dir() : std::filesystem::path();
    // With no reporter, or one whose folder is empty, the result is "crashreports" under the data
    // directory.
    return dir.empty() ? data_dir() / "crashreports" : dir;
  };
  return h;
}

// Brings the running parts to rest before another process takes over; both the restart and the
// updater use it. What can begin new work (wake word, hotkey, file watchers) stops before the
// pipeline, so that no fresh take starts during the teardown, and the configuration is saved last.
// The tag prefixes the log lines and tells the callers apart.
void DelvaNookApp::shutdown_for_handoff(const std::string& tag) {
  is_running_ = false;
  // Cancelled before the listener is stopped, because a restart still pending could otherwise
  // bring it back.
  session_->cancel_wakeword_restart();
  if (auto listener = context_->wakeword_listener()) {
    step_quietly([&] { listener->stop(); });
    log_->info("{}: wakeword listener stopped", tag);
  }
  if (hotkey_) {
    step_quietly([&] { hotkey_->stop(); });
    log_->info("{}: hotkey listener stopped", tag);
  }
  if (file_queue_watcher_) file_queue_watcher_->stop();
  if (open_with_files_) open_with_files_->stop();
  if (mac_startup_) mac_startup_->stop();
  session_->stop_threads();
  step_quietly([&] { session_->stop_pipeline(); });
  log_->info("{}: pipeline stopped", tag);
  // Comes after the pipeline stop and catches a recorder that is still recording at that point.
  if (recorder_) step_quietly([&] {
      if (recorder_->is_recording()) recorder_->stop();
    });
  if (components_.updater) {
    step_quietly([&] { components_.updater->cancel_auto_check(); });
    log_->info("{}: auto-check timer cancelled", tag);
  }
  if (config_watcher_) {
    config_watcher_->stop();
    // One last look at the file once the watcher has stopped. It has to come before the save
    // below, which writes this process's record to the same file and could otherwise cover a
    // change saved by the settings process.
    step_quietly([&] { config_watcher_->check_now(false); });
  }
  // The UI thread is left running: a restart asked from the settings window runs inside it,
  // and the process ends a moment later anyway.
  if (config_->save()) log_->info("{}: config saved", tag);
  else log_->error("{}: the configuration could not be saved", tag);
}

UpdaterHost DelvaNookApp::updater_host() {
  UpdaterHost host;
  host.config = config_.get();
  host.appdata_dir = data_dir();
  host.version = app_version();
  host.variant = build_variant();
  host.notify = [this](const std::string& title, const std::string& body) {
    // The tray is looked up at call time, since the host may notify when there is none.
    if (tray_) tray_->notify(title, body);
  };
  host.shutdown_for_handoff = [this](const std::string& tag) { shutdown_for_handoff(tag); };
  host.stop_tray = [this] {
    if (tray_) tray_->stop();
  };
  host.hard_exit = [this](const std::string& tag, int code) {
    log_->warn("{}: process terminates here (exit code {})", tag, code);
    // The exit function from the options replaces the real process exit when one is set;
    // restart_app makes the same choice.
    if (options_.hard_exit) options_.hard_exit(code);
    else hard_exit_process(code);
  };
  return host;
}

// Gathers the steps and leaves running them to ProcessRestarter. A successful restart ends this
// process, so a returned Status reports a failure.
Status DelvaNookApp::restart_app() {
  RestartSteps steps;
  // A side-by-side installation restarts through its launcher, which picks the version.
  steps.command = [this] { return restart_command_for_this_install(options_.restart_command); };
  steps.shutdown_for_handoff = [this] { shutdown_for_handoff(); };
  steps.hand_over_pid_file = [this](long pid) {
    // The file names a running instance throughout; this process must not remove it later.
    atomic_write_file(pid_file_path(), std::to_string(pid));
    pid_file_.reset();
  };
  steps.stop_tray = [this] {
    if (tray_) tray_->stop();
  };
  steps.hard_exit = options_.hard_exit;
  if (!steps.hard_exit) steps.hard_exit = [](int code) { hard_exit_process(code); };
  return ProcessRestarter(std::move(steps)).restart();
}

}  // namespace delvanook
