#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace delvanook {

// Sample formats a capture stream can deliver.
enum class SampleFormat { float32, int16, int32, float64 };

// "float32", "int16", "int32", "float64".
const char* sample_format_name(SampleFormat format);
// Parses a name as above; throws std::invalid_argument for anything else.
SampleFormat parse_sample_format(const std::string& name);
// Bytes per sample.
std::size_t sample_format_size(SampleFormat format);

// The library's error codes that callers tell apart (PortAudio's PaErrorCode values).
inline constexpr int PA_INVALID_CHANNEL_COUNT = -9998;
inline constexpr int PA_INVALID_SAMPLE_RATE = -9997;
inline constexpr int PA_INVALID_DEVICE = -9996;
inline constexpr int PA_DEVICE_UNAVAILABLE = -9985;

// An error reported by the audio library: its own error text and numeric code.
// what() reads "{text} [PaErrorCode {code}]", the library's usual rendering.
class AudioBackendError : public std::runtime_error {
 public:
  AudioBackendError(std::string text, int code);
  const std::string& text() const { return text_; }
  int code() const { return code_; }

 private:
  std::string text_;
  int code_;
};

// One device of the library's list.
struct BackendDeviceInfo {
  // Display name.
  std::string name;
  // Index of the host API the device belongs to.
  int host_api = 0;
  // Input channels the device offers (0: not an input).
  int max_input_channels = 0;
  // Output channels the device offers.
  int max_output_channels = 0;
  // The device's default sample rate, Hz.
  double default_samplerate = 0.0;
};

// One host API (WASAPI, MME, CoreAudio, ALSA, ...).
struct BackendHostApiInfo {
  // The host API's name, e.g. "Windows WASAPI".
  std::string name;
  // Its default input device as a global device index; -1 when it has none.
  int default_input_device = -1;
};

// Parameters of an input stream to probe or open.
struct BackendStreamRequest {
  // Global device index.
  int device = 0;
  // Channel count.
  int channels = 1;
  // Sample rate, Hz.
  double samplerate = 16000.0;
  // Sample format of the delivered buffers.
  SampleFormat format = SampleFormat::float32;
  // Frames per buffer; 0 lets the library choose.
  unsigned long blocksize = 0;
  // Attach the WASAPI host settings with automatic format conversion (Windows only).
  bool wasapi_auto_convert = false;

  bool operator==(const BackendStreamRequest&) const = default;
};

// Receives captured buffers on the library's callback thread. Implementations
// must return quickly, must not throw and must not block on slow locks.
class BackendInputSink {
 public:
  virtual ~BackendInputSink() = default;
  // `data` holds `frames` x `channels` interleaved samples in the stream's format;
  // it is valid only during the call.
  virtual void on_input(const void* data, unsigned long frames) noexcept = 0;
};

// An opened input stream. Not thread-safe; owned by one controlling thread.
class BackendStream {
 public:
  virtual ~BackendStream() = default;
  virtual void start() = 0;
  // Stops delivery; after it returns the sink is not called any more.
  virtual void stop() = 0;
  // Releases the stream; idempotent. The destructor closes too.
  virtual void close() = 0;
};

// The audio input library, wrapped once. Every call may throw AudioBackendError.
// Thread-safety: not thread-safe; the device layer serialises all calls under
// its own lock (stream callbacks are the library's business).
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  virtual void initialize() = 0;
  virtual void terminate() = 0;

  virtual int device_count() = 0;
  virtual BackendDeviceInfo device_info(int index) = 0;
  virtual int host_api_count() = 0;
  virtual BackendHostApiInfo host_api_info(int index) = 0;
  // The library's default input device; -1 when there is none.
  virtual int default_input_device() = 0;

  // Returns when the library accepts the parameters; throws AudioBackendError otherwise.
  virtual void check_input_format(const BackendStreamRequest& request) = 0;
  // Opens (does not start) a stream that delivers to `sink`. `sink` outlives the stream.
  virtual std::unique_ptr<BackendStream> open_input(const BackendStreamRequest& request,
                                                    BackendInputSink* sink) = 0;
};

// The PortAudio implementation. Not yet initialised when returned.
std::unique_ptr<AudioBackend> make_portaudio_backend();

}  // namespace delvanook
