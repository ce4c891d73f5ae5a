#pragma once

#include <string>
#include <vector>

#include "platform/mac/mac_system_api.h"

// The two start-up steps of the macOS pack, run on the main thread before any adapter is bound:
// priming the keyboard-layout services (macOS aborts a process that first touches them from a
// background thread, which the keyboard handling would do) and one pass that checks and requests
// the microphone, input-monitoring and accessibility permissions.

namespace delvanook {

// Queries the keyboard input source once on this (the main) thread.
void prime_mac_keyboard_layout(MacSystemApi& api);

// Checks each permission, asks for the missing ones, opens their privacy panels and shows one
// banner naming what is still missing. Returns the missing names ("Microphone",
// "Input Monitoring", "Accessibility"). Each probe is guarded on its own.
std::vector<std::string> run_mac_permission_pass(MacSystemApi& api);

// The AppleScript of the banner that names the missing permissions.
std::string mac_permission_banner_script(const std::vector<std::string>& missing);

}  // namespace delvanook
