/*
 * Holds the system-independent half of the Windows audio code. Endpoint events pass through
 * trigger(), which re-arms a delayed task, and that task calls the current callback from fire().
 * The free functions keep no state: they map tokens, names, samples and error texts to plain
 * results.
 */
#include "platform/win/win_audio_logic.h"

#include <array>
#include <exception>

#include "common/logging.h"
#include "common/text.h"

namespace delvanook {

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("adapters.win"); }

// Must be lower case, since names are lowered before the search. Cut-off stems match every ending,
// so "наушник" also finds "наушники".
constexpr std::array<std::string_view, 9> HEADPHONE_HINTS = {
    "headphone", "headset", "earbud", "airpod", "buds", "hands-free", "handsfree", "наушник", "гарнитур"};

}  // namespace

WinHotplugNotifier::WinHotplugNotifier(AudioHotplugMonitor::ChangeCallback on_change,
                                       std::unique_ptr<DeferredRunner> runner)
    : on_change_(std::move(on_change)),
      runner_(runner ? std::move(runner) : std::make_unique<TimerDeferredRunner>()) {}

// The pending task captures this, so it is cancelled before the members go away.
WinHotplugNotifier::~WinHotplugNotifier() { runner_->cancel(); }

void WinHotplugNotifier::set_callback(AudioHotplugMonitor::ChangeCallback on_change) {
  std::lock_guard lock(mutex_);
  on_change_ = std::move(on_change);
}

std::optional<std::string> WinHotplugNotifier::last_trigger() const {
  std::lock_guard lock(mutex_);
  return last_trigger_;
}

void WinHotplugNotifier::trigger(const char* reason) {
  std::lock_guard lock(mutex_);
  last_trigger_ = reason;
  // Each event restarts the delay: events at 0, 0.1 and 0.2 s give one callback at about 0.5 s.
  // The runner must not run the task inside this call, because fire() locks the mutex already held
  // here.
  runner_->run_after(WIN_HOTPLUG_DEBOUNCE_SEC, [this] { fire(); });
}

void WinHotplugNotifier::fire() {
  AudioHotplugMonitor::ChangeCallback callback;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the callback runs unlocked and may call set_callback() or cause another
    // trigger. A callback replaced during the delay is the one that runs.
    callback = on_change_;
  }
  if (!callback) return;
  try {
    callback();
  } catch (const std::exception& e) {
    log()->error("audio hotplug on_change callback raised: {}", e.what());
  } catch (...) {
    log()->error("audio hotplug on_change callback raised");
  }
}

std::optional<std::string> win_loopback_endpoint(const std::optional<OpaqueDeviceToken>& token) {
  if (!token) return std::nullopt;
  // A token value has meaning only on its own platform, so a foreign one falls back to the
  // default. The log shows at most 16 characters of it.
  if (token->platform != "win") {
    log()->warn("WinLoopbackCapture: ignoring {}... token (platform='{}'); using default speaker",
                text::truncate_codepoints(token->value, 16), token->platform);
    return std::nullopt;
  }
  return token->value;
}

bool win_is_headphone_name(std::string_view name) {
  // Not the ASCII variant, because the Cyrillic hints must match capitals too.
  const std::string lower = text::to_lower(name);
  for (const auto hint : HEADPHONE_HINTS)
    if (lower.find(hint) != std::string::npos) return true;
  return false;
}

std::vector<float> win_downmix_to_mono(std::span<const float> interleaved, std::size_t channels) {
  // Also catches 0 channels, which would otherwise divide by zero below.
  if (channels <= 1) return std::vector<float>(interleaved.begin(), interleaved.end());
  // Rounds down, so an incomplete last frame is dropped: 7 stereo samples give 3 frames.
  const std::size_t frames = interleaved.size() / channels;
  std::vector<float> mono(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    // Dividing by the channel count keeps the result within the input's range: 0.5 and -0.1 give
    // 0.2.
    mono[f] = sum / static_cast<float>(channels);
  }
  return mono;
}

std::pair<bool, std::string> win_loopback_open_failure(std::string_view error) {
  // ASCII lowering is enough because both phrases searched for are ASCII. Error texts in other
  // languages take the general message.
  const std::string lower = text::to_lower_ascii(error);
  if (lower.find("exclusive") != std::string::npos || lower.find("in use") != std::string::npos)
    return {false, "System audio device is busy in exclusive mode"};
  return {false, "Loopback open failed: " + text::truncate_codepoints(error, 120)};
}

}  // namespace delvanook
