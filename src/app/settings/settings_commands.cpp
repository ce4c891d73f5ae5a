/*
 * Carries changed settings into the running program. The save handler gets only the names of the
 * changed fields, reads their values from the shared record and pushes them out through the tray,
 * the inserter and the hooks, going from cheap updates to a listener rebuild, a reload or a
 * process restart. The single-setting handlers work the other way round: they write the record
 * themselves and then call the hooks. Each hook may be unset, and most effects run inside step(),
 * which keeps one failure from stopping the rest.
 */
#include "app/settings/settings_commands.h"

#include <algorithm>
#include <exception>
#include <set>

#include "common/text.h"
#include "core/i18n/i18n.h"

namespace delvanook {

namespace fs = std::filesystem;

// A change to one of these restarts the whole process, but only while a recogniser is loaded.
const std::vector<std::string> GPU_HEAVY_FIELDS = {"model", "device", "asr_backend", "compute_type", "gigaam_model"};
// A change to one of these leads to a question about restarting, and only when a diarization layer
// already exists.
const std::vector<std::string> DIARIZATION_LAYER_FIELDS = {"max_speakers", "diarization_device",
                                                           "diarization_latency_sec", "diarization_step_sec"};
// A change to one of these rebuilds a listener that exists, provided the wake word is still
// enabled.
const std::vector<std::string> WAKEWORD_LISTENER_FIELDS = {"wakeword_threshold", "wakeword_cooldown_sec",
                                                           "wakeword_gain", "wakeword_consecutive_chunks",
                                                           "wakeword_models_dir"};

namespace {

bool has(const std::vector<std::string>& changes, const std::string& field) {
  return std::find(changes.begin(), changes.end(), field) != changes.end();
}

// Returns the names found in both lists, sorted so that log lines and dialogs are stable. For
// example, changes {wakeword_gain, model, device} against GPU_HEAVY_FIELDS give {device, model}.
std::vector<std::string> among(const std::vector<std::string>& changes, const std::vector<std::string>& group) {
  std::vector<std::string> out;
  for (const auto& f : changes)
    if (has(group, f)) out.push_back(f);
  std::sort(out.begin(), out.end());
  return out;
}

// Python's str() of a list of names, as the log has always shown it.
std::string py_list(const std::vector<std::string>& names) {
  // The empty list needs its own case, because the join below would otherwise give [''], a list of
  // one empty name.
  if (names.empty()) return "[]";
  return "['" + text::join(names, "', '") + "']";
}

const char* py_bool(bool v) { return v ? "True" : "False"; }

}  // namespace

SettingsCommands::SettingsCommands(AppContext& context, SettingsHooks hooks)
    : context_(context), hooks_(std::move(hooks)), log_(get_logger("app")) {}

// Turns any exception into a log line that starts with `failure`. Callers use this by throwing on
// a refused change and by adding to the report as a late statement, so an effect that threw
// earlier does not appear in report.pushed.
template <typename Fn>
void SettingsCommands::step(const char* failure, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log_->error("{}: {}", failure, e.what());
  } catch (...) {
    log_->error("{}", failure);
  }
}

