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

// Reads a RIFF WAV file with 16-bit or 32-bit integer PCM or 32-bit float samples. A data
// chunk cut short is read up to the end of the file. Throws StatusError naming the file and
// the field for anything else: a rate outside 1000..384000 Hz, 0 or more than 64 channels,
// bits per sample the format cannot have, a block align that does not match them, a missing
// fmt or data chunk (not_found when the file cannot be opened, invalid_argument otherwise).
WavAudio read_wav(const std::filesystem::path& path);

// Writes mono 16-bit PCM (samples clipped to -1..1).
void write_wav(const std::filesystem::path& path, const std::vector<float>& samples, int sample_rate);

}  // namespace delvanook
