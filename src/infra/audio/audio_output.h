#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "common/status.h"

// Sound output: playing a recording through the system's default output device, for listening
// to voice samples. The port keeps the dialogs testable with a fake; the PortAudio
// implementation is the real one.

namespace delvanook {

// Plays one recording at a time on the default output.
// Thread-safety: implementations are thread-safe; the callers are the dialogs (GUI thread).
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Stops what plays and starts `samples` (mono, -1..1) at `sample_rate` Hz; returns once the
  // output runs. An error when no output device opens or the input is empty.
  virtual Status play(std::vector<float> samples, int sample_rate) = 0;
  // Stops playback and releases the device; idempotent.
  virtual void stop() = 0;
  // True until the recording has been played out or stopped.
  virtual bool is_playing() const = 0;
};

// What a playing output reads from: an immutable recording and how far it got. fill() runs on
// the audio library's callback thread; it only copies, never blocks or allocates.
class OutputCursor {
 public:
  explicit OutputCursor(std::vector<float> samples) : samples_(std::move(samples)) {}
  // Writes the next `frames` samples to `out`, each repeated on `channels` interleaved
  // channels, zero-filling past the end. False once the end has been reached (nothing left).
  bool fill(float* out, std::size_t frames, int channels) noexcept;
  bool finished() const { return position_.load(std::memory_order_acquire) >= samples_.size(); }
  std::size_t position() const { return position_.load(std::memory_order_acquire); }
  std::size_t size() const { return samples_.size(); }

 private:
  const std::vector<float> samples_;
  std::atomic<std::size_t> position_{0};
};

// The PortAudio output. The library is initialised only while something plays (so device
// refreshes of the capture layer are not held up), and every library call shares the capture
// backend's lock. Playback at the recording's rate when the device takes it, otherwise
// resampled to the device's default rate, mono or, where the device needs it, stereo.
std::unique_ptr<AudioOutput> make_portaudio_output();

}  // namespace delvanook
