#pragma once

#include <filesystem>
#include <string>
#include <span>
#include <vector>

namespace delvanook {

// Samples of a WAV file and its rate.
struct WavAudio {
  // Mono samples in -1..1 (channels averaged).
  std::vector<float> samples;
  // Sample rate, Hz.
  int sample_rate = 0;
};

// What read_wav refuses beyond impossible headers.
struct WavReadOptions {
  // Read integer PCM only (8, 16 or 32 bits): any other sample format or width, and a file that is
  // not RIFF WAVE at all, fails with ErrorKind::unavailable so that the caller can try a decoder.
  bool integer_pcm_only = false;
  // A data chunk that claims more bytes than the file holds fails instead of being read to the end.
  bool refuse_truncated = false;
};

// Reads a RIFF WAV file with 8-bit, 16-bit or 32-bit integer PCM or 32-bit float samples. A data
// chunk cut short is read up to the end of the file. Throws StatusError naming the file and
// the field for anything else: a rate outside 1000..384000 Hz, 0 or more than 64 channels,
// bits per sample the format cannot have, a block align that does not match them, a missing
// fmt or data chunk (not_found when the file cannot be opened, invalid_argument otherwise).
WavAudio read_wav(const std::filesystem::path& path, const WavReadOptions& options = {});

// The bytes of a mono 16-bit PCM WAV file: each sample clipped to -1..1 (a non-finite one is
// silence), scaled by 32767 and truncated toward zero, the conversion session files use.
std::string wav_pcm16_bytes(std::span<const float> samples, int sample_rate);

// Writes mono 16-bit PCM (samples clipped to -1..1 and rounded).
void write_wav(const std::filesystem::path& path, const std::vector<float>& samples, int sample_rate);

}  // namespace delvanook
