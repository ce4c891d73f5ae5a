#include "app/platform_components.h"

#include "app/files/file_commands.h"
#include "app/settings_subprocess.h"
#include "common/logging.h"
#include "platform/mac/mac_finder.h"
#include "platform/platform_audio.h"
#include "platform/platform_factory.h"
#include "ports/registry.h"

namespace delvanook {

MacSystemHooks system_mac_hooks() {
  MacSystemHooks hooks;
#if defined(__APPLE__)
  auto system = make_system_mac_api();
  hooks.executable = system->executable_path();
  hooks.finder = make_system_mac_finder_api(system);
  hooks.choose_file = [](const std::string& title, const FileTypes& types) { return mac::ask_open_file(title, types); };
#endif
  return hooks;
}

void apply_platform_components(AppComponents& components, std::string_view platform_kind,
                               const std::shared_ptr<AudioDevices>& audio,
                               const std::function<MacSystemHooks()>& mac_system) {
  if (platform_kind != PLATFORM_MAC) return;
  auto log = get_logger("platform");
  // Device polling needs the device layer, which exists only now: it replaces the pack's stand-in.
  if (auto monitor = make_device_layer_hotplug_monitor(platform_kind, audio)) {
    register_audio_hotplug_monitor(monitor);
    log->info("audio hotplug: {} bound", monitor->adapter_name());
  }
  const MacSystemHooks hooks = mac_system ? mac_system() : MacSystemHooks{};
  components.mac_finder = hooks.finder;
  if (hooks.choose_file)
    components.file_services.choose_file_blocking = [choose = hooks.choose_file](const std::string& title) {
      return choose(title, file_picker_types());
    };
  // The tray process cannot host the settings window on macOS: it opens in a process of its own.
  if (!hooks.executable.empty())
    components.spawn_settings_process = [executable = hooks.executable] {
      return spawn_settings_subprocess(executable);
    };
}

}  // namespace delvanook
