// Loopback capture and device events through a real sound server: a private PulseAudio daemon
// per test with null sinks, into which the tests play with paplay and load modules with pactl.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/private_pulse.h"
#include "platform/linux/pulse_hotplug.h"
#include "platform/linux/pulse_loopback.h"
#include "support/log_capture.h"

namespace delvanook::linux_pack {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until `done` holds or `limit` passes; the result of `done` then. A bound on waiting
// for the server, not a speed requirement.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  // The steady clock keeps the limit right when the system time is changed during a test.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Asked once more, so a condition met during the last sleep still counts. The predicate
  // therefore runs at least twice and has to stay true once it holds.
  return done();
}

// Collects what the capture delivers.
struct Blocks {
  // Guards both vectors: the callback appends to them while the test polls count().
  std::mutex mutex;
  // One entry per callback, so a test can check the length of each block and not just the total.
  std::vector<std::size_t> sizes;
  std::vector<float> samples;

  AudioCallback callback() {
    // The lambda holds a pointer to this object, so the capture has to be stopped before the
    // Blocks goes away. The span is only a view, hence the copy into samples.
    return [this](std::span<const float> frames) {
      std::lock_guard lock(mutex);
      sizes.push_back(frames.size());
      samples.insert(samples.end(), frames.begin(), frames.end());
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return sizes.size();
  }
};

// Needs no server: the outputs are built by hand. A token that cannot be used falls back to the
// default sink with a warning, while an absent token does so silently.
TEST(ResolveSink, TokenRules) {
  const PulseSink a{.name = "a", .description = "Speakers", .monitor_source = "a.monitor", .active_port = ""};
  const PulseSink b{.name = "b", .description = "Headset", .monitor_source = "b.monitor", .active_port = ""};
  const PulseOutputs outputs{.default_sink = "a", .sinks = {a, b}};
  struct Case {
    const char* name;
    std::optional<OpaqueDeviceToken> token;
    std::string expected_sink;
    const char* warning;  // nullptr: nothing logged
  };
  // The "other platform" case names sink b, which exists, and still expects a: a matching name
  // does not count when the platform differs.
  const Case cases[] = {
      {"absent token", std::nullopt, "a", nullptr},
      {"named sink", OpaqueDeviceToken{"b", TOKEN_PLATFORM}, "b", nullptr},
      {"other platform", OpaqueDeviceToken{"b", "win"}, "a", "token (platform='win'); using default speaker"},
      {"vanished sink", OpaqueDeviceToken{"gone", TOKEN_PLATFORM}, "a", "device gone not found, using default"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that "nothing logged" is not spoilt by the warning of an
    // earlier one.
    test::LogCapture log("platform.linux");
    EXPECT_EQ(resolve_sink(outputs, c.token).name, c.expected_sink) << c.name;
    if (c.warning) EXPECT_TRUE(log.contains(c.warning)) << c.name;
    else EXPECT_TRUE(log.lines().empty()) << c.name;
  }
  EXPECT_THROW(resolve_sink(PulseOutputs{}, std::nullopt), PulseError);
  try {
    // Sink a is present but is not the default. The lookup must throw here and not settle for the
    // first sink in the list.
    resolve_sink(PulseOutputs{.default_sink = "", .sinks = {a}}, OpaqueDeviceToken{"gone", TOKEN_PLATFORM});
    FAIL() << "a server without a default output must not resolve";
  } catch (const PulseError& e) {
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the message free.
    EXPECT_EQ(std::string(e.what()).rfind("No system audio output device", 0), 0u) << e.what();
  }
}

// GoogleTest builds a new fixture for each test, so no sinks or modules carry over. The private
// environment is in place from construction, also in tests that start no daemon, and the
// destructor of pulse_ ends the daemon when an assertion leaves the test early.
class PulseServer : public ::testing::Test {
 protected:
  // Starts the daemon or skips the test.
  void start_server(const std::vector<std::string>& modules) {
    const std::string why = pulse_.start(modules);
    if (!why.empty()) GTEST_SKIP() << "sound server test skipped: " << why;
  }

  test::PrivatePulse pulse_;
};

// Plays a known tone into the default sink and measures what the loopback delivers: block size,
// duration, level and pitch.
TEST_F(PulseServer, CapturesToneFromDefaultOutputAtItsLevelAndRate) {
  // A stereo 48 kHz output, so the server has to downmix and resample to 16 kHz mono.
  start_server({"module-null-sink sink_name=speakers rate=48000 channels=2 "
                "sink_properties=device.description=Speakers",
                "module-null-sink sink_name=other rate=48000 channels=2"});
  // Two sinks are loaded, so the default is set explicitly; the absent tokens below must lead to
  // this one.
  ASSERT_EQ(pulse_.run("pactl set-default-sink speakers"), 0);
  const fs::path tone = pulse_.work_dir() / "tone.wav";
  // 440 Hz at half scale on both channels: RMS 0.5 / sqrt(2).
  ASSERT_EQ(pulse_.run("sox -n -r 48000 -c 2 -b 16 '" + tone.string() + "' synth 1.5 sine 440 vol 0.5"), 0);

  PulseLoopbackCapture capture;
  const auto devices = capture.list_devices();
  ASSERT_EQ(devices.size(), 2u);
  // Searched by flag, since the order in which the server lists its sinks is not what is tested.
  const auto speakers = std::find_if(devices.begin(), devices.end(), [](auto& d) { return d.is_default; });
  ASSERT_NE(speakers, devices.end());
  EXPECT_EQ(speakers->token, (OpaqueDeviceToken{"speakers", TOKEN_PLATFORM}));
  EXPECT_EQ(speakers->label, "Speakers");
  EXPECT_EQ(capture.check_device(std::nullopt), (DeviceCheck{true, ""}));
  // The audio device layer lists the same outputs.
  PulseRenderEndpoints outputs;
  EXPECT_EQ(outputs.default_endpoint_id(), "speakers");
  const auto endpoints = outputs.list_endpoints();
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0].channels, 2);

