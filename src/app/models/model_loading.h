#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/context/app_context.h"
#include "app/context/components.h"
#include "common/logging.h"
#include "common/status.h"

namespace delvanook {

// What model loading builds recognisers and add-ons from; empty members mean "not in this build".
struct ModelFactories {
  // Runtime capabilities for the "auto" backend; may throw.
  std::function<Capabilities()> detect_capabilities;
  ModelLocator model_locator;
  WhisperRecognizerFactory make_whisper_recognizer;
  GigaamRecognizerFactory make_gigaam_recognizer;
  HybridRecognizerFactory make_hybrid_recognizer;
  DiarizationLayerFactory make_diarization_layer;
  WakeWordListenerFactory make_wakeword_listener;
  std::function<Status()> restart_app;

  // The members of `components` that model loading uses.
  static ModelFactories from(const AppComponents& components);
};

// Callbacks into other groups, wired by the shell.
struct ModelLoadingHooks {
  // A wake-word detection (the listener's thread).
  std::function<void(const std::string&)> on_wakeword_detected;
  // Stops and forgets a running dictation pipeline.
  std::function<void()> drop_pipeline;
};

// Choosing, loading, warming up and publishing the recogniser (into the context's holder),
// the code-switch model, the diarization layer and the wake-word listener that come up after
// it, and switching the backend or the wake word at run time.
// Callers: loads run on owned "ModelLoader" threads; the tray commands arrive on the main
// thread. Thread-safety: thread-safe. load_mutex_ lets one load run at a time; init_mutex_
// one diarization or wake-word set-up at a time.
class ModelLoading {
 public:
  ModelLoading(AppContext& context, ModelFactories factories, ModelLoadingHooks hooks);
  ModelLoading(const ModelLoading&) = delete;
  ModelLoading& operator=(const ModelLoading&) = delete;

  // Starts load_model_async() on an owned thread (nothing once shutdown began).
  void start_loader();
  void load_model_async();
  void reload_transcriber_async();
  std::string resolve_whisper_model();
  void init_diarization();
  void init_wakeword();
  void on_asr_backend_change(const std::string& backend);
  void on_wakeword_toggle(bool on);
  Status restart_app();

 private:
  bool load_model();
  AsrBackend resolve_backend(const Config& c);
  bool make_whisper_available(const Config& c, const char* failure_prefix);
  std::string whisper_source(const std::string& model);
  std::shared_ptr<Recognizer> build_gigaam(const Config& c, const char* failure_prefix);
  void warm_up(Recognizer& recognizer, const Config& c);
  void notify_ready(const Config& c);
  void load_codeswitch_model(const Config& c);
  void fail_load(const std::string& message);

  AppContext& context_;
  ModelFactories factories_;
  ModelLoadingHooks hooks_;
  std::shared_ptr<spdlog::logger> log_;
  std::mutex load_mutex_;
  std::mutex init_mutex_;
};

}  // namespace delvanook
