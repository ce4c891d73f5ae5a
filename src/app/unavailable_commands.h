#pragma once

#include <memory>

#include "app/context/app_context.h"
#include "common/logging.h"

namespace delvanook {

// The tray commands whose components are not part of this build yet (settings window, bug
// report). Each logs that it is not available. They become groups of their own as the
// components arrive (meetings and voice prints are in app/meetings, files in app/files).
// Callers: the tray, on the main thread. Thread-safety: thread-safe (no state).
class UnavailableCommands {
 public:
  explicit UnavailableCommands(AppContext& context) : context_(context), log_(get_logger("app")) {}

  void on_bug_report();
  void open_settings_window();

 private:
  void not_available(const char* command);

  AppContext& context_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace delvanook