  Blocks blocks;
  ASSERT_TRUE(capture.start(std::nullopt, blocks.callback()));
  // Blocks arrive even while nothing plays. Waiting for one before paplay starts ensures that the
  // beginning of the tone is not missed.
  ASSERT_TRUE(wait_until([&] { return blocks.count() > 0; }));
  ASSERT_EQ(pulse_.run("paplay '" + tone.string() + "'"), 0);  // into the default output
  // Gives the last blocks time to travel from the monitor source to the callback before the
  // capture stops.
  std::this_thread::sleep_for(300ms);
  capture.stop();

  std::lock_guard lock(blocks.mutex);
  EXPECT_TRUE(std::all_of(blocks.sizes.begin(), blocks.sizes.end(),
                          [](std::size_t n) { return n == PulseLoopbackCapture::BLOCK_FRAMES; }));
  const auto& x = blocks.samples;
  // The threshold is a tenth of the 0.5 peak, high enough to skip the silence before and after the
  // tone.
  const auto first = std::find_if(x.begin(), x.end(), [](float v) { return std::fabs(v) > 0.05f; });
  // base() turns the reverse iterator into a forward one just past the last loud sample, so last -
  // first is a sample count. For 1.5 s at 16 kHz that is 24000; samples left at 48 kHz would give
  // 72000 and read as 4.5 s.
  const auto last = std::find_if(x.rbegin(), x.rend(), [](float v) { return std::fabs(v) > 0.05f; }).base();
  ASSERT_LT(first, last) << "the tone was not captured";
  // The loud stretch lasts about as long as the tone (the server may trim the stream's edges),
  // so the samples are 16 kHz ones, not 48 kHz or 44.1 kHz ones.
  EXPECT_NEAR(static_cast<double>(last - first) / 16000.0, 1.5, 0.15);
  // Steady middle second: level and pitch.
  const std::size_t begin = static_cast<std::size_t>(first - x.begin()) + 4000;
  // One second of samples. The window starts 4000 samples, or 0.25 s, after the onset and ends at
  // 1.25 s, clear of both edges of the 1.5 s tone.
  const std::size_t n = 16000;
  double energy = 0;
  int crossings = 0;
  for (std::size_t i = begin; i < begin + n; ++i) {
    energy += static_cast<double>(x[i]) * x[i];
    // Counts sign changes. Reading x[i - 1] is in range because begin is at least 4000.
    if ((x[i - 1] < 0) != (x[i] < 0)) ++crossings;
  }
  // Equal levels give a ratio of 1 and so 0 dB; the tolerance of 0.5 dB allows about 6 percent in
  // amplitude.
  EXPECT_NEAR(20 * std::log10(std::sqrt(energy / n) / (0.5 / std::sqrt(2.0))), 0.0, 0.5) << "dB from the played level";
  // A sine crosses zero twice per cycle, so 440 Hz gives about 880 crossings in this one-second
  // window.
  EXPECT_NEAR(crossings / 2.0, 440.0, 3.0) << "Hz";
}

