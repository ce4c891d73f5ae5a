#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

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
};

// The real hooks in macOS builds; empty elsewhere.
MacSystemHooks system_mac_hooks();

// For the "mac" kind: binds the device-polling hot-plug monitor over `audio` into the port
// registry, and gives `components` the Finder hooks and the settings window in a process of its
// own (from `mac_system`, called only then). Other kinds: nothing changes. Main thread.
void apply_platform_components(AppComponents& components, std::string_view platform_kind,
                               const std::shared_ptr<AudioDevices>& audio,
                               const std::function<MacSystemHooks()>& mac_system);

}  // namespace delvanook
