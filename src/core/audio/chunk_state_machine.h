#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/audio/audio_chunk.h"

namespace delvanook {

// The speech/silence state machine shared by both chunkers: it is told, window
// by window, whether the window is speech, and collects pieces that start with
// a ring of pre-speech windows and end with the closing silence.
// Not thread-safe.
class ChunkStateMachine {
 public:
  struct Options {
    // Samples per window (512 for the neural chunker, 480 for the energy one).
    std::size_t window_samples = 512;
    // Pre-speech padding, samples; the ring keeps padding / window + 1 windows.
    std::size_t padding_samples = 4800;
    // Silence that closes a piece, samples.
    std::size_t min_silence_samples = 3200;
    // Forced cut length, samples; 0 means no limit.
    std::size_t max_speech_samples = 0;
    // Sample rate, Hz (for the log lines).
    int sample_rate = 16000;
    // Name of the logger for the state changes.
    std::string logger_name = "vad";
  };

  explicit ChunkStateMachine(Options options);

  // Feeds one window; `probability` is only used for the log line.
  std::optional<AudioChunk> push(std::span<const float> window, bool is_speech, double probability);
  std::optional<AudioChunk> flush();
  void reset();

  bool speaking() const { return speaking_; }
  std::size_t buffered_samples() const { return speech_.size(); }
  std::size_t ring_capacity() const { return ring_capacity_; }
  const Options& options() const { return options_; }

 private:
  std::optional<AudioChunk> take_buffer(bool is_final);

  Options options_;
  std::size_t ring_capacity_;
  bool speaking_ = false;
  std::size_t silence_samples_ = 0;
  std::vector<float> speech_;
  std::deque<std::vector<float>> ring_;
  std::vector<std::vector<float>> spare_;  // recycled ring windows, so steady silence allocates nothing
};

}  // namespace delvanook
