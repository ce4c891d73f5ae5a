/*
 * Checks how the device layer picks an input format, defers library restarts, lists devices and
 * turns library errors into user text. The fixture gives a test a fresh fake backend with a layer
 * over it. The test scripts the fake through its device list and rule callbacks, calls the layer,
 * then reads back the results, the requests and counters the fake recorded, and the captured log.
 * Two tests use a small local backend instead, one that fails to initialise and one that rewords
 * its errors. Output devices come from a separate endpoint source handed to the layer.
 */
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
using test::ignore_block;
using test::input_device;

class OpenInputStream : public AudioFixture {};

TEST_F(OpenInputStream, StereoOnlyDeviceOpensAt48kWithRescaledBlock) {
  fake->devices = {input_device("USB Mic", 0, 2, 44100.0)};
  // A rule returns 0 to accept a request and an error code to refuse it. Only stereo at 48000 Hz
  // passes here, so neither the requested mono 16000 Hz nor the device's default rate can open,
  // and the layer has to work through its alternatives.
  fake->open_rule = [](const BackendStreamRequest& r) {
    return r.channels == 2 && r.samplerate == 48000.0 ? 0 : test::PA_INVALID_CHANNELS;
  };
  auto opened = devices->open_input_stream(0, 16000, 1, "float32", ignore_block, 512);
  EXPECT_EQ(opened.device, 0);
  EXPECT_EQ(opened.channels, 2);
  EXPECT_EQ(opened.samplerate, 48000);
  // The block size follows the rate so that a block keeps its duration: 512 frames at 16000 Hz
  // last 32 ms, and 512 * 48000 / 16000 = 1536 frames last 32 ms at 48000 Hz.
  EXPECT_EQ(fake->opens.back().blocksize, 1536u);
  // 44100 (the device default) comes before 48000 and its block is rescaled too.
  EXPECT_EQ(fake->opens[4].samplerate, 44100.0);
  EXPECT_EQ(fake->opens[4].blocksize, 1411u);  // round(512 * 44100 / 16000) = round(1411.2)
  EXPECT_TRUE(logs.contains("open_input_stream: device 0 opened with ch=2 sr=48000 dtype=float32 (requested ch=1 "
                            "sr=16000 dtype=float32) — caller must downmix/resample/convert"));
}

TEST_F(OpenInputStream, FallsBackToInt16AndDeliversIntegerBlocks) {
  fake->devices = {input_device("Old Mic", 0, 1, 16000.0)};
  // Refuses on sample format alone. Channels and rate already match the device, so changing the
  // format is the only thing that can help, and the second attempt must do so.
  fake->open_rule = [](const BackendStreamRequest& r) {
    return r.format == SampleFormat::int16 ? 0 : test::PA_FORMAT_NOT_SUPPORTED;
  };
  std::vector<CaptureBlock> seen;
  auto opened = devices->open_input_stream(0, 16000, 1, "float32", [&](const CaptureBlock& b) { seen.push_back(b); });
  ASSERT_EQ(fake->opens.size(), 2u);
  EXPECT_EQ(fake->opens[1].format, SampleFormat::int16);
  EXPECT_EQ(opened.stream->format(), SampleFormat::int16);
  // Delivered integers are handed on as int16, not converted to the float32 that was asked for.
  // The assertions read the block's format, frame count and rate but not its samples, so they
  // don't depend on how long the sample memory stays valid.
  const int16_t samples[3] = {16384, -32768, 0};
  fake->deliver(samples, 3);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].format, SampleFormat::int16);
  EXPECT_EQ(seen[0].frames, 3u);
  EXPECT_EQ(seen[0].samplerate, 16000);
  EXPECT_TRUE(logs.contains("dtype=int16 (requested ch=1 sr=16000 dtype=float32)"));
}

TEST_F(OpenInputStream, NoDeviceAtAllRaisesRuntimeError) {
  try {
    // The device list is left empty and no device is named, so there is nothing to try.
    devices->open_input_stream(std::nullopt, 16000, 1, "float32", ignore_block);
    FAIL() << "expected an error";
  } catch (const AudioBackendError&) {
    // Handlers are tried in order, so this one stands before the std::runtime_error handler to
    // tell a library error from the plain error expected when no open was attempted.
    FAIL() << "no library error was recorded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "open_input_stream: no input device found");
  }
  EXPECT_TRUE(fake->opens.empty());
}