void SettingsCommands::open_settings_window() {
  log_->info("tray: Settings menu clicked");
  // A separate settings process takes precedence over the window in this process. A failed spawn
  // is logged and ends the call, without falling back to that window.
  if (hooks_.spawn_settings_process) {
    try {
      const long pid = hooks_.spawn_settings_process();
      log_->info("tray: spawned Settings subprocess pid={}", pid);
    } catch (const std::exception& e) {
      log_->error("tray: failed to spawn Settings subprocess: {}", e.what());
    }
    return;
  }
  UiDispatcher* ui = context_.ui();
  if (!ui || !ui->is_running()) {
    log_->error("tray: UiThread not running; cannot open Settings");
    return;
  }
  if (!hooks_.open_window) {
    log_->error("tray: the settings window is not part of this build");
    return;
  }
  // The job holds a bare `this`, so this object must outlive whatever is still queued. The
  // snapshot is taken when the job runs, not at the click, so changes made in between are
  // included.
  ui->submit(
      [this] {
        log_->info("UiThread: opening Settings window");
        SettingsWindowRequest request;
        request.record = context_.config.snapshot();
        if (hooks_.environment) request.environment = hooks_.environment();
        SettingsCallbacks& cb = request.callbacks;
        cb.save = [this](const std::vector<std::string>& changes) { on_settings_save(changes); };
        if (hooks_.input_devices) {
          // An unset hook leaves the callback empty, while a failing one yields an empty list, so
          // the exception does not reach the window code.
          cb.input_devices = [this] {
            try {
              return hooks_.input_devices();
            } catch (const std::exception& e) {
              log_->error("audio device list failed: {}", e.what());
              return std::vector<SettingsInputDevice>{};
            }
          };
        }
        if (hooks_.output_devices) {
          cb.output_devices = [this] {
            try {
              return hooks_.output_devices();
            } catch (const std::exception& e) {
              log_->error("output device list failed: {}", e.what());
              return std::vector<SettingsOutputDevice>{};
            }
          };
        }
        cb.version = hooks_.version;
        cb.check_for_updates = hooks_.check_for_updates;
        cb.update_status = hooks_.update_status;
        cb.download_update = hooks_.download_update;
        cb.update_downloadable = hooks_.update_downloadable;
        cb.apply_update = hooks_.apply_update;
        cb.update_ready = hooks_.update_ready;
        // The callback passes no result back, so the status of a failed restart is dropped here.
        if (hooks_.restart) cb.restart = [this] { (void)hooks_.restart(); };
        cb.set_crash_reports_enabled = hooks_.set_crash_reports_enabled;
        cb.capture_message = hooks_.capture_message;
        cb.flush_reports = hooks_.flush_reports;
        cb.report_queue_dir = hooks_.report_queue_dir;
        request.commit = [this](const Config& record, const std::vector<std::string>& changes) {
          return commit(record, changes);
        };
        hooks_.open_window(std::move(request));
        log_->info("UiThread: open_settings returned (window now displayed)");
      },
      "open_settings");
}

// Copies fields by name through JSON and leaves the rest of `target` alone. With changes {hotkey,
// audio_device} only hotkey and audio_input_token are taken, so an unrelated field that changed in
// `target` meanwhile keeps its value. Names that `source` does not have are skipped.
void merge_changed_fields(Config& target, const Config& source, const std::vector<std::string>& changes) {
  const auto fields = source.to_json();
  auto merged = target.to_json();
  for (const auto& name : changes) {
    if (name == "audio_device") merged["audio_input_token"] = fields["audio_input_token"];
    else if (name == "system_audio_device") merged["system_audio_device_token"] = fields["system_audio_device_token"];
    else if (fields.contains(name)) merged[name] = fields[name];
  }
  target = Config::from_json(merged);
}

// Merges inside the update instead of replacing the record, so a stale copy held by the window
// cannot undo other changes. The result tells only whether the save worked; the merge stays in the
// record either way.
bool SettingsCommands::commit(const Config& record, const std::vector<std::string>& changes) {
  context_.config.update([&](Config& c) { merge_changed_fields(c, record, changes); });
  return context_.config.save();
}

