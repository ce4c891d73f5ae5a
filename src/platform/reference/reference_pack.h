#pragma once

#include <memory>

#include "platform/reference/fake_autostart.h"
#include "platform/reference/fixed_hardware_id.h"
#include "platform/reference/fixed_locale.h"
#include "platform/reference/in_memory_inserter.h"
#include "platform/reference/manual_hotplug.h"
#include "platform/reference/noop_console.h"
#include "platform/reference/noop_power.h"
#include "platform/reference/noop_update_applier.h"
#include "platform/reference/recording_dialog.h"
#include "platform/reference/silent_loopback.h"
#include "platform/reference/tmp_paths.h"

// The reference pack: in-memory adapters that touch no system service. Each accessor returns
// the process-wide instance, created on first use, so that code binding the pack can preset
// answers and inspect what happened. The instances keep their state across re-binding.
// Thread-safety: the accessors and register_all may be called from any thread.

namespace delvanook::reference {

struct PackOptions {
  // PATHS keeps files across runs (see persistent_path_layout()) instead of using a private
  // temporary root; the program asks for this, tests do not.
  bool persistent_paths = false;
};

std::shared_ptr<InMemoryInserter> TEXT_INSERTER();
std::shared_ptr<FakeAutostart> AUTOSTART();
std::shared_ptr<SilentLoopback> LOOPBACK();
std::shared_ptr<ManualHotplug> HOTPLUG();
std::shared_ptr<FixedHardwareId> HARDWARE_ID();
std::shared_ptr<FixedLocale> LOCALE();
std::shared_ptr<NoopPower> POWER();
std::shared_ptr<RecordingDialog> DIALOG();
// In temporary mode (the default) its root is made when it is first needed. register_all
// switches the mode; on a switch the instance is replaced (holders of the old one keep it).
std::shared_ptr<TmpPaths> PATHS();
std::shared_ptr<NoopConsole> CONSOLE();
std::shared_ptr<NoopUpdateApplier> UPDATE_APPLIER();

// Binds the eleven instances in port order. Logs nothing.
void register_all(const PackOptions& options = {});

}  // namespace delvanook::reference