TEST_F(OpenInputStream, CallbackExceptionsAreSwallowedAndCounted) {
  fake->devices = {input_device("Mic", 0, 1, 16000.0)};
  fake->open_rule = [](const BackendStreamRequest&) { return 0; };
  // Throws on each block. The exception must not escape through deliver(), which stands in for the
  // library calling back.
  auto opened = devices->open_input_stream(0, 16000, 1, "float32", [](const CaptureBlock&) { throw std::runtime_error("boom"); });
  const float x[2] = {0.1f, 0.2f};
  fake->deliver(x, 2);
  fake->deliver(x, 2);
  // A count of 2 also shows that the stream keeps calling the callback after the first exception.
  EXPECT_EQ(opened.stream->callback_errors(), 2u);
  opened.stream->close();
  EXPECT_EQ(fake->open_streams, 0);
}


class RefreshDevices : public AudioFixture {};

TEST_F(RefreshDevices, ReinitialisesAtOnceWhenNoStreamIsOpen) {
  fake->devices = {input_device("Mic")};
  EXPECT_EQ(devices->get_input_devices().size(), 1u);  // first use initialises
  devices->refresh_devices();
  // With no stream open the restart happens inside the call: one terminate, and a second
  // initialize on top of the one from first use.
  EXPECT_EQ(fake->terminate_calls, 1);
  EXPECT_EQ(fake->initialize_calls, 2);
  EXPECT_FALSE(devices->refresh_pending());
}

TEST_F(RefreshDevices, DefersWhileAStreamIsOpenAndRunsWhenTheLastCloses) {
  fake->devices = {input_device("Mic", 0, 1, 16000.0)};
  fake->open_rule = [](const BackendStreamRequest&) { return 0; };
  auto first = devices->open_input_stream(0, 16000, 1, "float32", ignore_block);
  auto second = devices->open_input_stream(0, 16000, 1, "float32", ignore_block);
  // Two requests while streams are open must merge into one pending restart, which is why the
  // terminate count ends at 1 and not 2.
  devices->refresh_devices();
  devices->refresh_devices();
  EXPECT_EQ(fake->terminate_calls, 0);
  EXPECT_TRUE(devices->refresh_pending());
  EXPECT_TRUE(logs.contains("refresh_devices: 2 stream(s) open; re-initialisation deferred until they close"));
  // One of the two streams is still open, so closing this one must not start the restart.
  first.stream->close();
  EXPECT_EQ(fake->terminate_calls, 0);
  // Destroying the stream object counts as closing it, so the pending restart runs here without an
  // explicit close().
  second.stream.reset();
  EXPECT_EQ(fake->terminate_calls, 1);
  EXPECT_EQ(fake->streams_invalidated, 0);
  EXPECT_FALSE(devices->refresh_pending());
}

TEST_F(RefreshDevices, AStreamMayOutliveItsLayerAndTheLibraryEndsAfterBoth) {
  fake->devices = {input_device("Mic", 0, 1, 16000.0)};
  fake->open_rule = [](const BackendStreamRequest&) { return 0; };
  auto opened = devices->open_input_stream(0, 16000, 1, "float32", ignore_block);
  // Drops the fixture's reference to the layer while a stream is open. The stream has to keep what
  // it needs of the library alive by itself.
  devices.reset();
  EXPECT_EQ(fake->terminate_calls, 0);  // the open stream still uses the library
  opened.stream->close();
  opened.stream.reset();
  // Checked after both close() and reset(), so the test leaves open which of the two lets the
  // library end.
  EXPECT_EQ(fake->terminate_calls, 1);
  EXPECT_EQ(fake->streams_invalidated, 0);
}

