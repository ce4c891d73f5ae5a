// The Windows capture rules over a scripted audio library: WASAPI first, the
// fallback passes, the explicit-device resolution, and that the generic rules
// of other systems are exactly these rules without the WASAPI preference.
#include "platform/win/win_capture_rules.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/audio/audio_test_fixture.h"

namespace delvanook {
namespace {

using test::Combo;
using test::combos;
using test::ignore_block;
using test::input_device;

// Supplies the Windows rules through make_rules(), so the inherited devices object runs them
// against the scripted backend in fake while logs collects what they write. Each test scripts the
// host APIs, the devices and, where needed, the open or probe rule before it calls devices.
class WinRules : public test::AudioFixture {
 protected:
  std::shared_ptr<const CaptureRules> make_rules() override { return std::make_shared<WinCaptureRules>(); }
};

// One WASAPI device refuses every attempt, so the search is played through to its end. There is no
// other WASAPI input for the second pass to try, and the third pass goes back to device 0 without
// the WASAPI settings.
TEST_F(WinRules, TriesCandidatesInOrderWithoutDuplicatesThenGivesUp) {
  fake->host_apis = {{"Windows WASAPI", 0}};
  fake->devices = {input_device("Mic", 0, 4, 48000.0)};
  try {
    devices->open_input_stream(0, 16000, 1, "float32", ignore_block);
    FAIL() << "expected an error";
  } catch (const AudioBackendError& e) {
    EXPECT_EQ(e.code(), test::PA_INVALID_RATE);
  }
  // Pass 1 (WASAPI settings), then pass 3 (none) on the same device.
  std::vector<Combo> expected;
  // The nesting is the expected trial order: the format changes fastest and the WASAPI flag
  // slowest. Two passes over 3 rates, 3 channel counts and 2 formats make 2 * 3 * 3 * 2 = 36
  // opens, the number in the log line below.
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
      // Twenty notes joined by separators hold 19 semicolons, so 16 of the 36 attempts go
      // unlisted.
      EXPECT_EQ(std::count(line.begin(), line.end(), ';'), 19);
    }
  }
  EXPECT_TRUE(logs.contains("failed all combos with WASAPI; trying other WASAPI inputs. last err: Invalid sample rate [PaErrorCode -9997]"));
}

// The open rule refuses only device 5, so devices 0 to 3 would open if they were tried; the test
// passes only when they are skipped. 0 and 1 belong to MME, 2 and 3 to DirectSound, which leaves
// the real MME microphone, device 4.
TEST_F(WinRules, LastResortSkipsSoftwareMappersInEnglishAndRussian) {
  fake->host_apis = {{"MME", 0}, {"Windows DirectSound", 2}, {"Windows WASAPI", 5}};
  fake->devices = {input_device("Microsoft Sound Mapper - Input", 0),
                   input_device("Переназначение звуковых устр. - Input", 0),
                   input_device("Primary Sound Capture Driver", 1),
                   input_device("Первичный драйвер захвата звука", 1),
                   input_device("Микрофон (USB Audio)", 0),
                   input_device("Микрофон (USB Audio) WASAPI", 2)};
  fake->open_rule = [](const BackendStreamRequest& r) { return r.device == 5 ? test::PA_DEVICE_UNAVAILABLE : 0; };
  auto opened = devices->open_input_stream(5, 16000, 1, "float32", ignore_block);
  EXPECT_EQ(opened.device, 4);
  for (const auto& r : fake->opens) EXPECT_TRUE(r.device == 4 || r.device == 5) << r.device;
  // The successful last-resort open must not ask for WASAPI's conversion, because its device
  // belongs to MME; the first attempt, on the WASAPI device, must.
  EXPECT_FALSE(fake->opens.back().wasapi_auto_convert);
  EXPECT_TRUE(fake->opens.front().wasapi_auto_convert);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(logs.contains("open_input_stream: skipping software mapper [" + std::to_string(i) + "]"));
  EXPECT_TRUE(logs.contains("open_input_stream: last-resort fallback to MME device [4] Микрофон (USB Audio) ch=1 "
                            "sr=16000 dtype=float32"));
}

