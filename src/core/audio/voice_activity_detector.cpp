/*
 * Cuts audio into speech chunks by loudness. Each frame's root mean square is compared with the
 * threshold, and the verdict, the level and the samples go to a ChunkStateMachine, which decides
 * where chunks begin and end.
 */
#include "core/audio/voice_activity_detector.h"

#include <cmath>

namespace delvanook {

namespace {

ChunkStateMachine::Options machine_options(const VoiceActivityDetectorOptions& o) {
  // Multiplies before dividing, so that 30 ms at 16000 Hz gives 480000 / 1000 = 480 samples.
  const auto per_ms = [&](int ms) { return static_cast<std::size_t>(o.sample_rate) * static_cast<std::size_t>(ms) / 1000; };
  ChunkStateMachine::Options m;
  m.window_samples = per_ms(o.frame_duration_ms);
  m.padding_samples = per_ms(o.speech_pad_ms);
  m.min_silence_samples = per_ms(o.min_silence_ms);
  m.max_speech_samples = 0;
  m.sample_rate = o.sample_rate;
  m.logger_name = "vad";
  return m;
}

}  // namespace

double rms_level(std::span<const float> samples) {
  if (samples.empty())
    return 0.0;
  double sum = 0.0;
  for (const float s : samples)
    sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// machine_ is built from options_, so options_ must stay declared before it in the class.
VoiceActivityDetector::VoiceActivityDetector(VoiceActivityDetectorOptions options)
    : options_(options), machine_(machine_options(options_)) {}

std::optional<AudioChunk> VoiceActivityDetector::process_frame(std::span<const float> frame) {
  const double level = rms_level(frame);
  return machine_.push(frame, level > options_.silence_threshold, level);
}

std::optional<AudioChunk> VoiceActivityDetector::flush() { return machine_.flush(); }

void VoiceActivityDetector::reset() { machine_.reset(); }

}  // namespace delvanook
