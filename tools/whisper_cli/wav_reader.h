#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace delvanook {

// Mono samples of a RIFF WAV file (PCM 16-bit or IEEE float 32-bit); several
// channels are averaged. Throws std::runtime_error naming the file.
struct WavAudio {
  int sample_rate = 0;
  std::vector<float> samples;
};
WavAudio read_wav(const std::filesystem::path& path);

}  // namespace delvanook
