#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/mac/mac_system_api.h"

namespace delvanook::mac_pack {

// The macOS pack's start-up steps and system ports, in the order the pack needs them on the main
// thread: the keyboard-layout priming, the permission pass, then the seven small adapters and the
// update applier (its swap helper started as `helper_command`). The text inserter, the audio
// adapters and the hotkey listener are bound by their own modules. Without `startup_steps` the
// priming and the permission pass are left out (a process that records, hooks and pastes nothing).
void register_system_ports(std::shared_ptr<MacSystemApi> api, std::vector<std::string> helper_command,
                           bool startup_steps = true);

}  // namespace delvanook::mac_pack
