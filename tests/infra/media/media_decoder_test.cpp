// Decoding every kind of file a user hands over: containers and codecs made by ffmpeg from
// synthetic speech, WAV variants, and the files that must fail with a clear message.
#include "infra/media/media_decoder.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/status.h"
#include "common/wav_file.h"
#include "support/speech_synth.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Mean absolute level per 20 ms frame.
std::vector<double> envelope(const std::vector<float>& s) {
  std::vector<double> out;
  for (std::size_t i = 0; i + 320 <= s.size(); i += 320) {
    double sum = 0.0;
    for (std::size_t j = i; j < i + 320; ++j) sum += std::fabs(s[j]);
    out.push_back(sum / 320.0);
  }
  return out;
}

// Best normalised correlation of the two envelopes within ±10 frames (codec delays).
double envelope_match(const std::vector<float>& a, const std::vector<float>& b) {
  const auto ea = envelope(a), eb = envelope(b);
  double best = -1.0;
  for (int lag = -10; lag <= 10; ++lag) {
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < ea.size(); ++i) {
      const long j = static_cast<long>(i) + lag;
      if (j < 0 || j >= static_cast<long>(eb.size())) continue;
      sab += ea[i] * eb[static_cast<std::size_t>(j)];
      saa += ea[i] * ea[i];
      sbb += eb[static_cast<std::size_t>(j)] * eb[static_cast<std::size_t>(j)];
    }
    if (saa > 0 && sbb > 0) best = std::max(best, sab / std::sqrt(saa * sbb));
  }
  return best;
}

double rms(const std::vector<float>& s) {
  double sum = 0.0;
  for (const float v : s) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(1, s.size())));
}

class MediaDecoder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::tool_available("ffmpeg") || !test::speech_tools_available()) return;
    dir_ = new test::TempDir("delvanook-media-");
    speech_ = test::speak("the quick brown fox jumps over the lazy dog");
    write_wav(*dir_ / "speech.wav", speech_, 16000);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "needs ffmpeg, espeak-ng and sox";
  }

  // Runs ffmpeg on the speech with `args` before the output name; returns the output path.
  static fs::path make(const std::string& name, const std::string& args, const std::string& input = "") {
    const fs::path out = *dir_ / name;
    const std::string in = input.empty() ? "-i '" + (*dir_ / "speech.wav").string() + "'" : input;
    const std::string command = "ffmpeg -v error -y " + in + " " + args + " '" + out.string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }

  static test::TempDir* dir_;
  static std::vector<float> speech_;
};
test::TempDir* MediaDecoder::dir_ = nullptr;
std::vector<float> MediaDecoder::speech_;

