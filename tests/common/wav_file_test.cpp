/*
 * Builds small WAV files byte by byte, writes them to a temporary directory and checks what
 * read_wav makes of them. A case starts from a readable default header, changes a field or two,
 * and is serialised without any checks, so a header can contradict its own data. The tests cover
 * refused and accepted headers, truncated data, sample scaling, the stricter reading options and a
 * round trip through write_wav. Failures are judged by their text, and in the strict test also by
 * their error kind.
 */
#include "common/wav_file.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/status.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// The fields of a "fmt " chunk and the data chunk, as a test wants to write them.
struct Header {
  // The defaults describe a readable file: mono 16-bit PCM at 16 kHz with 24 zero bytes, which is
  // 12 samples. A case that changes one field therefore fails because of that field.
  std::uint16_t format = 1;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::uint16_t bits = 16;
  // Absent: channels * bits / 8.
  std::optional<std::uint16_t> block_align;
  // Absent: the size of `data`.
  std::optional<std::uint32_t> data_size;
  // Bytes written after the data chunk header.
  std::string data = std::string(24, '\0');
  // Sub-format of WAVE_FORMAT_EXTENSIBLE (format 0xFFFE), 0 for a plain 16-byte fmt chunk.
  std::uint16_t sub_format = 0;
};

// WAV numbers are little-endian, so the low byte goes first: 0x1234 is written as 34 12.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Serialises the header as given, in the order RIFF header, fmt chunk, data chunk. Nothing is
// validated here, since most callers want to see how the reader reacts to nonsense.
std::string wav_bytes(const Header& h) {
  // The result is cut to 16 bits. Stereo at 16 bits gives 2 * 16 / 8 = 4, while 65535 channels
  // give 131070, which wraps to 65534; that case is refused for its channel count, which the
  // expected text checks.
  const std::uint16_t align = h.block_align.value_or(static_cast<std::uint16_t>(h.channels * h.bits / 8));
  std::string fmt;
  put16(fmt, h.format);
  put16(fmt, h.channels);
  put32(fmt, h.sample_rate);
  // Unsigned multiplication, so the largest sample rate wraps instead of overflowing.
  put32(fmt, h.sample_rate * align);
  put16(fmt, align);
  put16(fmt, h.bits);
  if (h.format == 0xFFFE) {
    // Counts the extension bytes that follow it: 2 + 4 + 2 + 14 = 22. With this field the fmt
    // chunk grows from 16 to 40 bytes.
    put16(fmt, 22);
    put16(fmt, h.bits);
    put32(fmt, 0);
    put16(fmt, h.sub_format);
    // The explicit length is needed because the bytes start with zeros; without it the string
    // would end at the first one.
    fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string out = "RIFF";
  // Placeholder for the RIFF size, filled in once the total length is known.
  put32(out, 0);
  out += "WAVEfmt ";
  put32(out, static_cast<std::uint32_t>(fmt.size()));
  out += fmt;
  out += "data";
  // An explicit data_size lets the chunk claim more bytes than follow it.
  put32(out, h.data_size.value_or(static_cast<std::uint32_t>(h.data.size())));
  out += h.data;
  // The RIFF size leaves out the first 8 bytes. The default header makes a file of 12 + 24 + 8 +
  // 24 = 68 bytes, so 60 is stored.
  const auto riff = static_cast<std::uint32_t>(out.size() - 8);
  std::memcpy(out.data() + 4, &riff, 4);
  return out;
}

std::string pcm16(const std::vector<std::int16_t>& samples) {
  std::string out;
  // The cast keeps the two's complement bits: -16384 becomes 0xC000, written as 00 C0.
  for (const auto s : samples) put16(out, static_cast<std::uint16_t>(s));
  return out;
}

struct BadHeader {
  const char* name;
  Header header;
  // Texts the error must contain besides the file name.
  std::vector<std::string> expected;
};

// Takes a plain function pointer, so only lambdas without captures fit. Each call starts from
// fresh defaults, which keeps the cases independent of each other.
Header with(void (*change)(Header&)) {
  Header h;
  change(h);
  return h;
}

TEST(WavFile, ImpossibleHeadersAreRefusedNamingTheFileAndTheField) {
  // Rates 999 and 384001 lie one step outside the range whose ends the next test accepts. The
  // correct block align for mono 16-bit is 2, so 1 and 4 miss it on either side.
  const BadHeader cases[] = {
      {"rate 0", with([](Header& h) { h.sample_rate = 0; }), {"sample rate", "0 Hz"}},
      {"rate 1", with([](Header& h) { h.sample_rate = 1; }), {"sample rate", "1 Hz"}},
      {"rate 999", with([](Header& h) { h.sample_rate = 999; }), {"sample rate", "999 Hz"}},
      {"rate 384001", with([](Header& h) { h.sample_rate = 384001; }), {"sample rate", "384001 Hz"}},
      {"rate 2^32-1", with([](Header& h) { h.sample_rate = 0xFFFFFFFFu; }), {"sample rate", "4294967295 Hz"}},
      {"no channels", with([](Header& h) { h.channels = 0; }), {"channels", "0"}},
      {"absurd channels", with([](Header& h) { h.channels = 65535; }), {"channels", "65535"}},
      {"float of 16 bits", with([](Header& h) { h.format = 3; }), {"bits per sample", "16"}},
      {"pcm of 0 bits", with([](Header& h) { h.bits = 0; }), {"bits per sample", "0"}},
      {"pcm of 13 bits", with([](Header& h) { h.bits = 13; }), {"bits per sample", "13"}},
      {"block align too small", with([](Header& h) { h.block_align = 1; }), {"block align", "1"}},
      {"block align too large", with([](Header& h) { h.block_align = 4; h.data = std::string(24, '\0'); }),
       {"block align", "4"}},
      {"extensible float of 16 bits", with([](Header& h) { h.format = 0xFFFE; h.sub_format = 3; }),
       {"bits per sample", "16"}},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "bad.wav";
    test::write_text(path, wav_bytes(c.header));
    try {
      const WavAudio wav = read_wav(path);
      // Records the failure without leaving the loop, so the remaining headers are still tried.
      ADD_FAILURE() << "accepted at " << wav.sample_rate << " Hz with " << wav.samples.size() << " samples";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(path.string()));
      for (const auto& text : c.expected) EXPECT_THAT(e.what(), HasSubstr(text));
    }
  }
}

