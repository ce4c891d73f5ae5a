#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/status.h"
#include "infra/audio/audio_output.h"

// Listening to voice samples from the voice-print dialogs: a WAV file, whole or a stretch of it,
// through an audio output. Owned by the dialog that plays; stopped when it closes.
//
// Thread-safety: not thread-safe (the dialog's thread); the output does its own locking.

namespace delvanook {

// Seconds [start, end) of a recording.
struct AudioSpan {
  double start_sec = 0.0;
  double end_sec = 0.0;
};

// What a play button shows when it cannot play: a box title and text.
struct PlayProblem {
  std::string title, text;
  // False for a notice (nothing to play), true for a failure.
  bool error = true;
};

class SamplePlayer {
 public:
  // A null output makes every play() fail with "no audio output".
  explicit SamplePlayer(std::shared_ptr<AudioOutput> output);
  ~SamplePlayer();
  SamplePlayer(const SamplePlayer&) = delete;
  SamplePlayer& operator=(const SamplePlayer&) = delete;

  // Stops what plays, reads the file and plays it, or only `span` of it (clamped to the file).
  // Errors: an unreadable file, an empty stretch, no output, or the output's own error.
  Status play_file(const std::filesystem::path& wav, std::optional<AudioSpan> span = std::nullopt);
  void stop();
  bool is_playing() const;

 private:
  std::shared_ptr<AudioOutput> output_;
};

}  // namespace delvanook
