/*
 * Plays a WAV file, or a clamped stretch of it, through a shared output. Earlier playback stops
 * before the file is read, so a failed read leaves silence.
 */
#include "ui/voiceprints/sample_player.h"

#include <algorithm>
#include <cmath>

#include "common/wav_file.h"

namespace delvanook {

SamplePlayer::SamplePlayer(std::shared_ptr<AudioOutput> output) : output_(std::move(output)) {}

SamplePlayer::~SamplePlayer() { stop(); }

Status SamplePlayer::play_file(const std::filesystem::path& wav, std::optional<AudioSpan> span) {
  stop();
  if (!output_) return Status::error(ErrorKind::unavailable, "no audio output");
  WavAudio audio;
  try {
    audio = read_wav(wav);
  } catch (const std::exception& e) {
    return Status::error(ErrorKind::io, e.what());
  }
  if (span) {
    const double rate = audio.sample_rate;
    // Zero, negative and non-finite times map to sample 0 before the cast, since converting NaN or
    // a negative double to size_t is undefined.
    const auto at = [&](double sec) {
      if (!std::isfinite(sec) || sec <= 0.0) return std::size_t{0};
      return std::min(audio.samples.size(), static_cast<std::size_t>(sec * rate));
    };
    // At 16000 Hz, 1.5 to 2.0 s becomes samples 24000 to 32000. A reversed span collapses to b ==
    // a and ends in the "empty" error.
    const std::size_t a = at(span->start_sec), b = std::max(a, at(span->end_sec));
    audio.samples = std::vector<float>(audio.samples.begin() + static_cast<std::ptrdiff_t>(a),
                                       audio.samples.begin() + static_cast<std::ptrdiff_t>(b));
  }
  if (audio.samples.empty()) return Status::error(ErrorKind::invalid_argument, "the recording is empty");
  return output_->play(std::move(audio.samples), audio.sample_rate);
}

void SamplePlayer::stop() {
  if (output_) output_->stop();
}

bool SamplePlayer::is_playing() const { return output_ && output_->is_playing(); }

}  // namespace delvanook
