#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "core/audio/log_capture.h"
#include "infra/audio/audio_devices.h"
#include "infra/audio/fake_audio_backend.h"

namespace delvanook::test {

// Installs a fresh scripted backend (and the given flavour) for one test and
// restores the previous backend and flavour afterwards; captures the "audio" log.
class AudioFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakeAudioBackend>();
    previous_backend_ = install_audio_backend(fake);
    previous_flavor_ = capture_flavor();
    set_capture_flavor(CaptureFlavor::windows);
  }
  void TearDown() override {
    install_audio_backend(previous_backend_);
    set_capture_flavor(previous_flavor_);
  }

  std::shared_ptr<FakeAudioBackend> fake;
  LogCapture logs{"audio"};

 private:
  std::shared_ptr<AudioBackend> previous_backend_;
  CaptureFlavor previous_flavor_ = CaptureFlavor::windows;
};

}  // namespace delvanook::test
