#pragma once

#include <filesystem>
#include <memory>

#include "common/status.h"
#include "platform/reference/reference_pack.h"
#include "ports/update_applier.h"

// The Linux desktop's system ports: sound-server loopback and device events, XDG autostart,
// the machine identifier, the locale environment, the login manager's inhibitor, Qt dialogs,
// and the console and updater ports that have nothing to do here.

namespace delvanook::linux_pack {

// Binds fresh Linux adapters to the AutostartManager, LoopbackCapture, AudioHotplugMonitor,
// HardwareIdProvider, LocaleProvider, PowerHint, NativeDialog, ConsoleAttacher and
// UpdateApplier ports, over whatever they held. The text inserter and the paths are left to
// the caller: the paths are the reference pack's, bound by reference::register_all with the
// same `options` beforehand. Logs which adapters it bound. Call on the main thread.
void register_system_ports(const reference::PackOptions& options = {});

// The update applier of a program whose installation folder is `install_root`: one that
// stages into and switches the folder when it is a side-by-side installation, otherwise the
// stand-in that leaves updates to the package manager (a build tree, a system package).
std::shared_ptr<UpdateApplier> update_applier_for(const Result<std::filesystem::path>& install_root);

}  // namespace delvanook::linux_pack
