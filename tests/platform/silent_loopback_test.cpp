/*
 * Runs SilentLoopback through start(), stop() and push_audio() and checks what reaches the
 * callback, on which thread and when. A test that needs the worker passes a callback that sets an
 * Event, waits on that Event with a long timeout and then calls stop() before it goes on. Waiting
 * for an event instead of sleeping for a fixed time lets the tests pass on slow machines, and
 * elapsed times are compared only with wide bounds. State written by a callback is shared with the
 * test thread, so it sits behind a mutex or in an atomic.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "common/event.h"
#include "platform/reference/silent_loopback.h"

namespace delvanook::reference {
namespace {

using namespace std::chrono_literals;

// Collects what the worker delivers.
struct Recorder {
  // Guards the vectors, the name and the flag below. The block counter is atomic so that the test
  // thread can read it without this lock.
  std::mutex mutex;
  std::vector<std::size_t> block_sizes;
  std::vector<std::thread::id> threads;
  std::string thread_name;
  bool all_zero = true;
  std::atomic<int> blocks{0};
  Event enough;
  // Set before start(), because the callback reads this plain int on the worker thread.
  int wanted = 1;

  // The callback captures this, so the Recorder must stay in place until stop() has ended the
  // worker.
  AudioCallback callback() {
    return [this](std::span<const float> frames) {
      std::lock_guard lock(mutex);
      block_sizes.push_back(frames.size());
      threads.push_back(std::this_thread::get_id());
      // Once false, this stays false. An empty block would also pass as all zero, which is why the
      // block sizes are checked separately.
      all_zero =
          all_zero && std::all_of(frames.begin(), frames.end(), [](float s) { return s == 0.0f; });
#if defined(__linux__)
      // Linux limits a thread name to 15 characters and a terminator, so 16 bytes hold any name.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      thread_name = name;
#endif
      // Counting comes last, so when the event is set the data of the wanted block is already
      // stored.
      if (++blocks >= wanted) enough.set();
    };
  }
};

TEST(ReferenceLoopbackTest, DefaultDeviceListHasOneFakeSpeaker) {
  const LoopbackDevice expected{
      .token = OpaqueDeviceToken{.value = "fake-default-speaker", .platform = "win"},
      .label = "Fake Default Speaker",
      .is_default = true,
      .is_headphones = false,
  };
  EXPECT_EQ(SilentLoopback().list_devices(), std::vector<LoopbackDevice>{expected});

  const std::vector<LoopbackDevice> custom = {
      {.token = {"a", "mac"}, .label = "Headphones", .is_default = false, .is_headphones = true},
      {.token = {"b", "mac"}, .label = "Speakers", .is_default = true, .is_headphones = {}},
  };
  EXPECT_EQ(SilentLoopback(custom).list_devices(), custom);
}

TEST(ReferenceLoopbackTest, CheckDeviceAcceptsAnyToken) {
  SilentLoopback loopback;
  const std::optional<OpaqueDeviceToken> tokens[] = {
      std::nullopt, OpaqueDeviceToken{"fake-default-speaker", "win"}, OpaqueDeviceToken{"x", "mac"},
      OpaqueDeviceToken{"", ""}};
  for (const auto& token : tokens) {
    EXPECT_EQ(loopback.check_device(token), (DeviceCheck{.ok = true, .error_message = ""}));
  }
}

TEST(ReferenceLoopbackTest, DeliversZeroBlocksAboutEveryTenthOfASecondOnItsOwnThread) {
  SilentLoopback loopback;
  Recorder recorder;
  recorder.wanted = 5;
  // Taken before start(), so the span holds at least the four gaps between five blocks: 4 x 100 ms
  // = 400 ms, of which the lower bound asks for 350.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(loopback.start(std::nullopt, recorder.callback()));
  ASSERT_TRUE(recorder.enough.wait(10.0)) << "only " << recorder.blocks << " blocks arrived";
  const auto elapsed = std::chrono::steady_clock::now() - started;
  loopback.stop();

  // Five blocks take four intervals; generous bounds against a loaded machine.
  EXPECT_GE(elapsed, 350ms);
  EXPECT_LT(elapsed, 5s);
  std::lock_guard lock(recorder.mutex);
  EXPECT_TRUE(std::all_of(recorder.block_sizes.begin(), recorder.block_sizes.end(),
                          [](std::size_t n) { return n == SilentLoopback::BLOCK_FRAMES; }));
  // 1600 frames every tenth of a second make 16000 frames per second.
  EXPECT_EQ(SilentLoopback::BLOCK_FRAMES, 1600u);
  EXPECT_TRUE(recorder.all_zero);
  EXPECT_TRUE(std::all_of(recorder.threads.begin(), recorder.threads.end(),
                          [](std::thread::id id) { return id != std::this_thread::get_id(); }));
#if defined(__linux__)
  EXPECT_EQ(recorder.thread_name, "FakeLoopback");
#endif
}

TEST(ReferenceLoopbackTest, SecondStartIsRefusedAndRestartWorksAfterStop) {
  SilentLoopback loopback;
  Recorder first;
  Recorder intruder;
  ASSERT_TRUE(loopback.start(std::nullopt, first.callback()));
  // The refused call must leave no trace: it is not counted, and its callback must neither replace
  // the first one nor be called.
  EXPECT_FALSE(loopback.start(OpaqueDeviceToken{"other", "win"}, intruder.callback()));
  EXPECT_EQ(loopback.start_calls(), 1);
  EXPECT_TRUE(loopback.is_running());
  ASSERT_TRUE(first.enough.wait(10.0));
  loopback.stop();
  EXPECT_FALSE(loopback.is_running());
  EXPECT_EQ(loopback.stop_calls(), 1);

  const int after_stop = first.blocks;
  // About three block intervals, so a worker that was still delivering would raise the count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(first.blocks, after_stop) << "blocks arrived after stop() returned";
  EXPECT_EQ(intruder.blocks, 0);

  // A separate recorder shows that the restart uses the new callback and that the old one is not
  // called again.
  Recorder second;
  ASSERT_TRUE(loopback.start(std::nullopt, second.callback()));
  EXPECT_EQ(loopback.start_calls(), 2);
  EXPECT_TRUE(second.enough.wait(10.0));
  loopback.stop();
  EXPECT_EQ(first.blocks, after_stop);
}

TEST(ReferenceLoopbackTest, StopIsIdempotentApartFromTheCounter) {
  SilentLoopback loopback;
  loopback.stop();
  ASSERT_TRUE(loopback.start(std::nullopt, [](std::span<const float>) {}));
  loopback.stop();
  loopback.stop();
  // One call before any start, one that ends the worker and one repeat: stop() counts even when
  // there is nothing to stop.
  EXPECT_EQ(loopback.stop_calls(), 3);
  EXPECT_EQ(loopback.start_calls(), 1);
  EXPECT_FALSE(loopback.is_running());
}

TEST(ReferenceLoopbackTest, ThrowingCallbackDoesNotStopTheWorker) {
  SilentLoopback loopback;
  std::atomic<int> calls{0};
  Event enough;
  ASSERT_TRUE(loopback.start(std::nullopt, [&](std::span<const float>) {
    // The event is set before the throw, since nothing after it would run. Calls 1 and 3 throw a
    // runtime_error and call 2 throws an int, so reaching 3 proves that the worker survived both
    // kinds.
    if (++calls >= 3) enough.set();
    if (calls % 2) throw std::runtime_error("callback failure");
    throw 42;  // not even a std::exception
  }));
  EXPECT_TRUE(enough.wait(10.0)) << "only " << calls << " calls";
  EXPECT_TRUE(loopback.is_running());
  loopback.stop();
}

TEST(ReferenceLoopbackTest, StopJoinsAWaitingWorkerWellWithinItsBound) {
  SilentLoopback loopback;
  Recorder recorder;
  ASSERT_TRUE(loopback.start(std::nullopt, recorder.callback()));
  ASSERT_TRUE(recorder.enough.wait(10.0));
  const auto before = std::chrono::steady_clock::now();
  loopback.stop();
  // A worker that did not end would hold stop() for its full one-second bound.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
}

TEST(ReferenceLoopbackTest, StopGivesUpOnAStuckCallbackAfterAboutASecond) {
  // Both events are declared before the loopback and so outlive it; the stuck callback refers to
  // them until its thread is joined.
  Event entered;
  Event release;
  auto loopback = std::make_unique<SilentLoopback>();
  ASSERT_TRUE(loopback->start(std::nullopt, [&](std::span<const float>) {
    entered.set();
    release.wait(30.0);
  }));
  // Without this wait, stop() could end the worker before it had entered the callback, and nothing
  // would be stuck.
  ASSERT_TRUE(entered.wait(10.0));
  const auto stop_began = std::chrono::steady_clock::now();
  loopback->stop();
  const auto stop_took = std::chrono::steady_clock::now() - stop_began;
  EXPECT_GE(stop_took, 900ms);
  EXPECT_LT(stop_took, 5s);
  EXPECT_FALSE(loopback->is_running());
  // The stuck worker is kept, not detached: destruction joins it once it is released.
  release.set();
  loopback.reset();
}

TEST(ReferenceLoopbackTest, PushAudioCallsTheCallbackOnTheCallersThread) {
  SilentLoopback loopback;
  const std::vector<float> samples = {0.5f, -0.25f, 1.0f};
  loopback.push_audio(samples);  // no callback yet: nothing happens

  std::mutex mutex;
  std::vector<std::vector<float>> pushed;
  const std::thread::id caller = std::this_thread::get_id();
  ASSERT_TRUE(loopback.start(std::nullopt, [&](std::span<const float> frames) {
    if (std::this_thread::get_id() != caller) return;  // skip the worker's zeros
    std::lock_guard lock(mutex);
    pushed.emplace_back(frames.begin(), frames.end());
  }));
  loopback.push_audio(samples);
  // Both values are exact in float, so the converted samples can be compared for equality.
  const std::vector<double> doubles = {0.125, -1.0};
  loopback.push_audio(doubles);
  loopback.stop();
  loopback.push_audio(samples);  // stopped: callback forgotten

  std::lock_guard lock(mutex);
  // Only the two pushes between start() and stop() may show up, in call order.
  EXPECT_EQ(pushed, (std::vector<std::vector<float>>{samples, {0.125f, -1.0f}}));
}

}  // namespace
}  // namespace delvanook::reference
