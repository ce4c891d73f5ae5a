// Choosing, loading, warming up and replacing the recogniser; the diarization layer and the
// wake-word listener that come up after it; switching the backend at run time.
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/delvanook_app.h"
#include "common/logging.h"
#include "common/py_format.h"
#include "core/asr/transcriber.h"

namespace delvanook {

namespace {

// load_model is the central path: it resolves the configured backend, builds and loads the
// recognisers it needs, warms the result up, publishes it, and then brings up the optional
// code-switch model, diarization layer and wake-word listener. load_mutex_ admits one load at a
// time, init_mutex_ one layer start at a time, and shared_mutex_ guards the published pointers. A
// load failure is logged, shown in the tray and returned as false, leaving any published
// recogniser in place. A backend change loads in the background while nothing is loaded yet, and
// otherwise restarts the process.
constexpr const char* DEFAULT_GIGAAM_VARIANT = "v3-e2e-rnnt";
constexpr const char* GIGAAM_UNAVAILABLE = "GigaAM backend is not available in this build";
constexpr const char* HYBRID_UNAVAILABLE = "the hybrid Whisper + GigaAM router is not available in this build";
constexpr const char* READY_TITLE = "DelvaNook готов";
constexpr int WARMUP_SAMPLE_RATE = 16000;

std::string gigaam_variant(const Config& c) { return c.gigaam_model.empty() ? DEFAULT_GIGAAM_VARIANT : c.gigaam_model; }

// Formats the hotkey for the ready message: "ctrl+alt" becomes "ctrl + alt", and an empty setting
// is shown as "shift + shift".
std::string spaced_hotkey(std::string hotkey) {
  if (hotkey.empty()) hotkey = "shift+shift";
  std::string out;
  for (char ch : hotkey) {
    if (ch == '+')
      out += " + ";
    else
      out += ch;
  }
  return out;
}

}  // namespace

// Does nothing without a tray. Exceptions stop here because this is also called from catch blocks,
// where a second throw would escape the load and lose the original error.
void DelvaNookApp::set_tray(TrayState state, const std::string& message) {
  if (!tray_) return;
  try {
    tray_->set_state(state, message);
  } catch (const std::exception& e) {
    log_->debug("tray set_state failed: {}", e.what());
  }
}

// Returns a copy of the pointer taken under the lock, so the caller's recogniser stays alive even
// if another one is published meanwhile. It is null until the first load succeeds.
std::shared_ptr<Recognizer> DelvaNookApp::transcriber() const {
  std::lock_guard lock(shared_mutex_);
  return transcriber_;
}

std::shared_ptr<DiarizationLayerControl> DelvaNookApp::diarization_layer() const {
  std::lock_guard lock(shared_mutex_);
  return _diarization_layer;
}

// Null until _init_wakeword stores a listener, and again after the wake word is switched off.
std::shared_ptr<WakeWordControl> DelvaNookApp::wakeword_listener() const {
  std::lock_guard lock(shared_mutex_);
  return _wakeword_listener;
}

// The pointer and its kind change under one lock, so notify_ready cannot pair a new recogniser
// with the old name.
void DelvaNookApp::publish_recognizer(std::shared_ptr<Recognizer> recognizer, std::string kind) {
  std::shared_ptr<Recognizer> previous;
  {
    std::lock_guard lock(shared_mutex_);
    previous = std::move(transcriber_);
    transcriber_ = std::move(recognizer);
    transcriber_kind_ = std::move(kind);
  }
  // `previous` is released here, outside the lock; a decode still running keeps its own copy.
}

std::string DelvaNookApp::_resolve_whisper_model() { return config_->read([](const Config& c) { return c.model; }); }

AsrBackend DelvaNookApp::resolve_backend(const Config& c) {
  // An unknown backend text builds Whisper.
  const AsrBackend configured = c.asr_backend_value().value_or(AsrBackend::whisper);
  // An explicit choice is returned untouched; the GPU probe and the language matter only for
  // automatic selection.
  if (configured != AsrBackend::auto_select) return configured;
  bool gpu = false;
  // The probe runs only when the configured device is CUDA. Any other device counts as no GPU,
  // even on a machine that has one, and so does a probe that throws.
  if (c.device_value() == Device::cuda && components_.detect_capabilities) {
    try {
      gpu = components_.detect_capabilities().has_cuda_runtime;
    } catch (const std::exception& e) {
      log_->debug("capability probe failed, counting as no GPU: {}", e.what());
    }
  }
  // The qualification is needed: inside this class the plain name finds the member function, which
  // hides the free one.
  const AsrBackend backend = delvanook::resolve_backend(configured, c.language_mode_value(), gpu);
  log_->info("auto-mode resolved: backend={} (gpu={}, lang={})", to_string(backend), py_bool(gpu), c.language_mode);
  return backend;
}

void DelvaNookApp::fail_load(const std::string& message) { set_tray(TrayState::ERROR, message); }

// On false the error has already been logged and shown in the tray, so callers just return.
bool DelvaNookApp::make_whisper_available(const Config& c, const char* failure_prefix) {
  const ModelLocator& m = components_.model_locator;
  if (m.whisper_local_path && m.whisper_local_path(c.model)) return true;
  // The result starts out as an error, so a build without a downloader takes the same failure path
  // as a download that failed.
  Status result = Status::error(ErrorKind::unavailable, "the model downloader is not available in this build");
  if (m.ensure_whisper_model_available) result = m.ensure_whisper_model_available(c.model);
  if (!result.ok()) {
    log_->error("{}Whisper model download failed: {}", failure_prefix, result.message());
    fail_load(result.message());
    return false;
  }
  return true;
}

// Prefers the local folder and otherwise hands on the model name as configured.
std::string DelvaNookApp::whisper_source(const std::string& model) {
  const ModelLocator& m = components_.model_locator;
  if (m.whisper_local_path) {
    if (auto local = m.whisper_local_path(model)) return local->string();
  }
  return model;
}

// Returns null on failure, after logging it with the caller's prefix and setting the tray to the
// error state.
std::shared_ptr<Recognizer> DelvaNookApp::build_gigaam(const Config& c, const char* failure_prefix) {
  const std::string variant = gigaam_variant(c);
  std::optional<std::filesystem::path> path;
  if (components_.model_locator.gigaam_model_path) path = components_.model_locator.gigaam_model_path(variant);
  // This initial error survives both when there is no factory and when the factory returns null;
  // only a real load attempt replaces it.
  Status result = Status::error(ErrorKind::unavailable, GIGAAM_UNAVAILABLE);
  std::shared_ptr<Recognizer> gigaam;
  if (components_.make_gigaam_recognizer) {
    gigaam = components_.make_gigaam_recognizer(variant, "ru", path);
    if (gigaam) result = gigaam->load_model();
  }
  if (!result.ok()) {
    log_->error("{}{}", failure_prefix, result.message());
    fail_load(result.message());
    return nullptr;
  }
  return gigaam;
}

// Runs the load on the calling thread and drops the result; the caller supplies the background
// thread.
void DelvaNookApp::_load_model_async() { load_model(); }

bool DelvaNookApp::load_model() {
  // One load at a time: a backend change during the first load waits for it instead of
  // building a second set of models beside it.
  std::lock_guard load_lock(load_mutex_);
  // Taken after the lock, so a load that had to wait sees settings saved in the meantime. The
  // backend, model and device all come from this one copy and cannot mix old and new values.
  const Config c = config_->snapshot();
  const ModelLocator& m = components_.model_locator;
  try {
    const AsrBackend backend = resolve_backend(c);
    const std::string variant = gigaam_variant(c);
    const std::string model = c.model;
    // Used for log text only: the local path if there is one, else the repository name, else the
    // model name.
    auto path_text = [&] {
      if (m.whisper_local_path) {
        if (auto local = m.whisper_local_path(model)) return local->string();
      }
      return m.whisper_repo ? m.whisper_repo(model) : model;
    };
    auto make_whisper = [&](const std::string& source) -> std::shared_ptr<Recognizer> {
      if (!components_.make_whisper_recognizer) return nullptr;
      return components_.make_whisper_recognizer(source, c.device_value(), c.compute_type_value());
    };
    // A null recogniser becomes an ordinary error status, so the branches below need only one
    // check and can use the pointer once it passes.
    auto load = [](const std::shared_ptr<Recognizer>& r) -> Status {
      if (!r) return Status::error(ErrorKind::unavailable, "the Whisper recogniser is not available in this build");
      return r->load_model();
    };

    // Each branch builds into a local; the controller's recogniser is replaced only once the
    // new one has loaded and warmed up.
    std::shared_ptr<Recognizer> built;
    std::string kind;
    if (backend == AsrBackend::gigaam) {
      std::optional<std::filesystem::path> path;
      if (m.gigaam_model_path) path = m.gigaam_model_path(variant);
      log_->info("Loading GigaAM model ({}){}", variant, path ? " from " + path->string() : std::string());
      built = build_gigaam(c, "Failed to load model: ");
      if (!built) return false;
      kind = "Gigaam";
    } else if (backend == AsrBackend::hybrid) {
      // Whisper comes first, so if it cannot be fetched or loaded, no time or memory goes into
      // GigaAM.
      if (!make_whisper_available(c, "Hybrid: ")) return false;
      log_->info("Hybrid: loading Whisper model: {} (path: {})", model, path_text());
      auto whisper = make_whisper(whisper_source(model));
      if (const Status loaded = load(whisper); !loaded.ok()) {
        log_->error("Hybrid: Whisper load failed: {}", loaded.message());
        fail_load(loaded.message());
        return false;
      }
      log_->info("Hybrid: loading GigaAM model ({})", variant);
      auto gigaam = build_gigaam(c, "Hybrid: GigaAM load failed: ");
      if (!gigaam) return false;
      if (!components_.make_hybrid_recognizer) {
        log_->error("Hybrid: {}", HYBRID_UNAVAILABLE);
        fail_load(HYBRID_UNAVAILABLE);
        return false;
      }
      built = components_.make_hybrid_recognizer(whisper, gigaam);
      kind = "Hybrid";
      log_->info("Hybrid transcriber ready (Whisper + GigaAM)");
    } else if (backend == AsrBackend::cascade) {
      if (!make_whisper_available(c, "Cascade: ")) return false;
      log_->info("Cascade: loading Whisper ({})", model);
      auto whisper = make_whisper(whisper_source(model));
      if (const Status loaded = load(whisper); !loaded.ok()) {
        log_->error("Cascade: Whisper load failed: {}", loaded.message());
        fail_load(loaded.message());
        return false;
      }
      log_->info("Cascade: loading GigaAM ({}) for fallback", variant);
      auto gigaam = build_gigaam(c, "Cascade: GigaAM load failed: ");
      if (!gigaam) return false;
      // The routing hook belongs to Transcriber, not to the Recognizer interface, so another
      // implementation of Whisper is refused here rather than run without its fallback.
      auto* routed = dynamic_cast<Transcriber*>(whisper.get());
      if (!routed) {
        const std::string error = "this Whisper recogniser cannot route to GigaAM";
        log_->error("Cascade: {}", error);
        fail_load(error);
        return false;
      }
      // The lambda holds its own shared pointer to GigaAM. The local one ends with this branch, so
      // without that copy the router would call a destroyed recogniser.
      routed->set_gigaam_router(
          [gigaam](std::span<const float> audio) {
            // A failed pass yields a list with one empty string, not an empty list.
            const TranscriptionResult r = gigaam->transcribe(audio);
            return std::vector<std::string>{r.success ? r.text : std::string()};
          },
          c.gigaam_router_threshold);
      built = whisper;
      // The cascade is published as plain Whisper, so the code-switch step below applies to it as
      // well.
      kind = "Whisper";
      log_->info("Cascade ready: Whisper-{} + GigaAM-{} (router T={})", model, variant,
                 py_float(c.gigaam_router_threshold));
    } else {
      if (!make_whisper_available(c, "")) return false;
      log_->info("Loading Whisper model: {} (path: {})", model, path_text());
      built = make_whisper(whisper_source(model));
      if (const Status loaded = load(built); !loaded.ok()) {
        log_->error("Failed to load model: {}", loaded.message());
        fail_load(loaded.message());
        return false;
      }
      kind = "Whisper";
    }

    log_->info("Model loaded successfully");
    // Warming up before publishing keeps the cost of first-use allocation out of the first
    // dictation. Failures are swallowed inside, so they do not block publishing.
    warm_up(*built, c);
    publish_recognizer(built, kind);
    // Set after publishing, so code that sees the flag also finds a recogniser.
    _model_loaded.set();
    set_tray(TrayState::IDLE);
    if (c.notifications) notify_ready(c);
    // The extras come after the tray turns idle, so dictation need not wait for them. Each handles
    // its own errors, and the load still returns true if one fails. The hybrid and GigaAM kinds
    // skip the code-switch model.
    if (c.codeswitch_cascade_enabled && kind == "Whisper") load_codeswitch_model(c);
    if (c.diarization_enabled) _init_diarization();
    if (c.wakeword_enabled) _init_wakeword();
    return true;
  } catch (const std::exception& e) {
    log_->error("Failed to load model: {}", e.what());
    fail_load(e.what());
    return false;
  }
}

// Transcribes silence and discards the text. Any exception is only logged, since a cold recogniser
// still works.
void DelvaNookApp::warm_up(Recognizer& recognizer, const Config& c) {
  const auto started = std::chrono::steady_clock::now();
  try {
    const bool gpu = recognizer.is_using_gpu();
    const QualityMode quality = gpu ? QualityMode::fast : QualityMode::cpu_fast;
    // The engine allocates per input size, so the GPU warms the lengths dictation meets.
    const std::vector<int> seconds = gpu ? std::vector<int>{1, 5, 10} : std::vector<int>{1};
    int passes = 0;
    // On a GPU this makes three passes, the longest with 10 * 16000 = 160000 samples; on a CPU it
    // makes one. The pass below brings the totals to 4 and 2.
    for (int s : seconds) {
      const std::vector<float> silence(static_cast<std::size_t>(s) * WARMUP_SAMPLE_RATE, 0.0f);
      recognizer.transcribe(silence, std::string("ru"), Task::transcribe, false, quality);
      ++passes;
    }
    // Has its own try so that a failure on this second entry point does not hide the timing of the
    // passes already done.
    try {
      const std::vector<float> silence(WARMUP_SAMPLE_RATE, 0.0f);
      recognizer.transcribe_with_mode(silence, c.language_mode_value(), std::nullopt, false, quality);
      ++passes;
    } catch (const std::exception& e) {
      log_->debug("streaming-path warmup pass skipped: {}", e.what());
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log_->info("Model warm-up done in {:.2f}s ({} passes)", took, passes);
  } catch (const std::exception& e) {
    log_->debug("Model warm-up failed (non-critical): {}", e.what());
  }
}

void DelvaNookApp::notify_ready(const Config& c) {
  try {
    std::string kind;
    bool gpu = false;
    {
      // The lock covers both the null test and the GPU query, so the pointer cannot be swapped
      // between them. The notification is sent after it is released.
      std::lock_guard lock(shared_mutex_);
      kind = transcriber_kind_;
      gpu = transcriber_ && transcriber_->is_using_gpu();
    }
    const std::string body = "Нажмите " + spaced_hotkey(c.hotkey) + " для записи. Backend: " + kind + " (" +
                             (gpu ? "GPU" : "CPU") + ").";
    if (tray_) tray_->notify(READY_TITLE, body);
  } catch (const std::exception& e) {
    log_->warn("ready-toast notification failed: {}", e.what());
  }
}

// Looks for a local folder first, then a repository name, then falls back to the plain model name.
// It works on the published recogniser, so it must run after publish_recognizer. Failure leaves
// that recogniser in use without the cascade.
void DelvaNookApp::load_codeswitch_model(const Config& c) {
  const ModelLocator& m = components_.model_locator;
  const std::string name = c.codeswitch_cascade_model.empty() ? "large-v3-turbo-russian-codeswitch"
                                                              : c.codeswitch_cascade_model;
  std::string source = name;
  try {
    std::optional<std::filesystem::path> local;
    if (m.whisper_local_path) local = m.whisper_local_path(name);
    if (local) {
      source = local->string();
    } else if (m.whisper_repo) {
      const std::string repo = m.whisper_repo(name);
      if (!repo.empty()) source = repo;
    }
    log_->info("Loading code-switch cascade model: {}", source);
    auto* whisper = dynamic_cast<Transcriber*>(transcriber().get());
    if (!whisper) {
      log_->warn("Code-switch cascade unavailable: this recogniser cannot load a code-switch model");
      return;
    }
    const Status loaded = whisper->load_codeswitch_model(source);
    if (loaded.ok())
      log_->info("Code-switch cascade model ready");
    else
      log_->warn("Code-switch cascade unavailable: {}", loaded.message());
  } catch (const std::exception& e) {
    log_->warn("Code-switch cascade unavailable: {}", e.what());
  }
}

void DelvaNookApp::_init_diarization() {
  // Makes the check and the build one step: a second caller waits here, then finds the layer and
  // returns. shared_mutex_ is taken only to store the result, so readers are not held up by a slow
  // build.
  std::lock_guard init_lock(init_mutex_);
  if (diarization_layer()) return;
  if (!components_.make_diarization_layer) {
    log_->warn("speaker diarization component is missing; diarization disabled");
    return;
  }
  try {
    const Config c = config_->snapshot();
    auto layer = components_.make_diarization_layer(
        {c.max_speakers, c.diarization_device, c.diarization_latency_sec, c.diarization_step_sec});
    // A layer that was built but did not load is dropped. The member stays null, so a later call
    // tries again.
    if (layer && layer->is_loaded()) {
      std::lock_guard lock(shared_mutex_);
      _diarization_layer = std::move(layer);
      log_->info("Diarization layer loaded successfully");
    } else {
      log_->warn("Diarization load failed: {}", layer ? layer->load_error() : std::string("no layer was built"));
    }
  } catch (const std::exception& e) {
    log_->error("Diarization init failed: {}", e.what());
  }
}

void DelvaNookApp::_init_wakeword() {
  std::lock_guard init_lock(init_mutex_);
  auto existing = wakeword_listener();
  // A running listener keeps the settings it was started with; only a stopped one is replaced.
  if (existing && existing->is_running()) return;
  if (!components_.make_wakeword_listener) {
    log_->warn("Wake word init failed: the wake-word listener is not part of this build");
    return;
  }
  try {
    const Config c = config_->snapshot();
    WakeWordSettings settings;
    // The callback captures this, so the listener must be stopped before the app object goes away.
    settings.on_detected = [this](const std::string& name) { _on_wakeword_detected(name); };
    settings.models_dir = c.wakeword_models_dir;
    settings.threshold = c.wakeword_threshold;
    settings.cooldown_sec = c.wakeword_cooldown_sec;
    settings.device = c.audio_device();
    settings.gain = c.wakeword_gain;
    settings.consecutive_chunks = c.wakeword_consecutive_chunks;
    auto listener = components_.make_wakeword_listener(settings);
    // Thrown so that the catch below reports it like any other start failure.
    if (!listener) throw std::runtime_error("no listener was built");
    // Models load before the swap, so a failure here leaves the existing listener where it was.
    const auto [ok, error] = listener->load_models();
    if (!ok) {
      log_->warn("Wake word init failed: {}", error);
      return;
    }
    {
      std::lock_guard lock(shared_mutex_);
      // Only the exchange happens under the lock. Stopping the old listener follows outside it, so
      // the accessors are not blocked meanwhile, and before the new one starts, so the two are not
      // both started on the audio device.
      existing = std::exchange(_wakeword_listener, listener);
    }
    if (existing) existing->stop();
    listener->start({"zapis"}, false);
    log_->info("Wake word listener active (listening for 'запись')");
  } catch (const std::exception& e) {
    log_->warn("Wake word init failed: {}", e.what());
  }
}

void DelvaNookApp::_on_wakeword_toggle(bool on) {
  log_->info("Wake word {}", on ? "enabled" : "disabled");
  // Saved before anything starts, so the user's choice is kept even if the listener fails to come
  // up.
  config_->update_and_save([&](Config& c) { c.wakeword_enabled = on; });
  if (on) {
    _init_wakeword();
    return;
  }
  std::shared_ptr<WakeWordControl> listener;
  {
    std::lock_guard lock(shared_mutex_);
    // Moving out leaves the member null, so other threads stop seeing the listener before it is
    // stopped. The local copy keeps it alive until stop() returns.
    listener = std::move(_wakeword_listener);
  }
  if (listener) {
    try {
      listener->stop();
    } catch (const std::exception& e) {
      log_->warn("wake-word listener stop failed: {}", e.what());
    }
  }
}

// The pair holds a success flag and, on failure, the error text.
std::pair<bool, std::string> DelvaNookApp::_restart_app() {
  if (!components_.restart_app) return {false, "restarting the process is not available in this build"};
  return components_.restart_app();
}

void DelvaNookApp::_on_asr_backend_change(const std::string& backend) {
  // Choosing the current backend again returns here, so it does not trigger a pointless restart.
  if (config_->read([](const Config& c) { return c.asr_backend; }) == backend) return;
  log_->info("ASR backend changed to: {}", backend);
  // Must be saved before the restart below, since a new process can learn the choice only from the
  // stored settings.
  config_->update_and_save([&](Config& c) { c.asr_backend = backend; });
  // With no recogniser published there is no loaded process to replace, so the new backend can be
  // loaded in place.
  if (!transcriber()) {
    {
      std::lock_guard lock(_pipeline_lock);
      auto running = pipeline();
      // The pipeline is stopped and cleared under its lock before the load starts.
      if (running && running->is_running()) running->stop();
      set_pipeline(nullptr);
    }
    set_tray(TrayState::LOADING);
    // Runs in the background so the caller does not wait. If the first load is still going, this
    // one queues on load_mutex_ and then reads the backend just saved.
    start_background("ModelLoader", [this] { _load_model_async(); });
    return;
  }
  // Freeing one GPU model while other GPU users stay alive is not safe in the engines, so a
  // loaded process never reloads in place.
  log_->info("ASR backend change: respawning process for clean reload");
  set_tray(TrayState::LOADING);
  std::pair<bool, std::string> result;
  try {
    // A restart that throws is turned into the same failed pair as one that returns an error.
    // After either, the current recogniser stays in use while the saved backend already differs
    // from it.
    result = _restart_app();
  } catch (const std::exception& e) {
    result = {false, e.what()};
  }
  if (!result.first) {
    log_->error("process restart failed: {}", result.second);
    set_tray(TrayState::ERROR, result.second);
  }
}

void DelvaNookApp::_reload_transcriber_async() {
  try {
    set_tray(TrayState::LOADING);
    // load_model has already set the error state when it returns false, so idle is set only on
    // success and the message stays visible.
    if (load_model()) set_tray(TrayState::IDLE);
  } catch (const std::exception& e) {
    log_->error("transcriber reload failed: {}", e.what());
    set_tray(TrayState::ERROR, e.what());
  }
}

}  // namespace delvanook