TEST_F(RefreshDevices, LibraryFailureIsLoggedAndSwallowed) {
  // A backend whose initialize() fails on each call. The other methods return empty values just to
  // satisfy the interface.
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
  // Replaces the fixture's layer. The log capture belongs to the fixture and goes on recording for
  // the new one.
  devices = std::make_shared<AudioDevices>(std::make_shared<Throwing>(), std::make_shared<GenericCaptureRules>());
  EXPECT_NO_THROW(devices->refresh_devices());
  EXPECT_TRUE(logs.contains("PortAudio refresh failed: Unanticipated host error [PaErrorCode -9999]"));
  // After a failed start, queries answer with an empty list, a numbered name or no value rather
  // than throwing.
  EXPECT_TRUE(devices->get_input_devices().empty());
  EXPECT_EQ(devices->get_device_name(0), "Device 0");
  EXPECT_EQ(devices->get_default_input_device(), std::nullopt);
}

class DeviceLookups : public AudioFixture {};

TEST_F(DeviceLookups, EveryInputIsAMicrophoneAndNamesFallBack) {
  fake->devices = {input_device("Built-in", 0), input_device("Speakers", 0, 0), input_device("Headset", 1, 1, 44100.0)};
  fake->default_input = 0;
  // Entries keep their index in the library's own list: the speakers at index 1 have no input
  // channels and are left out, yet the headset stays 2. Inputs from both host APIs are listed.
  EXPECT_EQ(devices->get_input_devices(),
            (std::vector<InputDeviceInfo>{{0, "Built-in", 2, 48000.0}, {2, "Headset", 1, 44100.0}}));
  EXPECT_TRUE(logs.contains("get_input_devices: Found 2 microphones out of 3 total devices"));
  EXPECT_EQ(devices->count_input_capable_devices(), 2);
  EXPECT_EQ(devices->get_device_name(std::nullopt), "Default");
  EXPECT_EQ(devices->get_device_name(2), "Headset");
  // Index 7 is past the three devices, so the name is built from the number.
  EXPECT_EQ(devices->get_device_name(7), "Device 7");
  EXPECT_EQ(devices->get_default_input_device(), 0);
  // The backend reports a missing default as -1, which callers see as an empty optional and not as
  // a device index.
  fake->default_input = -1;
  EXPECT_EQ(devices->get_default_input_device(), std::nullopt);
  // The fake now fails while listing. Callers get an empty list and a count of 0, and the cause
  // goes to the log.
  fake->fail_enumeration = true;
  EXPECT_TRUE(devices->get_input_devices().empty());
  EXPECT_EQ(devices->count_input_capable_devices(), 0);
  EXPECT_TRUE(logs.contains("Failed to query audio devices: "));
}

// One row of the error table: the code the probe returns, and the kind and exact text the user
// should get.
struct ValidateCase {
  int error_code;  // 0: accepted
  ErrorKind kind;
  std::string message;
};

// AudioFixture is already a ::testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would add a second Test base.
class ValidateDevice : public AudioFixture, public ::testing::WithParamInterface<ValidateCase> {};

TEST_P(ValidateDevice, MapsLibraryErrorsToUserText) {
  fake->devices = {input_device("Mic")};
  const int code = GetParam().error_code;
  // Validation is scripted through probe_rule and not open_rule, because it asks about a format
  // without opening a stream.
  fake->probe_rule = [code](const BackendStreamRequest&) { return code; };
  // The arguments matter to the expected texts: the rate appears as "44100Hz" and the single
  // channel as "mono".
  const Status status = devices->validate_device(0, 44100, 1);
  EXPECT_EQ(status.kind(), GetParam().kind);
  EXPECT_EQ(status.message(), GetParam().message);
}

class ValidateDeviceByCode : public AudioFixture {};

// Busy device, channel count and rate each get a sentence of their own. The last two rows keep the
// library's text and code behind "Audio error: ", though an invalid device still has its own kind,
// not_found.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateDevice,
    ::testing::Values(
        ValidateCase{0, ErrorKind::ok, ""},
        ValidateCase{test::PA_DEVICE_UNAVAILABLE, ErrorKind::unavailable, "Device is in use by another application"},
        ValidateCase{test::PA_INVALID_CHANNELS, ErrorKind::invalid_argument, "Device does not support mono recording"},
        ValidateCase{test::PA_INVALID_RATE, ErrorKind::invalid_argument, "Device does not support 44100Hz sample rate"},
        ValidateCase{test::PA_INVALID_DEVICE, ErrorKind::not_found, "Audio error: Invalid device [PaErrorCode -9996]"},
        ValidateCase{test::PA_FORMAT_NOT_SUPPORTED, ErrorKind::failed,
                     "Audio error: Sample format not supported [PaErrorCode -9994]"}));

