/*
 * Binds the Windows implementations to the application's ports in one call.
 */
#include "platform/win/win_pack.h"

#include "common/logging.h"
#include "platform/win/win_system_adapters.h"
#include "platform/win/win_text_inserter.h"
#include "ports/registry.h"

namespace delvanook::win_pack {

// Seven adapters share the one system object, each holding a reference to it, while the input
// object is moved because only the text inserter takes it. The number in the log message is
// written by hand and must follow any change to this list.
void register_ports(std::shared_ptr<WinSystemApi> system, std::shared_ptr<WinInputApi> input) {
  register_power_hint(std::make_shared<WinEcoQoSPower>(system));
  register_paths(std::make_shared<WinAppPaths>(system));
  register_console_attacher(std::make_shared<WinConsoleAttacher>(system));
  register_locale_provider(std::make_shared<WinLocaleProvider>(system));
  register_hardware_id_provider(std::make_shared<WinHardwareIdProvider>(system));
  register_native_dialog(std::make_shared<WinNativeDialog>(system));
  register_autostart_manager(std::make_shared<WinAutostartManager>(system));
  register_text_inserter(std::make_shared<WinTextInserter>(std::move(input)));
  get_logger("platform")->info(
      "win_pack.register_ports: 8 Windows adapters bound (audio and update applier: reference pack)");
}

}  // namespace delvanook::win_pack
