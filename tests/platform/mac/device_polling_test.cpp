// The macOS hot-plug monitor over the audio device layer: the library lists only the devices it
// saw when it started, so each poll must re-initialise it, and never under an open stream.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include "support/eventually.h"

#include "infra/audio/audio_devices.h"
#include "infra/audio/fake_audio_backend.h"
#include "platform/platform_audio.h"

namespace delvanook {
namespace {

using namespace std::chrono_literals;

// The scripted library, answering device queries as PortAudio does: from the list taken when
// it was initialised. `plug` changes what the next initialisation finds.
class StartupListBackend final : public AudioBackend {
 public:
  StartupListBackend() {
    inner.devices = {test::input_device("MacBook Pro Microphone", 0, 1, 48000.0)};
    inner.default_input = 0;
    inner.open_rule = [](const BackendStreamRequest&) { return 0; };
    inner.probe_rule = [](const BackendStreamRequest&) { return 0; };
  }
  void plug(const std::string& name) {
    std::lock_guard lock(mutex);
    inner.devices.push_back(test::input_device(name, 0, 1, 48000.0));
  }
  int invalidated_streams() {
    std::lock_guard lock(mutex);
    return inner.streams_invalidated;
  }

  void initialize() override {
    std::lock_guard lock(mutex);
    inner.initialize();
    listed = inner.devices;
  }
  void terminate() override {
    std::lock_guard lock(mutex);
    inner.terminate();
  }
  int device_count() override { return static_cast<int>(listed.size()); }
  BackendDeviceInfo device_info(int index) override { return listed.at(index); }
  int host_api_count() override { return inner.host_api_count(); }
  BackendHostApiInfo host_api_info(int index) override { return inner.host_api_info(index); }
  int default_input_device() override { return inner.default_input_device(); }
  void check_input_format(const BackendStreamRequest& request) override {
    std::lock_guard lock(mutex);
    inner.check_input_format(request);
  }
  std::unique_ptr<BackendStream> open_input(const BackendStreamRequest& request, BackendInputSink* sink) override {
    std::lock_guard lock(mutex);
    return inner.open_input(request, sink);
  }

 private:
  std::mutex mutex;
  test::FakeAudioBackend inner;
  std::vector<BackendDeviceInfo> listed;
};


class DevicePollingTest : public testing::Test {
 protected:
  std::shared_ptr<StartupListBackend> backend = std::make_shared<StartupListBackend>();
  std::shared_ptr<AudioDevices> devices =
      std::make_shared<AudioDevices>(backend, make_capture_rules("mac"));
};

TEST_F(DevicePollingTest, EachPollSeesAMicrophonePluggedInSinceTheLibraryStarted) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(polled_microphone_names(devices), Names{"MacBook Pro Microphone"});
  backend->plug("USB Mic");
  EXPECT_EQ(polled_microphone_names(devices), (Names{"MacBook Pro Microphone", "USB Mic"}));
  // A layer that is gone lists nothing.
  std::weak_ptr<AudioDevices> gone;
  {
    auto short_lived = std::make_shared<AudioDevices>(std::make_shared<StartupListBackend>(), make_capture_rules("mac"));
    gone = short_lived;
  }
  EXPECT_TRUE(polled_microphone_names(gone).empty());
}

TEST_F(DevicePollingTest, TheMacMonitorReportsAPlugInOnceAndLeavesAnOpenStreamAlone) {
  for (const char* kind : {"win", "linux", "reference"}) EXPECT_EQ(make_device_layer_hotplug_monitor(kind, devices), nullptr);
  auto monitor = make_device_layer_hotplug_monitor("mac", devices, 5ms);
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->adapter_name(), "MacAudioHotplugMonitor");

  auto opened = devices->open_input_stream(0, 16000, 1, "float32", [](const CaptureBlock&) {});
  std::atomic<int> changes{0};
  monitor->start([&] { ++changes; });
  backend->plug("USB Mic");
  // While the stream is open the re-initialisation waits, so nothing new is seen yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(changes.load(), 0);
  EXPECT_TRUE(devices->refresh_pending());
  opened.stream.reset();
  ASSERT_TRUE(test::eventually([&] { return changes.load() == 1; }));
  std::this_thread::sleep_for(50ms);
  monitor->stop();
  EXPECT_EQ(changes.load(), 1);
  EXPECT_EQ(backend->invalidated_streams(), 0);
}

}  // namespace
}  // namespace delvanook
