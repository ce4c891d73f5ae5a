/*
 * Finds a working CoreAudio input, once when capture settings are resolved and again when every
 * attempt on the chosen device has failed. Both methods walk the device list in index order, pass
 * over the device already tried and entries without input channels, and stop at the first success.
 * Resolving ends in settings even when no probe succeeds, while opening reports a failure through
 * the attempts object.
 */
#include "platform/mac/mac_capture_rules.h"

#include <algorithm>
#include <exception>

#include "common/logging.h"
#include "infra/audio/audio_devices.h"

namespace delvanook {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("audio"); }

}  // namespace

using namespace capture_rules;

CaptureSettings MacCaptureRules::resolve(AudioBackend& be, std::optional<int> device, int target_sr) const {
  int primary = 0;
  if (device) {
    primary = *device;
  } else {
    try {
      // A negative answer becomes 0, so -1 leads to device 0 being probed.
      primary = std::max(0, be.default_input_device());
    } catch (const std::exception&) {
      primary = 0;
    }
  }
  if (auto ok = probe_candidates(be, primary, target_sr)) return *ok;
  try {
    const auto devices = list_devices(be);
    for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
      if (i == primary || devices[i].max_input_channels <= 0) continue;
      if (auto ok = probe_candidates(be, i, target_sr)) {
        log()->warn("Primary mic unusable; falling back to device [{}] {} (ch={}, sr={})", i, devices[i].name,
                    ok->channels, ok->samplerate);
        return *ok;
      }
    }
  } catch (const std::exception& e) {
    log()->warn("CoreAudio fallback probe failed: {}", e.what());
  }
  // No probe succeeded, or the list could not be read: the first choice is returned unprobed as
  // mono at the requested rate.
  return {primary, 1, target_sr};
}

void MacCaptureRules::open_fallbacks(StreamAttempts& op, std::optional<int> requested, int first, bool) const {
  log()->warn("open_input_stream: device {} failed all combos on CoreAudio; trying any input device. last err: {}",
              device_text(requested), op.last_error_text());
  try {
    const auto devices = list_devices(op.backend());
    for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
      if (i == first || devices[i].max_input_channels <= 0) continue;
      if (const InputStream* stream = op.try_device(i, false)) {
        log()->warn("open_input_stream: fell back to CoreAudio device [{}] {} (ch={} sr={} dtype={})", i,
                    devices[i].name, stream->channels(), stream->samplerate(), sample_format_name(stream->format()));
        return;
      }
    }
  } catch (const std::exception& e) {
    log()->warn("CoreAudio fallback enum failed: {}", e.what());
  }
  // Reached after a fruitless walk and after an exception; a stream that opened has returned
  // above.
  op.fail("open_input_stream: no CoreAudio input device worked");
}

}  // namespace delvanook
