#pragma once

#include <memory>
#include <string_view>

#include "infra/audio/audio_devices.h"

namespace delvanook {

// The capture rules of a platform pack: "win" -> Windows, "mac" -> macOS,
// anything else -> the generic rules (Linux and every other system).
std::shared_ptr<const CaptureRules> make_capture_rules(std::string_view platform_kind);

// The audio device layer of this program: the PortAudio library with the
// capture rules of `platform_kind` (as make_capture_rules), and for "linux" the
// sound server's outputs as its render endpoints. The library is
// initialised on first use. Call once from the composition root.
std::shared_ptr<AudioDevices> make_platform_audio_devices(std::string_view platform_kind);

}  // namespace delvanook
