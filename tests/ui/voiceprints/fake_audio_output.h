/*
 * Records successful play() calls and counts stop() calls under one mutex, without making a sound.
 * Playback never ends by itself: `playing` stays true until stop().
 */
#pragma once

// An audio output that remembers what it was asked to play.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infra/audio/audio_output.h"

namespace delvanook::test {

class FakeAudioOutput final : public AudioOutput {
 public:
  Status play(std::vector<float> samples, int sample_rate) override {
    std::lock_guard lock(mutex);
    if (fail) return Status::error(ErrorKind::unavailable, *fail);
    played.push_back(std::move(samples));
    rates.push_back(sample_rate);
    playing = true;
    return Status::success();
  }
  void stop() override {
    std::lock_guard lock(mutex);
    ++stops;
    playing = false;
  }
  bool is_playing() const override {
    std::lock_guard lock(mutex);
    return playing;
  }

  mutable std::mutex mutex;
  // When set, play() returns an unavailable error with this text and records nothing.
  std::optional<std::string> fail;
  std::vector<std::vector<float>> played;
  // Entry i is the rate of entry i in `played`.
  std::vector<int> rates;
  int stops = 0;
  bool playing = false;
};

}  // namespace delvanook::test
