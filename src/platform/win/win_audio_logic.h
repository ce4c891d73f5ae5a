#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/paste/deferred_runner.h"
#include "ports/audio_hotplug_monitor.h"
#include "ports/port_types.h"

// The decisions of the Windows audio adapters that do not need the system: which endpoint
// notifications count and their debounce, the loopback token rule, headphone names, the
// downmix and the device check's messages. The COM and WASAPI calls sit on top of these.

namespace delvanook {

// EDataFlow of the endpoint notifications.
enum class WinDataFlow { RENDER = 0, CAPTURE = 1, ALL = 2 };

inline constexpr double WIN_HOTPLUG_DEBOUNCE_SEC = 0.3;
inline constexpr int WIN_LOOPBACK_SAMPLE_RATE = 16000;
inline constexpr std::size_t WIN_LOOPBACK_BLOCK_FRAMES = 1600;
inline constexpr std::size_t WIN_LOOPBACK_PROBE_FRAMES = 160;

// The logic of the IMMNotificationClient: arrivals, removals, state changes and a new default
// input each (re)arm one debounced callback 0.3 s after the last of them; a new default output
// and property changes are ignored. Every method returns at once (they run on system threads).
// Thread-safety: all members may be called from any thread.
class WinHotplugNotifier {
 public:
  // `runner` (null: a timer thread) runs the debounced callback.
  explicit WinHotplugNotifier(AudioHotplugMonitor::ChangeCallback on_change,
                              std::unique_ptr<DeferredRunner> runner = nullptr);
  ~WinHotplugNotifier();

  void set_callback(AudioHotplugMonitor::ChangeCallback on_change);

  void on_device_state_changed() { trigger("state"); }
  void on_device_added() { trigger("added"); }
  void on_device_removed() { trigger("removed"); }
  void on_default_device_changed(WinDataFlow flow) {
    if (flow == WinDataFlow::CAPTURE) trigger("default");
  }
  void on_property_value_changed() {}

  // What armed the pending (or last) callback: "state", "added", "removed" or "default".
  std::optional<std::string> last_trigger() const;

 private:
  void trigger(const char* reason);
  void fire();

  mutable std::mutex mutex_;
  AudioHotplugMonitor::ChangeCallback on_change_;
  std::optional<std::string> last_trigger_;
  std::unique_ptr<DeferredRunner> runner_;
};

// The endpoint a loopback token names: absent means the default render endpoint; a token of
// another platform is logged and also means the default.
std::optional<std::string> win_loopback_endpoint(const std::optional<OpaqueDeviceToken>& token);

// Whether an endpoint name suggests headphones (case-insensitive, English and Russian hints).
bool win_is_headphone_name(std::string_view name);

// Interleaved frames of `channels` channels averaged to mono.
std::vector<float> win_downmix_to_mono(std::span<const float> interleaved, std::size_t channels);

// (false, message) for a loopback stream that could not be opened or read.
std::pair<bool, std::string> win_loopback_open_failure(std::string_view error);

}  // namespace delvanook
