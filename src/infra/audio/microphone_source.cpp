#include "infra/audio/microphone_source.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "common/logging.h"

namespace delvanook {
namespace {

// The capture lines belong to the pipeline's start-up, so they go to its logger.
std::shared_ptr<spdlog::logger> log() { return get_logger("streaming_pipeline"); }

constexpr int SOURCE_RATE = 16000;
constexpr std::size_t SOURCE_FRAME_SAMPLES = 480;  // 30 ms at 16 kHz: one chunker frame per buffer

ErrorKind kind_of(const AudioBackendError& e) {
  switch (e.code()) {
    case PA_DEVICE_UNAVAILABLE: return ErrorKind::unavailable;
    case PA_INVALID_CHANNEL_COUNT:
    case PA_INVALID_SAMPLE_RATE: return ErrorKind::invalid_argument;
    case PA_INVALID_DEVICE: return ErrorKind::not_found;
    default: return ErrorKind::failed;
  }
}

}  // namespace

MicrophoneSource::MicrophoneSource(std::shared_ptr<AudioDevices> devices, std::optional<int> device)
    : devices_(std::move(devices)), device_(device), converter_(SOURCE_RATE, devices_->capture_gain()) {}

MicrophoneSource::~MicrophoneSource() { stop(); }

Result<AudioSourceInfo> MicrophoneSource::start(SampleRing& ring) {
  if (stream_) return Status::error(ErrorKind::invalid_argument, "the microphone is already capturing");
  try {
    const CaptureSettings settings = devices_->resolve_capture_settings(device_, SOURCE_RATE);
    if (device_ && *device_ != settings.device)
      log()->info("Streaming pipeline: device {} -> {} (auto-fallback)", *device_, settings.device);
    if (settings.channels != 1 || settings.samplerate != SOURCE_RATE)
      log()->info("Streaming pipeline: capturing {} channel(s) at {} Hz, converted to mono {} Hz", settings.channels,
                  settings.samplerate, SOURCE_RATE);
    const auto blocksize = static_cast<unsigned long>(
        std::llround(static_cast<double>(SOURCE_FRAME_SAMPLES) * settings.samplerate / SOURCE_RATE));
    // Sized up front, so that the callback converts without allocating; a
    // fallback to another rate reconfigures once, on the first buffer.
    converter_.configure(settings.samplerate, std::max<unsigned long>(blocksize, 4096));
    ring_ = &ring;
    auto opened = devices_->open_input_stream(
        settings.device, settings.samplerate, settings.channels, "float32",
        [this](const CaptureBlock& block) { on_block(block); }, blocksize);
    stream_ = std::move(opened.stream);
    return AudioSourceInfo{opened.device, opened.channels, opened.samplerate, blocksize};
  } catch (const AudioBackendError& e) {
    ring_ = nullptr;
    return Status::error(kind_of(e), e.what());
  } catch (const std::exception& e) {
    ring_ = nullptr;
    return Status::error(ErrorKind::failed, e.what());
  }
}

void MicrophoneSource::on_block(const CaptureBlock& block) {
  // Real-time thread: convert into the converter's preallocated buffer and copy
  // into the ring. No lock, no allocation, no waiting on the consumer; what
  // does not fit is counted by the ring. A throw is caught and counted by the
  // stream's trampoline.
  ring_->write(converter_.convert(block));
}

void MicrophoneSource::stop() {
  if (!stream_) return;
  stream_->close();
  stream_.reset();
  ring_ = nullptr;
}

bool MicrophoneSource::is_open() const { return stream_ && stream_->is_open(); }

std::size_t MicrophoneSource::callback_errors() const { return stream_ ? stream_->callback_errors() : 0; }

AudioSourceFactory microphone_source_factory(std::shared_ptr<AudioDevices> devices) {
  return [devices = std::move(devices)](std::optional<int> device) -> std::unique_ptr<AudioSource> {
    return std::make_unique<MicrophoneSource>(devices, device);
  };
}

}  // namespace delvanook