// Device 0 would open too, but it belongs to MME. After device 1 fails, the second pass stays
// within WASAPI and reaches device 2 with the conversion still asked for.
TEST_F(WinRules, SecondPassTriesOtherWasapiInputsFirst) {
  fake->host_apis = {{"MME", 0}, {"Windows WASAPI", 2}};
  fake->devices = {input_device("MME mic", 0), input_device("Broken", 1), input_device("Good", 1)};
  fake->open_rule = [](const BackendStreamRequest& r) { return r.device == 1 ? test::PA_DEVICE_UNAVAILABLE : 0; };
  auto opened = devices->open_input_stream(1, 16000, 1, "float32", ignore_block);
  EXPECT_EQ(opened.device, 2);
  EXPECT_TRUE(fake->opens.back().wasapi_auto_convert);
  EXPECT_TRUE(logs.contains("open_input_stream: fallback to WASAPI device [2] Good ch=1 sr=16000 dtype=float32"));
}

struct ResolveCase {
  const char* name;
  // Empty when no device is configured, which makes the rules start from the default one.
  std::optional<int> device;
  std::vector<int> accepting_devices;  // devices whose probes succeed (16 kHz mono)
  // Device, channels and sample rate, in that order.
  CaptureSettings expected;
  // An empty text means that the case makes no claim about the log.
  const char* log_text;
};

class ResolveCaptureSettings : public WinRules, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveCaptureSettings, PicksExplicitWasapiDevice) {
  const auto& c = GetParam();
  fake->host_apis = {{"MME", 0}, {"Windows WASAPI", 3}};
  fake->devices = {input_device("MME mic", 0), input_device("Speakers", 1, 0), input_device("Headset", 1),
                   input_device("Array", 1)};
  // The rule is stored in the fake, so it captures its own copy of the list.
  const auto accepting = c.accepting_devices;
  // Only the device and the rate decide. Any channel count passes at 16000 Hz, so the single
  // channel in the expected settings is the choice of the rules, not of this probe.
  fake->probe_rule = [accepting](const BackendStreamRequest& r) {
    return std::find(accepting.begin(), accepting.end(), r.device) != accepting.end() && r.samplerate == 16000.0
               ? 0
               : test::PA_INVALID_RATE;
  };
  EXPECT_EQ(devices->resolve_capture_settings(c.device), c.expected);
  if (*c.log_text) {
    EXPECT_TRUE(logs.contains(c.log_text));
  }
}

// Device 9 lies beyond the four scripted ones and device 0 is MME, so both go to WASAPI's default
// input, 3, although 0 would pass its probe. With nothing configured, 3 is refused and 2 is taken.
// When no probe succeeds, the configured device still comes back with 1 channel at 16000 Hz, and
// the log tells of the failure.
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


TEST_F(WinRules, InputListFollowsWasapi) {
  fake->host_apis = {{"MME", 0}, {"Windows WASAPI", 2}};
  fake->devices = {input_device("MME mic", 0), input_device("Speakers", 1, 0), input_device("Headset", 1, 1, 44100.0)};
  // With WASAPI present the list leaves out the MME microphone, and "Speakers" drops out for
  // having no input channels. One of three devices remains.
  EXPECT_EQ(devices->get_input_devices(), (std::vector<InputDeviceInfo>{{2, "Headset", 1, 44100.0}}));
  EXPECT_TRUE(logs.contains("get_input_devices: Found 1 microphones out of 3 total devices"));
  EXPECT_EQ(devices->count_input_capable_devices(), 2);  // every host API counts here
  // The same devices are now seen without a WASAPI host, so the MME microphone and the headset are
  // both listed; "Speakers" still is not.
  fake->host_apis = {{"ALSA", 0}};
  EXPECT_EQ(devices->get_input_devices().size(), 2u);  // no WASAPI: every input counts
}

// A system without WASAPI (Linux) took the Windows rules before the rules were
// split by platform; the generic rules must behave exactly as those did there,
// apart from not asking for WASAPI's stream settings (which only Windows has).
struct NoWasapiCase {
  const char* name;
  std::vector<BackendDeviceInfo> devices;
  // An index into devices; it may name one without inputs, which the rules have to pass over.
  int default_input;
  std::optional<int> device;
  // Devices that open (at any channel count and rate); the rest fail as unavailable.
  std::vector<int> opening;
};

