/*
 * Assembles the audio device layer and its polling from per-platform parts. The platform kind
 * selects the capture rules and, in Linux builds, a source of outputs; both go into AudioDevices
 * with the PortAudio backend. The hot-plug monitor is given a callback that locks a weak reference
 * to that layer, refreshes it and reads the microphone names.
 */
#include "platform/platform_audio.h"

#include "platform/mac/mac_audio_adapters.h"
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
  // Stays null for kinds other than "linux", and in builds for other systems.
  std::shared_ptr<RenderEndpointSource> outputs;
#if defined(__linux__)
  // The Linux pack lists the sound server's outputs, the ones its loopback capture records.
  if (platform_kind == "linux") outputs = std::make_shared<linux_pack::PulseRenderEndpoints>();
#endif
  return std::make_shared<AudioDevices>(make_portaudio_backend(), make_capture_rules(platform_kind),
                                        std::move(outputs));
}

std::vector<std::string> polled_microphone_names(const std::weak_ptr<AudioDevices>& audio) {
  // The locked pointer keeps the layer alive through the refresh and the query, even if its other
  // owners let go meanwhile.
  const auto layer = audio.lock();
  if (!layer) return {};
  layer->refresh_devices();
  std::vector<std::string> names;
  for (const auto& device : layer->get_input_devices()) names.push_back(device.name);
  return names;
}

std::shared_ptr<AudioHotplugMonitor> make_device_layer_hotplug_monitor(std::string_view platform_kind,
                                                                       const std::shared_ptr<AudioDevices>& audio,
                                                                       std::chrono::milliseconds interval) {
  if (platform_kind != PLATFORM_MAC || !audio) return nullptr;
  // The callback captures a weak pointer because a shared one would keep the layer alive as long
  // as the callback exists.
  return std::make_shared<MacAudioHotplugMonitor>(
      [layer = std::weak_ptr<AudioDevices>(audio)] { return polled_microphone_names(layer); }, interval);
}

}  // namespace delvanook