// The order matters: light updates come first, so they are done even when the restart branch
// returns early. With changes {hotkey, model} and a loaded recogniser, the tray and the hotkey are
// updated and then the process restarts, skipping the listener, reload and prompt steps.
SettingsApplyReport SettingsCommands::on_settings_save(const std::vector<std::string>& unsorted) {
  SettingsApplyReport report;
  std::vector<std::string> changes = unsorted;
  std::sort(changes.begin(), changes.end());
  if (changes.empty()) {
    log_->info("on_settings_save: no fields changed");
    return report;
  }
  log_->info("on_settings_save: changed={}", py_list(changes));
  // The values come from here and not from the caller, so the record must already hold the new
  // settings when this method is called.
  const Config c = context_.config.snapshot();

  step("on_settings_save: tray.update_settings raised", [&] {
    Tray* tray = context_.tray();
    if (!tray) return;
    // Only the changed fields are filled in; the others keep their defaults.
    TraySettingsUpdate u;
    if (has(changes, "language_mode")) u.language = c.language_mode;
    if (has(changes, "audio_device")) u.audio_device = c.audio_device();
    if (has(changes, "asr_backend")) u.asr_backend = c.asr_backend;
    if (has(changes, "wakeword_enabled")) u.wakeword = c.wakeword_enabled;
    if (has(changes, "hotkey")) u.hotkey = c.hotkey;
    if (has(changes, "notifications")) u.notifications = c.notifications;
    tray->update_settings(u);
    report.pushed.push_back("tray");
  });
  if (has(changes, "update_channel") && hooks_.switch_update_channel) {
    step("on_settings_save: update_channel switch raised", [&] {
      hooks_.switch_update_channel(c.update_channel);
      log_->info("on_settings_save: update channel -> {}", c.update_channel);
      report.pushed.push_back("update_channel");
    });
  }
  if (has(changes, "auto_check_enabled")) {
    step("on_settings_save: auto_check toggle raised", [&] {
      if (hooks_.set_auto_check) {
        hooks_.set_auto_check(c.auto_check_enabled);
        report.pushed.push_back("auto_check_enabled");
      }
      log_->info("on_settings_save: auto_check_enabled -> {}", py_bool(c.auto_check_enabled));
    });
  }
  if (has(changes, "crash_reports_enabled")) {
    step("on_settings_save: crash_reporter.set_enabled raised", [&] {
      // The setting is optional, and a choice not yet made counts as off.
      const bool on = c.crash_reports_enabled.value_or(false);
      if (!hooks_.set_crash_reports_enabled) return;
      hooks_.set_crash_reports_enabled(on);
      log_->info("on_settings_save: crash_reports_enabled -> {}", py_bool(on));
      report.pushed.push_back("crash_reports_enabled");
    });
  }
  if (has(changes, "auto_gain_max_db")) {
    step("on_settings_save: AGC max_db update raised", [&] {
      if (!hooks_.set_auto_gain_max_db) return;
      hooks_.set_auto_gain_max_db(c.auto_gain_max_db);
      log_->info("on_settings_save: auto_gain_max_db -> {:.1f} dB", c.auto_gain_max_db);
      report.pushed.push_back("auto_gain_max_db");
    });
  }
  if (has(changes, "audio_preprocessing")) {
    step("on_settings_save: audio preprocessing update raised", [&] {
      if (!hooks_.set_audio_preprocessing) return;
      hooks_.set_audio_preprocessing(c.audio_preprocessing);
      report.pushed.push_back("audio_preprocessing");
    });
  }
  if (has(changes, "restore_clipboard")) {
    step("on_settings_save: clipboard restore update raised", [&] {
      auto inserter = context_.inserter();
      if (!inserter) return;
      inserter->set_restore_clipboard(c.restore_clipboard);
      report.pushed.push_back("restore_clipboard");
    });
  }
  if (has(changes, "autostart")) {
    step("on_settings_save: autostart update raised", [&] {
      if (!hooks_.set_autostart) return;
      // A false result is turned into an exception so that step() logs it and the field stays out
      // of report.pushed.
      if (!hooks_.set_autostart(c.autostart)) throw std::runtime_error("the autostart entry could not be changed");
      log_->info("on_settings_save: autostart -> {}", py_bool(c.autostart));
      report.pushed.push_back("autostart");
    });
  }
  if (has(changes, "hotkey")) {
    step("on_settings_save: hotkey rebind raised", [&] {
      // Unlike the hooks above that are skipped quietly when unset, a missing hotkey hook is
      // logged as an error.
      if (!hooks_.set_hotkey_mode) throw std::runtime_error("no hotkey manager");
      if (!hooks_.set_hotkey_mode(c.hotkey)) throw std::runtime_error("the hotkey manager refused " + c.hotkey);
      log_->info("on_settings_save: hotkey rebound to {}", c.hotkey);
      report.pushed.push_back("hotkey");
    });
  }

  const auto heavy = among(changes, GPU_HEAVY_FIELDS);
  // Without a loaded recogniser there is nothing to tear down, so these fields go on to the later
  // steps instead of forcing a new process.
  if (!heavy.empty() && context_.recognizer.current()) {
    log_->info("on_settings_save: GPU-heavy field(s) changed ({}) — respawning process", text::join(heavy, ", "));
    // Set before the attempt, because a successful restart ends the process and does not come back
    // here.
    report.restarted = true;
    step("on_settings_save: restart failed", [&] {
      if (!hooks_.restart) throw std::runtime_error("restarting the process is not available in this build");
      const Status s = hooks_.restart();
      if (!s.ok()) {
        // Getting here means that the restart could not be done, so the tray shows the reason.
        context_.show_tray_state(TrayState::ERROR, s.message());
        throw std::runtime_error(s.message());
      }
    });
    return report;
  }

  // The running listener keeps the parameters it was built with: build it again.
  const bool listener = context_.wakeword_listener() != nullptr;
  // Stopping and rebuilding exclude each other, so switching the wake word off together with a new
  // threshold only stops the listener. Switching it on while no listener exists matches neither
  // branch.
  if (has(changes, "wakeword_enabled") && !c.wakeword_enabled && listener) {
    step("on_settings_save: wake-word stop raised", [&] {
      if (hooks_.stop_wakeword) hooks_.stop_wakeword();
      report.pushed.push_back("wakeword_enabled");
    });
  } else if (listener && c.wakeword_enabled && !among(changes, WAKEWORD_LISTENER_FIELDS).empty()) {
    step("on_settings_save: wake-word rebuild raised", [&] {
      if (!hooks_.rebuild_wakeword) return;
      hooks_.rebuild_wakeword();
      report.pushed.push_back("wakeword_listener");
    });
  }

  // GPU-heavy fields can arrive here only when no recogniser is loaded, since the branch above
  // returns otherwise.
  if (!among(changes, RESTART_FIELDS).empty()) {
    step("on_settings_save: failed to spawn reload thread", [&] {
      if (!hooks_.start_reload) throw std::runtime_error("no reload in this build");
      hooks_.start_reload();
      report.reloaded = true;
      log_->info("on_settings_save: spawned ReloadTranscriber thread");
    });
  }

  // A diarization layer that exists keeps its parameters until the process starts again.
  const auto layer_fields = among(changes, DIARIZATION_LAYER_FIELDS);
  if (!layer_fields.empty() && context_.diarization_layer()) {
    // Filled in before the question, so the report names these fields even when there is no dialog
    // or the user declines.
    report.restart_prompted = layer_fields;
    step("on_settings_save: restart prompt failed", [&] {
      if (!hooks_.ask_yes_no) return;
      const auto yes = hooks_.ask_yes_no(
          "Перезапуск DelvaNook", "Изменения (" + text::join(layer_fields, ", ") +
                                       ") вступят в силу после перезапуска программы.\n\nПерезапустить DelvaNook сейчас?");
      // A dialog that gives no answer counts as a no. The new values stay in the record either
      // way.
      if (!yes.value_or(false)) {
        log_->info("on_settings_save: restart for {} postponed by the user", text::join(layer_fields, ", "));
        return;
      }
      report.restarted = true;
      if (!hooks_.restart) throw std::runtime_error("restarting the process is not available in this build");
      const Status s = hooks_.restart();
      if (!s.ok()) throw std::runtime_error(s.message());
    });
  }
  log_->info("on_settings_save: handler returning normally");
  return report;
}

