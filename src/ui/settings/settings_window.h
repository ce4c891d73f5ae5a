#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/settings/settings_model.h"

class QWidget;

// The settings window: nine pages behind a two-row bar of page buttons, drawn from the
// SettingsModel's control list, with Save, Cancel, Reset and the folder buttons at the bottom.

namespace delvanook {

// What opening the window needs.
struct SettingsWindowRequest {
  // The shared record as it is now (the window edits a copy).
  Config record;
  SettingsEnvironment environment;
  SettingsCallbacks callbacks;
  // Writes a saved record (see SettingsCommit).
  SettingsCommit commit;
  // Called once when the window has closed, by any way.
  std::function<void()> on_closed;
};

// Opens the window as a modal child of `root` (null = a top-level window), 820 x 640, at
// least 760 x 580, centred; when one is already open it is raised and focused instead and
// the request is dropped. Returns the window.
// Thread-safety: the thread that owns the QApplication only.
QWidget* open_settings(QWidget* root, SettingsWindowRequest request);

// The open window, or null. Same thread as open_settings.
QWidget* current_settings_window();

// The model behind the open window, or null (for tests). Same thread as open_settings.
SettingsModel* current_settings_model();

// Shows the page with this index (0..8) of the open window; false when there is none.
bool show_settings_page(int index);

}  // namespace delvanook
