#pragma once

#include <memory>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "infra/audio/audio_devices.h"
#include "infra/audio/fake_audio_backend.h"

namespace delvanook::test {

// A device layer of its own over a fresh scripted backend for each test, with
// the capture rules the suite chooses (the generic ones by default); captures
// the "audio" log.
class AudioFixture : public ::testing::Test {
 protected:
  virtual std::shared_ptr<const CaptureRules> make_rules() { return std::make_shared<GenericCaptureRules>(); }

  void SetUp() override {
    fake = std::make_shared<FakeAudioBackend>();
    devices = std::make_shared<AudioDevices>(fake, make_rules());
  }

  std::shared_ptr<FakeAudioBackend> fake;
  std::shared_ptr<AudioDevices> devices;
  LogCapture logs{"audio"};
};

// (device, channels, rate, format, blocksize, WASAPI settings) of each request, in order.
using Combo = std::tuple<int, int, double, SampleFormat, unsigned long, bool>;
inline std::vector<Combo> combos(const std::vector<BackendStreamRequest>& reqs) {
  std::vector<Combo> out;
  for (const auto& r : reqs)
    out.emplace_back(r.device, r.channels, r.samplerate, r.format, r.blocksize, r.wasapi_auto_convert);
  return out;
}

inline void ignore_block(const CaptureBlock&) {}

}  // namespace delvanook::test