TEST_F(PulseServer, SecondStartIsRefusedAndStopThenStartWorksAgain) {
  start_server({"module-null-sink sink_name=v"});
  PulseLoopbackCapture capture;
  Blocks first, second;
  ASSERT_TRUE(capture.start(std::nullopt, first.callback()));
  // The refused call must leave the running capture and its callback alone, which the wait on
  // first then confirms.
  EXPECT_FALSE(capture.start(std::nullopt, second.callback()));
  ASSERT_TRUE(wait_until([&] { return first.count() > 0; }));
  capture.stop();
  // A repeated stop has to be harmless.
  capture.stop();
  EXPECT_FALSE(capture.is_running());
  // Taken after stop() has returned; any later growth would mean that the old callback is still in
  // use.
  const std::size_t after_stop = first.count();
  ASSERT_TRUE(capture.start(OpaqueDeviceToken{"v", TOKEN_PLATFORM}, second.callback()));
  // More than one block, so the second capture has run for a while before first is compared again.
  ASSERT_TRUE(wait_until([&] { return second.count() > 1; }));
  capture.stop();
  EXPECT_EQ(first.count(), after_stop) << "the first callback ran after its capture stopped";
}

TEST_F(PulseServer, ServerWithoutOutputGivesClearError) {
  // Only the native protocol is loaded, so the server answers but has no sink.
  start_server({});
  PulseLoopbackCapture capture;
  EXPECT_TRUE(capture.list_devices().empty());
  const DeviceCheck check = capture.check_device(std::nullopt);
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.error_message.rfind("No system audio output device", 0), 0u) << check.error_message;
  // start() returns just a bool, so the reason has to be found in the log. Capturing begins here,
  // after check_device(), so the message must come from start() itself.
  test::LogCapture log("platform.linux");
  Blocks blocks;
  EXPECT_FALSE(capture.start(std::nullopt, blocks.callback()));
  EXPECT_TRUE(log.contains("No system audio output device"));
}

TEST_F(PulseServer, NoServerGivesClearError) {
  // The environment points at the private runtime directory, where no daemon was started.
  PulseLoopbackCapture capture;
  // Unlike a server without outputs, an unreachable one must be named as such, so that the two
  // causes can be told apart.
  const DeviceCheck check = capture.check_device(std::nullopt);
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.error_message.rfind("PulseAudio server unreachable", 0), 0u) << check.error_message;
  Blocks blocks;
  EXPECT_FALSE(capture.start(std::nullopt, blocks.callback()));
  EXPECT_TRUE(capture.list_devices().empty());
}

TEST_F(PulseServer, CaptureEndsWhenServerGoesAway) {
  start_server({"module-null-sink sink_name=v"});
  PulseLoopbackCapture capture;
  Blocks blocks;
  ASSERT_TRUE(capture.start(std::nullopt, blocks.callback()));
  ASSERT_TRUE(wait_until([&] { return blocks.count() > 0; }));
  // Returns once the daemon no longer answers or its wait runs out; the capture has to notice the
  // loss without a call from the test.
  pulse_.stop();
  EXPECT_TRUE(wait_until([&] { return !capture.is_running(); }));
  // Stopping a capture that has already ended by itself must also work.
  capture.stop();
}

