#include "common/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace delvanook {

namespace {

std::uint32_t le32(const char* p) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[3])) << 24;
}
std::uint16_t le16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

WavAudio read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot open " + path.string());
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0)
    throw std::runtime_error(path.string() + " is not a RIFF WAVE file");
  int format = 0, channels = 0, bits = 0;
  WavAudio wav;
  const char* samples = nullptr;
  std::size_t sample_bytes = 0;
  for (std::size_t pos = 12; pos + 8 <= data.size();) {
    const std::string id = data.substr(pos, 4);
    const std::size_t size = le32(data.data() + pos + 4);
    const std::size_t body = pos + 8;
    const std::size_t avail = std::min(size, data.size() - body);
    if (id == "fmt " && avail >= 16) {
      format = le16(data.data() + body);
      channels = le16(data.data() + body + 2);
      wav.sample_rate = static_cast<int>(le32(data.data() + body + 4));
      bits = le16(data.data() + body + 14);
      if (format == 0xFFFE && avail >= 26)
        format = le16(data.data() + body + 24);  // extensible: the sub-format's first two bytes
    } else if (id == "data") {
      samples = data.data() + body;
      sample_bytes = avail;
    }
    pos = body + size + (size & 1);
  }
  if (!samples || channels <= 0)
    throw std::runtime_error(path.string() + " has no fmt or data chunk");
  const bool pcm16 = format == 1 && bits == 16, pcm32 = format == 1 && bits == 32, f32 = format == 3 && bits == 32;
  if (!pcm16 && !pcm32 && !f32)
    throw std::runtime_error(path.string() + ": unsupported sample format " + std::to_string(format) + "/" +
                             std::to_string(bits) + " bits");
  const std::size_t width = static_cast<std::size_t>(bits / 8);
  const std::size_t frames = sample_bytes / (width * static_cast<std::size_t>(channels));
  wav.samples.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0.0;
    for (int c = 0; c < channels; ++c) {
      const char* p = samples + (f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) * width;
      if (pcm16) {
        sum += static_cast<std::int16_t>(le16(p)) / 32768.0;
      } else if (pcm32) {
        sum += static_cast<std::int32_t>(le32(p)) / 2147483648.0;
      } else {
        const std::uint32_t bitsv = le32(p);
        float v;
        std::memcpy(&v, &bitsv, sizeof v);
        sum += v;
      }
    }
    wav.samples[f] = static_cast<float>(sum / channels);
  }
  return wav;
}

void write_wav(const std::filesystem::path& path, const std::vector<float>& samples, int sample_rate) {
  std::string out = "RIFF";
  const std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * 2);
  put32(out, 36 + bytes);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, static_cast<std::uint32_t>(sample_rate));
  put32(out, static_cast<std::uint32_t>(sample_rate) * 2);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, bytes);
  for (const float s : samples) {
    const long v = std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
    put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }
  std::ofstream f(path, std::ios::binary);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!f)
    throw std::runtime_error("cannot write " + path.string());
}

}  // namespace delvanook