TEST_F(MediaDecoder, EveryContainerAndCodecGivesTheSpeechBack) {
  struct Case {
    const char* name;
    std::string args;
    std::string input = "";
  };
  const std::string speech = (*dir_ / "speech.wav").string();
  const Case cases[] = {
      {"speech.mp3", "-c:a libmp3lame -b:a 64k"},
      {"speech.opus", "-c:a libopus -b:a 32k -f ogg"},
      {"speech.m4a", "-c:a aac -b:a 64k"},
      {"speech.flac", "-ar 44100 -c:a flac"},
      {"video.mp4", "-map 1:v -map 0:a -c:v mpeg4 -c:a aac -shortest",
       "-i '" + speech + "' -f lavfi -i color=c=blue:s=64x48:r=5"},
      {"float.wav", "-c:a pcm_f32le"},
      {"u8.wav", "-ar 22050 -c:a pcm_u8"},
      // The same voice on every channel, so that the mix keeps its level.
      {"surround.wav", "-af 'pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0' -c:a pcm_s16le"},
      {"stereo48k.wav", "-af 'pan=stereo|c0=c0|c1=c0' -ar 48000 -c:a pcm_s24le"},
      {"UPPER.WAV", "-ar 44100 -c:a pcm_s32le"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = make(c.name, c.args, c.input);
    std::vector<double> progress;
    const std::vector<float> decoded = decode_audio_file(path, [&](double f) { progress.push_back(f); });
    // Codec padding and frame granularity: within 0.1 s of the source.
    EXPECT_NEAR(static_cast<double>(decoded.size()), static_cast<double>(speech_.size()), 1600.0);
    EXPECT_GT(envelope_match(speech_, decoded), 0.95);
    // Same loudness (a mix that doubles or a float read as integers fails here).
    EXPECT_NEAR(rms(decoded) / rms(speech_), 1.0, 0.2);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  }
}

TEST_F(MediaDecoder, FilesWithoutUsableAudioFailWithAClearMessage) {
  const fs::path mp3 = make("whole.mp3", "-c:a libmp3lame -b:a 64k");
  const std::string bytes = test::read_text(mp3);
  test::write_text(*dir_ / "stub.mp3", bytes.substr(0, 300));
  test::write_text(*dir_ / "half.mp3", bytes.substr(0, bytes.size() / 2));
  make("silent.mp4", "-c:v mpeg4 -t 1", "-f lavfi -i color=c=red:s=64x48:r=5");
  test::write_text(*dir_ / "notes.mp3", "these are meeting notes, not audio\n");
  test::write_text(*dir_ / "empty.ogg", "");
  // A WAV header that no decoder can make sense of is refused, not handed on.
  std::string wav = test::read_text(*dir_ / "speech.wav");
  wav[22] = 0;  // channels
  wav[23] = 0;
  test::write_text(*dir_ / "nochannels.wav", wav);
  std::string cut_wav = test::read_text(*dir_ / "speech.wav");
  cut_wav.resize(cut_wav.size() / 2);
  test::write_text(*dir_ / "cut.wav", cut_wav);

  struct Case {
    const char* name;
    ErrorKind kind;
    const char* expected;
  };
  const Case cases[] = {
      {"half.mp3", ErrorKind::invalid_argument, "is cut short: it declares"},
      {"stub.mp3", ErrorKind::invalid_argument, "cannot read"},
      {"silent.mp4", ErrorKind::invalid_argument, "No audio stream in"},
      {"notes.mp3", ErrorKind::invalid_argument, "cannot read"},
      {"empty.ogg", ErrorKind::invalid_argument, "as audio or video"},
      {"nochannels.wav", ErrorKind::invalid_argument, "0 channels"},
      {"cut.wav", ErrorKind::invalid_argument, "the data chunk claims"},
      {"missing.mp3", ErrorKind::not_found, "No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto samples = decode_audio_file(*dir_ / c.name);
      ADD_FAILURE() << "decoded " << samples.size() << " samples";
    } catch (const StatusError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.expected));
    }
  }
}

// Names that FFmpeg would take for a protocol are read as the local files they are.
TEST_F(MediaDecoder, PathsAreOpenedAsPlainFiles) {
  make("a.mp3", "-c:a libmp3lame -t 1");
  make("b.mp3", "-c:a libmp3lame -t 1");
  const fs::path oddly_named = make("concat:a.mp3|b.mp3", "-c:a libmp3lame -t 0.5");
  make("http:x.mp3", "-c:a libmp3lame -t 0.5");
  const fs::path before = fs::current_path();
  fs::current_path(dir_->path());
  std::vector<float> concat, http;
  try {
    concat = decode_audio_file("concat:a.mp3|b.mp3");
    http = decode_audio_file("http:x.mp3");
  } catch (...) {
    fs::current_path(before);
    throw;
  }
  fs::current_path(before);
  EXPECT_NEAR(static_cast<double>(concat.size()) / 16000.0, 0.5, 0.1) << oddly_named;
  EXPECT_NEAR(static_cast<double>(http.size()) / 16000.0, 0.5, 0.1);

  // A playlist naming other media is refused, not followed.
  test::write_text(*dir_ / "list.mp3", "ffconcat version 1.0\nfile 'a.mp3'\nfile 'b.mp3'\n");
  EXPECT_THAT([&] { decode_audio_file(*dir_ / "list.mp3"); },
              ::testing::Throws<StatusError>(::testing::Property(&StatusError::what, HasSubstr("list of other media"))));
}

}  // namespace
}  // namespace delvanook
