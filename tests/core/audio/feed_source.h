#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>

#include "core/audio/audio_source.h"

namespace delvanook::test {

// What the test hands its FeedSource: the ring of the running take, and
// whether the next start fails.
struct Feed {
  std::atomic<SampleRing*> ring{nullptr};
  // The next start fails with this status when set.
  Status fail_with;
  int starts = 0;
  int stops = 0;

  // Writes samples into the running take's ring as a capture thread would, in
  // blocks of `block` samples. Returns the number accepted.
  std::size_t write(std::span<const float> samples, std::size_t block = 480) {
    SampleRing* r = ring.load();
    if (!r) return 0;
    std::size_t accepted = 0;
    for (std::size_t pos = 0; pos < samples.size(); pos += block)
      accepted += r->write(samples.subspan(pos, std::min(block, samples.size() - pos)));
    return accepted;
  }
};

// An AudioSource whose capture thread is the test: samples arrive when the
// test writes them through its Feed.
// Thread-safety: as AudioSource; Feed::write from one thread at a time.
class FeedSource final : public AudioSource {
 public:
  explicit FeedSource(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  ~FeedSource() override { stop(); }

  Result<AudioSourceInfo> start(SampleRing& ring) override {
    ++feed_->starts;
    if (!feed_->fail_with.ok()) return feed_->fail_with;
    feed_->ring = &ring;
    open_ = true;
    return AudioSourceInfo{0, 1, 16000, 480};
  }
  void stop() override {
    if (!open_) return;
    open_ = false;
    feed_->ring = nullptr;
    ++feed_->stops;
  }
  bool is_open() const override { return open_; }

 private:
  std::shared_ptr<Feed> feed_;
  bool open_ = false;
};

inline AudioSourceFactory feed_source_factory(std::shared_ptr<Feed> feed) {
  return [feed](std::optional<int>) -> std::unique_ptr<AudioSource> { return std::make_unique<FeedSource>(feed); };
}

}  // namespace delvanook::test
