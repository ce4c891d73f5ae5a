#include "infra/audio/audio_devices.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "infra/audio/audio_test_fixture.h"

namespace delvanook {
namespace {

using test::AudioFixture;
using test::input_device;
using Combo = std::tuple<int, int, double, SampleFormat, unsigned long, bool>;  // dev, ch, sr, fmt, block, wasapi

std::vector<Combo> combos(const std::vector<BackendStreamRequest>& reqs) {
  std::vector<Combo> out;
  for (const auto& r : reqs) out.emplace_back(r.device, r.channels, r.samplerate, r.format, r.blocksize, r.wasapi_auto_convert);
  return out;
}

void ignore_block(const CaptureBlock&) {}

class OpenInputStream : public AudioFixture {};

TEST_F(OpenInputStream, TriesCandidatesInOrderWithoutDuplicatesThenGivesUp) {
  fake->host_apis = {{"Windows WASAPI", 0}};
  fake->devices = {input_device("Mic", 0, 4, 48000.0)};
  try {
    open_input_stream(0, 16000, 1, "float32", ignore_block);
    FAIL() << "expected an error";
  } catch (const AudioBackendError& e) {
    EXPECT_EQ(e.code(), test::PA_INVALID_RATE);
  }
  // Pass 1 (WASAPI settings), then pass 3 (none) on the same device.
  std::vector<Combo> expected;
  for (bool wasapi : {true, false})
    for (double sr : {16000.0, 48000.0, 44100.0})
      for (int ch : {1, 2, 4})
        for (SampleFormat f : {SampleFormat::float32, SampleFormat::int16}) expected.emplace_back(0, ch, sr, f, 0, wasapi);
  EXPECT_EQ(combos(fake->opens), expected);
  EXPECT_TRUE(logs.contains(
      "open_input_stream: NO working device. Tried 36 combinations: d0/ch1/sr16000/float32=Invalid sample rate; "
      "d0/ch1/sr16000/int16=Invalid sample rate;"));
  // Only the first twenty notes are listed.
  for (const auto& line : logs.lines()) {
    if (line.find("NO working device") != std::string::npos) {
      EXPECT_EQ(std::count(line.begin(), line.end(), ';'), 19);
    }
  }
  EXPECT_TRUE(logs.contains("failed all combos with WASAPI; trying other WASAPI inputs. last err: Invalid sample rate [PaErrorCode -9997]"));
}

TEST_F(OpenInputStream, StereoOnlyDeviceOpensAt48kWithRescaledBlock) {
  fake->devices = {input_device("USB Mic", 0, 2, 44100.0)};
  fake->open_rule = [](const BackendStreamRequest& r) {
    return r.channels == 2 && r.samplerate == 48000.0 ? 0 : test::PA_INVALID_CHANNELS;
  };
  auto opened = open_input_stream(0, 16000, 1, "float32", ignore_block, 512);
  EXPECT_EQ(opened.device, 0);
  EXPECT_EQ(opened.channels, 2);
  EXPECT_EQ(opened.samplerate, 48000);
  EXPECT_EQ(fake->opens.back().blocksize, 1536u);
  // 44100 (the device default) comes before 48000 and its block is rescaled too.
  EXPECT_EQ(fake->opens[4].samplerate, 44100.0);
  EXPECT_EQ(fake->opens[4].blocksize, 1411u);  // round(512 * 44100 / 16000) = round(1411.2)
  EXPECT_TRUE(logs.contains("open_input_stream: device 0 opened with ch=2 sr=48000 dtype=float32 (requested ch=1 "
                            "sr=16000 dtype=float32) — caller must downmix/resample/convert"));
}

TEST_F(OpenInputStream, FallsBackToInt16AndDeliversIntegerBlocks) {
  fake->devices = {input_device("Old Mic", 0, 1, 16000.0)};
  fake->open_rule = [](const BackendStreamRequest& r) {
    return r.format == SampleFormat::int16 ? 0 : test::PA_FORMAT_NOT_SUPPORTED;
  };
  std::vector<CaptureBlock> seen;
  auto opened = open_input_stream(0, 16000, 1, "float32", [&](const CaptureBlock& b) { seen.push_back(b); });
  ASSERT_EQ(fake->opens.size(), 2u);
  EXPECT_EQ(fake->opens[1].format, SampleFormat::int16);
  EXPECT_EQ(opened.stream->format(), SampleFormat::int16);
  const int16_t samples[3] = {16384, -32768, 0};
  fake->deliver(samples, 3);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].format, SampleFormat::int16);
  EXPECT_EQ(seen[0].frames, 3u);
  EXPECT_EQ(seen[0].samplerate, 16000);
  EXPECT_TRUE(logs.contains("dtype=int16 (requested ch=1 sr=16000 dtype=float32)"));
}

