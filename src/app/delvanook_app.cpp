// Construction, start-up and shutdown of the application controller.
#include "app/delvanook_app.h"

#include <exception>
#include <stdexcept>
#include <string>
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "app/build_info/build_info.h"
#include "app/placeholders.h"
#include "app/stage_n_diarization.h"
#include "common/atomic_file.h"
#include "common/logging.h"
#include "common/py_format.h"
#include "core/i18n/i18n.h"
#include "ports/registry.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

// Runs one best-effort action and turns whatever it throws into a warning, so the steps after it
// still run. The caller is not told about the failure; use it only where the following code can do
// without the result.
template <typename Fn>
void step(const std::shared_ptr<spdlog::logger>& log, const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log->warn("{} failed: {}", what, e.what());
  } catch (...) {
    log->warn("{} failed", what);
  }
}

}  // namespace

// Builds the object graph from the bottom up: configuration, the context that refers to it, then
// session, model loading, meetings, files and settings, which all take the context. Many callbacks
// capture this and read a member only when they fire, so the controller must stay at one address
// and outlive them.
DelvaNookApp::DelvaNookApp(AppComponents components, AppOptions options)
    : components_(std::move(components)), options_(std::move(options)), log_(get_logger("app")) {
  config_ = ConfigStore::load(options_.config_path);
  context_ = std::make_unique<AppContext>(*config_);
  // A language that cannot be set is ignored; it must not keep the application from starting.
  try {
    set_language(config_->read([](const Config& c) { return c.ui_language; }));
  } catch (...) {
  }
  // Has to run before apply_first_run_defaults(), which returns at once when first_run_done is
  // set.
  if (config_->damage()) {
    // The user's own settings are in the kept file: this is not a first start, and the
    // analysis must not pick a backend over what they chose.
    config_->update([](Config& c) { c.first_run_done = true; });
  }
  apply_first_run_defaults();
  if (components_.mac_finder) {
    mac_startup_ = std::make_unique<MacStartup>(
        components_.mac_finder, [this](const fs::path& path) { start_file_transcription(path); },
        context_->recognizer.loaded(), context_->threads, log_);
    mac_startup_->sweep_quick_actions();
  }
  if (components_.models) {
    const Config snapshot = config_->snapshot();
    step(log_, "model downloader configuration", [&] { components_.models->apply_config(snapshot); });
  }
  init_crash_reporting();
  store_install_id();
  try {
    // When the port is not bound, autostart_ stays null and run() skips its check.
    autostart_ = get_autostart_manager();
  } catch (const PortNotBoundError&) {
    log_->warn("autostart manager not bound; autostart state is not checked");
  }
  if (components_.make_overlay) overlay_ = components_.make_overlay();
  // The context gets a plain pointer, null when there is no overlay factory; overlay_ remains the
  // owner.
  context_->set_overlay(overlay_.get());

  {
    const Config c = config_->snapshot();
    AudioProcessorOptions audio_options;
    audio_options.enabled = c.audio_preprocessing;
    audio_options.auto_gain_max_db = c.auto_gain_max_db;
    audio_processor_ = std::make_shared<AudioProcessor>(audio_options);
  }
  // Without a restart of its own in the components, the shell restarts in place.
  if (!components_.restart_app) components_.restart_app = [this] { return restart_app(); };
  session_ = std::make_unique<DictationSession>(
      *context_, components_.make_pipeline,
      SessionOptions{options_.stop_tail_sec, options_.wakeword_restart_delay_sec}, components_.finalize_take);
  // The standard finalizer needs the finished session, so it is set after construction and not
  // passed to it. It is given the folder of the configuration file in use: with a config_path of
  // /a/b/config.json that is /a/b, and without one it is get_config_dir().
  if (!components_.finalize_take) {
    const fs::path config_dir = options_.config_path ? options_.config_path->parent_path() : get_config_dir();
    session_->set_finalizer(make_session_finalizer(*context_, *session_, config_dir, audio_processor_));
  }
  ModelLoadingHooks hooks;
  hooks.on_wakeword_detected = [this](const std::string& name) { session_->on_wakeword_detected(name); };
  hooks.drop_pipeline = [this] { session_->drop_pipeline(); };
  models_ = std::make_unique<ModelLoading>(*context_, ModelFactories::from(components_), std::move(hooks));
  // Meetings and files diarize with the live layer once it has loaded, and name speakers from
  // the one voice-print store the meeting commands open.
  const auto layer_functions = [context = context_.get()]() -> std::optional<FileDiarization> {
    // The layer is looked up again on each call, so one that finishes loading later is picked up
    // without rewiring. The cast also yields null for a layer of another type, which is treated
    // like no layer.
    const auto layer = std::dynamic_pointer_cast<StageNDiarization>(context->diarization_layer());
    if (!layer || !layer->is_loaded()) return std::nullopt;
    return FileDiarization{layer->diarize_full_audio_function(), layer->embedding_function()};
  };
  MeetingCommandServices meeting_services;
  meeting_services.make_microphone = components_.make_meeting_microphone;
  meeting_services.speech = components_.meeting_speech;
  if (!meeting_services.speech)
    meeting_services.speech = [layer_functions]() -> MeetingSpeech {
      const auto functions = layer_functions();
      // With no loaded layer the caller gets a default-constructed MeetingSpeech, not an error.
      if (!functions) return {};
      return MeetingSpeech{functions->diarize_full_audio, functions->extract_embedding};
    };
  meeting_services.dialogs = components_.voiceprint_dialogs;
  meetings_ = std::make_unique<MeetingCommands>(*context_, std::move(meeting_services), data_dir());
  FileServices file_services = components_.file_services;
  // Files diarize with the configured whole-recording backend, as meetings do.
  if (!file_services.diarization)
    file_services.diarization = [this, layer_functions]() -> std::optional<FileDiarization> {
      auto functions = layer_functions();
      if (!functions) return std::nullopt;
      // The init-capture copies the layer's own function before the member is overwritten. The
      // wrapper therefore hands the original to meeting_diarize and does not call itself.
      functions->diarize_full_audio = [this, stage_n = functions->diarize_full_audio](std::span<const float> audio) {
        return meetings_->meeting_diarize(audio, stage_n);
      };
      return functions;
    };
  // Goes through meetings_ at the time of the call, so meetings_ must be created before files can
  // be processed.
  if (!file_services.voiceprint_store) file_services.voiceprint_store = [this] { return meetings_->get_voiceprint_store(); };
  files_ = std::make_unique<FileCommands>(*context_, std::move(file_services), FileCommandsOptions{data_dir()});
  settings_ = std::make_unique<SettingsCommands>(*context_, settings_hooks());
  if (components_.updater) step(log_, "updater attach", [&] { components_.updater->attach(updater_host()); });
}

