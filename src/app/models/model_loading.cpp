// Choosing, loading, warming up and replacing the recogniser; the diarization layer and the
// wake-word listener that come up after it; switching the backend at run time.
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/models/model_loading.h"
#include "core/values/recognition_values.h"
#include "common/logging.h"
#include "common/py_format.h"
#include "core/asr/transcriber.h"

namespace delvanook {

namespace {

constexpr const char* DEFAULT_GIGAAM_VARIANT = "v3-e2e-rnnt";
constexpr const char* GIGAAM_UNAVAILABLE = "GigaAM backend is not available in this build";
constexpr const char* HYBRID_UNAVAILABLE = "the hybrid Whisper + GigaAM router is not available in this build";
constexpr const char* READY_TITLE = "DelvaNook готов";
constexpr int WARMUP_SAMPLE_RATE = 16000;

// The loader and the GigaAM builder both take the variant from here, so the log and the loaded
// model agree when the setting is empty.
std::string gigaam_variant(const Config& c) { return c.gigaam_model.empty() ? DEFAULT_GIGAAM_VARIANT : c.gigaam_model; }

// Formats the hotkey for the ready toast: "ctrl+alt+r" becomes "ctrl + alt + r", and an empty
// setting reads "shift + shift".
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

ModelFactories ModelFactories::from(const AppComponents& c) {
  ModelFactories f;
  f.detect_capabilities = c.detect_capabilities;
  f.model_locator = c.model_locator;
  f.make_whisper_recognizer = c.make_whisper_recognizer;
  f.make_gigaam_recognizer = c.make_gigaam_recognizer;
  f.make_hybrid_recognizer = c.make_hybrid_recognizer;
  f.make_diarization_layer = c.make_diarization_layer;
  f.make_wakeword_listener = c.make_wakeword_listener;
  f.restart_app = c.restart_app;
  return f;
}

ModelLoading::ModelLoading(AppContext& context, ModelFactories factories, ModelLoadingHooks hooks)
    : context_(context), factories_(std::move(factories)), hooks_(std::move(hooks)), log_(get_logger("app")) {}

// The thread's function captures this, so the ModelLoading object must outlive the thread.
void ModelLoading::start_loader() {
  context_.threads.start("ModelLoader", [this] { load_model_async(); });
}

std::string ModelLoading::resolve_whisper_model() { return context_.config.read([](const Config& c) { return c.model; }); }

// Turns the configured backend into a concrete one. An explicit choice is returned as it stands;
// the automatic one is settled from the language mode and whether a GPU can be used.
AsrBackend ModelLoading::resolve_backend(const Config& c) {
  // An unknown backend text builds Whisper.
  const AsrBackend configured = c.asr_backend_value().value_or(AsrBackend::whisper);
  if (configured != AsrBackend::auto_select) return configured;
  bool gpu = false;
  // The probe runs just when the configured device is CUDA. With another device, without a probe,
  // or when the probe throws, gpu stays false and the choice is made as for a CPU machine.
  if (c.device_value() == Device::cuda && factories_.detect_capabilities) {
    try {
      gpu = factories_.detect_capabilities().has_cuda_runtime;
    } catch (const std::exception& e) {
      log_->debug("capability probe failed, counting as no GPU: {}", e.what());
    }
  }
  // The namespace must be spelled out: inside the class the bare name finds this member, which
  // hides the free function of the same name.
  const AsrBackend backend = delvanook::resolve_backend(configured, c.language_mode_value(), gpu);
  log_->info("auto-mode resolved: backend={} (gpu={}, lang={})", to_string(backend), py_bool(gpu), c.language_mode);
  return backend;
}

// Changes just the tray. A recogniser published earlier stays in the holder, so a failed load does
// not take it away.
void ModelLoading::fail_load(const std::string& message) { context_.show_tray_state(TrayState::ERROR, message); }

// Accepts a local copy first and asks for a download otherwise. On false the failure is already
// logged and shown in the tray, so callers simply return. The prefix tells the log which backend
// was being built.
bool ModelLoading::make_whisper_available(const Config& c, const char* failure_prefix) {
  const ModelLocator& m = factories_.model_locator;
  if (m.whisper_local_path && m.whisper_local_path(c.model)) return true;
  // Starts as an error, so a build without a download function takes the same failure path as a
  // failed download.
  Status result = Status::error(ErrorKind::unavailable, "the model downloader is not available in this build");
  if (m.ensure_whisper_model_available) result = m.ensure_whisper_model_available(c.model);
  if (!result.ok()) {
    log_->error("{}Whisper model download failed: {}", failure_prefix, result.message());
    fail_load(result.message());
    return false;
  }
  return true;
}

// Prefers the local path and falls back to the model name itself. Callers run
// make_whisper_available() first, so that a download has finished before the path is looked up
// again.
std::string ModelLoading::whisper_source(const std::string& model) {
  const ModelLocator& m = factories_.model_locator;
  if (m.whisper_local_path) {
    if (auto local = m.whisper_local_path(model)) return local->string();
  }
  return model;
}

// Builds and loads the GigaAM half shared by the gigaam, hybrid and cascade branches. Null means
// the failure has already been logged and shown in the tray.
std::shared_ptr<Recognizer> ModelLoading::build_gigaam(const Config& c, const char* failure_prefix) {
  const std::string variant = gigaam_variant(c);
  std::optional<std::filesystem::path> path;
  if (factories_.model_locator.gigaam_model_path) path = factories_.model_locator.gigaam_model_path(variant);
  // Holds the error for two cases at once: no factory, and a factory that returns null. A real
  // recogniser overwrites it with its own load result.
  Status result = Status::error(ErrorKind::unavailable, GIGAAM_UNAVAILABLE);
  std::shared_ptr<Recognizer> gigaam;
  if (factories_.make_gigaam_recognizer) {
    gigaam = factories_.make_gigaam_recognizer(variant, "ru", path);
    if (gigaam) result = gigaam->load_model();
  }
  if (!result.ok()) {
    log_->error("{}{}", failure_prefix, result.message());
    fail_load(result.message());
    return nullptr;
  }
  return gigaam;
}

// The result can be dropped because load_model() reports its failures to the log and the tray
// itself.
void ModelLoading::load_model_async() { load_model(); }

// Picks a backend, builds and loads it into a local, warms it up, publishes it, then brings up the
// add-ons that the config enables. A failed step in the build returns false before anything is
// published.
bool ModelLoading::load_model() {
  // One load at a time: a backend change during the first load waits for it instead of
  // building a second set of models beside it.
  std::lock_guard load_lock(load_mutex_);
  // Taken after the lock, so a load that had to wait sees the backend saved in the meantime. One
  // snapshot then serves the whole build, and a setting changed halfway cannot mix two
  // configurations.
  const Config c = context_.config.snapshot();
  const ModelLocator& m = factories_.model_locator;
  try {
    const AsrBackend backend = resolve_backend(c);
    const std::string variant = gigaam_variant(c);
    const std::string model = c.model;
    // Text for the log alone. Unlike whisper_source(), it shows the repository name when there is
    // no local copy.
    auto path_text = [&] {
      if (m.whisper_local_path) {
        if (auto local = m.whisper_local_path(model)) return local->string();
      }
      return m.whisper_repo ? m.whisper_repo(model) : model;
    };
    auto make_whisper = [&](const std::string& source) -> std::shared_ptr<Recognizer> {
      if (!factories_.make_whisper_recognizer) return nullptr;
      return factories_.make_whisper_recognizer(source, c.device_value(), c.compute_type_value());
    };
    // Folds a null recogniser, which a missing factory gives, into the same Status as a failed
    // load, so each branch needs one check.
    auto load = [](const std::shared_ptr<Recognizer>& r) -> Status {
      if (!r) return Status::error(ErrorKind::unavailable, "the Whisper recogniser is not available in this build");
      return r->load_model();
    };

    // Each branch builds into a local; the controller's recogniser is replaced only once the
    // new one has loaded and warmed up.
    std::shared_ptr<Recognizer> built;
    // Published with the recogniser, shown in the ready toast, and compared below to decide on the
    // code-switch model.
    std::string kind;
    if (backend == AsrBackend::gigaam) {
      std::optional<std::filesystem::path> path;
      if (m.gigaam_model_path) path = m.gigaam_model_path(variant);
      log_->info("Loading GigaAM model ({}){}", variant, path ? " from " + path->string() : std::string());
      built = build_gigaam(c, "Failed to load model: ");
      if (!built) return false;
      kind = "Gigaam";
    } else if (backend == AsrBackend::hybrid) {
      // The files are secured before anything is loaded, so a failed download ends the attempt
      // before an engine takes memory.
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
      if (!factories_.make_hybrid_recognizer) {
        log_->error("Hybrid: {}", HYBRID_UNAVAILABLE);
        fail_load(HYBRID_UNAVAILABLE);
        return false;
      }
      built = factories_.make_hybrid_recognizer(whisper, gigaam);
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
      // Routing is offered by Transcriber and not by the Recognizer interface, so another Whisper
      // implementation ends the cascade here with an error.
      auto* routed = dynamic_cast<Transcriber*>(whisper.get());
      if (!routed) {
        const std::string error = "this Whisper recogniser cannot route to GigaAM";
        log_->error("Cascade: {}", error);
        fail_load(error);
        return false;
      }
      // The lambda holds the GigaAM recogniser by shared_ptr, which keeps it alive as long as
      // Whisper keeps the router. A failed transcription yields a list with one empty string, not
      // an empty list.
      routed->set_gigaam_router(
          [gigaam](std::span<const float> audio) {
            const TranscriptionResult r = gigaam->transcribe(audio);
            return std::vector<std::string>{r.success ? r.text : std::string()};
          },
          c.gigaam_router_threshold);
      built = whisper;
      // The cascade is published as plain "Whisper", since the object is the Whisper recogniser
      // with a router attached. It therefore also qualifies for the code-switch model below.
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
    // Done before publishing, so the slow first passes fall on silence and not on the user's first
    // dictation. Standard exceptions inside are logged there and do not fail the load.
    warm_up(*built, c);
    // Publish first, then set the event: whoever wakes on loaded() must find the recogniser in the
    // holder.
    context_.recognizer.publish(built, kind);
    context_.recognizer.loaded().set();
    context_.show_tray_state(TrayState::IDLE);
    // Must follow publish(), because the toast reads the kind and the GPU state back from the
    // holder.
    if (c.notifications) notify_ready(c);
    // The add-ons come after the tray has gone idle, so they do not delay the ready state, and
    // their own load failures are logged without failing this load. "Gigaam" and "Hybrid" skip the
    // code-switch model.
    if (c.codeswitch_cascade_enabled && kind == "Whisper") load_codeswitch_model(c);
    // Both set-up calls take init_mutex_ while load_mutex_ is held. Code that holds init_mutex_
    // must not start a load, or the two locks could deadlock.
    if (c.diarization_enabled) init_diarization();
    if (c.wakeword_enabled) init_wakeword();
    return true;
  } catch (const std::exception& e) {
    log_->error("Failed to load model: {}", e.what());
    fail_load(e.what());
    return false;
  }
}

// Runs the recogniser on silence and drops the results. With a GPU that is three lengths plus the
// streaming pass, 4 passes in all; on the CPU it is 1 plus 1.
void ModelLoading::warm_up(Recognizer& recognizer, const Config& c) {
  const auto started = std::chrono::steady_clock::now();
  try {
    const bool gpu = recognizer.is_using_gpu();
    const QualityMode quality = gpu ? QualityMode::fast : QualityMode::cpu_fast;
    // The engine allocates per input size, so the GPU warms the lengths dictation meets.
    const std::vector<int> seconds = gpu ? std::vector<int>{1, 5, 10} : std::vector<int>{1};
    int passes = 0;
    for (int s : seconds) {
      // The length is seconds times sample rate: 5 s gives 80000 zero samples.
      const std::vector<float> silence(static_cast<std::size_t>(s) * WARMUP_SAMPLE_RATE, 0.0f);
      recognizer.transcribe(silence, std::string("ru"), Task::transcribe, false, quality);
      ++passes;
    }
    // Has its own try so that a failure here still leaves the timing line below, for example with
    // 3 passes instead of 4 on a GPU.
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

void ModelLoading::notify_ready(const Config& c) {
  try {
    std::string kind;
    bool gpu = false;
    {
      const auto [recognizer, recognizer_kind] = context_.recognizer.current_with_kind();
      kind = recognizer_kind;
      // An empty holder counts as CPU instead of being dereferenced.
      gpu = recognizer && recognizer->is_using_gpu();
    }
    const std::string body = "Нажмите " + spaced_hotkey(c.hotkey) + " для записи. Backend: " + kind + " (" +
                             (gpu ? "GPU" : "CPU") + ").";
    // The tray may be absent, in which case the toast is skipped.
    if (Tray* tray = context_.tray()) tray->notify(READY_TITLE, body);
  } catch (const std::exception& e) {
    log_->warn("ready-toast notification failed: {}", e.what());
  }
}

// Adds a second model to the recogniser that was just published, so it must run after publish().
// Failures end as warnings and leave dictation with the main model.
void ModelLoading::load_codeswitch_model(const Config& c) {
  const ModelLocator& m = factories_.model_locator;
  const std::string name = c.codeswitch_cascade_model.empty() ? "large-v3-turbo-russian-codeswitch"
                                                              : c.codeswitch_cascade_model;
  // The source is chosen in the order local path, repository name, bare model name. An empty
  // repository name also leaves the bare name in place.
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
    auto* whisper = dynamic_cast<Transcriber*>(context_.recognizer.current().get());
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

// Sets the layer up once: when the context already has one, the call returns, so changed speaker
// or latency settings do not rebuild it.
void ModelLoading::init_diarization() {
  std::lock_guard init_lock(init_mutex_);
  if (context_.diarization_layer()) return;
  if (!factories_.make_diarization_layer) {
    log_->warn("speaker diarization component is missing; diarization disabled");
    return;
  }
  try {
    const Config c = context_.config.snapshot();
    // The values are matched by position, so their order here has to follow the factory's
    // parameter.
    auto layer = factories_.make_diarization_layer(
        {c.max_speakers, c.diarization_device, c.diarization_latency_sec, c.diarization_step_sec});
    // A layer that failed to load is not stored, which leaves the slot empty and lets a later call
    // try again.
    if (layer && layer->is_loaded()) {
      context_.set_diarization_layer(std::move(layer));
      log_->info("Diarization layer loaded successfully");
    } else {
      log_->warn("Diarization load failed: {}", layer ? layer->load_error() : std::string("no layer was built"));
    }
  } catch (const std::exception& e) {
    log_->error("Diarization init failed: {}", e.what());
  }
}

// Returns early for a running listener, while one that exists but has stopped is replaced. Called
// at the end of a load and when the user switches the wake word on.
void ModelLoading::init_wakeword() {
  std::lock_guard init_lock(init_mutex_);
  auto existing = context_.wakeword_listener();
  if (existing && existing->is_running()) return;
  if (!factories_.make_wakeword_listener) {
    log_->warn("Wake word init failed: the wake-word listener is not part of this build");
    return;
  }
  try {
    const Config c = context_.config.snapshot();
    WakeWordSettings settings;
    settings.on_detected = hooks_.on_wakeword_detected;
    settings.models_dir = c.wakeword_models_dir;
    settings.threshold = c.wakeword_threshold;
    settings.cooldown_sec = c.wakeword_cooldown_sec;
    settings.device = c.audio_device();
    settings.gain = c.wakeword_gain;
    settings.consecutive_chunks = c.wakeword_consecutive_chunks;
    auto listener = factories_.make_wakeword_listener(settings);
    // Caught below, so a null listener ends in the same warning as an exception from the factory.
    if (!listener) throw std::runtime_error("no listener was built");
    const Status loaded = listener->load_models();
    if (!loaded.ok()) {
      log_->warn("Wake word init failed: {}", loaded.message());
      return;
    }
    // The swap waits until the new models have loaded, so a failed load leaves the old listener in
    // place. The old one is stopped before the new one starts, so that the two do not listen
    // together.
    existing = context_.exchange_wakeword_listener(listener);
    if (existing) existing->stop();
    listener->start({"zapis"}, false);
    log_->info("Wake word listener active (listening for 'запись')");
  } catch (const std::exception& e) {
    log_->warn("Wake word init failed: {}", e.what());
  }
}

// Saves the choice first, then acts on it. Switching on reuses init_wakeword(), which does nothing
// if a listener is already running.
void ModelLoading::on_wakeword_toggle(bool on) {
  log_->info("Wake word {}", on ? "enabled" : "disabled");
  context_.config.update_and_save([&](Config& c) { c.wakeword_enabled = on; });
  if (on) {
    init_wakeword();
    return;
  }
  // Taken out of the context before it is stopped, so nobody fetches a listener that is shutting
  // down. If stop() throws, the slot is already empty and the setting stays off.
  std::shared_ptr<WakeWordControl> listener = context_.exchange_wakeword_listener(nullptr);
  if (listener) {
    try {
      listener->stop();
    } catch (const std::exception& e) {
      log_->warn("wake-word listener stop failed: {}", e.what());
    }
  }
}

Status ModelLoading::restart_app() {
  if (!factories_.restart_app)
    return Status::error(ErrorKind::unavailable, "restarting the process is not available in this build");
  return factories_.restart_app();
}

// Choosing the current backend again does nothing. Otherwise the way forward depends on whether a
// recogniser is published: without one a load starts in this process, with one the process is
// restarted.
void ModelLoading::on_asr_backend_change(const std::string& backend) {
  if (context_.config.read([](const Config& c) { return c.asr_backend; }) == backend) return;
  log_->info("ASR backend changed to: {}", backend);
  // Saved before either path: the loader takes its snapshot from the config, and a restart keeps
  // nothing that is held in memory alone.
  context_.config.update_and_save([&](Config& c) { c.asr_backend = backend; });
  // Also true while the first load is still running. The new loader thread then waits on
  // load_mutex_ and afterwards loads the backend chosen here.
  if (!context_.recognizer.current()) {
    if (hooks_.drop_pipeline) hooks_.drop_pipeline();
    context_.show_tray_state(TrayState::LOADING);
    start_loader();
    return;
  }
  // Freeing one GPU model while other GPU users stay alive is not safe in the engines, so a
  // loaded process never reloads in place.
  log_->info("ASR backend change: respawning process for clean reload");
  context_.show_tray_state(TrayState::LOADING);
  Status result;
  // An exception is turned into a Status so that both kinds of failure reach the single check
  // below, which moves the tray from LOADING to ERROR.
  try {
    result = restart_app();
  } catch (const std::exception& e) {
    result = Status::error(ErrorKind::failed, e.what());
  }
  if (!result.ok()) {
    log_->error("process restart failed: {}", result.message());
    context_.show_tray_state(TrayState::ERROR, result.message());
  }
}

// Loads again on the calling thread. When load_model() returns false it has set the error state
// itself, so the tray is left alone; the catch covers what is thrown outside its own try, such as
// by the config snapshot.
void ModelLoading::reload_transcriber_async() {
  try {
    context_.show_tray_state(TrayState::LOADING);
    if (load_model()) context_.show_tray_state(TrayState::IDLE);
  } catch (const std::exception& e) {
    log_->error("transcriber reload failed: {}", e.what());
    context_.show_tray_state(TrayState::ERROR, e.what());
  }
}

}  // namespace delvanook
