#pragma once

#include <memory>
#include <optional>

#include "app/context/components.h"
#include "app/settings/process_restart.h"

namespace delvanook {

// The program's updater: UpdateCommands over the update checker. It checks only where this
// build has a signing key and the settings name an update source; otherwise it stays absent
// and says so in the log.
std::shared_ptr<UpdaterControl> make_updater();

// What a restart of this process starts: restart_command_for (update_commands.h) with the
// installation of the running executable.
std::optional<RestartCommand> restart_command_for_this_install(const std::optional<RestartCommand>& fallback);

}  // namespace delvanook