TEST_F(OpenInputStream, LastResortSkipsSoftwareMappersInEnglishAndRussian) {
  fake->host_apis = {{"MME", 0}, {"Windows DirectSound", 2}, {"Windows WASAPI", 5}};
  fake->devices = {input_device("Microsoft Sound Mapper - Input", 0),
                   input_device("Переназначение звуковых устр. - Input", 0),
                   input_device("Primary Sound Capture Driver", 1),
                   input_device("Первичный драйвер захвата звука", 1),
                   input_device("Микрофон (USB Audio)", 0),
                   input_device("Микрофон (USB Audio) WASAPI", 2)};
  fake->open_rule = [](const BackendStreamRequest& r) { return r.device == 5 ? test::PA_DEVICE_UNAVAILABLE : 0; };
  auto opened = open_input_stream(5, 16000, 1, "float32", ignore_block);
  EXPECT_EQ(opened.device, 4);
  for (const auto& r : fake->opens) EXPECT_TRUE(r.device == 4 || r.device == 5) << r.device;
  EXPECT_FALSE(fake->opens.back().wasapi_auto_convert);
  EXPECT_TRUE(fake->opens.front().wasapi_auto_convert);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(logs.contains("open_input_stream: skipping software mapper [" + std::to_string(i) + "]"));
  EXPECT_TRUE(logs.contains("open_input_stream: last-resort fallback to MME device [4] Микрофон (USB Audio) ch=1 "
                            "sr=16000 dtype=float32"));
}

TEST_F(OpenInputStream, SecondPassTriesOtherWasapiInputsFirst) {
  fake->host_apis = {{"MME", 0}, {"Windows WASAPI", 2}};
  fake->devices = {input_device("MME mic", 0), input_device("Broken", 1), input_device("Good", 1)};
  fake->open_rule = [](const BackendStreamRequest& r) { return r.device == 1 ? test::PA_DEVICE_UNAVAILABLE : 0; };
  auto opened = open_input_stream(1, 16000, 1, "float32", ignore_block);
  EXPECT_EQ(opened.device, 2);
  EXPECT_TRUE(fake->opens.back().wasapi_auto_convert);
  EXPECT_TRUE(logs.contains("open_input_stream: fallback to WASAPI device [2] Good ch=1 sr=16000 dtype=float32"));
}

TEST_F(OpenInputStream, NoDeviceAtAllRaisesRuntimeError) {
  try {
    open_input_stream(std::nullopt, 16000, 1, "float32", ignore_block);
    FAIL() << "expected an error";
  } catch (const AudioBackendError&) {
    FAIL() << "no library error was recorded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "open_input_stream: no input device found");
  }
  EXPECT_TRUE(fake->opens.empty());
}

TEST_F(OpenInputStream, MacosFallsBackToAnyOtherInput) {
  set_capture_flavor(CaptureFlavor::macos);
  fake->host_apis = {{"Core Audio", 0}};
  fake->devices = {input_device("MacBook Microphone", 0, 1), input_device("Speakers", 0, 0), input_device("AirPods", 0, 1)};
  fake->default_input = 0;
  fake->open_rule = [](const BackendStreamRequest& r) { return r.device == 0 ? test::PA_DEVICE_UNAVAILABLE : 0; };
  auto opened = open_input_stream(std::nullopt, 16000, 1, "float32", ignore_block);
  EXPECT_EQ(opened.device, 2);
  for (const auto& r : fake->opens) EXPECT_FALSE(r.wasapi_auto_convert);
  EXPECT_TRUE(logs.contains("open_input_stream: fell back to CoreAudio device [2] AirPods (ch=1 sr=16000 dtype=float32)"));
  fake->open_rule = [](const BackendStreamRequest&) { return test::PA_DEVICE_UNAVAILABLE; };
  EXPECT_THROW(open_input_stream(0, 16000, 1, "float32", ignore_block), AudioBackendError);
}

TEST_F(OpenInputStream, CallbackExceptionsAreSwallowedAndCounted) {
  fake->devices = {input_device("Mic", 0, 1, 16000.0)};
  fake->open_rule = [](const BackendStreamRequest&) { return 0; };
  auto opened = open_input_stream(0, 16000, 1, "float32", [](const CaptureBlock&) { throw std::runtime_error("boom"); });
  const float x[2] = {0.1f, 0.2f};
  fake->deliver(x, 2);
  fake->deliver(x, 2);
  EXPECT_EQ(opened.stream->callback_errors(), 2u);
  opened.stream->close();
  EXPECT_EQ(fake->open_streams, 0);
}

struct ResolveCase {
  const char* name;
  std::optional<int> device;
  std::vector<int> accepting_devices;  // devices whose probes succeed (16 kHz mono)
  CaptureSettings expected;
  const char* log_text;
};

