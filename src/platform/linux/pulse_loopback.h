#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/worker_thread.h"
#include "infra/audio/audio_devices.h"
#include "platform/linux/pulse_session.h"
#include "ports/loopback_capture.h"

namespace delvanook::linux_pack {

// Device tokens know two platform families: every system other than Windows tags its tokens
// "mac", as the configuration store writes them on this system.
inline constexpr const char* TOKEN_PLATFORM = "mac";

// The output a token asks for: its sink, or the default sink when the token is absent, comes
// from another platform or names a sink that no longer exists (the last two are logged).
// Throws PulseError "No system audio output device: ..." when the server has no default sink.
PulseSink resolve_sink(const PulseOutputs& outputs, const std::optional<OpaqueDeviceToken>& token);

// LoopbackCapture through the sound server: records the monitor source of an output (the
// default one unless a token names another) as 16 kHz mono float32; the server downmixes and
// resamples. A worker named "LoopbackCapture" reads 1600-frame blocks (100 ms each) and hands
// each to the callback. The connection is made in start(), so start() returns false at once
// when there is no server or no output. A server that goes away ends the worker (logged).
// Thread-safety: list_devices and check_device from any thread; start and stop from one
// controlling thread at a time. The callback runs on the worker.
class PulseLoopbackCapture final : public LoopbackCapture {
 public:
  // Frames per delivered block: 100 ms at 16 kHz.
  static constexpr std::size_t BLOCK_FRAMES = 1600;
  // Frames read by check_device.
  static constexpr std::size_t PROBE_FRAMES = 160;
  // Longest wait for the server when connecting or listing.
  static constexpr std::chrono::milliseconds SERVER_TIMEOUT{2000};
  // Longest wait for the worker in stop().
  static constexpr std::chrono::milliseconds STOP_TIMEOUT{2000};

  PulseLoopbackCapture() = default;
  // Stops the worker and joins every thread it ever started.
  ~PulseLoopbackCapture() override;
  PulseLoopbackCapture(const PulseLoopbackCapture&) = delete;
  PulseLoopbackCapture& operator=(const PulseLoopbackCapture&) = delete;

  std::string adapter_name() const override { return "PulseLoopbackCapture"; }

  // One device per sink; empty (and a warning) when the server cannot be reached.
  std::vector<LoopbackDevice> list_devices() const override;
  DeviceCheck check_device(const std::optional<OpaqueDeviceToken>& token) const override;
  bool start(const std::optional<OpaqueDeviceToken>& token, AudioCallback on_audio) override;
  void stop() override;

  bool is_running() const;

 private:
  struct Stream;

  void reap_finished_locked();

  mutable std::mutex mutex_;
  std::unique_ptr<WorkerThread> worker_;
  // Workers that outlived STOP_TIMEOUT (a stalled server); joined once they end.
  std::vector<std::unique_ptr<WorkerThread>> lingering_;
};

// The output devices for the audio device layer (get_output_devices): the sound server's sinks,
// identified by their names, as the loopback tokens are. Throws PulseError when the server
// cannot be reached. Thread-safe: each call opens its own short connection.
class PulseRenderEndpoints final : public RenderEndpointSource {
 public:
  std::vector<Endpoint> list_endpoints() override;
  std::optional<std::string> default_endpoint_id() override;
};

}  // namespace delvanook::linux_pack
