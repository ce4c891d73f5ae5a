#pragma once

#include <memory>

#include "app/context/app_context.h"
#include "common/logging.h"

namespace delvanook {

// The tray commands whose components are not part of this build yet (meetings, voice prints,
// files). Each logs that it is not available; a command that
// would have changed a tray check mark takes it back. They become groups of their own as the
// components arrive.
// Callers: the tray, on the main thread. Thread-safety: thread-safe (no state).
class UnavailableCommands {
 public:
  explicit UnavailableCommands(AppContext& context) : context_(context), log_(get_logger("app")) {}

  void on_meeting_toggle(bool on);
  void on_enroll_voice();
  void on_voice_list();
  void on_voice_correct_last();
  void on_voice_export();
  void on_voice_import();
  void on_transcribe_file();

 private:
  void not_available(const char* command);

  AppContext& context_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace delvanook