class ResolveCaptureSettings : public AudioFixture, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveCaptureSettings, PicksExplicitWasapiDevice) {
  const auto& c = GetParam();
  fake->host_apis = {{"MME", 0}, {"Windows WASAPI", 3}};
  fake->devices = {input_device("MME mic", 0), input_device("Speakers", 1, 0), input_device("Headset", 1),
                   input_device("Array", 1)};
  const auto accepting = c.accepting_devices;
  fake->probe_rule = [accepting](const BackendStreamRequest& r) {
    return std::find(accepting.begin(), accepting.end(), r.device) != accepting.end() && r.samplerate == 16000.0
               ? 0
               : test::PA_INVALID_RATE;
  };
  EXPECT_EQ(resolve_capture_settings(c.device), c.expected);
  if (*c.log_text) {
    EXPECT_TRUE(logs.contains(c.log_text));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveCaptureSettings,
    ::testing::Values(
        ResolveCase{"configured_wasapi_device", 2, {2, 3}, {2, 1, 16000}, ""},
        ResolveCase{"unplugged_goes_to_wasapi_default", 9, {2, 3}, {3, 1, 16000},
                    "resolve_capture: device 9 -> 3 (explicit WASAPI; default-host resolution can map to broken "
                    "WDM-KS pins)"},
        ResolveCase{"non_wasapi_device_goes_to_wasapi_default", 0, {0, 2, 3}, {3, 1, 16000}, "device 0 -> 3"},
        ResolveCase{"unusable_default_falls_back_to_next_input", std::nullopt, {2}, {2, 1, 16000},
                    "Primary mic unusable; falling back to device [2] Headset (ch=1, sr=16000)"},
        ResolveCase{"nothing_works", 2, {}, {2, 1, 16000}, "No working (device, channels, samplerate) combo found"}),
    [](const auto& info) { return std::string(info.param.name); });


class RefreshDevices : public AudioFixture {};

TEST_F(RefreshDevices, ReinitialisesAtOnceWhenNoStreamIsOpen) {
  fake->devices = {input_device("Mic")};
  EXPECT_EQ(get_input_devices().size(), 1u);  // first use initialises
  refresh_devices();
  EXPECT_EQ(fake->terminate_calls, 1);
  EXPECT_EQ(fake->initialize_calls, 2);
  EXPECT_FALSE(refresh_pending());
}

TEST_F(RefreshDevices, DefersWhileAStreamIsOpenAndRunsWhenTheLastCloses) {
  fake->devices = {input_device("Mic", 0, 1, 16000.0)};
  fake->open_rule = [](const BackendStreamRequest&) { return 0; };
  auto first = open_input_stream(0, 16000, 1, "float32", ignore_block);
  auto second = open_input_stream(0, 16000, 1, "float32", ignore_block);
  refresh_devices();
  refresh_devices();
  EXPECT_EQ(fake->terminate_calls, 0);
  EXPECT_TRUE(refresh_pending());
  EXPECT_TRUE(logs.contains("refresh_devices: 2 stream(s) open; re-initialisation deferred until they close"));
  first.stream->close();
  EXPECT_EQ(fake->terminate_calls, 0);
  second.stream.reset();
  EXPECT_EQ(fake->terminate_calls, 1);
  EXPECT_EQ(fake->streams_invalidated, 0);
  EXPECT_FALSE(refresh_pending());
}

TEST_F(RefreshDevices, LibraryFailureIsLoggedAndSwallowed) {
  class Throwing final : public AudioBackend {
   public:
    void initialize() override { throw AudioBackendError("Unanticipated host error", -9999); }
    void terminate() override {}
    int device_count() override { return 0; }
    BackendDeviceInfo device_info(int) override { return {}; }
    int host_api_count() override { return 0; }
    BackendHostApiInfo host_api_info(int) override { return {}; }
    int default_input_device() override { return -1; }
    void check_input_format(const BackendStreamRequest&) override {}
    std::unique_ptr<BackendStream> open_input(const BackendStreamRequest&, BackendInputSink*) override { return nullptr; }
  };
  install_audio_backend(std::make_shared<Throwing>());
  EXPECT_NO_THROW(refresh_devices());
  EXPECT_TRUE(logs.contains("PortAudio refresh failed: Unanticipated host error [PaErrorCode -9999]"));
  EXPECT_TRUE(get_input_devices().empty());
  EXPECT_EQ(get_device_name(0), "Device 0");
  EXPECT_EQ(get_default_input_device(), std::nullopt);
}

class DeviceLookups : public AudioFixture {};

TEST_F(DeviceLookups, InputListFollowsWasapiAndNamesFallBack) {
  fake->host_apis = {{"MME", 0}, {"Windows WASAPI", 2}};
  fake->devices = {input_device("MME mic", 0), input_device("Speakers", 1, 0), input_device("Headset", 1, 1, 44100.0)};
  fake->default_input = 0;
  EXPECT_EQ(get_input_devices(), (std::vector<InputDeviceInfo>{{2, "Headset", 1, 44100.0}}));
  EXPECT_TRUE(logs.contains("get_input_devices: Found 1 microphones out of 3 total devices"));
  fake->host_apis = {{"ALSA", 0}};
  EXPECT_EQ(get_input_devices().size(), 2u);  // no WASAPI: every input counts
  EXPECT_EQ(get_device_name(std::nullopt), "Default");
  EXPECT_EQ(get_device_name(2), "Headset");
  EXPECT_EQ(get_device_name(7), "Device 7");
  EXPECT_EQ(get_default_input_device(), 0);
  fake->default_input = -1;
  EXPECT_EQ(get_default_input_device(), std::nullopt);
  fake->fail_enumeration = true;
  EXPECT_TRUE(get_input_devices().empty());
  EXPECT_TRUE(logs.contains("Failed to query audio devices: "));
}

struct ValidateCase {
  int error_code;  // 0: accepted
  std::string message;
};

class ValidateDevice : public AudioFixture, public ::testing::WithParamInterface<ValidateCase> {};

TEST_P(ValidateDevice, MapsLibraryErrorsToUserText) {
  fake->devices = {input_device("Mic")};
  const int code = GetParam().error_code;
  fake->probe_rule = [code](const BackendStreamRequest&) { return code; };
  const auto [ok, message] = validate_device(0, 44100, 1);
  EXPECT_EQ(ok, code == 0);
  EXPECT_EQ(message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateDevice,
    ::testing::Values(ValidateCase{0, ""},
                      ValidateCase{test::PA_DEVICE_UNAVAILABLE, "Device is in use by another application"},
                      ValidateCase{test::PA_INVALID_CHANNELS, "Device does not support mono recording"},
                      ValidateCase{test::PA_INVALID_RATE, "Device does not support 44100Hz sample rate"},
                      ValidateCase{test::PA_FORMAT_NOT_SUPPORTED,
                                   "Audio error: Sample format not supported [PaErrorCode -9994]"}));

class FakeEndpoints final : public RenderEndpointSource {
 public:
  std::vector<Endpoint> endpoints;
  std::optional<std::string> default_id;
  bool fail = false;
  std::vector<Endpoint> list_endpoints() override {
    if (fail) throw std::runtime_error("enumeration failed");
    return endpoints;
  }
  std::optional<std::string> default_endpoint_id() override { return default_id; }
};

class OutputDevices : public AudioFixture {
 protected:
  void TearDown() override {
    install_render_endpoint_source(nullptr);
    AudioFixture::TearDown();
  }
};

TEST_F(OutputDevices, UnavailableWithoutRenderEnumeration) {
  install_render_endpoint_source(nullptr);
  EXPECT_TRUE(get_output_devices().empty());
  EXPECT_EQ(get_default_output_device_id(), std::nullopt);
  EXPECT_EQ(get_output_device_name(std::nullopt), "Default");
  EXPECT_EQ(get_output_device_name(std::string("{0.0.0.00000000}.{abcdef}")), "Device {0.0.0.00000000}...");
}

TEST_F(OutputDevices, ListsEndpointsWithDefaultAndHeadphoneFlags) {
  auto source = std::make_shared<FakeEndpoints>();
  source->endpoints = {{"id-spk", "Speakers (Realtek)", 2},
                       {"id-hs", "Headset Earphone (Jabra)", 2},
                       {"id-ru", "Наушники (Bluetooth)", 2},
                       {"id-bt", "Galaxy Buds Pro", 2}};
  source->default_id = "id-hs";
  install_render_endpoint_source(source);
  const auto devices = get_output_devices();
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0], (OutputDeviceInfo{"id-spk", "Speakers (Realtek)", 2, false, false}));
  EXPECT_EQ(devices[1], (OutputDeviceInfo{"id-hs", "Headset Earphone (Jabra)", 2, true, true}));
  EXPECT_TRUE(devices[2].is_headphones);
  EXPECT_TRUE(devices[3].is_headphones);
  EXPECT_EQ(get_default_output_device_id(), "id-hs");
  EXPECT_EQ(get_output_device_name(std::string("id-ru")), "Наушники (Bluetooth)");
  EXPECT_EQ(get_output_device_name(std::string("missing-endpoint-id-123")), "Device missing-endpoint...");
  source->fail = true;
  EXPECT_TRUE(get_output_devices().empty());
}

}  // namespace
}  // namespace delvanook
