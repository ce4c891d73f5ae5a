#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/audio/audio_devices.h"
#include "ports/audio_hotplug_monitor.h"

namespace delvanook {

// The capture rules of a platform pack: "win" -> Windows, "mac" -> macOS,
// anything else -> the generic rules (Linux and every other system).
std::shared_ptr<const CaptureRules> make_capture_rules(std::string_view platform_kind);

// The audio device layer of this program: the PortAudio library with the
// capture rules of `platform_kind` (as make_capture_rules), and for "linux" the
// sound server's outputs as its render endpoints. The library is
// initialised on first use. Call once from the composition root.
std::shared_ptr<AudioDevices> make_platform_audio_devices(std::string_view platform_kind);

// The microphone names of `audio` as a polling monitor compares them. The audio library lists
// devices only as they were when it started, so the layer is re-initialised first (deferred by
// the layer while a stream is open). Empty when the layer is gone or the query fails.
std::vector<std::string> polled_microphone_names(const std::weak_ptr<AudioDevices>& audio);

// The hot-plug monitor of the packs whose monitor polls the device layer: on "mac" a
// MacAudioHotplugMonitor over `audio` (which it does not keep alive); null for the other packs,
// which bind their own. Call from the composition root, which binds it.
std::shared_ptr<AudioHotplugMonitor> make_device_layer_hotplug_monitor(
    std::string_view platform_kind, const std::shared_ptr<AudioDevices>& audio,
    std::chrono::milliseconds interval = std::chrono::seconds(3));

}  // namespace delvanook
