/*
 * Loads the whole file into memory, then walks its RIFF chunks until the data chunk has been
 * turned into mono floats. The fmt chunk must come first because its fields decide how the data
 * bytes are read; chunks with other ids are skipped.
 */
#include "wav_reader.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "common/atomic_file.h"

namespace delvanook {

namespace {

// Copies with memcpy because pos need not be aligned for T. The bounds are not checked here, so
// check the chunk size before calling.
template <typename T>
T load(const std::string& bytes, std::size_t pos) {
  T value;
  std::memcpy(&value, bytes.data() + pos, sizeof(T));
  return value;
}

}  // namespace

WavAudio read_wav(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  auto fail = [&](const std::string& what) { throw std::runtime_error(path.string() + ": " + what); };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    fail("not a RIFF WAVE file");
  int format = 0, channels = 0, bits = 0;
  WavAudio audio;
  std::size_t pos = 12;
  bool have_fmt = false;
  while (pos + 8 <= bytes.size()) {
    const std::string id = bytes.substr(pos, 4);
    const auto size = load<uint32_t>(bytes, pos + 4);
    const std::size_t body = pos + 8;
    // The loop condition keeps body within the file, so this subtraction cannot wrap.
    if (size > bytes.size() - body)
      fail("chunk '" + id + "' is truncated");
    if (id == "fmt ") {
      if (size < 16)
        fail("fmt chunk too short");
      format = load<uint16_t>(bytes, body);
      channels = load<uint16_t>(bytes, body + 2);
      audio.sample_rate = static_cast<int>(load<uint32_t>(bytes, body + 4));
      bits = load<uint16_t>(bytes, body + 14);
      // The extensible format keeps the real format code in the first two bytes of its subformat
      // field, at offset 24.
      if (format == 0xfffe && size >= 26)
        format = load<uint16_t>(bytes, body + 24);
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt || channels <= 0)
        fail("data chunk before a valid fmt chunk");
      const std::size_t width = static_cast<std::size_t>(bits / 8);
      // Must stay ahead of the division below, since bits under 8 would make width zero.
      if (!((format == 1 && bits == 16) || (format == 3 && bits == 32)))
        fail("only 16-bit PCM and 32-bit float WAV files are supported");
      // A partial last frame is dropped: 10 bytes of 16-bit stereo give 10 / 4 = 2 frames.
      const std::size_t frames = size / (width * static_cast<std::size_t>(channels));
      audio.samples.resize(frames);
      for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) {
          const std::size_t at = body + (f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) * width;
          sum += format == 1 ? static_cast<float>(load<int16_t>(bytes, at)) / 32768.0f : load<float>(bytes, at);
        }
        audio.samples[f] = sum / static_cast<float>(channels);
      }
      return audio;
    }
    // Chunks are padded to an even length that size does not count: a 5-byte body moves pos on by
    // 6.
    pos = body + size + (size & 1u);
  }
  fail("no data chunk");
  return audio;
}

}  // namespace delvanook
