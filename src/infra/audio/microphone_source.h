#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "core/audio/audio_source.h"
#include "infra/audio/audio_devices.h"
#include "infra/audio/downmix_resample.h"

namespace delvanook {

// The microphone as an AudioSource: resolves a working (device, channels, rate)
// through the device layer's rules, opens the stream with its fallbacks, and
// converts every buffer to 16 kHz mono (with the platform's capture gain) right
// in the capture callback before copying it into the ring.
// Thread-safety: start/stop/is_open from one controlling thread; the callback
// runs on the library's thread and touches only the converter and the ring.
class MicrophoneSource final : public AudioSource {
 public:
  // `device` absent: the default input.
  MicrophoneSource(std::shared_ptr<AudioDevices> devices, std::optional<int> device);
  ~MicrophoneSource() override;

  // Failures: unavailable (the device is in use), invalid_argument (no channel
  // count or rate works), not_found (no such device), failed (anything else);
  // the message is the library's error text.
  Result<AudioSourceInfo> start(SampleRing& ring) override;
  void stop() override;
  bool is_open() const override;
  // Buffers whose conversion failed in the callback (and were dropped).
  std::size_t callback_errors() const;

 private:
  void on_block(const CaptureBlock& block);

  std::shared_ptr<AudioDevices> devices_;
  std::optional<int> device_;
  CaptureConverter converter_;  // callback thread while a stream runs; start/stop otherwise
  SampleRing* ring_ = nullptr;  // set before the stream opens, cleared after it closed
  std::unique_ptr<InputStream> stream_;
};

// Makes microphone sources over `devices`, for StreamingPipelineOptions::make_source.
AudioSourceFactory microphone_source_factory(std::shared_ptr<AudioDevices> devices);

}  // namespace delvanook