DelvaNookApp::~DelvaNookApp() {
  // After run() this returns at once, because the clean-up was done there; it does the work for a
  // controller destroyed without run().
  cleanup();
  // A thread that slipped in while cleanup ran is joined before the members go.
  session_->stop_threads();
  context_->threads.join_all();
}

// Picks the speech backend once, on the first start. A GPU gives "whisper"; no GPU, a missing
// probe or a failed one gives "gigaam" with "v3-e2e-rnnt". The flag stays set only if the choice
// could be saved.
void DelvaNookApp::apply_first_run_defaults() {
  if (config_->read([](const Config& c) { return c.first_run_done; })) return;
  try {
    bool gpu = false;
    try {
      // Throwing sends a missing probe down the same path as a failing one, where gpu stays false.
      if (!components_.detect_capabilities) throw std::runtime_error("no capability probe");
      gpu = components_.detect_capabilities().gpu_available();
    } catch (const std::exception& e) {
      // A probe that fails tells nothing about a GPU: take the choice that runs everywhere.
      log_->warn("capability probe failed, assuming no GPU: {}", e.what());
    }
    std::string choice;
    config_->update([&](Config& c) {
      if (gpu) {
        c.asr_backend = "whisper";
        choice = "whisper (GPU detected)";
      } else {
        c.asr_backend = "gigaam";
        c.gigaam_model = "v3-e2e-rnnt";
        choice = "gigaam v3-e2e-rnnt (CPU-only)";
      }
      c.first_run_done = true;
    });
    // A refused save becomes an exception so that the handler below takes the flag back.
    if (!config_->save()) throw std::runtime_error("the configuration could not be saved");
    log_->info("first-run platform analysis: chose {}", choice);
  } catch (const std::exception& e) {
    log_->error("first-run platform analysis failed: {}", e.what());
    // With the flag cleared the analysis is tried again at the next start. The backend chosen
    // above is not undone, so this run still uses it.
    config_->update([](Config& c) { c.first_run_done = false; });
  }
}

