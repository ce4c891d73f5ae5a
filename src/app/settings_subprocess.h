#pragma once

#include <filesystem>
#include <string>

#include "app/context/components.h"

// The stand-alone settings process: only the settings window, over the configuration file,
// ending when the window closes. A running tray process takes up what it saves from the file.

namespace delvanook {

// Runs the window until it closes; returns the exit status. Needs the QApplication of the
// calling (main) thread. `services` gives the device lists and the capability probe.
int run_settings_subprocess(const SettingsWindowServices& services);

// The argument that starts a process in stand-alone settings mode.
inline constexpr const char* SETTINGS_SUBPROCESS_OPTION = "--settings-subprocess";

// Starts `executable` with the single argument "--settings-subprocess", not waiting for it (it
// is never left a zombie), and returns its pid. Throws std::runtime_error when it cannot start.
long spawn_settings_subprocess(const std::filesystem::path& executable);

}  // namespace delvanook
