#pragma once

#include <string>

#include "app/context/components.h"

// The stand-alone settings process: only the settings window, over the configuration file,
// ending when the window closes. A running tray process takes up what it saves from the file.

namespace delvanook {

// Runs the window until it closes; returns the exit status. Needs the QApplication of the
// calling (main) thread. `services` gives the device lists and the capability probe.
int run_settings_subprocess(const SettingsWindowServices& services);

}  // namespace delvanook