// The reporter is initialised first, then the user is asked if needed, and only then is reporting
// switched on or off. Each reporter call is isolated, so a failing reporter does not stop
// construction.
void DelvaNookApp::init_crash_reporting() {
  auto reporter = components_.crash_reporter;
  if (!reporter) return;
  const Config snapshot = config_->snapshot();
  step(log_, "crash reporter init", [&] {
    reporter->init({app_version(), build_variant(), app_channel(), log_file_path().value_or(fs::path()),
                    snapshot.crash_reports_endpoint});
  });
  // The setting has three states: unset, yes and no. The question is put only while it is unset,
  // so a stored "no" is respected without asking again.
  if (!snapshot.crash_reports_enabled.has_value()) {
    std::optional<bool> answer;
    try {
      answer = reporter->ask_consent();
    } catch (const std::exception& e) {
      log_->warn("consent_dialog failed: {}", e.what());
    }
    // A dialog that fails or returns no answer leaves the setting unset, and the next start asks
    // again. If only the save fails, the answer still holds for this run.
    if (answer.has_value()) {
      config_->update([&](Config& c) { c.crash_reports_enabled = *answer; });
      if (!config_->save()) log_->error("Failed to save consent choice: the configuration could not be written");
    }
  }
  // Read afresh because the first snapshot predates the answer. An unset choice counts as "no"
  // here.
  const Config after = config_->snapshot();
  step(log_, "crash reporter set_enabled", [&] { reporter->set_enabled(after.crash_reports_enabled.value_or(false)); });
  step(log_, "crash reporter tag", [&] { reporter->set_tag("asr_backend", after.asr_backend); });
}

// An id already in the configuration is never replaced. An empty result from the factory is not
// stored, so a later start tries again; an id that could not be saved is still used during this
// run.
void DelvaNookApp::store_install_id() {
  if (!components_.install_id || !config_->read([](const Config& c) { return c.install_id; }).empty()) return;
  try {
    const std::string id = components_.install_id();
    if (id.empty()) return;
    config_->update([&](Config& c) { c.install_id = id; });
    if (!config_->save()) log_->warn("install id could not be saved: the configuration could not be written");
  } catch (const std::exception& e) {
    log_->warn("install id failed: {}", e.what());
  }
}

std::string DelvaNookApp::install_id() const {
  return config_->read([](const Config& c) { return c.install_id; });
}


// An explicit option wins, then the platform's data folder, then the configuration folder if no
// paths port is bound. The pid file, the file queue, meetings and file commands all build on this
// result.
fs::path DelvaNookApp::data_dir() const {
  if (options_.app_data_dir) return *options_.app_data_dir;
  try {
    return get_paths()->app_data_dir();
  } catch (const PortNotBoundError&) {
    return get_config_dir();
  }
}

fs::path DelvaNookApp::pid_file_path() const { return data_dir() / PID_FILE_NAME; }
fs::path DelvaNookApp::queue_dir() const { return data_dir() / FILE_QUEUE_DIR_NAME; }

