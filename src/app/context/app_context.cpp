/*
 * Holds the locked accessors through which the command groups share the current recogniser, text
 * inserter, diarization layer and wake-word listener. Readers receive their own shared pointer, so
 * an object stays alive while in use even if another thread replaces it.
 */
#include "app/context/app_context.h"

#include <exception>

#include "common/logging.h"

namespace delvanook {

std::shared_ptr<Recognizer> RecognizerHolder::current() const {
  std::lock_guard lock(mutex_);
  return recognizer_;
}

// One lock covers both reads, so during a change from "Whisper" to "Hybrid" a caller gets the old
// pair or the new one, never a mixture.
std::pair<std::shared_ptr<Recognizer>, std::string> RecognizerHolder::current_with_kind() const {
  std::lock_guard lock(mutex_);
  return {recognizer_, kind_};
}

void RecognizerHolder::publish(std::shared_ptr<Recognizer> recognizer, std::string kind) {
  // Declared outside the inner block so that it is destroyed after the lock is released.
  // Publishing does not open the loaded event; that is a separate step.
  std::shared_ptr<Recognizer> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(recognizer_, std::move(recognizer));
    kind_ = std::move(kind);
  }
}

void AppContext::show_tray_state(TrayState state, const std::string& message) {
  // Loaded once, so the null check and the call use the same pointer.
  Tray* t = tray();
  if (!t) return;
  try {
    t->set_state(state, message);
  } catch (const std::exception& e) {
    get_logger("app")->debug("tray set_state failed: {}", e.what());
  }
}

std::shared_ptr<TextInserter> AppContext::inserter() const {
  std::lock_guard lock(mutex_);
  return inserter_;
}

void AppContext::set_inserter(std::shared_ptr<TextInserter> inserter) {
  std::lock_guard lock(mutex_);
  inserter_ = std::move(inserter);
}

std::shared_ptr<DiarizationLayerControl> AppContext::diarization_layer() const {
  std::lock_guard lock(mutex_);
  return diarization_layer_;
}

void AppContext::set_diarization_layer(std::shared_ptr<DiarizationLayerControl> layer) {
  std::lock_guard lock(mutex_);
  diarization_layer_ = std::move(layer);
}

std::shared_ptr<WakeWordControl> AppContext::wakeword_listener() const {
  std::lock_guard lock(mutex_);
  return wakeword_listener_;
}

std::shared_ptr<WakeWordControl> AppContext::exchange_wakeword_listener(std::shared_ptr<WakeWordControl> listener) {
  std::lock_guard lock(mutex_);
  // With A installed, passing B returns A, and passing null then returns B. Each replaced listener
  // goes to exactly one caller.
  return std::exchange(wakeword_listener_, std::move(listener));
}

}  // namespace delvanook
