/*
 * Uses PlaybackAudioBackend as the microphone behind the real device layer and compares what the
 * capture callback receives with what was queued. Each test queues audio, opens a stream, waits
 * until the recording has been played, closes the stream and then inspects the captured samples.
 * The callback and the test body share that buffer, so both take the mutex. The last test covers
 * the requests the backend turns down.
 */
#include "infra/audio/playback_backend.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "infra/audio/audio_devices.h"

namespace delvanook {
namespace {

class PlaybackBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<PlaybackAudioBackend>(PlaybackOptions{160, 50.0});
    devices = std::make_shared<AudioDevices>(backend, std::make_shared<GenericCaptureRules>());
  }

  // Opens the default microphone through the device layer and collects what it delivers.
  std::unique_ptr<InputStream> open(const std::string& dtype) {
    // The block's own format decides the conversion, not the requested dtype, so a fallback to
    // another format would still be read correctly. With one channel, the frame index is also the
    // sample index.
    auto result = devices->open_input_stream(std::nullopt, 16000, 1, dtype, [this](const CaptureBlock& block) {
      std::lock_guard lock(mutex);
      for (std::size_t i = 0; i < block.frames; ++i) {
        if (block.format == SampleFormat::int16)
          captured.push_back(static_cast<const int16_t*>(block.data)[i] / 32767.0f);
        else
          captured.push_back(static_cast<const float*>(block.data)[i]);
      }
    });
    EXPECT_EQ(result.samplerate, 16000);
    EXPECT_EQ(result.channels, 1);
    // The stream is a member of a local, which return does not move implicitly, so the unique_ptr
    // needs std::move.
    return std::move(result.stream);
  }

  std::shared_ptr<PlaybackAudioBackend> backend;
  std::shared_ptr<AudioDevices> devices;
  std::mutex mutex;
  std::vector<float> captured;
};

std::vector<float> ramp(std::size_t n) {
  std::vector<float> out(n);
  // Values climb from -0.5 to 0.499 and repeat every 1000 samples, so a lost or swapped 160-frame
  // block shows up as a mismatch.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i % 1000) / 1000.0f - 0.5f;
  return out;
}

TEST_F(PlaybackBackendTest, PerStreamRecordingsGoOneToEachStreamInOrder) {
  const auto first = ramp(1600);
  const auto second = std::vector<float>(1600, 0.25f);
  // Queued first to show that per-stream recordings take precedence; it is heard only by the third
  // stream.
  backend->queue(std::vector<float>(800, -0.5f));
  backend->queue_per_stream({first, second});
  for (const auto* expected : {&first, &second}) {
    {
      std::lock_guard lock(mutex);
      captured.clear();
    }
    auto stream = open("float32");
    ASSERT_TRUE(backend->wait_played(30.0));
    // Closed before the mutex is taken, because the callback locks the same mutex and a close that
    // waits for it could deadlock.
    stream->close();
    std::lock_guard lock(mutex);
    ASSERT_GE(captured.size(), expected->size());
    // float32 passes through unconverted, so exact equality holds. Trailing silence may make the
    // capture longer than the recording.
    EXPECT_TRUE(std::equal(expected->begin(), expected->end(), captured.begin()));
  }
  EXPECT_EQ(backend->streams_started(), 2);
  // Once they are used up, streams play the queued recording again.
  {
    std::lock_guard lock(mutex);
    captured.clear();
  }
  auto stream = open("float32");
  ASSERT_TRUE(backend->wait_played(30.0));
  stream->close();
  std::lock_guard lock(mutex);
  ASSERT_GE(captured.size(), 800u);
  EXPECT_EQ(captured[0], -0.5f);
  EXPECT_EQ(backend->streams_started(), 3);
}

TEST_F(PlaybackBackendTest, DeliversTheRecordingThenSilence) {
  for (const std::string dtype : {"float32", "int16"}) {
    SCOPED_TRACE(dtype);
    const auto recording = ramp(8000 + 37);  // not a whole number of blocks
    backend->queue(recording);
    auto stream = open(dtype);
    ASSERT_TRUE(backend->wait_played(30.0));
    // Also holds on the second pass, so the count starts afresh and does not add up across
    // recordings.
    EXPECT_EQ(backend->played(), recording.size());
    stream->close();
    std::lock_guard lock(mutex);
    ASSERT_GE(captured.size(), recording.size());
    // 8037 samples are 50 blocks of 160 plus 37, so the 51st block is filled up with 123 zeros.
    EXPECT_EQ(captured.size() % 160, 0u);
    // One int16 step is about 0.00003, so this tolerance covers the rounding of the int16 pass.
    for (std::size_t i = 0; i < recording.size(); ++i) ASSERT_NEAR(captured[i], recording[i], 1e-4) << i;
    for (std::size_t i = recording.size(); i < captured.size(); ++i) ASSERT_EQ(captured[i], 0.0f) << i;
    captured.clear();
  }
}

TEST_F(PlaybackBackendTest, RefusesWhatItCannotDeliver) {
  // Each refused request differs in one value from the accepted form, which is device 0, one
  // channel, 16000 Hz: first the channels, then the rate, then the device.
  EXPECT_THROW(backend->check_input_format({0, 2, 16000.0, SampleFormat::float32, 0, false}), AudioBackendError);
  EXPECT_THROW(backend->check_input_format({0, 1, 48000.0, SampleFormat::float32, 0, false}), AudioBackendError);
  EXPECT_THROW(backend->check_input_format({1, 1, 16000.0, SampleFormat::float32, 0, false}), AudioBackendError);
  EXPECT_NO_THROW(backend->check_input_format({0, 1, 16000.0, SampleFormat::int16, 0, false}));
}

}  // namespace
}  // namespace delvanook