// The kind follows the library's error code, not its text: a library that words
// its errors differently still gets the right user-facing reason.
TEST_F(ValidateDeviceByCode, IgnoresTheLibrarysWording) {
  fake->devices = {input_device("Mic")};
  // Reports one device and refuses the format check with a known code but unfamiliar words.
  class Reworded final : public AudioBackend {
   public:
    void initialize() override {}
    void terminate() override {}
    int device_count() override { return 1; }
    BackendDeviceInfo device_info(int) override { return {}; }
    int host_api_count() override { return 0; }
    BackendHostApiInfo host_api_info(int) override { return {}; }
    int default_input_device() override { return 0; }
    void check_input_format(const BackendStreamRequest&) override {
      // The German text has nothing in common with the expected English message, so only the code
      // can lead to the right result.
      throw AudioBackendError("Gerät nicht verfügbar", PA_DEVICE_UNAVAILABLE);
    }
    std::unique_ptr<BackendStream> open_input(const BackendStreamRequest&, BackendInputSink*) override {
      return nullptr;
    }
  };
  AudioDevices layer(std::make_shared<Reworded>(), std::make_shared<GenericCaptureRules>());
  EXPECT_EQ(layer.validate_device(0), Status::error(ErrorKind::unavailable, "Device is in use by another application"));
}

// Endpoint source with public fields, so a test can change it after the layer has it. Setting fail
// makes listing throw but leaves the default id readable.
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

class OutputDevices : public AudioFixture {};

TEST_F(OutputDevices, UnavailableWithoutRenderEnumeration) {
  devices->set_render_endpoint_source(nullptr);
  EXPECT_TRUE(devices->get_output_devices().empty());
  EXPECT_EQ(devices->get_default_output_device_id(), std::nullopt);
  EXPECT_EQ(devices->get_output_device_name(std::nullopt), "Default");
  // An id that can't be resolved is cut to its first 16 characters, here "{0.0.0.00000000}",
  // followed by "...".
  EXPECT_EQ(devices->get_output_device_name(std::string("{0.0.0.00000000}.{abcdef}")), "Device {0.0.0.00000000}...");
}

TEST_F(OutputDevices, ListsEndpointsWithDefaultAndHeadphoneFlags) {
  auto source = std::make_shared<FakeEndpoints>();
  // All four have 2 channels, so the headphone flag can't come from the channel count. The names
  // cover an English headset, the Russian word for headphones and a product name containing
  // neither word.
  source->endpoints = {{"id-spk", "Speakers (Realtek)", 2},
                       {"id-hs", "Headset Earphone (Jabra)", 2},
                       {"id-ru", "Наушники (Bluetooth)", 2},
                       {"id-bt", "Galaxy Buds Pro", 2}};
  source->default_id = "id-hs";
  devices->set_render_endpoint_source(source);
  const auto outputs = devices->get_output_devices();
  ASSERT_EQ(outputs.size(), 4u);
  EXPECT_EQ(outputs[0], (OutputDeviceInfo{"id-spk", "Speakers (Realtek)", 2, false, false}));
  EXPECT_EQ(outputs[1], (OutputDeviceInfo{"id-hs", "Headset Earphone (Jabra)", 2, true, true}));
  EXPECT_TRUE(outputs[2].is_headphones);
  EXPECT_TRUE(outputs[3].is_headphones);
  EXPECT_EQ(devices->get_default_output_device_id(), "id-hs");
  EXPECT_EQ(devices->get_output_device_name(std::string("id-ru")), "Наушники (Bluetooth)");
  EXPECT_EQ(devices->get_output_device_name(std::string("missing-endpoint-id-123")), "Device missing-endpoint...");
  // The layer shares this source and asks it again on each listing, so the switch takes effect at
  // once and the exception becomes an empty list.
  source->fail = true;
  EXPECT_TRUE(devices->get_output_devices().empty());
}

}  // namespace
}  // namespace delvanook
