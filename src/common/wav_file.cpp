/*
 * Decodes WAV bytes into mono float samples and encodes mono floats as 16-bit PCM. Reading loads
 * the whole file, walks its chunks for the format and the sample data, checks the header fields,
 * then averages the channels of each frame. The checks run before any sample is decoded, because
 * the loop relies on them for its divisor and byte offsets. Both encoders share one header builder
 * and differ in how they turn a float into an integer.
 */
#include "common/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "common/status.h"

namespace delvanook {

namespace {

constexpr int FORMAT_PCM = 1;
constexpr int FORMAT_FLOAT = 3;
constexpr int FORMAT_EXTENSIBLE = 0xFFFE;
constexpr std::uint32_t MIN_SAMPLE_RATE = 1000;
constexpr std::uint32_t MAX_SAMPLE_RATE = 384000;
constexpr int MAX_CHANNELS = 64;

// Goes through unsigned char because a plain char may be signed, and a byte such as 0xFF would
// then set all the higher bits. The shifts give the same value on any host byte order.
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

WavAudio read_wav(const std::filesystem::path& path, const WavReadOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw StatusError("cannot open " + path.string(), ErrorKind::not_found);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto fail = [&](const std::string& what) {
    throw StatusError(path.string() + ": " + what, ErrorKind::invalid_argument);
  };
  const auto unsupported = [&](const std::string& what) {
    throw StatusError(path.string() + ": " + what,
                      options.integer_pcm_only ? ErrorKind::unavailable : ErrorKind::invalid_argument);
  };
  if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0)
    unsupported("not a RIFF WAVE file");
  bool have_fmt = false;
  int format = 0, channels = 0, bits = 0, block_align = 0;
  std::uint32_t rate = 0;
  const char* samples = nullptr;
  std::size_t sample_bytes = 0;
  // Stops at the first data chunk, so a fmt chunk that comes after it is not seen and the file is
  // refused. The bound guarantees a full 8-byte chunk header, and with it that data.size() - body
  // cannot wrap.
  for (std::size_t pos = 12; pos + 8 <= data.size() && !samples;) {
    const std::string id = data.substr(pos, 4);
    const std::size_t size = le32(data.data() + pos + 4);
    const std::size_t body = pos + 8;
    // A data chunk cut short (a recorder that never finished the file) is read up to the end.
    const std::size_t avail = std::min(size, data.size() - body);
    if (id == "fmt ") {
      if (avail < 16)
        fail("the fmt chunk is shorter than 16 bytes");
      format = le16(data.data() + body);
      channels = le16(data.data() + body + 2);
      rate = le32(data.data() + body + 4);
      block_align = le16(data.data() + body + 12);
      bits = le16(data.data() + body + 14);
      // The extensible format keeps the real code at offset 24, so 26 bytes are needed; a shorter
      // chunk keeps 0xFFFE and is refused further down.
      if (format == FORMAT_EXTENSIBLE && avail >= 26)
        format = le16(data.data() + body + 24);  // the sub-format's first two bytes
      have_fmt = true;
    } else if (id == "data") {
      if (options.refuse_truncated && size > data.size() - body)
        fail(fmt::format("the data chunk claims {} bytes but the file ends {} bytes after its start", size,
                         data.size() - body));
      samples = data.data() + body;
      sample_bytes = avail;
    }
    // Chunks are padded to an even length: a body at 20 with size 5 puts the next chunk at 26.
    pos = body + size + (size & 1);
  }
  if (!have_fmt)
    fail("no fmt chunk");
  if (!samples)
    fail("no data chunk");
  if (rate < MIN_SAMPLE_RATE || rate > MAX_SAMPLE_RATE)
    fail(fmt::format("sample rate {} Hz is outside {}..{} Hz", rate, MIN_SAMPLE_RATE, MAX_SAMPLE_RATE));
  if (channels < 1 || channels > MAX_CHANNELS)
    fail(fmt::format("{} channels is outside 1..{}", channels, MAX_CHANNELS));
  const bool pcm = format == FORMAT_PCM, ieee = format == FORMAT_FLOAT;
  if (!pcm && !ieee)
    unsupported(fmt::format("unsupported sample format {} (only PCM and IEEE float)", format));
  if ((pcm && (bits == 0 || bits % 8 != 0 || bits > 32)) || (ieee && bits != 32 && bits != 64))
    fail(fmt::format("{} bits per sample is impossible for {}", bits, pcm ? "PCM" : "IEEE float"));
  // Channels are at least 1 and bits at least 8 by now, so a match also proves that the block
  // align is not zero before it divides below.
  if (block_align != channels * (bits / 8))
    fail(fmt::format("block align {} does not match {} channels of {} bits", block_align, channels, bits));
  if (options.integer_pcm_only && !pcm)
    unsupported(fmt::format("sample format {} is not integer PCM", format));
  if (options.integer_pcm_only && bits != 8 && bits != 16 && bits != 32)
    unsupported(fmt::format("Unsupported PCM width {}", bits / 8));
  // 24-bit PCM and 64-bit float pass the earlier width check as possible formats and are refused
  // here.
  if (!(pcm && bits == 8) && !(pcm && bits == 16) && !(pcm && bits == 32) && !(ieee && bits == 32))
    fail(fmt::format("{} bits per sample is not supported (8-bit, 16-bit or 32-bit PCM, 32-bit float)", bits));
  const bool pcm8 = pcm && bits == 8, pcm16 = pcm && bits == 16, pcm32 = pcm && bits == 32;
  WavAudio wav;
  wav.sample_rate = static_cast<int>(rate);
  const std::size_t width = static_cast<std::size_t>(bits / 8);
  // A partial frame at the end is dropped: 10 bytes with a block align of 4 give 2 frames.
  const std::size_t frames = sample_bytes / static_cast<std::size_t>(block_align);
  wav.samples.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0.0;
    for (int c = 0; c < channels; ++c) {
      const char* p = samples + (f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) * width;
      if (pcm8) {
        // 8-bit samples are unsigned with silence at 128, so 0 becomes -1.0 and 255 becomes
        // 0.9921875.
        sum += (static_cast<unsigned char>(*p) - 128) / 128.0;
      } else if (pcm16) {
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

namespace {

// The 44-byte header of a mono 16-bit PCM file holding `samples` samples.
std::string pcm16_header(std::size_t samples, int sample_rate) {
  const auto bytes = static_cast<std::uint32_t>(samples * 2);
  std::string out = "RIFF";
  out.reserve(44 + bytes);
  // The RIFF size leaves out the first 8 bytes of the file, so the header counts as 44 - 8 = 36;
  // 100 samples make 200 data bytes and 236 here.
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
  return out;
}

}  // namespace

std::string wav_pcm16_bytes(std::span<const float> samples, int sample_rate) {
  std::string out = pcm16_header(samples.size(), sample_rate);
  for (const float s : samples) {
    // The finite test comes before the cast, because converting NaN to an integer is undefined.
    // 0.5 gives 16383.5 and is stored as 16383; -1.0 gives -32767, so -32768 is never written.
    const float c = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
    put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(c * 32767.0f)));
  }
  return out;
}

void write_wav(const std::filesystem::path& path, const std::vector<float>& samples, int sample_rate) {
  std::string out = pcm16_header(samples.size(), sample_rate);
  for (const float s : samples) {
    // Rounds to the nearest integer, so 0.5 is stored as 16384 where wav_pcm16_bytes stores 16383.
    const long v = std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
    put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }
  std::ofstream f(path, std::ios::binary);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  // A failed open leaves the stream in a failed state, so this one check covers it as well.
  if (!f)
    throw std::runtime_error("cannot write " + path.string());
}

}  // namespace delvanook