TEST_F(PulseServer, LoadingAndUnloadingAnOutputFiresOneDebouncedChangeEach) {
  start_server({"module-null-sink sink_name=v"});
  PulseHotplugMonitor monitor;
  // Atomic because the monitor's worker thread increments it while the test reads it.
  std::atomic<int> changes{0};
  monitor.start([&] { ++changes; });
  // Changes made before the subscription stands would not be reported, so the first module is
  // loaded only after it.
  ASSERT_TRUE(wait_until([&] { return monitor.is_subscribed(); }));
  // A null sink brings a sink and its monitor source: two events, one callback.
  ASSERT_EQ(pulse_.run("pactl load-module module-null-sink sink_name=plugged"), 0);
  ASSERT_TRUE(wait_until([&] { return changes == 1; }));
  // The wait above ends at the first callback. Two debounce periods more give a surplus one time
  // to show up.
  std::this_thread::sleep_for(2 * PulseHotplugMonitor::DEBOUNCE);
  EXPECT_EQ(changes, 1);
  // Unloading by name removes each instance of the module, v as well as plugged, and this burst
  // must again give a single callback.
  ASSERT_EQ(pulse_.run("pactl unload-module module-null-sink"), 0);  // both null sinks go
  ASSERT_TRUE(wait_until([&] { return changes == 2; }));
  // A volume change is no device change.
  ASSERT_EQ(pulse_.run("pactl load-module module-null-sink sink_name=w"), 0);
  ASSERT_TRUE(wait_until([&] { return changes == 3; }));
  // The server reports this as a change of the sink, an event the monitor has to filter out.
  ASSERT_EQ(pulse_.run("pactl set-sink-volume w 50%"), 0);
  std::this_thread::sleep_for(2 * PulseHotplugMonitor::DEBOUNCE);
  EXPECT_EQ(changes, 3);
  monitor.stop();
  monitor.stop();
  EXPECT_FALSE(monitor.is_subscribed());
}

TEST_F(PulseServer, HotplugCallbackMayStopTheMonitorAndStartReplacesCallback) {
  start_server({"module-null-sink sink_name=v"});
  PulseHotplugMonitor monitor;
  std::atomic<int> first{0}, second{0};
  monitor.start([&] { ++first; });
  // Started again without a stop in between: this callback takes the place of the first, whose
  // counter must stay at 0.
  monitor.start([&] {
    ++second;
    monitor.stop();  // from the worker itself: must not wait for its own thread
  });
  ASSERT_TRUE(wait_until([&] { return monitor.is_subscribed(); }));
  ASSERT_EQ(pulse_.run("pactl load-module module-null-sink sink_name=a"), 0);
  ASSERT_TRUE(wait_until([&] { return second == 1; }));
  // Polled, since a stop from the worker cannot wait for that thread to finish.
  EXPECT_TRUE(wait_until([&] { return !monitor.is_subscribed(); }));
  EXPECT_EQ(first, 0);
  // Stopped monitors start again.
  std::atomic<int> third{0};
  monitor.start([&] { ++third; });
  ASSERT_TRUE(wait_until([&] { return monitor.is_subscribed(); }));
  ASSERT_EQ(pulse_.run("pactl load-module module-null-sink sink_name=b"), 0);
  EXPECT_TRUE(wait_until([&] { return third == 1; }));
  monitor.stop();
}

TEST_F(PulseServer, HotplugWaitsForServerThatStartsLater) {
  PulseHotplugMonitor monitor;
  std::atomic<int> changes{0};
  // Started before the daemon, so its first attempt to connect can fail and it has to retry.
  monitor.start([&] { ++changes; });
  start_server({});
  // An attempt may fail just before the server is up, and the next follows an interval later; two
  // intervals plus 3 s leave room for that and for connecting.
  ASSERT_TRUE(wait_until([&] { return monitor.is_subscribed(); }, 2 * PulseHotplugMonitor::RECONNECT_INTERVAL + 3000ms));
  ASSERT_EQ(pulse_.run("pactl load-module module-null-sink sink_name=late"), 0);
  EXPECT_TRUE(wait_until([&] { return changes == 1; }));
  monitor.stop();
}

}  // namespace
}  // namespace delvanook::linux_pack
