#pragma once

#include <optional>

#include "infra/audio/capture_rules.h"

namespace delvanook {

// Gain applied to every converted capture on macOS, where built-in microphones
// deliver very low levels (+20 dB), and the clip level after it.
inline constexpr float MACOS_CAPTURE_GAIN = 10.0f;
inline constexpr float MACOS_CAPTURE_CLIP = 0.99f;

// Capture rules of macOS (CoreAudio): the configured device, else the library's
// default input, is probed first; when it does not work any other input is
// taken. No host-specific stream settings. Every converted buffer gets +20 dB.
// Thread-safety: stateless, thread-safe.
class MacCaptureRules final : public CaptureRules {
 public:
  CaptureSettings resolve(AudioBackend& backend, std::optional<int> device, int target_sr) const override;
  std::optional<int> preferred_host_api(AudioBackend&) const override { return std::nullopt; }
  bool first_pass_wasapi_settings() const override { return false; }
  void open_fallbacks(StreamAttempts& attempts, std::optional<int> requested, int first,
                      bool wasapi_settings) const override;
  CaptureGain capture_gain() const override { return {MACOS_CAPTURE_GAIN, MACOS_CAPTURE_CLIP}; }
};

}  // namespace delvanook
