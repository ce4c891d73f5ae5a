// Records through the real PortAudio library from a virtual microphone: a private
// user-level PulseAudio daemon with a null sink whose monitor feeds a virtual
// source, into which an espeak-ng sentence is played.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/audio/audio_devices.h"
#include "infra/audio/audio_output.h"
#include "infra/audio/audio_recorder.h"
#include "platform/platform_audio.h"
#include "platform/platform_factory.h"
#include "support/temp_dir.h"

// ALSA loads its PCM plugins (pulse, jack, ...) with dlopen and unloads them on
// terminate; what they keep is then reported from an unknown module that no
// suppression can name. Leak checking of the project's own audio code runs in
// infra_audio_tests against the scripted backend.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace delvanook {
namespace {

namespace fs = std::filesystem;

bool have_tool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// 16-bit PCM WAV reader (mono), enough for the fixture sox writes.
std::vector<float> read_wav_mono16(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::string id(bytes.data() + pos, 4);
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (id == "data") {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - pos - 8) / 2;
      std::vector<float> out(n);
      for (std::size_t i = 0; i < n; ++i) {
        int16_t v = 0;
        std::memcpy(&v, bytes.data() + pos + 8 + 2 * i, 2);
        out[i] = static_cast<float>(v / 32768.0);
      }
      return out;
    }
    pos += 8 + size + (size & 1);
  }
  return {};
}

// RMS over consecutive 20 ms windows.
std::vector<double> envelope(const std::vector<float>& x) {
  std::vector<double> env;
  for (std::size_t start = 0; start + 320 <= x.size(); start += 320) {
    double s = 0.0;
    for (std::size_t i = start; i < start + 320; ++i) s += static_cast<double>(x[i]) * x[i];
    env.push_back(std::sqrt(s / 320.0));
  }
  return env;
}

double pearson(const double* a, const double* b, std::size_t n) {
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
  ma /= n, mb /= n;
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

class RealCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"pulseaudio", "pactl", "paplay", "espeak-ng", "sox"})
      if (!have_tool(tool)) GTEST_SKIP() << "PulseAudio capture test skipped: '" << tool << "' is not installed";
    fs::permissions(runtime_.path(), fs::perms::owner_all, fs::perm_options::replace);
    env_ = std::make_unique<test::ScopedEnv>("XDG_RUNTIME_DIR", runtime_.path().c_str());
    const int rc = run(
        "pulseaudio -D -n --exit-idle-time=-1 --system=false --load=module-native-protocol-unix "
        "--load='module-null-sink sink_name=v rate=16000 channels=1' "
        "--load='module-virtual-source source_name=vmic master=v.monitor'");
    if (rc != 0 || run("pactl set-default-source vmic") != 0 || run("pactl set-default-sink v") != 0)
      GTEST_SKIP() << "PulseAudio capture test skipped: the user-level PulseAudio daemon could not start";
    started_ = true;
    devices_ = make_platform_audio_devices(detect_platform());
  }

  void TearDown() override {
    if (started_) {
      devices_.reset();
      std::ifstream pid_file(runtime_.path() / "pulse" / "pid");
      long pid = 0;
      if (pid_file >> pid && pid > 0) run("kill " + std::to_string(pid));
    }
  }

  test::TempDir runtime_{"delvanook-pulse-"};
  test::TempDir work_;
  std::unique_ptr<test::ScopedEnv> env_;
  std::shared_ptr<AudioDevices> devices_;
  bool started_ = false;
};

TEST_F(RealCapture, RecordsSpokenSentenceThroughDefaultInput) {
  const fs::path raw = work_ / "raw.wav";
  const fs::path speech = work_ / "speech16k.wav";
  ASSERT_EQ(run("espeak-ng -v en-us -w '" + raw.string() +
                "' 'The quick brown fox jumps over the lazy dog, and then it rests.'"),
            0);
  ASSERT_EQ(run("sox '" + raw.string() + "' -r 16000 -c 1 -b 16 '" + speech.string() + "'"), 0);
  const auto source = read_wav_mono16(speech);
  ASSERT_GT(source.size(), 16000u);

  AudioRecorder rec(devices_);
  const Status status = rec.check_device();
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_TRUE(rec.start());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(run("paplay -d v '" + speech.string() + "'"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto recorded = rec.stop();

  // Duration: the sentence plus the lead-in and tail, within a generous bound.
  const double src_sec = source.size() / 16000.0;
  const double rec_sec = recorded.size() / 16000.0;
  EXPECT_GE(rec_sec, src_sec);
  EXPECT_LE(rec_sec, src_sec + 3.0);

  // Speech envelope: the best alignment of the 20 ms RMS envelopes correlates strongly.
  const auto es = envelope(source);
  const auto er = envelope(recorded);
  ASSERT_GE(er.size(), es.size());
  double best = -1.0;
  std::size_t best_lag = 0;
  for (std::size_t lag = 0; lag + es.size() <= er.size(); ++lag) {
    const double r = pearson(es.data(), er.data() + lag, es.size());
    if (r > best) best = r, best_lag = lag;
  }
  EXPECT_GT(best, 0.9) << "lag " << best_lag * 20 << " ms";

  // Level: the aligned stretch carries the source's energy (unity gain path), within 6 dB.
  double s_src = 0, s_rec = 0;
  for (std::size_t i = 0; i < es.size(); ++i) s_src += es[i] * es[i], s_rec += er[best_lag + i] * er[best_lag + i];
  const double level_db = 10.0 * std::log10(s_rec / s_src);
  EXPECT_NEAR(level_db, 0.0, 6.0);
}


TEST_F(RealCapture, PlaybackReachesTheDefaultOutputWhileCaptureRuns) {
  // Half-second tone bursts played through the output are heard on the sink's monitor.
  std::vector<float> pattern(16000 * 3, 0.0f);
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if ((i / 8000) % 2 == 0) pattern[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / 16000.0));
  AudioRecorder rec(devices_);
  ASSERT_TRUE(rec.check_device().ok());
  ASSERT_TRUE(rec.start());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto output = make_portaudio_output();
  const Status played = output->play(pattern, 16000);
  ASSERT_TRUE(played.ok()) << played.message();
  EXPECT_TRUE(output->is_playing());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (output->is_playing() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(output->is_playing()) << "the recording ends by itself";
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  output->stop();
  output->stop();  // idempotent
  const auto recorded = rec.stop();

  const auto es = envelope(pattern);
  const auto er = envelope(recorded);
  ASSERT_GE(er.size(), es.size());
  double best = -1.0;
  for (std::size_t lag = 0; lag + es.size() <= er.size(); ++lag) best = std::max(best, pearson(es.data(), er.data() + lag, es.size()));
  EXPECT_GT(best, 0.9);
  if (best <= 0.9) {
    std::string shown;
    for (std::size_t i = 0; i < er.size(); i += 5) shown += std::to_string(static_cast<int>(er[i] * 1000)) + " ";
    ADD_FAILURE() << shown;
  }

  // A new recording replaces the one playing; an empty one is refused.
  EXPECT_TRUE(output->play(pattern, 16000).ok());
  EXPECT_TRUE(output->play(pattern, 22050).ok()) << "another rate is resampled or taken as is";
  EXPECT_FALSE(output->play({}, 16000).ok());
  output->stop();
  EXPECT_FALSE(output->is_playing());
}

}  // namespace
}  // namespace delvanook
