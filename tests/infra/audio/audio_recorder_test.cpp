/*
 * Checks the recorder on top of the device layer and the fake backend: check_device() settles
 * device and capture format, start() opens the stream, delivered blocks are converted, and stop()
 * returns 16 kHz mono audio. Fallback to another device, error texts and the duration limit are
 * covered as well.
 */
#include "infra/audio/audio_recorder.h"

#include <vector>

#include <gtest/gtest.h>

#include "common/event.h"
#include "core/audio/signals.h"
#include "infra/audio/audio_test_fixture.h"

namespace delvanook {
namespace {

class AudioRecorderTest : public test::AudioFixture {
 protected:
  void SetUp() override {
    // The base SetUp creates the fake, so it has to run before the fake is filled in.
    AudioFixture::SetUp();
    fake->host_apis = {{"Windows WASAPI", 1}};
    fake->devices = {input_device("Speakers", 0, 0), input_device("Mic", 0, 2, 48000.0)};
    fake->default_input = 1;
  }
  static BackendDeviceInfo input_device(std::string name, int host, int ch, double sr = 48000.0) {
    return test::input_device(std::move(name), host, ch, sr);
  }
};

TEST_F(AudioRecorderTest, CheckDeviceAdoptsResolvedDeviceAndCaptureFormat) {
  fake->probe_rule = [](const BackendStreamRequest& r) { return r.channels == 2 && r.samplerate == 48000.0 ? 0 : -9998; };
  test::LogCapture recorder_log("audio_recorder");
  // Only indexes 0 and 1 exist, so the recorder must drop 5 and settle on the default input,
  // device 1.
  AudioRecorder rec(devices, 120, {}, 5);  // device 5 was unplugged
  EXPECT_EQ(rec.check_device(), Status::success());
  EXPECT_EQ(rec.device, 1);
  EXPECT_EQ(rec.capture_channels(), 2);
  EXPECT_EQ(rec.capture_samplerate(), 48000);
  EXPECT_TRUE(recorder_log.contains("Recorder using non-native capture: channels=2 samplerate=48000"));
}

TEST_F(AudioRecorderTest, CheckDeviceReportsMissingOrBusyMicrophone) {
  AudioRecorder rec(devices);
  fake->probe_rule = [](const BackendStreamRequest&) { return test::PA_DEVICE_UNAVAILABLE; };
  EXPECT_EQ(rec.check_device(), Status::error(ErrorKind::unavailable, "Microphone is in use by another application"));
  fake->probe_rule = [](const BackendStreamRequest&) { return test::PA_INVALID_CHANNELS; };
  EXPECT_EQ(rec.check_device(),
            Status::error(ErrorKind::invalid_argument, "Microphone supports neither mono nor stereo at 16 kHz"));
  // A rate error has no microphone wording of its own and comes through with the library's text
  // and code.
  fake->probe_rule = [](const BackendStreamRequest&) { return test::PA_INVALID_RATE; };
  EXPECT_EQ(rec.check_device(),
            Status::error(ErrorKind::failed, "Audio error: Invalid sample rate [PaErrorCode -9997]"));
  fake->devices = {input_device("Speakers", 0, 0)};
  // The probe rule still refuses with the rate error, so this result shows that a missing
  // microphone is reported ahead of a probe failure.
  EXPECT_EQ(rec.check_device(), Status::error(ErrorKind::not_found, "No microphone found"));
}

TEST_F(AudioRecorderTest, RecordsConvertedAudioAndStopsCleanly) {
  fake->probe_rule = [](const BackendStreamRequest& r) { return r.channels == 2 && r.samplerate == 48000.0 ? 0 : -9998; };
  // Probe and open follow the same rule, so the format found by check_device() is one that start()
  // can open.
  fake->open_rule = fake->probe_rule;
  AudioRecorder rec(devices);
  ASSERT_TRUE(rec.check_device().ok());
  ASSERT_TRUE(rec.start());
  EXPECT_TRUE(rec.is_recording());
  EXPECT_FALSE(rec.start());  // a second start keeps the first stream
  EXPECT_EQ(fake->open_streams, 1);
  // One second of a 440 Hz stereo tone in 10 ms blocks.
  const auto mono = test::sine(48000, 440.0, 0.5, 48000);
  std::vector<float> block(2 * 480);
  for (std::size_t off = 0; off < mono.size(); off += 480) {
    // Writes each mono sample to both interleaved channels, so averaging them gives the original
    // tone back.
    for (std::size_t i = 0; i < 480; ++i) block[2 * i] = block[2 * i + 1] = mono[off + i];
    fake->deliver(block.data(), 480);
  }
  const auto audio = rec.stop();
  EXPECT_FALSE(rec.is_recording());
  EXPECT_EQ(fake->open_streams, 0);
  // 48000 frames at a third of the rate make 16000 samples, with a small allowance for the
  // converter's edges.
  EXPECT_NEAR(static_cast<double>(audio.size()), 16000.0, 2.0);
  // 16 samples make a millisecond and the fraction is dropped: 16000 samples are 1000 ms, 15999
  // are 999 ms.
  EXPECT_EQ(AudioRecorder::get_duration_ms(audio), static_cast<long long>(audio.size() / 16.0));
  // Skips 800 samples (50 ms) at each end, where the filter's edges show. The 14400 between them
  // hold 396 whole cycles of 440 Hz.
  EXPECT_NEAR(test::tone_amplitude(std::span<const float>(audio.data() + 800, 14400), 440.0, 16000), 0.5, 0.01);
  EXPECT_TRUE(rec.stop().empty());  // idle stop
}

TEST_F(AudioRecorderTest, StartFailsQuietlyWhenNothingOpens) {
  AudioRecorder rec(devices);
  EXPECT_FALSE(rec.start());
  EXPECT_FALSE(rec.is_recording());
  EXPECT_TRUE(rec.stop().empty());
}

TEST_F(AudioRecorderTest, AdoptsFallbackDeviceOnStart) {
  fake->devices.push_back(input_device("Second mic", 0, 1, 16000.0));
  // Only the device just added, index 2, opens. The recorder is told to use 1, so start() has to
  // move on and store the new index.
  fake->open_rule = [](const BackendStreamRequest& r) { return r.device == 2 ? 0 : test::PA_DEVICE_UNAVAILABLE; };
  test::LogCapture recorder_log("audio_recorder");
  AudioRecorder rec(devices, 120, {}, 1);
  ASSERT_TRUE(rec.start());
  EXPECT_EQ(rec.device, 2);
  EXPECT_TRUE(recorder_log.contains("Recorder fallback: device 1 -> 2"));
  rec.stop();
}

TEST_F(AudioRecorderTest, MaxDurationCallbackFiresWithoutStopping) {
  fake->open_rule = [](const BackendStreamRequest&) { return 0; };
  // Declared before the recorder so that it outlives it, since the callback holds a reference.
  Event fired;
  AudioRecorder rec(devices, 1, [&] { fired.set(); });
  ASSERT_TRUE(rec.start());
  // The wait is bounded, so a callback that never comes fails the test and does not hang it.
  ASSERT_TRUE(fired.wait(10.0));
  EXPECT_TRUE(rec.is_recording());
  rec.stop();
  // A limit of 0 means none, so this callback must stay silent.
  AudioRecorder unlimited(devices, 0, [&] { FAIL() << "no limit was set"; });
  ASSERT_TRUE(unlimited.start());
  unlimited.stop();
}

}  // namespace
}  // namespace delvanook