void SettingsCommands::on_language_change(const std::string& mode) {
  log_->info("Language changed to: {}", mode);
  // The value is checked before the record is touched, so a mode outside the offered set changes
  // nothing and the old one is logged as kept.
  if (!is_allowed_value("language_mode", mode)) {
    log_->warn("language mode {} is not one of the offered modes; kept {}", mode,
               context_.config.read([](const Config& c) { return c.language_mode; }));
    return;
  }
  if (!context_.config.update_and_save([&](Config& c) { c.language_mode = mode; }))
    log_->error("language change could not be saved");
}

// The record is updated first, so the hooks run with the new device already in place. A failed
// save is only logged, and the listener and the running take are still dealt with. An absent
// device is stored as such and logged as None.
void SettingsCommands::on_audio_device_change(std::optional<int> device) {
  log_->info("Audio device changed to: {}", device ? std::to_string(*device) : std::string("None"));
  if (!context_.config.update_and_save([&](Config& c) { c.set_audio_device(device); }))
    log_->error("microphone change could not be saved");
  // The listener opens its stream on the device it was built with.
  if (context_.wakeword_listener() && hooks_.rebuild_wakeword)
    step("wake-word listener rebuild failed", [&] { hooks_.rebuild_wakeword(); });
  if (hooks_.discard_running_take) step("pipeline restart failed", [&] { hooks_.discard_running_take(); });
}

