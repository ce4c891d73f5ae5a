#include "platform/platform_audio.h"

#include "platform/mac/mac_capture_rules.h"
#include "platform/platform_factory.h"
#include "platform/win/win_capture_rules.h"
#if defined(__linux__)
#include "platform/linux/pulse_loopback.h"
#endif

namespace delvanook {

std::shared_ptr<const CaptureRules> make_capture_rules(std::string_view platform_kind) {
  if (platform_kind == PLATFORM_WIN) return std::make_shared<WinCaptureRules>();
  if (platform_kind == PLATFORM_MAC) return std::make_shared<MacCaptureRules>();
  return std::make_shared<GenericCaptureRules>();
}

std::shared_ptr<AudioDevices> make_platform_audio_devices(std::string_view platform_kind) {
  std::shared_ptr<RenderEndpointSource> outputs;
#if defined(__linux__)
  // The Linux pack lists the sound server's outputs, the ones its loopback capture records.
  if (platform_kind == "linux") outputs = std::make_shared<linux_pack::PulseRenderEndpoints>();
#endif
  return std::make_shared<AudioDevices>(make_portaudio_backend(), make_capture_rules(platform_kind),
                                        std::move(outputs));
}

}  // namespace delvanook