// Starts the ways in which files arrive from outside: the queue folder, the macOS Finder
// integration where present, and the files passed to this call. All of them end in
// start_file_transcription() and are given the recognizer's loaded() state.
void DelvaNookApp::start_external_file_sources(const std::vector<fs::path>& files) {
  auto dispatch = [this](const fs::path& path) { start_file_transcription(path); };
  if (mac_startup_) mac_startup_->register_open_files_handler();
  try {
    file_queue_watcher_ = std::make_unique<FileQueueWatcher>(queue_dir(), dispatch, context_->recognizer.loaded(), log_);
    file_queue_watcher_->start();
  } catch (const std::exception& e) {
    log_->error("file_queue watcher startup failed: {}", e.what());
    // Dropping a watcher that failed to start keeps cleanup() from stopping it, since cleanup()
    // tests this pointer.
    file_queue_watcher_.reset();
  }
  if (mac_startup_) mac_startup_->start_finder_service_registrar();
  if (!files.empty()) {
    open_with_files_ = std::make_unique<OpenWithFiles>(files, dispatch, context_->recognizer.loaded(), log_);
    open_with_files_->start();
  }
}

void DelvaNookApp::start_file_transcription(const fs::path& path) {
  // A transcription function from the components replaces the built-in file commands entirely; the
  // two are not combined.
  if (!components_.start_file_transcription) {
    files_->start_file_transcription(path);
    return;
  }
  components_.start_file_transcription(path);
}

void DelvaNookApp::log_config_snapshot() {
  // One snapshot for all lines, so the logged values belong together even if the settings change
  // meanwhile.
  const Config c = config_->snapshot();
  const std::string rule(60, '=');
  log_->info("{}", rule);
  log_->info("CONFIG SNAPSHOT:");
  log_->info("  asr_backend={}  language_mode={}", c.asr_backend, c.language_mode);
  log_->info("  whisper_model={}  device={}  compute_type={}", c.model, c.device, c.compute_type);
  log_->info("  max_duration={}s", c.max_duration_sec);
  log_->info("  diarization_enabled={} (device={}, max_speakers={}, filter={})", py_bool(c.diarization_enabled),
             c.diarization_device, c.max_speakers, c.diarization_filter_mode);
  log_->info("  hallucination_filter={}  term_replacements={}", py_bool(c.hallucination_filter_enabled),
             py_bool(c.term_replacements_enabled));
  log_->info("  progressive_gigaam={} (interval={}s)", py_bool(c.progressive_gigaam_enabled),
             py_float(c.progressive_gigaam_interval_sec));
  log_->info("  wakeword={}", py_bool(c.wakeword_enabled));
  log_->info("{}", rule);
}

// Failure is logged at debug level only, as the application runs without the file.
void DelvaNookApp::write_pid_file() {
  try {
    const fs::path path = pid_file_path();
    fs::create_directories(path.parent_path());
#if defined(_WIN32)
    const long pid = static_cast<long>(::_getpid());
#else
    const long pid = static_cast<long>(::getpid());
#endif
    atomic_write_file(path, std::to_string(pid));
    // Set only after the write succeeded, so remove_pid_file() deletes nothing that this process
    // did not write.
    pid_file_ = path;
    log_->info("pid lock: wrote {} ({})", path.string(), pid);
  } catch (const std::exception& e) {
    log_->debug("pid lock: could not write the pid file: {}", e.what());
  }
}

void DelvaNookApp::remove_pid_file() {
  if (!pid_file_) return;
  // The error_code overload reports failure without throwing, which keeps shutdown going; a file
  // that is already gone is no error.
  std::error_code ec;
  fs::remove(*pid_file_, ec);
  pid_file_.reset();
}

