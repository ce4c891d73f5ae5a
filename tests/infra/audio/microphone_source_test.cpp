/*
 * Starts a MicrophoneSource on a scripted audio library and checks what reaches the sample ring.
 * The fixture's rules allow one stream shape, so each start has to work through the device layer's
 * fallbacks first. A test then pushes a tone through fake->deliver(), which calls the open
 * stream's sink on the test's own thread, and drain() reads the converted samples back. The
 * failure cases replace the open rule and check the reported error instead.
 */
#include "infra/audio/microphone_source.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/audio/signals.h"
#include "infra/audio/audio_test_fixture.h"

namespace delvanook {
namespace {

using test::input_device;

class MicrophoneSourceTest : public test::AudioFixture {
 protected:
  void SetUp() override {
    AudioFixture::SetUp();
    // A device that only runs at 48 kHz in stereo, and opens only in int16.
    fake->devices = {input_device("USB Mic", 0, 2, 48000.0)};
    // The first test passes std::nullopt as the device and expects device 0, which comes from this
    // default.
    fake->default_input = 0;
    // Probing ignores the format while opening insists on int16, so a float32 request can pass the
    // query and still fail to open.
    fake->probe_rule = [](const BackendStreamRequest& r) {
      return r.channels == 2 && r.samplerate == 48000.0 ? 0 : test::PA_INVALID_CHANNELS;
    };
    fake->open_rule = [](const BackendStreamRequest& r) {
      return r.channels == 2 && r.samplerate == 48000.0 && r.format == SampleFormat::int16 ? 0
                                                                                           : test::PA_INVALID_CHANNELS;
    };
  }

  // One second of a 440 Hz tone as interleaved stereo int16, delivered in device-sized blocks.
  void deliver_tone(unsigned long block_frames, double amplitude = 0.25) {
    const auto mono = test::sine(48000, 440.0, amplitude, 48000);
    std::vector<int16_t> block(2 * block_frames);
    // Only whole blocks are sent: with 1440 frames that is 33 blocks or 47520 frames, and the last
    // 480 are left out.
    for (std::size_t off = 0; off + block_frames <= mono.size(); off += block_frames) {
      for (std::size_t i = 0; i < block_frames; ++i)
        block[2 * i] = block[2 * i + 1] = static_cast<int16_t>(mono[off + i] * 32767.0f);
      fake->deliver(block.data(), block_frames);
    }
  }

  std::vector<float> drain(SampleRing& ring) {
    std::vector<float> out(ring.size());
    out.resize(ring.read(out));
    return out;
  }

  // 65536 is far above the roughly 16000 samples one tone yields, so reading only after delivery
  // loses nothing.
  SampleRing ring{1 << 16};
  test::LogCapture pipeline_log{"streaming_pipeline"};
};

TEST_F(MicrophoneSourceTest, WritesSixteenKilohertzMonoIntoTheRing) {
  MicrophoneSource mic(devices, std::nullopt);
  const auto started = mic.start(ring);
  ASSERT_TRUE(started) << started.message();
  EXPECT_TRUE(mic.is_open());
  EXPECT_EQ(started->device, 0);
  EXPECT_EQ(started->channels, 2);
  EXPECT_EQ(started->samplerate, 48000);
  EXPECT_EQ(started->blocksize, 1440u);  // one 30 ms chunker frame per buffer
  EXPECT_EQ(fake->opens.back().blocksize, 1440u);
  EXPECT_TRUE(pipeline_log.contains("Streaming pipeline: capturing 2 channel(s) at 48000 Hz, converted to mono 16000 Hz"));

  deliver_tone(1440);
  const auto audio = drain(ring);
  // A third of the samples, less what the resampler still holds at the end.
  EXPECT_LE(audio.size(), 16000u);
  // The 47520 delivered frames make at most 15840 samples at 16 kHz, which leaves the resampler
  // room to hold back some 340.
  EXPECT_GT(audio.size(), 15500u);
  // Skipping 800 samples (50 ms) avoids the start-up transient, and 12000 samples span exactly 330
  // cycles of 440 Hz. Both channels are equal, so averaging keeps 0.25 where summing would give
  // 0.5.
  EXPECT_NEAR(test::tone_amplitude(std::span<const float>(audio).subspan(800, 12000), 440.0, 16000), 0.25, 0.01);
  EXPECT_EQ(ring.dropped(), 0u);

  mic.stop();
  EXPECT_FALSE(mic.is_open());
  EXPECT_EQ(fake->open_streams, 0);
  mic.stop();  // idempotent
}

TEST_F(MicrophoneSourceTest, AppliesTheRulesCaptureGain) {
  class LoudRules final : public GenericCaptureRules {
   public:
    CaptureGain capture_gain() const override { return {2.0f, 0.0f}; }
  };
  // The new device layer shares the same fake, so the rules from SetUp still apply. It must be in
  // place before the source is built from it.
  devices = std::make_shared<AudioDevices>(fake, std::make_shared<LoudRules>());
  MicrophoneSource mic(devices, 0);
  ASSERT_TRUE(mic.start(ring));
  deliver_tone(1440);
  const auto audio = drain(ring);
  // The subspan below needs 800 + 12000 samples; a shorter span would be undefined behaviour.
  ASSERT_GT(audio.size(), 12800u);
  EXPECT_NEAR(test::tone_amplitude(std::span<const float>(audio).subspan(800, 12000), 440.0, 16000), 0.5, 0.02);
}

struct FailureCase {
  int code;
  ErrorKind kind;
};

class MicrophoneSourceFailure : public MicrophoneSourceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MicrophoneSourceFailure, ReportsTheKindByLibraryCodeWithTheLibrarysText) {
  const int code = GetParam().code;
  // Probes still succeed under the SetUp rule, so the reported error has to come from opening.
  fake->open_rule = [code](const BackendStreamRequest&) { return code; };
  MicrophoneSource mic(devices, 0);
  const auto started = mic.start(ring);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.kind(), GetParam().kind);
  EXPECT_NE(started.message().find("[PaErrorCode " + std::to_string(code) + "]"), std::string::npos)
      << started.message();
  EXPECT_FALSE(mic.is_open());
}

INSTANTIATE_TEST_SUITE_P(Cases, MicrophoneSourceFailure,
                         ::testing::Values(FailureCase{test::PA_DEVICE_UNAVAILABLE, ErrorKind::unavailable},
                                           FailureCase{test::PA_INVALID_RATE, ErrorKind::invalid_argument},
                                           FailureCase{test::PA_FORMAT_NOT_SUPPORTED, ErrorKind::failed}));

}  // namespace
}  // namespace delvanook
