#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/context/owned_threads.h"
#include "common/event.h"
#include "core/asr/recognizer.h"
#include "core/config/config.h"
#include "ports/text_inserter.h"
#include "ui/overlay.h"
#include "ui/tray.h"
#include "ui/ui_thread.h"

namespace delvanook {

class DiarizationLayerControl;
class WakeWordControl;

// The current recogniser as every group sees it: a snapshot under a lock (a running decode
// keeps its own copy alive), its kind, and the event that opens once a model is ready.
// Thread-safety: thread-safe.
class RecognizerHolder {
 public:
  // Null until a model is loaded.
  std::shared_ptr<Recognizer> current() const;
  // The recogniser and its kind ("Whisper", "Gigaam" or "Hybrid") read together.
  std::pair<std::shared_ptr<Recognizer>, std::string> current_with_kind() const;
  // Replaces the recogniser; the previous one is let go outside the lock.
  void publish(std::shared_ptr<Recognizer> recognizer, std::string kind);
  Event& loaded() { return loaded_; }
  const Event& loaded() const { return loaded_; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Recognizer> recognizer_;
  std::string kind_;
  Event loaded_;
};

// What the controller's command groups share. The shell builds it, sets the tray, overlay and
// UI dispatcher when it creates them, and outlives every group.
// Thread-safety: thread-safe; the tray, overlay and UI pointers stay valid until cleanup ends.
class AppContext {
 public:
  explicit AppContext(ConfigStore& config) : config(config) {}
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  ConfigStore& config;
  RecognizerHolder recognizer;
  // Stop triggers and loaders; begin_shutdown() marks the start of cleanup.
  OwnedThreads threads;

  Tray* tray() const { return tray_.load(); }
  void set_tray(Tray* tray) { tray_.store(tray); }
  Overlay* overlay() const { return overlay_.load(); }
  void set_overlay(Overlay* overlay) { overlay_.store(overlay); }
  UiDispatcher* ui() const { return ui_.load(); }
  void set_ui(UiDispatcher* ui) { ui_.store(ui); }

  // Shows a tray state; no tray, or a tray that throws, is not an error.
  void show_tray_state(TrayState state, const std::string& message = "");

  std::shared_ptr<TextInserter> inserter() const;
  void set_inserter(std::shared_ptr<TextInserter> inserter);
  // Null until a layer has loaded.
  std::shared_ptr<DiarizationLayerControl> diarization_layer() const;
  void set_diarization_layer(std::shared_ptr<DiarizationLayerControl> layer);
  // Null while no listener is active.
  std::shared_ptr<WakeWordControl> wakeword_listener() const;
  // Installs `listener` (may be null) and returns the one it replaces.
  std::shared_ptr<WakeWordControl> exchange_wakeword_listener(std::shared_ptr<WakeWordControl> listener);

  const Event& shutdown() const { return threads.shutdown(); }

 private:
  std::atomic<Tray*> tray_ = nullptr;
  std::atomic<Overlay*> overlay_ = nullptr;
  std::atomic<UiDispatcher*> ui_ = nullptr;
  mutable std::mutex mutex_;  // guards the three shared objects below
  std::shared_ptr<TextInserter> inserter_;
  std::shared_ptr<DiarizationLayerControl> diarization_layer_;
  std::shared_ptr<WakeWordControl> wakeword_listener_;
};

}  // namespace delvanook
