// The macOS capture rules over a scripted audio library: fallbacks to any other
// input, the default-first resolution, and the +20 dB capture gain.
#include "platform/mac/mac_capture_rules.h"

#include <gtest/gtest.h>

#include "infra/audio/audio_test_fixture.h"
#include "infra/audio/downmix_resample.h"

namespace delvanook {
namespace {

using test::ignore_block;
using test::input_device;

class MacRules : public test::AudioFixture {
 protected:
  std::shared_ptr<const CaptureRules> make_rules() override { return std::make_shared<MacCaptureRules>(); }
};

TEST_F(MacRules, OpenFallsBackToAnyOtherInput) {
  fake->host_apis = {{"Core Audio", 0}};
  fake->devices = {input_device("MacBook Microphone", 0, 1), input_device("Speakers", 0, 0), input_device("AirPods", 0, 1)};
  fake->default_input = 0;
  fake->open_rule = [](const BackendStreamRequest& r) { return r.device == 0 ? test::PA_DEVICE_UNAVAILABLE : 0; };
  auto opened = devices->open_input_stream(std::nullopt, 16000, 1, "float32", ignore_block);
  EXPECT_EQ(opened.device, 2);
  for (const auto& r : fake->opens) EXPECT_FALSE(r.wasapi_auto_convert);
  EXPECT_TRUE(logs.contains("open_input_stream: fell back to CoreAudio device [2] AirPods (ch=1 sr=16000 dtype=float32)"));
  fake->open_rule = [](const BackendStreamRequest&) { return test::PA_DEVICE_UNAVAILABLE; };
  EXPECT_THROW(devices->open_input_stream(0, 16000, 1, "float32", ignore_block), AudioBackendError);
}

TEST_F(MacRules, ResolveProbesTheDefaultFirstThenAnyOtherInput) {
  fake->host_apis = {{"Core Audio", 0}};
  fake->devices = {input_device("Speakers", 0, 0), input_device("MacBook Microphone", 0, 1, 48000.0),
                   input_device("USB Mic", 0, 2, 44100.0)};
  fake->default_input = 1;
  // The built-in microphone only probes at its own 48 kHz, in mono.
  fake->probe_rule = [](const BackendStreamRequest& r) {
    return r.device == 1 && r.channels == 1 && r.samplerate == 48000.0 ? 0 : test::PA_INVALID_RATE;
  };
  EXPECT_EQ(devices->resolve_capture_settings(std::nullopt), (CaptureSettings{1, 1, 48000}));
  // Unusable configured device: the first other input that probes, with a warning.
  fake->probe_rule = [](const BackendStreamRequest& r) { return r.device == 2 ? 0 : test::PA_DEVICE_UNAVAILABLE; };
  EXPECT_EQ(devices->resolve_capture_settings(1), (CaptureSettings{2, 1, 16000}));
  EXPECT_TRUE(logs.contains("Primary mic unusable; falling back to device [2] USB Mic (ch=1, sr=16000)"));
  // Nothing works: the primary device in the system format, without any WASAPI lines.
  fake->probe_rule = [](const BackendStreamRequest&) { return test::PA_DEVICE_UNAVAILABLE; };
  EXPECT_EQ(devices->resolve_capture_settings(std::nullopt), (CaptureSettings{1, 1, 16000}));
  EXPECT_FALSE(logs.contains("WASAPI"));
}

TEST_F(MacRules, ConvertedCaptureGetsTwentyDecibelsAndIsClipped) {
  EXPECT_EQ(devices->capture_gain(), (CaptureGain{10.0f, 0.99f}));
  const float x[3] = {0.05f, 0.5f, -0.5f};
  const auto y = downmix_resample(std::span<const float>(x), 16000, 16000, devices->capture_gain());
  ASSERT_EQ(y.size(), 3u);
  EXPECT_FLOAT_EQ(y[0], 0.5f);
  EXPECT_FLOAT_EQ(y[1], 0.99f);
  EXPECT_FLOAT_EQ(y[2], -0.99f);
}

}  // namespace
}  // namespace delvanook
