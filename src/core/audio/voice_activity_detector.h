#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/audio/audio_chunk.h"
#include "core/audio/chunk_state_machine.h"

namespace delvanook {

// Construction parameters of VoiceActivityDetector.
struct VoiceActivityDetectorOptions {
  // Sample rate of the frames, Hz.
  int sample_rate = 16000;
  // Frame length, ms (480 samples at the defaults).
  int frame_duration_ms = 30;
  // RMS level above which a frame counts as speech (strictly greater).
  double silence_threshold = 0.01;
  // Audio kept before the detected onset, ms.
  int speech_pad_ms = 300;
  // Silence that closes a piece, ms.
  int min_silence_ms = 200;
};

// The energy chunker, used when the neural model cannot be loaded: each frame
// is speech when its RMS level exceeds the threshold; no forced cut. Frames are
// judged as given (the pipeline feeds 480-sample frames).
// Not thread-safe (see VoiceChunker).
class VoiceActivityDetector final : public VoiceChunker {
 public:
  explicit VoiceActivityDetector(VoiceActivityDetectorOptions options = {});

  std::optional<AudioChunk> process_frame(std::span<const float> frame) override;
  std::optional<AudioChunk> flush() override;
  void reset() override;

  const VoiceActivityDetectorOptions& options() const { return options_; }
  std::size_t frame_samples() const { return machine_.options().window_samples; }
  std::size_t ring_capacity() const { return machine_.ring_capacity(); }

 private:
  VoiceActivityDetectorOptions options_;
  ChunkStateMachine machine_;
};

// Root mean square of the samples (0 for none).
double rms_level(std::span<const float> samples);

}  // namespace delvanook
