#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ports/audio_hotplug_monitor.h"
#include "ports/loopback_capture.h"

namespace delvanook {

// Polls the microphone list (by name: device indexes are not stable between enumerations) and
// reports a change. Output devices alone are not noticed. The callback runs on the poll thread
// "MacAudioHotplugPoll" and may call stop().
// Thread-safety: start/stop from one controlling thread at a time.
class MacAudioHotplugMonitor final : public AudioHotplugMonitor {
 public:
  // `list_microphones` gives the current names (empty on failure).
  explicit MacAudioHotplugMonitor(std::function<std::vector<std::string>()> list_microphones,
                                  std::chrono::milliseconds interval = std::chrono::seconds(3));
  ~MacAudioHotplugMonitor() override;

  std::string adapter_name() const override { return "MacAudioHotplugMonitor"; }
  void start(ChangeCallback on_change) override;
  void stop() override;

 private:
  std::vector<std::string> signature() const;
  void run();

  std::function<std::vector<std::string>()> list_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  ChangeCallback callback_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::thread::id thread_id_;
};

// The ScreenCaptureKit calls of system-audio capture. The real implementation is Apple-only.
class MacScreenCaptureApi {
 public:
  struct Content {
    // The completion arrived within the time limit.
    bool answered = false;
    // Its error, when it gave one.
    std::optional<std::string> error;
    int displays = 0;
  };
  virtual ~MacScreenCaptureApi() = default;
  // Why the framework cannot be used (older system), or absent.
  virtual std::optional<std::string> unavailable_reason() = 0;
  // SCShareableContent, waiting at most `timeout`; throws when the request cannot be made.
  virtual Content shareable_content(std::chrono::milliseconds timeout) = 0;
  // A stream on the first display with system audio at 16 kHz mono (this process's own sound
  // excluded); each buffer, converted to mono float32 at 16 kHz, goes to `on_block` on the
  // framework's delivery thread. Waits at most `timeout` for the start; the error, or absent.
  virtual std::optional<std::string> start_stream(std::function<void(std::vector<float>)> on_block,
                                                  std::chrono::milliseconds timeout) = 0;
  // Stops the stream (waiting at most `timeout`); the error, or absent. No stream: absent.
  virtual std::optional<std::string> stop_stream(std::chrono::milliseconds timeout) = 0;
};

// The real ScreenCaptureKit; defined only in macOS builds.
std::shared_ptr<MacScreenCaptureApi> make_system_mac_screen_capture();

inline constexpr std::size_t MAC_LOOPBACK_QUEUE_BLOCKS = 64;

// System-audio capture of macOS: the whole mix (there is no per-device capture), needing the
// Screen Recording permission. Blocks pass from the framework's delivery thread through a
// bounded queue (a slow consumer loses blocks, capture goes on) to the drain thread
// "MacLoopbackDrain", where the callback runs.
// Thread-safety: list_devices/check_device from any thread; start/stop from one thread at a time.
class MacLoopbackCapture final : public LoopbackCapture {
 public:
  explicit MacLoopbackCapture(std::shared_ptr<MacScreenCaptureApi> api);
  ~MacLoopbackCapture() override;

  std::string adapter_name() const override { return "MacLoopbackCapture"; }
  std::vector<LoopbackDevice> list_devices() const override;
  DeviceCheck check_device(const std::optional<OpaqueDeviceToken>& token) const override;
  bool start(const std::optional<OpaqueDeviceToken>& token, AudioCallback on_audio) override;
  void stop() override;

  // Blocks dropped because the queue was full, since construction.
  std::size_t dropped_blocks() const { return dropped_.load(); }

 private:
  void note_token(const std::optional<OpaqueDeviceToken>& token, bool starting) const;
  void push(std::vector<float> block);
  void drain();

  std::shared_ptr<MacScreenCaptureApi> api_;
  mutable std::mutex mutex_;  // recording_, callback_
  bool recording_ = false;
  AudioCallback callback_;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::vector<float>> queue_;
  bool stop_ = false;
  std::atomic<std::size_t> dropped_{0};
  std::thread drain_;
};

}  // namespace delvanook
