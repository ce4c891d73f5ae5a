#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ports/loopback_capture.h"

namespace delvanook::reference {

// A loopback capture that delivers silence: a worker named "FakeLoopback" hands a block of
// zeros to the callback every 100 ms until stop(). push_audio() injects chosen audio at once.
// Thread-safety: every member may be called from any thread; start and stop are meant for
// one controlling thread. The callback runs on the worker (or on the push_audio caller).
class SilentLoopback final : public LoopbackCapture {
 public:
  // Frames per silent block: 100 ms at 16 kHz.
  static constexpr std::size_t BLOCK_FRAMES = 1600;
  // Time between silent blocks.
  static constexpr std::chrono::milliseconds BLOCK_INTERVAL{100};
  // Longest wait for the worker in stop().
  static constexpr std::chrono::milliseconds STOP_TIMEOUT{1000};

  // An absent or empty list becomes one default device, "fake-default-speaker" ("win").
  explicit SilentLoopback(std::vector<LoopbackDevice> devices = {});
  // Stops the worker and joins every thread it ever started.
  ~SilentLoopback() override;
  SilentLoopback(const SilentLoopback&) = delete;
  SilentLoopback& operator=(const SilentLoopback&) = delete;

  std::string adapter_name() const override { return "SilentLoopback"; }

  std::vector<LoopbackDevice> list_devices() const override { return devices_; }
  // (true, "") for any token.
  DeviceCheck check_device(const std::optional<OpaqueDeviceToken>& token) const override;
  // False while a worker runs; otherwise starts one. The token is ignored.
  bool start(const std::optional<OpaqueDeviceToken>& token, AudioCallback on_audio) override;
  // Stops the worker, waiting at most STOP_TIMEOUT, and forgets the callback.
  void stop() override;

  // Calls the current callback, if any, on the caller's thread with `audio`; what the
  // callback throws reaches the caller.
  void push_audio(std::span<const float> audio);
  // Same, after converting the samples to float32.
  void push_audio(std::span<const double> audio);

  int start_calls() const { return start_calls_; }
  int stop_calls() const { return stop_calls_; }
  bool is_running() const;

 private:
  struct Run;

  static void _run_worker(std::shared_ptr<Run> run);
  void _reap_finished_locked();

  const std::vector<LoopbackDevice> devices_;
  mutable std::mutex mutex_;
  std::shared_ptr<Run> run_;
  std::thread worker_;
  // Workers that outlived STOP_TIMEOUT; joined once they finish, at the latest on destruction.
  std::vector<std::pair<std::shared_ptr<Run>, std::thread>> lingering_;
  std::atomic<int> start_calls_{0};
  std::atomic<int> stop_calls_{0};
};

}  // namespace delvanook::reference
