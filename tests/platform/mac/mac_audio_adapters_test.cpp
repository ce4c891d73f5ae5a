/*
 * Tests the macOS hot-plug monitor and the system-audio loopback on scripted sources. The monitor
 * polls a lambda that returns a list the test swaps under a mutex, and a poll counter shows when
 * it has had time to notice a change. The loopback hands its block callback to a fake
 * screen-capture API, which keeps it in deliver so that the test can play the framework's delivery
 * thread. Blocks go from there through a bounded queue to the consumer, which runs on another
 * thread.
 */
#include "platform/mac/mac_audio_adapters.h"

#include <gtest/gtest.h>
#include "support/eventually.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace delvanook {
namespace {

using namespace std::chrono_literals;


TEST(MacAudioHotplugTest, AChangedMicrophoneListIsReportedOnceAndReorderingIsNot) {
  std::mutex mutex;
  std::vector<std::string> names = {"MacBook Pro Microphone", "USB Mic"};
  std::atomic<int> polls{0};
  MacAudioHotplugMonitor monitor(
      [&] {
        std::lock_guard lock(mutex);
        // Counted under the lock that guards names, so a poll counted after set() returns has read
        // the new list.
        ++polls;
        return names;
      },
      5ms);
  std::atomic<int> changes{0};
  monitor.start([&] { ++changes; });
  const auto set = [&](std::vector<std::string> now) {
    std::lock_guard lock(mutex);
    names = std::move(now);
  };
  // Waits for further polls rather than a fixed time. The counter rises before the monitor has the
  // names to compare, so the latest counted poll may not be judged yet; asking for three leaves
  // earlier ones whose report would show.
  const auto wait_polls = [&](int more) {
    const int target = polls.load() + more;
    ASSERT_TRUE(test::eventually([&] { return polls.load() >= target; }));
  };
  wait_polls(3);
  EXPECT_EQ(changes.load(), 0);
  set({"USB Mic", "MacBook Pro Microphone"});  // the same devices, enumerated in another order
  wait_polls(3);
  EXPECT_EQ(changes.load(), 0);
  set({"MacBook Pro Microphone", "USB Mic", "Headset"});
  ASSERT_TRUE(test::eventually([&] { return changes.load() == 1; }));
  wait_polls(3);
  EXPECT_EQ(changes.load(), 1);

  // A second start replaces the callback; a callback may stop the monitor.
  std::atomic<int> second{0};
  monitor.start([&] {
    ++second;
    monitor.stop();
  });
  set({"Headset"});
  ASSERT_TRUE(test::eventually([&] { return second.load() == 1; }));
  set({});
  // A plain sleep, because the callback has stopped the monitor and wait_polls would wait for
  // polls that no longer come. 50 ms is ten polling intervals, enough for a wrongly continued poll
  // to report the emptied list.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(second.load(), 1);
  EXPECT_EQ(changes.load(), 1);
  // Stopping again must be harmless. The callbacks refer to changes and second, which are declared
  // after monitor and so destroyed before it; polling has to be over by then.
  monitor.stop();
}

// Answers from fields the tests set between calls. As the tests use them, the three values of
// content are whether an answer came, the refusal text, and a count that must be above 0 for start
// to succeed.
class FakeScreenCapture : public MacScreenCaptureApi {
 public:
  std::optional<std::string> unavailable_reason() override { return unavailable; }
  Content shareable_content(std::chrono::milliseconds) override {
    if (invocation_fails) throw std::runtime_error("no SCShareableContent class");
    return content;
  }
  std::optional<std::string> start_stream(std::function<void(std::vector<float>)> on_block,
                                          std::chrono::milliseconds) override {
    // A refused start returns before deliver and starts are touched, so no callback is kept.
    if (start_error) return start_error;
    deliver = std::move(on_block);
    ++starts;
    return std::nullopt;
  }
  std::optional<std::string> stop_stream(std::chrono::milliseconds) override {
    deliver = nullptr;
    return std::nullopt;
  }
  std::optional<std::string> unavailable;
  bool invocation_fails = false;
  Content content{true, std::nullopt, 1};
  std::optional<std::string> start_error;
  std::function<void(std::vector<float>)> deliver;
  int starts = 0;
};

TEST(MacLoopbackTest, OneSystemMixAndTheProbeSaysWhyItCannotRecord) {
  auto api = std::make_shared<FakeScreenCapture>();
  MacLoopbackCapture capture(api);
  const auto devices = capture.list_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].token, (OpaqueDeviceToken{"default", "mac"}));
  EXPECT_EQ(devices[0].label, "System default output (ScreenCaptureKit)");
  EXPECT_TRUE(devices[0].is_default);

  struct Case {
    const char* name;
    std::function<void(FakeScreenCapture&)> set;
    DeviceCheck expected;
  } cases[] = {
      {"granted", [](FakeScreenCapture&) {}, {true, ""}},
      {"old system", [](FakeScreenCapture& f) { f.unavailable = "macOS 13 or later needed"; },
       {false, "ScreenCaptureKit unavailable: macOS 13 or later needed"}},
      {"no request", [](FakeScreenCapture& f) { f.invocation_fails = true; },
       {false, "SCShareableContent invocation failed: no SCShareableContent class"}},
      {"no answer", [](FakeScreenCapture& f) { f.content = {false, std::nullopt, 0}; },
       {false, "ScreenCaptureKit probe timed out"}},
      {"refused", [](FakeScreenCapture& f) { f.content = {true, std::string("The user declined TCCs") + std::string(200, '!'), 0}; },
       {false, "Screen Recording permission denied: The user declined TCCs" + std::string(120 - 58, '!')}},
  };
  // The refused case shows that the whole message is cut at 120 characters: the prefix takes 36
  // and the words of the reason 22, 58 together, which leaves room for 62 of the 200 exclamation
  // marks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *api = FakeScreenCapture{};
    // Works on the object capture already shares, which was just reset to defaults, so no setting
    // carries over from the case before.
    c.set(*api);
    // The token comes from another platform, yet the granted case still expects true: the answer
    // depends on the probe, not on the token.
    EXPECT_EQ(capture.check_device(OpaqueDeviceToken{"{0.0.0.000}", "win"}), c.expected);
  }
}