// Prepares the collaborators, then blocks in the tray loop, which calls setup(); cleanup() follows
// when the loop ends. Without a tray it goes straight to cleanup(). Most preparation failures are
// logged and leave that feature out, and the result is 0 even then.
int DelvaNookApp::run() {
  log_->info("Starting DelvaNook");
  log_config_snapshot();
  // This copy serves the whole start-up, so later changes to config_, such as the autostart
  // correction below, do not show in it.
  const Config c = config_->snapshot();

  if (components_.models) {
    try {
      // An unknown backend names no models to fetch.
      if (const auto backend = c.asr_backend_value()) {
        const Status status = components_.models->ensure_models_downloaded(c.model, *backend, c.language_mode_value());
        if (!status.ok())
          log_->error("Model download failed: {}. App will continue, model loading may fail.", status.message());
      }
    } catch (const std::exception& e) {
      log_->error("Model download failed: {}. App will continue, model loading may fail.", e.what());
    }
  }

  if (components_.install_signal_handlers)
    components_.install_signal_handlers([this](int signal_number) { signal_handler(signal_number); });
  write_pid_file();

  if (components_.make_recorder) {
    try {
      // recorder_ is assigned before the check, so a recorder whose microphone is unusable is
      // kept. It stays null only if the factory is absent or throws.
      recorder_ = components_.make_recorder(
          c.max_duration_sec, [this] { session_->on_max_duration(); }, c.audio_device());
      const Status usable = recorder_->check_device();
      if (!usable.ok())
        log_->warn(
            "Microphone check failed: {} — continuing without one. Recording will be unavailable until a mic is "
            "plugged in or selected via Settings → Audio.",
            usable.message());
    } catch (const std::exception& e) {
      log_->warn(
          "Microphone check failed: {} — continuing without one. Recording will be unavailable until a mic is "
          "plugged in or selected via Settings → Audio.",
          e.what());
    }
  }

  try {
    auto inserter = get_text_inserter();
    // Configured before the context receives it, so no user of the context sees an inserter
    // without the clipboard setting.
    inserter->set_restore_clipboard(c.restore_clipboard);
    context_->set_inserter(std::move(inserter));
  } catch (const std::exception& e) {
    log_->warn("text inserter unavailable: {}", e.what());
  }

  if (components_.make_hotkey) {
    try {
      // Only created here; setup() starts it. If the factory throws, hotkey_ stays null and both
      // setup() and cleanup() pass over it.
      hotkey_ = components_.make_hotkey(
          c.hotkey, [this] { session_->on_hotkey_activate(); }, [this] { session_->on_hotkey_deactivate(); });
    } catch (const std::exception& e) {
      log_->error("hotkey manager could not be created: {}", e.what());
    }
  }

  if (autostart_) {
    step(log_, "autostart check", [&] {
      // The system's state wins over the stored one: if the configuration says true but autostart
      // is off, the setting becomes false. The change is in memory only until the configuration is
      // next saved.
      const bool actual = autostart_->is_enabled();
      if (actual != c.autostart) config_->update([&](Config& cfg) { cfg.autostart = actual; });
    });
  }

  TrayValues initial;
  initial.language = c.language_mode;
  initial.audio_device = c.audio_device();
  initial.asr_backend = c.asr_backend;
  initial.wakeword = c.wakeword_enabled;
  initial.meeting_active = false;
  initial.hotkey = c.hotkey;
  initial.notifications = c.notifications;
  if (components_.make_tray) tray_ = components_.make_tray(tray_callbacks(), initial);
  context_->set_tray(tray_.get());

  // Must be set before the loop starts, because on_exit() ignores requests while it is false.
  is_running_ = true;
  if (components_.updater) step(log_, "updater init", [&] { components_.updater->init(); });

  if (tray_) {
    try {
      // An exception from the loop is caught here so that cleanup() below still runs.
      tray_->run([this] { setup(); });
    } catch (const std::exception& e) {
      log_->error("tray loop failed: {}", e.what());
    }
  }
  cleanup();
  log_->info("DelvaNook stopped");
  return 0;
}

// Start-up work that waits until the tray runs. The UI thread comes first so that it is available
// to the loader and to the configuration watcher's callback.
void DelvaNookApp::setup() {
  if (components_.make_ui_thread) {
    step(log_, "UI thread start", [&] {
      ui_thread_ = components_.make_ui_thread();
      context_->set_ui(ui_thread_.get());
      ui_thread_->start();
    });
  }
  if (hotkey_) step(log_, "hotkey start", [&] { hotkey_->start(); });
  notify_config_damage();
  models_->start_loader();
  step(log_, "config watcher start", [&] {
    // Settings changed in the file are applied on the UI thread when it runs, otherwise directly
    // on the thread that calls back. The list of changes is captured by copy because the submitted
    // task may run after the callback has returned.
    config_watcher_ = std::make_unique<ConfigFileWatcher>(
        *config_, config_->path().value_or(get_config_path()), [this](const std::vector<std::string>& changes) {
          UiDispatcher* ui = context_->ui();
          if (ui && ui->is_running()) ui->submit([this, changes] { settings_->on_settings_save(changes); }, "apply_settings");
          else settings_->on_settings_save(changes);
        });
    config_watcher_->start();
  });
}

