#pragma once

#include <string_view>

#include "core/config/config.h"
#include "ports/native_dialog.h"

namespace delvanook {

// The first-start walk-through of the three macOS privacy permissions: one yes/no question
// each (Microphone, Accessibility, Screen Recording); "yes" opens that System Settings panel.
// The answers are not checked against the system: a missing permission shows where it is used.
// Thread-safety: call from the main thread at start-up.
void run_onboarding(NativeDialog& dialog);

// Runs the walk-through once on macOS (`platform_kind` "mac") and records that it ran in the
// settings; elsewhere, or once recorded, does nothing.
void maybe_run_onboarding(ConfigStore& config, std::string_view platform_kind);

}  // namespace delvanook
