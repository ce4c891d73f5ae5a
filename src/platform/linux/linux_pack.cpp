#include "platform/linux/linux_pack.h"

#include <cstdlib>
#include <memory>

#include "common/logging.h"
#include "platform/linux/linux_hardware_id.h"
#include "platform/linux/linux_locale.h"
#include "platform/linux/linux_noop_ports.h"
#include "platform/linux/login_inhibit_power.h"
#include "platform/linux/pulse_hotplug.h"
#include "platform/linux/pulse_loopback.h"
#include "platform/linux/qt_native_dialog.h"
#include "platform/linux/xdg_autostart.h"
#include "infra/update/side_by_side.h"
#include "infra/update/side_by_side_update_applier.h"
#include "ports/registry.h"

namespace delvanook::linux_pack {

std::shared_ptr<UpdateApplier> update_applier_for(const Result<std::filesystem::path>& install_root) {
  if (install_root.ok() && detect_install_layout(*install_root).kind == LayoutKind::SIDE_BY_SIDE) {
    SideBySideApplierOptions options;
    options.exit_process = [] {
      // The restart helper waits for this process: end it now, without exit hooks.
      try {
        shutdown_logging();
      } catch (...) {
      }
      std::_Exit(0);
    };
    return std::make_shared<SideBySideUpdateApplier>(*install_root, std::move(options));
  }
  return std::make_shared<LinuxUpdateApplier>();
}

void register_system_ports(const reference::PackOptions& options) {
  // The paths stay the reference pack's in either mode: its persistent layout already is the
  // XDG one, and a temporary root must not be replaced behind a test's back.
  (void)options;
  register_autostart_manager(std::make_shared<LinuxAutostartManager>());
  register_loopback_capture(std::make_shared<PulseLoopbackCapture>());
  register_audio_hotplug_monitor(std::make_shared<PulseHotplugMonitor>());
  register_hardware_id_provider(std::make_shared<LinuxHardwareIdProvider>());
  register_locale_provider(std::make_shared<LinuxLocaleProvider>());
  register_power_hint(std::make_shared<LoginInhibitPower>());
  register_native_dialog(std::make_shared<QtNativeDialog>());
  register_console_attacher(std::make_shared<LinuxConsoleAttacher>());
  register_update_applier(update_applier_for(resolve_install_root()));
  get_logger("platform")->info("linux_pack.register_system_ports: 9 Linux system adapters bound");
}

}  // namespace delvanook::linux_pack