TEST(WavFile, EdgesOfTheAcceptedRangesAreRead) {
  const std::pair<const char*, Header> cases[] = {
      {"1000 Hz", with([](Header& h) { h.sample_rate = 1000; })},
      {"384000 Hz", with([](Header& h) { h.sample_rate = 384000; })},
      {"extensible pcm", with([](Header& h) { h.format = 0xFFFE; h.sub_format = 1; })},
      {"stereo", with([](Header& h) { h.channels = 2; })},
  };
  test::TempDir dir;
  for (const auto& [name, header] : cases) {
    SCOPED_TRACE(name);
    test::write_text(dir / "ok.wav", wav_bytes(header));
    const WavAudio wav = read_wav(dir / "ok.wav");
    EXPECT_EQ(wav.sample_rate, static_cast<int>(header.sample_rate));
    // One sample comes out per frame, not per channel: 24 bytes give 12 samples in mono and 24 / 4
    // = 6 in stereo.
    EXPECT_EQ(wav.samples.size(), header.data.size() / (2u * header.channels));
  }
}

TEST(WavFile, ATruncatedDataChunkIsReadUpToTheEndOfTheFile) {
  test::TempDir dir;
  Header h;
  // Four samples take 8 bytes; dropping one leaves 7, which is three whole frames and a stray
  // byte. The first sample reads as 16384 / 32768 = 0.5.
  h.data = pcm16({16384, -16384, 8192, 1});  // the last byte goes missing below
  h.data.pop_back();
  h.data_size = 0x7FFFFFF0u;                 // as a recorder that never closed the file leaves it
  test::write_text(dir / "cut.wav", wav_bytes(h));
  const WavAudio wav = read_wav(dir / "cut.wav");
  ASSERT_EQ(wav.samples.size(), 3u);  // the partial frame is dropped
  EXPECT_FLOAT_EQ(wav.samples[0], 0.5f);
  EXPECT_FLOAT_EQ(wav.samples[1], -0.5f);
  EXPECT_FLOAT_EQ(wav.samples[2], 0.25f);
}

