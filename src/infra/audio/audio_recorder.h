#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"
#include "common/timer.h"
#include "infra/audio/audio_devices.h"
#include "infra/audio/downmix_resample.h"

namespace delvanook {

// Whole-buffer microphone recorder: start(), speak, stop() returns everything
// captured as 16 kHz mono float32. The application uses it for the start-up
// microphone check and to hold the chosen device index.
// Thread-safety: check_device/start/stop and `device` belong to one controlling
// thread; is_recording() may be read from any thread. The capture callback only
// converts and appends under a short lock.
class AudioRecorder {
 public:
  static constexpr int SAMPLE_RATE = 16000;
  static constexpr int CHANNELS = 1;
  static constexpr const char* DTYPE = "float32";

  explicit AudioRecorder(std::shared_ptr<AudioDevices> devices, int max_duration_sec = 120,
                         std::function<void()> on_max_duration = {}, std::optional<int> device = std::nullopt);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Resolves a working capture combination (adopting a fallback device). Failures
  // carry the user-facing reason: not_found (no microphone), unavailable (in use
  // by another application), invalid_argument (neither mono nor stereo works),
  // failed (anything else).
  Status check_device();
  // Opens the microphone; false when already recording or nothing opened.
  bool start();
  // Ends capture and returns all audio in the system format (empty when none).
  std::vector<float> stop();
  bool is_recording() const;

  // Whole milliseconds of 16 kHz audio (truncated).
  static long long get_duration_ms(std::span<const float> audio);

  // Recording limit in seconds; 0 or less disables the max-duration callback.
  int max_duration_sec;
  // Called once on a timer thread when the limit is reached; the recorder keeps recording.
  std::function<void()> on_max_duration;
  // Capture device; absent means the default. Replaced when a fallback is adopted.
  std::optional<int> device;

  int capture_channels() const { return capture_channels_; }
  int capture_samplerate() const { return capture_samplerate_; }

 private:
  void on_block(const CaptureBlock& block);

  std::shared_ptr<AudioDevices> devices_;
  mutable std::mutex mutex_;  // guards buffer_ and recording_ only
  std::vector<float> buffer_;
  bool recording_ = false;

  std::unique_ptr<InputStream> stream_;
  CaptureConverter converter_;  // used by the callback thread while a stream runs
  OneShotTimer max_duration_timer_;
  int capture_channels_ = 1;
  int capture_samplerate_ = SAMPLE_RATE;
};

}  // namespace delvanook
