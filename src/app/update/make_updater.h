#pragma once

#include <memory>
#include <optional>

#include "app/context/components.h"
#include "app/settings/process_restart.h"

namespace delvanook {

// The program's updater: UpdateCommands over the update checker. Absent (and saying so in the
// log) when the settings name no update source; a build without a signing key refuses each
// check with a message in the settings window's status line.
std::shared_ptr<UpdaterControl> make_updater();

// What a restart of this process starts: restart_command_for (update_commands.h) with the
// installation of the running executable.
std::optional<RestartCommand> restart_command_for_this_install(const std::optional<RestartCommand>& fallback);

}  // namespace delvanook
