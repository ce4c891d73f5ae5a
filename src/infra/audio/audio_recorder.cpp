/*
 * Records one microphone take into memory as mono 16 kHz samples. check_device() settles channels
 * and rate by probing, start() opens a stream with them, and the stream's callback converts each
 * block and appends it until stop() hands the buffer over. The controlling thread and the callback
 * share the buffer and the recording flag under the mutex, while the converter has no lock, so it
 * may be touched from outside the callback only before the stream opens or after it is closed.
 */
#include "infra/audio/audio_recorder.h"

#include <exception>

#include "common/logging.h"

namespace delvanook {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("audio_recorder"); }

std::string dev_text(std::optional<int> d) { return d ? std::to_string(*d) : "None"; }

}  // namespace

AudioRecorder::AudioRecorder(std::shared_ptr<AudioDevices> devices, int max_duration_sec,
                             std::function<void()> on_max_duration, std::optional<int> device)
    : max_duration_sec(max_duration_sec),
      on_max_duration(std::move(on_max_duration)),
      device(device),
      devices_(std::move(devices)),
      converter_(SAMPLE_RATE, devices_->capture_gain()) {}

AudioRecorder::~AudioRecorder() { stop(); }

Status AudioRecorder::check_device() {
  try {
    if (devices_->count_input_capable_devices() == 0) return Status::error(ErrorKind::not_found, "No microphone found");
    const CaptureSettings settings = devices_->resolve_capture_settings(device, SAMPLE_RATE);
    if (settings.device != device) device = settings.device;
    capture_channels_ = settings.channels;
    capture_samplerate_ = settings.samplerate;
    // GenericCaptureRules::resolve() returns a combination even when no probe passed, so the
    // settings are probed once more here, where a backend error becomes a reason the user can
    // read.
    devices_->probe_input_settings(settings.device, capture_channels_, capture_samplerate_);
    if (capture_channels_ != 1 || capture_samplerate_ != SAMPLE_RATE)
      log()->info(
          "Recorder using non-native capture: channels={} samplerate={} (downmix/resample to mono 16 kHz in "
          "callback)",
          capture_channels_, capture_samplerate_);
    return Status::success();
  } catch (const AudioBackendError& e) {
    switch (e.code()) {
      case PA_DEVICE_UNAVAILABLE:
        return Status::error(ErrorKind::unavailable, "Microphone is in use by another application");
      case PA_INVALID_CHANNEL_COUNT:
        return Status::error(ErrorKind::invalid_argument, "Microphone supports neither mono nor stereo at 16 kHz");
      default:
        return Status::error(ErrorKind::failed, std::string("Audio error: ") + e.what());
    }
  } catch (const std::exception& e) {
    return Status::error(ErrorKind::failed, std::string("Unexpected error: ") + e.what());
  }
}

bool AudioRecorder::start() {
  {
    std::lock_guard lock(mutex_);
    if (recording_) return false;
    buffer_.clear();
    // Reserving the whole take up front keeps the callback from reallocating.
    const int reserve_sec = max_duration_sec > 0 ? max_duration_sec + 1 : 121;
    // The default limit of 120 s reserves 121 * 16000 = 1,936,000 samples. Without a limit the
    // same amount is reserved, and a longer take makes the callback reallocate.
    buffer_.reserve(static_cast<std::size_t>(reserve_sec) * SAMPLE_RATE);
    // Set before the stream opens, because on_block() drops blocks that arrive while the flag is
    // false.
    recording_ = true;
  }
  try {
    // An earlier open may have ended on the device's own channel count, say 4; such a value is
    // resolved afresh instead of being requested again.
    if (capture_channels_ != 1 && capture_channels_ != 2) {
      const CaptureSettings settings = devices_->resolve_capture_settings(device, SAMPLE_RATE);
      device = settings.device;
      capture_channels_ = settings.channels;
      capture_samplerate_ = settings.samplerate;
    }
    // Must precede the open, since the callback may use the converter as soon as the stream runs.
    // If the stream opens at another rate, convert() notices from the block and reconfigures.
    converter_.configure(capture_samplerate_);
    StreamOpenResult opened = devices_->open_input_stream(
        device.value_or(0), capture_samplerate_, capture_channels_, DTYPE,
        [this](const CaptureBlock& block) { on_block(block); }, 0);
    if (opened.device != device.value_or(0)) {
      log()->info("Recorder fallback: device {} -> {}", dev_text(device), opened.device);
      device = opened.device;
    }
    capture_channels_ = opened.channels;
    capture_samplerate_ = opened.samplerate;
    stream_ = std::move(opened.stream);
    if (max_duration_sec > 0 && on_max_duration) {
      // The timer thread gets its own copy, so replacing the public member later does not race
      // with the call.
      auto callback = on_max_duration;
      max_duration_timer_.start(static_cast<double>(max_duration_sec), [callback] { callback(); },
                                "RecorderMaxDuration");
    }
    return true;
  } catch (const std::exception& e) {
    log()->debug("Recorder start failed: {}", e.what());
    if (stream_) stream_->close();
    stream_.reset();
    std::lock_guard lock(mutex_);
    recording_ = false;
    return false;
  }
}

void AudioRecorder::on_block(const CaptureBlock& block) {
  // Conversion happens outside the lock; the lock only covers the append.
  const std::span<const float> converted = converter_.convert(block);
  std::lock_guard lock(mutex_);
  // Blocks still arriving after stop() has taken the buffer are dropped here.
  if (!recording_) return;
  buffer_.insert(buffer_.end(), converted.begin(), converted.end());
}

std::vector<float> AudioRecorder::stop() {
  max_duration_timer_.cancel();
  std::vector<float> taken;
  {
    std::lock_guard lock(mutex_);
    recording_ = false;
    // The swap keeps the lock short and leaves `buffer_` empty, so a second stop() returns no
    // audio.
    taken.swap(buffer_);
  }
  if (stream_) {
    // Closed without holding the mutex: on_block() needs it, so a close that waits for a running
    // callback would deadlock.
    stream_->close();
    stream_.reset();
    // The stream is stopped: the callback no longer touches the converter.
    try {
      const auto tail = converter_.flush();
      taken.insert(taken.end(), tail.begin(), tail.end());
    } catch (const std::exception& e) {
      log()->debug("Recorder flush failed: {}", e.what());
    }
  }
  return taken;
}

bool AudioRecorder::is_recording() const {
  std::lock_guard lock(mutex_);
  return recording_;
}

long long AudioRecorder::get_duration_ms(std::span<const float> audio) {
  if (audio.empty()) return 0;
  // 24,000 samples give 1500 ms; 16,001 give 1000.06, truncated to 1000.
  return static_cast<long long>(static_cast<double>(audio.size()) / SAMPLE_RATE * 1000.0);
}

}  // namespace delvanook
