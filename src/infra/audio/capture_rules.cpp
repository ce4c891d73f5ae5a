/*
 * Decides which microphone, channel count and sample rate to capture with, and what to try when
 * that choice does not open. resolve() only probes: it turns the wanted device into a concrete
 * index, tests format combinations on it and then walks the other inputs. open_fallbacks() comes
 * into play after the first device failed to open and makes two ever wider passes through
 * StreamAttempts, which does the opening and collects the errors. Both rely on the same device
 * listing and host API filter, and a failed enumeration is logged, not passed on.
 */
#include "infra/audio/capture_rules.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "common/text.h"
#include "common/logging.h"
#include "common/py_format.h"
#include "infra/audio/audio_devices.h"

namespace delvanook {
namespace {

// Caps the attempts spelled out in the final error line; the count printed beside them is still
// the full one.
constexpr std::size_t ATTEMPT_NOTES_LOGGED = 20;

// Software mappers of Windows (English and Russian names): they re-route to some
// other device and hide the real failure, so the last-resort pass skips them.
constexpr std::string_view SOFTWARE_MAPPERS[] = {"microsoft sound mapper", "переназначение звуковых устр",
                                            "primary sound capture driver", "первичный драйвер захвата"};

std::shared_ptr<spdlog::logger> log() { return get_logger("audio"); }

// A failed lookup or a rate of zero or less yields the fallback, so probing can go on with the
// remaining rates.
double device_default_rate(AudioBackend& be, int device, double fallback) {
  try {
    const double r = be.device_info(device).default_samplerate;
    return r > 0 ? r : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

// The backend reports a rejected format by throwing, so an exception of whatever kind counts as
// "does not work" and the caller moves to its next candidate.
bool probe(AudioBackend& be, int device, int channels, double rate) {
  try {
    be.check_input_format({device, channels, rate, SampleFormat::float32, 0, false});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

namespace capture_rules {

std::string device_text(std::optional<int> d) { return d ? std::to_string(*d) : "None"; }

std::vector<BackendDeviceInfo> list_devices(AudioBackend& be) {
  const int n = be.device_count();
  std::vector<BackendDeviceInfo> out;
  // A negative count must not reach the cast, where it would become a huge size; the loop below
  // then simply does not run.
  out.reserve(static_cast<std::size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) out.push_back(be.device_info(i));
  return out;
}

std::optional<int> find_host_api(AudioBackend& be, const std::string& name_part) {
  const int n = be.host_api_count();
  for (int i = 0; i < n; ++i)
    if (be.host_api_info(i).name.find(name_part) != std::string::npos) return i;
  return std::nullopt;
}

bool is_preferred_input(const BackendDeviceInfo& d, std::optional<int> host_api) {
  return d.max_input_channels > 0 && (!host_api || d.host_api == *host_api);
}

// Rates form the outer loop, so both channel counts are tried at the target rate before a rate
// that needs resampling. For target 16000 and a device default of 44100 the order is 16000 mono,
// 16000 stereo, 44100 mono, 44100 stereo, 48000 mono and so on. A default equal to another entry
// is just probed twice. The accepted rate is rounded to whole Hz.
std::optional<CaptureSettings> probe_candidates(AudioBackend& be, int device, int target_sr) {
  const double dflt = device_default_rate(be, device, target_sr);
  const double rates[] = {static_cast<double>(target_sr), dflt, FALLBACK_RATE_48K, FALLBACK_RATE_44K};
  for (double rate : rates)
    for (int ch : {1, 2})
      if (probe(be, device, ch, rate)) return CaptureSettings{device, ch, static_cast<int>(std::lround(rate))};
  return std::nullopt;
}

bool name_contains_any(const std::string& name, std::span<const std::string_view> words) {
  return text::contains_any(text::to_lower(name), words);
}

}  // namespace capture_rules

using namespace capture_rules;

std::optional<int> GenericCaptureRules::preferred_host_api(AudioBackend& backend) const {
  if (!prefer_wasapi_) return std::nullopt;
  // Still absent when no host API name contains the text, in which case the callers accept inputs
  // of every host API.
  return find_host_api(backend, "WASAPI");
}

// Turns the wish into an index, in this order: the requested device, the host's default input, the
// first preferred input, the first input of whatever host API. A requested device that has inputs
// but belongs to another host API than the preferred one is replaced as well. With no inputs at
// all the result is the requested index or 0, which need not exist.
int GenericCaptureRules::expand_device(AudioBackend& be, std::optional<int> device) const {
  const auto devices = list_devices(be);
  const auto preferred = preferred_host_api(be);
  const int n = static_cast<int>(devices.size());
  if (device && *device >= 0 && *device < n && is_preferred_input(devices[*device], preferred)) return *device;
  // Without a WASAPI host API the library's own default input plays the role of
  // the WASAPI default: it is the one routed through the sound server.
  const int host_default =
      preferred ? be.host_api_info(*preferred).default_input_device : be.default_input_device();
  // PortAudio reports a missing default device as -1, hence the range check before indexing.
  if (host_default >= 0 && host_default < n && is_preferred_input(devices[host_default], preferred))
    return host_default;
  for (int i = 0; i < n; ++i)
    if (is_preferred_input(devices[i], preferred)) return i;
  for (int i = 0; i < n; ++i)
    if (devices[i].max_input_channels > 0) return i;
  return device.value_or(0);
}

CaptureSettings GenericCaptureRules::resolve(AudioBackend& be, std::optional<int> device, int target_sr) const {
  int explicit_device = device.value_or(0);
  try {
    explicit_device = expand_device(be, device);
  } catch (const std::exception& e) {
    log()->warn("device expansion failed: {}", e.what());
    // A failed listing does not end the search: the requested index, or 0, is probed as it stands.
    explicit_device = device.value_or(0);
  }
  if (!device || *device != explicit_device)
    log()->info(
        "resolve_capture: device {} -> {} (explicit WASAPI; default-host resolution can map to broken WDM-KS "
        "pins)",
        device_text(device), explicit_device);
  if (auto ok = probe_candidates(be, explicit_device, target_sr)) return *ok;
  try {
    const auto devices = list_devices(be);
    const auto preferred = preferred_host_api(be);
    for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
      // The explicit device has just failed its probes, so it is not probed again.
      if (i == explicit_device || !is_preferred_input(devices[i], preferred)) continue;
      if (auto ok = probe_candidates(be, i, target_sr)) {
        log()->warn("Primary mic unusable; falling back to device [{}] {} (ch={}, sr={})", i, devices[i].name,
                    ok->channels, ok->samplerate);
        return *ok;
      }
    }
  } catch (const std::exception& e) {
    log()->warn("Enumerated-fallback probe failed: {}", e.what());
  }
  log()->error("No working (device, channels, samplerate) combo found");
  // Nothing passed a probe. The caller still gets a complete combination and learns of the failure
  // when it probes or opens it.
  return {explicit_device, 1, target_sr};
}

void GenericCaptureRules::open_fallbacks(StreamAttempts& op, std::optional<int> requested, int first,
                                         bool wasapi) const {
  AudioBackend& be = op.backend();
  // Pass 2: other inputs of the preferred host API.
  log()->warn("open_input_stream: device {} failed all combos with WASAPI; trying other WASAPI inputs. last err: {}",
              device_text(requested), op.last_error_text());
  // Each pass has its own try block, so an enumeration error in this one still lets the
  // last-resort pass run.
  try {
    const auto devices = list_devices(be);
    const auto preferred = preferred_host_api(be);
    for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
      // `first` was already tried before this method was called; with -1 no index matches and none
      // is skipped.
      if (i == first || !is_preferred_input(devices[i], preferred)) continue;
      if (const InputStream* stream = op.try_device(i, wasapi)) {
        log()->warn("open_input_stream: fallback to WASAPI device [{}] {} ch={} sr={} dtype={}", i, devices[i].name,
                    stream->channels(), stream->samplerate(), sample_format_name(stream->format()));
        return;
      }
    }
  } catch (const std::exception& e) {
    log()->warn("open_input_stream WASAPI enumeration failed: {}", e.what());
  }

  // Pass 3: last resort on any host API, without the WASAPI settings.
  try {
    const auto devices = list_devices(be);
    const int n = static_cast<int>(devices.size());
    std::vector<int> order;
    // The first device leads again, because this pass tries it without the WASAPI settings. With
    // first = 2 and four devices the order is 2, 0, 1, 3; with first = -1 it is 0, 1, 2, 3.
    if (first >= 0 && first < n) order.push_back(first);
    for (int i = 0; i < n; ++i)
      if (i != first) order.push_back(i);
    for (int i : order) {
      const auto& d = devices[i];
      if (d.max_input_channels <= 0) continue;
      if (name_contains_any(d.name, SOFTWARE_MAPPERS)) {
        log()->debug("open_input_stream: skipping software mapper [{}] {}", i, d.name);
        continue;
      }
      if (const InputStream* stream = op.try_device(i, false)) {
        std::string host = "?";
        // The host name is only for the log. Without this inner try a failed lookup would reach
        // the outer catch and end in fail() although a stream is already open.
        try {
          host = be.host_api_info(d.host_api).name;
        } catch (const std::exception&) {
        }
        log()->warn("open_input_stream: last-resort fallback to {} device [{}] {} ch={} sr={} dtype={}", host, i,
                    d.name, stream->channels(), stream->samplerate(), sample_format_name(stream->format()));
        return;
      }
    }
  } catch (const std::exception& e) {
    log()->warn("open_input_stream all-host enumeration failed: {}", e.what());
  }

  const auto& attempts = op.notes();
  std::string notes;
  for (std::size_t i = 0; i < attempts.size() && i < ATTEMPT_NOTES_LOGGED; ++i) {
    if (i) notes += "; ";
    notes += attempts[i];
  }
  log()->error(
      "open_input_stream: NO working device. Tried {} combinations: {}. Possible causes: BT mic in A2DP-only mode "
      "(enable Hands-Free in Windows Sound Settings), all mics in use by another app, or audio drivers need restart.",
      attempts.size(), notes);
  // fail() throws, so it stands outside the try blocks, whose handlers would otherwise swallow the
  // error.
  op.fail("open_input_stream: no input device found");
}

}  // namespace delvanook