// Runs one scripted system under either set of rules and gathers what can be observed, so that the
// two runs can be compared field by field.
class GenericEqualsWindowsWithoutWasapi : public ::testing::TestWithParam<NoWasapiCase> {
 protected:
  struct Outcome {
    std::vector<Combo> opens;
    std::vector<BackendStreamRequest> probes;
    CaptureSettings resolved;
    // Stays -1 when opening throws; error then holds the text of the exception.
    int opened_device = -1;
    std::string error;
    std::vector<std::string> log;
  };

  // Each call builds its own backend, log capture and device layer, so no recorded call or state
  // passes from one set of rules to the other.
  static Outcome run(std::shared_ptr<const CaptureRules> rules) {
    const NoWasapiCase& c = GetParam();
    auto fake = std::make_shared<test::FakeAudioBackend>();
    // The -1 gives the second host API no default input.
    fake->host_apis = {{"ALSA", 0}, {"JACK Audio Connection Kit", -1}};
    fake->devices = c.devices;
    fake->default_input = c.default_input;
    const auto opening = c.opening;
    // Probes and opens share one rule, so a device that resolves successfully also opens, at any
    // rate and channel count.
    fake->open_rule = fake->probe_rule = [opening](const BackendStreamRequest& r) {
      return std::find(opening.begin(), opening.end(), r.device) != opening.end() ? 0 : test::PA_DEVICE_UNAVAILABLE;
    };
    // Capturing starts before the layer is built, so lines logged during its construction are
    // compared as well.
    test::LogCapture logs("audio");
    AudioDevices layer(fake, std::move(rules));
    Outcome out;
    // Resolving comes before opening in both runs; the log keeps the lines of both steps, so this
    // order must stay the same for the comparison to hold.
    out.resolved = layer.resolve_capture_settings(c.device);
    try {
      out.opened_device = layer.open_input_stream(c.device, 16000, 1, "float32", ignore_block).device;
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    out.opens = combos(fake->opens);
    out.probes = fake->probes;
    out.log = logs.lines();
    return out;
  }
};

TEST_P(GenericEqualsWindowsWithoutWasapi, SameProbesOpensResultsAndLogLines) {
  const Outcome generic = run(std::make_shared<GenericCaptureRules>());
  Outcome windows = run(std::make_shared<WinCaptureRules>());
  for (const auto& combo : generic.opens) EXPECT_FALSE(std::get<5>(combo));
  // Must be an ASSERT, because front() below is undefined on an empty vector.
  ASSERT_FALSE(windows.opens.empty());
  // The only difference: Windows asks for WASAPI's conversion in the first passes.
  EXPECT_TRUE(std::get<5>(windows.opens.front()));
  // Clearing the flag removes the one permitted difference. The comparison that follows still
  // checks the number of opens, their order and every other element of the tuples.
  for (auto& combo : windows.opens) std::get<5>(combo) = false;
  EXPECT_EQ(generic.opens, windows.opens);
  EXPECT_EQ(generic.probes, windows.probes);
  EXPECT_EQ(generic.resolved, windows.resolved);
  EXPECT_EQ(generic.opened_device, windows.opened_device);
  EXPECT_EQ(generic.error, windows.error);
  EXPECT_EQ(generic.log, windows.log);
}

// The cases ask for equal behaviour and name no expected device. Device 7 does not exist among two
// inputs, and in "output_only_default_skipped" only device 2 opens, so the rules must get past an
// output and a failing input. "nothing_opens" compares the error texts.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenericEqualsWindowsWithoutWasapi,
    ::testing::Values(
        NoWasapiCase{"default_works", {input_device("pulse", 0), input_device("hw:0", 0)}, 0, std::nullopt, {0, 1}},
        NoWasapiCase{"configured_device_gone", {input_device("pulse", 0), input_device("hw:0", 0)}, 0, 7, {0}},
        NoWasapiCase{"output_only_default_skipped",
                     {input_device("speakers", 0, 0), input_device("hw:1", 0), input_device("pulse", 0)},
                     0,
                     std::nullopt,
                     {2}},
        NoWasapiCase{"busy_device_falls_back_to_the_next_input",
                     {input_device("Microsoft Sound Mapper - Input", 1), input_device("busy", 0),
                      input_device("usb", 1)},
                     1,
                     1,
                     {0, 2}},
        NoWasapiCase{"nothing_opens", {input_device("busy", 0), input_device("also busy", 1)}, 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace delvanook
