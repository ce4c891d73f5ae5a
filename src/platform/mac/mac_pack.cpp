/*
 * Runs the optional start-up steps and then binds the macOS adapters to the port registry. Six of
 * the eight adapters share the given system API object; the console and power adapters take none.
 */
#include "platform/mac/mac_pack.h"

#include "common/logging.h"
#include "platform/mac/mac_permissions.h"
#include "platform/mac/mac_system_adapters.h"
#include "platform/mac/mac_update_applier.h"
#include "ports/registry.h"

namespace delvanook::mac_pack {

void register_system_ports(std::shared_ptr<MacSystemApi> api, std::vector<std::string> helper_command,
                           bool startup_steps) {
  // The list of missing permissions is dropped here, so the adapters are bound whether or not the
  // user has granted them.
  if (startup_steps) {
    prime_mac_keyboard_layout(*api);
    run_mac_permission_pass(*api);
  }
  register_autostart_manager(std::make_shared<MacAutostartManager>(api));
  register_console_attacher(std::make_shared<MacConsoleAttacher>());
  register_native_dialog(std::make_shared<MacNativeDialog>(api));
  register_hardware_id_provider(std::make_shared<MacHardwareIdProvider>(api));
  register_locale_provider(std::make_shared<MacLocaleProvider>(api));
  register_paths(std::make_shared<MacAppPaths>(api));
  register_power_hint(std::make_shared<MacNoopPower>());
  register_update_applier(std::make_shared<MacUpdateApplier>(api, std::move(helper_command)));
  get_logger("platform")->info("mac_pack.register_system_ports: 8 macOS system adapters bound");
}

}  // namespace delvanook::mac_pack