void DelvaNookApp::notify_config_damage() {
  const auto& damage = config_->damage();
  if (!damage || !tray_) return;
  step(log_, "tray.notify", [&] {
    // If the damaged file was kept under another path, the message names that path; otherwise it
    // names the original one.
    const std::string body = damage->kept_as ? t("config_damaged_body", {{"path", damage->kept_as->string()}})
                                             : t("config_damaged_unmoved", {{"path", damage->path.string()}});
    tray_->notify(t("config_damaged_title"), body);
  });
}

// Shuts down in dependency order: sources of new work, then worker threads, then the recorder,
// overlay and UI they may use, and finally configuration and pid file. Moving a later step forward
// could take an object away from a thread that still uses it.
void DelvaNookApp::cleanup() {
  {
    std::lock_guard lock(cleanup_mutex_);
    // The exchange lets exactly one caller through. The lock is released before the work begins,
    // so a second caller returns immediately and must not assume that the clean-up has finished.
    if (cleanup_done_.exchange(true)) return;
  }
  log_->info("Cleaning up...");
  is_running_ = false;
  context_->threads.begin_shutdown();
  session_->cancel_wakeword_restart();
  // A running meeting is finished (its segments processed, its transcript written) before exit.
  step(log_, "meeting stop", [&] { meetings_->shutdown(); });
  if (auto listener = context_->wakeword_listener())
    step(log_, "wake-word listener stop", [&] { listener->stop(); });
  if (hotkey_) step(log_, "hotkey stop", [&] { hotkey_->stop(); });
  // No new work may arrive: the external file sources end here.
  if (file_queue_watcher_) file_queue_watcher_->stop();
  if (open_with_files_) open_with_files_->stop();
  if (mac_startup_) mac_startup_->stop();
  session_->stop_threads();
  step(log_, "pipeline stop", [&] { session_->stop_pipeline(); });
  // Stop triggers finish their takes, loaders their load; then nothing else touches the
  // overlay or the tray.
  session_->stop_threads();
  context_->threads.join_all();
  // Only after the joins above, so no thread finishing a take loses the finalizer it is using.
  session_->release_finalizer();
  if (recorder_) step(log_, "recorder stop", [&] {
      if (recorder_->is_recording()) recorder_->stop();
    });
  if (overlay_) step(log_, "overlay hide", [&] {
      if (overlay_->is_visible()) overlay_->hide();
    });
  if (components_.updater) {
    // Two separate steps, so a failing cancel does not skip the shutdown.
    step(log_, "update timer cancel", [&] { components_.updater->cancel_auto_check(); });
    step(log_, "updater shutdown", [&] { components_.updater->shutdown(); });
  }
  // Follows the overlay's hiding and is given a time limit for the stop.
  if (ui_thread_) step(log_, "UI thread stop", [&] { ui_thread_->stop(UI_STOP_TIMEOUT_SEC); });
  if (config_watcher_) {
    config_watcher_->stop();
    // The file is compared one last time before save() below writes it; afterwards an outside edit
    // could no longer be noticed.
    step(log_, "config file check", [&] { config_watcher_->check_now(false); });
  }
  // Also stores changes that were made only in memory, such as the autostart state corrected in
  // run().
  if (!config_->save()) log_->error("configuration could not be saved at shutdown");
  remove_pid_file();
}

// Does no cleaning up itself: stopping the tray ends the loop in run(), which then calls
// cleanup().
void DelvaNookApp::signal_handler(int signal_number) {
  log_->info("Signal {} received, stopping...", signal_number);
  is_running_ = false;
  if (tray_) tray_->stop();
}

void DelvaNookApp::on_exit() {
  // Requests before run() has set the flag, and repeated ones, are ignored.
  if (!is_running_) return;
  log_->info("Exit requested");
  is_running_ = false;
}

}  // namespace delvanook
