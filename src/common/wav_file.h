#pragma once

#include <filesystem>
#include <vector>

namespace delvanook {

// Samples of a WAV file and its rate.
struct WavAudio {
  // Mono samples in -1..1 (channels averaged).
  std::vector<float> samples;
  // Sample rate, Hz.
  int sample_rate = 0;
};

// Reads a RIFF WAV file with 16-bit or 32-bit integer PCM or 32-bit float
// samples. Throws std::runtime_error naming the problem for anything else.
WavAudio read_wav(const std::filesystem::path& path);

// Writes mono 16-bit PCM (samples clipped to -1..1).
void write_wav(const std::filesystem::path& path, const std::vector<float>& samples, int sample_rate);

}  // namespace delvanook