TEST(MacLoopbackTest, AStalledConsumerLosesBlocksWhileCaptureGoesOn) {
  auto api = std::make_shared<FakeScreenCapture>();
  MacLoopbackCapture capture(api);
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> received{0};
  std::atomic<bool> in_callback{false};
  ASSERT_TRUE(capture.start(std::nullopt, [&](std::span<const float> block) {
    in_callback = true;
    std::unique_lock lock(mutex);
    // Holds the consumer inside its first block. The predicate also covers a release that was set
    // before the wait began.
    cv.wait(lock, [&] { return release; });
    EXPECT_EQ(block.size(), 160u);
    ++received;
  }));
  EXPECT_FALSE(capture.start(std::nullopt, [](std::span<const float>) {}));  // already recording

  // The delivery thread of the framework.
  std::thread delivery([&] {
    // Sent alone and waited for, so that it has left the queue before the other 100 arrive. Were
    // it still queued, it would take up a place and one more block would be dropped.
    api->deliver(std::vector<float>(160, 0.1f));
    ASSERT_TRUE(test::eventually([&] { return in_callback.load(); }));
    for (int i = 0; i < 100; ++i) api->deliver(std::vector<float>(160, 0.1f));
  });
  // The join returns while the consumer is still held, which shows that delivering a block does
  // not wait for it.
  delivery.join();
  // The queue fills and the rest is lost. Were its capacity 10, 90 blocks would be dropped and 11
  // received: the one held in the callback plus the ten queued.
  EXPECT_EQ(capture.dropped_blocks(), 100u - MAC_LOOPBACK_QUEUE_BLOCKS);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(test::eventually([&] { return received.load() == 1 + static_cast<int>(MAC_LOOPBACK_QUEUE_BLOCKS); }));
  capture.stop();
  capture.stop();

  // Start works again after a stop; a failed stream set-up leaves it stopped.
  api->start_error = "SCStream startCapture timed out";
  // A failed start must not count as recording, or the later start that should succeed would be
  // turned down like the second one above.
  EXPECT_FALSE(capture.start(std::nullopt, [](std::span<const float>) {}));
  api->start_error.reset();
  api->content = {true, std::nullopt, 0};
  EXPECT_FALSE(capture.start(std::nullopt, [](std::span<const float>) {}));
  api->content = {true, std::nullopt, 2};
  EXPECT_TRUE(capture.start(std::nullopt, [](std::span<const float>) {}));
  capture.stop();
}

}  // namespace
}  // namespace delvanook
