/*
 * Tests the debouncing of audio device notifications and the small functions behind loopback
 * capture, with no audio device involved. A notification that counts arms a deferred call, and the
 * user's callback runs when that call fires. The fixture passes in a ManualDeferredRunner, so a
 * test ends the delay itself with fire(); one test uses the real timer instead. The remaining
 * tests compare plain functions with expected results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win/win_audio_logic.h"

namespace delvanook {
namespace {

class HotplugNotifierTest : public ::testing::Test {
 protected:
  HotplugNotifierTest() {
    auto runner = std::make_unique<ManualDeferredRunner>();
    // The pointer is taken before the runner is moved into the notifier, which then owns it. It
    // may be used only while notifier_ is alive.
    runner_ = runner.get();
    notifier_ = std::make_unique<WinHotplugNotifier>([this] { ++calls_; }, std::move(runner));
  }
  ManualDeferredRunner* runner_ = nullptr;
  std::unique_ptr<WinHotplugNotifier> notifier_;
  int calls_ = 0;
};

TEST_F(HotplugNotifierTest, AHeadsetArrivalGivesOneCallbackAfterTheLastNotification) {
  notifier_->on_device_added();
  notifier_->on_device_state_changed();
  notifier_->on_property_value_changed();
  notifier_->on_device_state_changed();
  EXPECT_EQ(calls_, 0);  // nothing until the debounce runs out
  // In seconds. The real-timer test below waits 400 ms because of this 300 ms delay.
  EXPECT_EQ(runner_->last_delay(), 0.3);
  EXPECT_EQ(notifier_->last_trigger(), "state");
  EXPECT_TRUE(runner_->fire());
  EXPECT_FALSE(runner_->fire());  // re-arming replaced the earlier ones: one callback
  EXPECT_EQ(calls_, 1);
}

TEST_F(HotplugNotifierTest, WhichNotificationsCount) {
  struct Case {
    const char* what;
    std::function<void(WinHotplugNotifier&)> notify;
    std::optional<std::string> trigger;
  };
  // A change of default device counts only for CAPTURE, and property changes do not count. An
  // empty trigger means that nothing was armed, so fire() returns false and the callback is not
  // run.
  const Case cases[] = {
      {"added", [](auto& n) { n.on_device_added(); }, "added"},
      {"removed", [](auto& n) { n.on_device_removed(); }, "removed"},
      {"state", [](auto& n) { n.on_device_state_changed(); }, "state"},
      {"default input", [](auto& n) { n.on_default_device_changed(WinDataFlow::CAPTURE); }, "default"},
      {"default output", [](auto& n) { n.on_default_device_changed(WinDataFlow::RENDER); }, std::nullopt},
      {"default of both", [](auto& n) { n.on_default_device_changed(WinDataFlow::ALL); }, std::nullopt},
      {"property", [](auto& n) { n.on_property_value_changed(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own notifier, so no trigger or pending call carries over from the one
    // before.
    auto runner = std::make_unique<ManualDeferredRunner>();
    ManualDeferredRunner* r = runner.get();
    int calls = 0;
    WinHotplugNotifier notifier([&] { ++calls; }, std::move(runner));
    c.notify(notifier);
    EXPECT_EQ(notifier.last_trigger(), c.trigger);
    EXPECT_EQ(r->fire(), c.trigger.has_value());
    EXPECT_EQ(calls, c.trigger ? 1 : 0);
  }
}

TEST_F(HotplugNotifierTest, ACallbackThatThrowsIsContainedAndReplaceable) {
  notifier_->set_callback([] { throw std::runtime_error("tray gone"); });
  notifier_->on_device_removed();
  // The exception must not reach the code that fires the timer, and the notifier must keep working
  // afterwards.
  EXPECT_NO_THROW(runner_->fire());
  // Adds 10 where the fixture's callback adds 1, so a total of 10 shows that only the replacement
  // ran, and only once.
  notifier_->set_callback([this] { calls_ += 10; });
  notifier_->on_device_added();
  runner_->fire();
  EXPECT_EQ(calls_, 10);
}

TEST(WinHotplugTimerTest, TheRealTimerDebouncesABurst) {
  // Atomic because the real timer may run the callback on another thread while this one polls the
  // count.
  std::atomic<int> calls{0};
  WinHotplugNotifier notifier([&] { ++calls; });
  for (int i = 0; i < 5; ++i) notifier.on_device_state_changed();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Longer than the debounce: a second callback from the burst would have come by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(calls.load(), 1);
}

TEST(WinLoopbackLogicTest, TokensNameTheEndpointOnlyWhenTheyAreWindowsOnes) {
  // No token and a token from another platform both give no endpoint; a "win" token hands its
  // value over unchanged.
  EXPECT_EQ(win_loopback_endpoint(std::nullopt), std::nullopt);
  EXPECT_EQ(win_loopback_endpoint(OpaqueDeviceToken{"{0.0.0.00000000}.{abc}", "win"}), "{0.0.0.00000000}.{abc}");
  EXPECT_EQ(win_loopback_endpoint(OpaqueDeviceToken{"BuiltInSpeakerDevice", "mac"}), std::nullopt);
}

TEST(WinLoopbackLogicTest, HeadphoneNames) {
  struct Case {
    const char* name;
    bool headphones;
  };
  // The matching names vary in letter case and language, and a keyword may be part of a longer
  // word, as in "Buds2". Names of speakers and of a monitor's audio output must not match.
  const Case cases[] = {
      {"Наушники (USB)", true},          {"Headphones (Realtek Audio)", true}, {"HEADSET EARPHONE", true},
      {"Galaxy Buds2", true},            {"AirPods Pro", true},                {"Hands-Free AG Audio", true},
      {"Гарнитура Jabra", true},         {"Speakers (Realtek Audio)", false},  {"Динамики", false},
      {"LG HDR 4K (NVIDIA High Definition Audio)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(win_is_headphone_name(c.name), c.headphones) << c.name;
}

TEST(WinLoopbackLogicTest, StereoBecomesTheAverageOfLeftAndRight) {
  const std::vector<float> stereo = {1.0f, 0.0f, -0.5f, 0.5f, 0.25f, 0.75f};
  // Samples are interleaved, so each pair is one frame: (1.0 + 0.0) / 2 = 0.5, (-0.5 + 0.5) / 2 =
  // 0.0 and (0.25 + 0.75) / 2 = 0.5.
  EXPECT_EQ(win_downmix_to_mono(stereo, 2), (std::vector<float>{0.5f, 0.0f, 0.5f}));
  // Two frames of six channels. All channels are averaged, not just the first two: (0.6 + 0.6) / 6
  // = 0.2, where left and right alone would give 0.3.
  const std::vector<float> surround = {0.6f, 0.0f, 0.0f, 0.0f, 0.0f, 0.6f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  const auto mono = win_downmix_to_mono(surround, 6);
  ASSERT_EQ(mono.size(), 2u);
  EXPECT_FLOAT_EQ(mono[0], 0.2f);
  EXPECT_EQ(mono[1], 0.0f);
  // A single channel comes back unchanged, and empty input gives empty output.
  EXPECT_EQ(win_downmix_to_mono(stereo, 1), stereo);
  EXPECT_TRUE(win_downmix_to_mono({}, 2).empty());
}

TEST(WinLoopbackLogicTest, OpenFailureMessages) {
  // Either the device-in-use code or the words about exclusive mode lead to the busy message;
  // other errors are quoted after a fixed prefix.
  EXPECT_EQ(win_loopback_open_failure("AUDCLNT_E_DEVICE_IN_USE: device in use").second,
            "System audio device is busy in exclusive mode");
  EXPECT_EQ(win_loopback_open_failure("Exclusive mode owner").second, "System audio device is busy in exclusive mode");
  EXPECT_EQ(win_loopback_open_failure("AUDCLNT_E_UNSUPPORTED_FORMAT").second,
            "Loopback open failed: AUDCLNT_E_UNSUPPORTED_FORMAT");
  const std::string long_error(200, 'x');
  // The quoted error is cut to 120 characters, and the prefix does not count towards that limit.
  EXPECT_EQ(win_loopback_open_failure(long_error).second, "Loopback open failed: " + std::string(120, 'x'));
  EXPECT_FALSE(win_loopback_open_failure("any").first);
}

}  // namespace
}  // namespace delvanook
