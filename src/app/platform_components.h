#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/context/components.h"
#include "infra/audio/audio_devices.h"

// The collaborators that differ by platform pack beyond the port registry, chosen by the pack's
// kind so that the choice runs (and is tested) the same on every system.

namespace delvanook {

class MacFinderApi;

// What the macOS system gives the components (the real hooks in macOS builds).
struct MacSystemHooks {
  // The Finder hooks of start-up; null = none.
  std::shared_ptr<MacFinderApi> finder;
  // This program's executable, started again for the stand-alone settings window; empty = none.
  std::filesystem::path executable;
  // The system open panel with (label, patterns) filters; blocks its caller, never the main
  // thread. Empty = none.
  std::function<std::optional<std::filesystem::path>(const std::string& title,
                                                     const std::vector<std::pair<std::string, std::string>>& types)>
      choose_file;
};

// The real hooks in macOS builds; empty elsewhere.
MacSystemHooks system_mac_hooks();

// For the "mac" kind: binds the device-polling hot-plug monitor over `audio` into the port
// registry, and gives `components` the Finder hooks, the system open panel for the tray's file
// picker and the settings window in a process of its own (from `mac_system`, called only then). Other kinds: nothing changes. Main thread.
void apply_platform_components(AppComponents& components, std::string_view platform_kind,
                               const std::shared_ptr<AudioDevices>& audio,
                               const std::function<MacSystemHooks()>& mac_system);

}  // namespace delvanook