void SettingsCommands::on_hotkey_change(const std::string& mode) {
  // Choosing the current mode again returns early and causes neither a save nor a rebind.
  if (context_.config.read([](const Config& c) { return c.hotkey; }) == mode) return;
  if (!is_allowed_value("hotkey", mode)) {
    log_->warn("hotkey mode {} is not one of the offered modes; ignored", mode);
    return;
  }
  log_->info("Hotkey changed to: {}", mode);
  context_.config.update_and_save([&](Config& c) { c.hotkey = mode; });
  step("hotkey rebind failed", [&] {
    // A missing hook and a refusal end in the same log line; the short-circuit keeps an empty
    // function from being called.
    if (!hooks_.set_hotkey_mode || !hooks_.set_hotkey_mode(mode)) throw std::runtime_error("not rebound");
  });
}

// Leaves the record alone and touches only an existing listener.
void SettingsCommands::on_audio_devices_changed() {
  log_->info("audio device list changed");
  // The configured device stays; a listener opens its next stream against the fresh list.
  if (context_.wakeword_listener() && hooks_.rebuild_wakeword)
    step("wakeword listener on_devices_changed failed", [&] { hooks_.rebuild_wakeword(); });
}

// Asks first, then sends, then tells the user how it went. A missing or failing dialog ends the
// call without sending, so nothing goes out without a yes.
void SettingsCommands::on_bug_report() {
  std::optional<bool> yes;
  try {
    if (!hooks_.ask_yes_no) throw std::runtime_error("no dialog");
    yes = hooks_.ask_yes_no(t("bug_report_title"), t("bug_report_body"));
  } catch (const std::exception& e) {
    log_->error("bug report: dialog failed: {}", e.what());
    return;
  }
  if (!yes.value_or(false)) return;
  // Stays false when the hook is missing or throws, so both cases lead to the failure message
  // below.
  bool queued = false;
  try {
    if (!hooks_.send_snapshot) throw std::runtime_error("the diagnostic snapshot is not part of this build");
    queued = hooks_.send_snapshot();
  } catch (const std::exception& e) {
    log_->error("bug report: send failed: {}", e.what());
  }
  // Shown only in the failure message. It is the fallback for when the directory hook is unset or
  // throws, so the user is still given a place to look.
  std::string folder = "%APPDATA%/DelvaNook/crashreports";
  try {
    if (hooks_.crash_report_dir) folder = hooks_.crash_report_dir().string();
  } catch (const std::exception&) {
  }
  const std::string body = queued ? t("bug_report_sent") : t("bug_report_failed", {{"path", folder}});
  if (hooks_.notify) step("bug report: notify failed", [&] { hooks_.notify("DelvaNook", body); });
}

}  // namespace delvanook
