#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ports/app_paths.h"
#include "ports/audio_hotplug_monitor.h"
#include "ports/autostart_manager.h"
#include "ports/console_attacher.h"
#include "ports/hardware_id_provider.h"
#include "ports/locale_provider.h"
#include "ports/loopback_capture.h"
#include "ports/native_dialog.h"
#include "ports/power_hint.h"
#include "ports/text_inserter.h"
#include "ports/update_applier.h"

// The process-wide registry: one slot per port, bound by init_platform() at start-up.
// Thread-safety: every function may be called from any thread. Each slot is guarded on its
// own, so a late rebinding is safe; a caller that already obtained an adapter keeps the old
// one alive through its shared_ptr.

namespace delvanook {

// Thrown when a port is obtained before anything was bound to it. Early callers catch
// exactly this type to take their fallback.
class PortNotBoundError : public std::runtime_error {
 public:
  explicit PortNotBoundError(std::string port);
  // The port's name as installed_adapters() spells it, e.g. "AppPaths".
  const std::string& port() const noexcept { return port_; }

 private:
  std::string port_;
};

// Port names in registry order.
inline constexpr const char* PORT_NAMES[] = {
    "TextInserter",       "AutostartManager", "LoopbackCapture", "AudioHotplugMonitor",
    "HardwareIdProvider", "LocaleProvider",   "PowerHint",       "NativeDialog",
    "AppPaths",           "ConsoleAttacher",  "UpdateApplier",
};

// Text of an empty slot in installed_adapters().
inline constexpr const char* UNREGISTERED = "<unregistered>";

// Bind operations store the adapter, replacing the previous one, without any check
// (binding nullptr empties the slot).
void register_text_inserter(std::shared_ptr<TextInserter> adapter);
void register_autostart_manager(std::shared_ptr<AutostartManager> adapter);
void register_loopback_capture(std::shared_ptr<LoopbackCapture> adapter);
void register_audio_hotplug_monitor(std::shared_ptr<AudioHotplugMonitor> adapter);
void register_hardware_id_provider(std::shared_ptr<HardwareIdProvider> adapter);
void register_locale_provider(std::shared_ptr<LocaleProvider> adapter);
void register_power_hint(std::shared_ptr<PowerHint> adapter);
void register_native_dialog(std::shared_ptr<NativeDialog> adapter);
void register_paths(std::shared_ptr<AppPaths> adapter);
void register_console_attacher(std::shared_ptr<ConsoleAttacher> adapter);
void register_update_applier(std::shared_ptr<UpdateApplier> adapter);

// Obtain operations return the bound adapter (never null) or throw PortNotBoundError.
std::shared_ptr<TextInserter> get_text_inserter();
std::shared_ptr<AutostartManager> get_autostart_manager();
std::shared_ptr<LoopbackCapture> get_loopback_capture();
std::shared_ptr<AudioHotplugMonitor> get_audio_hotplug_monitor();
std::shared_ptr<HardwareIdProvider> get_hardware_id_provider();
std::shared_ptr<LocaleProvider> get_locale_provider();
std::shared_ptr<PowerHint> get_power_hint();
std::shared_ptr<NativeDialog> get_native_dialog();
std::shared_ptr<AppPaths> get_paths();
std::shared_ptr<ConsoleAttacher> get_console_attacher();
std::shared_ptr<UpdateApplier> get_update_applier();

// (port name, adapter name) for each port in PORT_NAMES order; UNREGISTERED for an empty slot.
std::vector<std::pair<std::string, std::string>> installed_adapters();

namespace detail {
// Empties every slot. For tests only: the program never unbinds a port.
void reset_registry_for_tests();
}  // namespace detail

}  // namespace delvanook