TEST(WavFile, MissingChunksAndOtherFilesAreNamed) {
  test::TempDir dir;
  // The RIFF header needs its length of 12 because its size field holds zero bytes. Cutting a good
  // file at 36 bytes keeps the 12-byte header and the 24-byte fmt chunk and ends just before
  // "data".
  const std::pair<const char*, std::string> cases[] = {
      {"not a RIFF WAVE file", "hello, this is text"},
      {"no fmt chunk", std::string("RIFF\x04\x00\x00\x00WAVE", 12)},
      {"no data chunk", wav_bytes(Header{}).substr(0, 36)},
  };
  for (const auto& [expected, bytes] : cases) {
    SCOPED_TRACE(expected);
    test::write_text(dir / "x.wav", bytes);
    EXPECT_THAT([&] { read_wav(dir / "x.wav"); },
                ::testing::Throws<std::exception>(::testing::Property(
                    &std::exception::what, AllOf(HasSubstr((dir / "x.wav").string()), HasSubstr(expected)))));
  }
}

TEST(WavFile, EightBitPcmIsUnsignedAroundTheMiddle) {
  test::TempDir dir;
  Header h;
  h.bits = 8;
  // Each byte maps to (value - 128) / 128, so 0xC0, or 192, gives 0.5 and 0 gives -1. The length
  // of 4 keeps the final zero byte in the string.
  h.data = std::string("\x80\xC0\x40\x00", 4);
  test::write_text(dir / "u8.wav", wav_bytes(h));
  const WavAudio wav = read_wav(dir / "u8.wav", {.integer_pcm_only = true});
  EXPECT_EQ(wav.samples, (std::vector<float>{0.0f, 0.5f, -0.5f, -1.0f}));
}

// A reader that takes integer PCM only hands everything else on (unavailable) and still
// refuses what no decoder can make sense of (invalid_argument).
TEST(WavFile, IntegerPcmOnlyTellsOtherFormatsFromBrokenFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    ErrorKind kind;
    const char* expected;
  };
  // Holds 6 bytes of data but claims 100. The default options would read such a file up to its
  // end; refuse_truncated turns it into an error.
  Header cut;
  cut.data = pcm16({1, 2, 3});
  cut.data_size = 100;
  // The 24-bit case is reported as width 3 because the message counts bytes per sample. A zero
  // rate or a wrong block align is invalid_argument even though the format tag is plain PCM.
  const Case cases[] = {
      {"float", wav_bytes(with([](Header& h) { h.format = 3; h.bits = 32; })), ErrorKind::unavailable, "not integer PCM"},
      {"extensible float", wav_bytes(with([](Header& h) { h.format = 0xFFFE; h.sub_format = 3; h.bits = 32; })),
       ErrorKind::unavailable, "not integer PCM"},
      {"24-bit", wav_bytes(with([](Header& h) { h.bits = 24; })), ErrorKind::unavailable, "Unsupported PCM width 3"},
      {"adpcm", wav_bytes(with([](Header& h) { h.format = 2; })), ErrorKind::unavailable, "sample format 2"},
      {"not riff", "ID3 this is an mp3 named .wav", ErrorKind::unavailable, "not a RIFF WAVE file"},
      {"rate 0", wav_bytes(with([](Header& h) { h.sample_rate = 0; })), ErrorKind::invalid_argument, "sample rate"},
      {"no channels", wav_bytes(with([](Header& h) { h.channels = 0; })), ErrorKind::invalid_argument, "channels"},
      {"block align", wav_bytes(with([](Header& h) { h.block_align = 3; })), ErrorKind::invalid_argument, "block align"},
      {"data past the end", wav_bytes(cut), ErrorKind::invalid_argument, "claims 100 bytes"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(dir / "x.wav", c.bytes);
    try {
      read_wav(dir / "x.wav", {.integer_pcm_only = true, .refuse_truncated = true});
      ADD_FAILURE() << "accepted";
    } catch (const StatusError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_THAT(e.what(), HasSubstr(c.expected));
    }
  }
}

TEST(WavFile, WrittenFilesReadBack) {
  test::TempDir dir;
  write_wav(dir / "round.wav", {0.0f, 0.5f, -0.5f, 1.0f}, 22050);
  const WavAudio wav = read_wav(dir / "round.wav");
  EXPECT_EQ(wav.sample_rate, 22050);
  ASSERT_EQ(wav.samples.size(), 4u);
  // The tolerance covers about three 16-bit steps of 1/32768, so full scale passes even if it
  // comes back as 32767/32768.
  EXPECT_NEAR(wav.samples[1], 0.5f, 1e-4f);
  EXPECT_NEAR(wav.samples[3], 1.0f, 1e-4f);
}

}  // namespace
}  // namespace delvanook
