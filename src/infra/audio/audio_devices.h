#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"
#include "infra/audio/audio_backend.h"
#include "infra/audio/capture_rules.h"

namespace delvanook {

// One buffer as the library delivered it: `frames` x `channels` interleaved
// samples of `format`. Valid only inside the callback.
struct CaptureBlock {
  // First sample.
  const void* data = nullptr;
  // Element type of the samples.
  SampleFormat format = SampleFormat::float32;
  // Frames (samples per channel).
  std::size_t frames = 0;
  // Interleaved channels.
  int channels = 1;
  // Rate the stream runs at, Hz.
  int samplerate = 16000;
};

// Runs on the library's callback thread; must copy what it keeps and return
// quickly. What it throws is swallowed (and counted by the stream).
using CaptureCallback = std::function<void(const CaptureBlock&)>;

// A started input stream. Closing it (or destroying it) stops the callbacks.
// Thread-safety: owned by one controlling thread; the callback runs elsewhere.
class InputStream {
 public:
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // Stops and releases the stream, ignoring library errors. Idempotent.
  void close();
  bool is_open() const { return backend_stream_ != nullptr; }
  // Exceptions the callback threw (and that were swallowed) so far.
  std::size_t callback_errors() const;

  int device() const { return device_; }
  int channels() const { return channels_; }
  int samplerate() const { return samplerate_; }
  SampleFormat format() const { return format_; }

  class Sink;  // implementation detail of the callback trampoline
  struct Owner;  // the device layer's state the stream reports its closing to

 private:
  friend class StreamOpener;
  InputStream(std::shared_ptr<Owner> owner, std::unique_ptr<Sink> sink, int device, int channels, int samplerate,
              SampleFormat format);

  std::shared_ptr<Owner> owner_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<BackendStream> backend_stream_;
  int device_;
  int channels_;
  int samplerate_;
  SampleFormat format_;
};

// What open_input_stream opened.
struct StreamOpenResult {
  // The started stream.
  std::unique_ptr<InputStream> stream;
  // Device index actually used.
  int device = 0;
  // Channels actually delivered.
  int channels = 1;
  // Sample rate actually used, Hz.
  int samplerate = 16000;
};

// One microphone of get_input_devices().
struct InputDeviceInfo {
  // Device index.
  int index = 0;
  // Display name.
  std::string name;
  // Input channels it offers.
  int max_input_channels = 0;
  // Its default sample rate, Hz.
  double default_samplerate = 0.0;

  bool operator==(const InputDeviceInfo&) const = default;
};

// One render endpoint of the system's audio output.
struct OutputDeviceInfo {
  // Stable endpoint identifier (stored as the configuration's system_audio_device).
  std::string id;
  // Display name.
  std::string name;
  // Channel count.
  int channels = 0;
  // True for the default render endpoint.
  bool is_default = false;
  // Name looks like headphones or a headset.
  bool is_headphones = false;

  bool operator==(const OutputDeviceInfo&) const = default;
};

// The platform's render-endpoint enumeration (Windows loopback platform).
// Implementations are thread-safe and may throw on failure.
class RenderEndpointSource {
 public:
  struct Endpoint {
    std::string id;
    std::string name;
    int channels = 0;
  };
  virtual ~RenderEndpointSource() = default;
  virtual std::vector<Endpoint> list_endpoints() = 0;
  virtual std::optional<std::string> default_endpoint_id() = 0;
};

// Name heuristic for headphones and headsets (English and Russian).
bool looks_like_headphones(const std::string& name);
// The audio device layer: enumeration, probing and opening of capture streams
// over one audio library, with one platform's capture rules, plus the render
// endpoints of the system's output. The application makes one and hands it to
// whoever captures; tests make their own over a scripted library.
// Thread-safety: thread-safe; every library call outside stream callbacks is
// serialised under one lock, re-initialisation included.
class AudioDevices {
 public:
  // `backend` is initialised on first use and terminated when the layer and all
  // its streams are gone. `render` may be null (no output enumeration).
  AudioDevices(std::shared_ptr<AudioBackend> backend, std::shared_ptr<const CaptureRules> rules,
               std::shared_ptr<RenderEndpointSource> render = nullptr);
  ~AudioDevices();
  AudioDevices(const AudioDevices&) = delete;
  AudioDevices& operator=(const AudioDevices&) = delete;

  const CaptureRules& rules() const;
  // What every converted capture buffer gets on this platform.
  CaptureGain capture_gain() const;

  // Picks a combination the hardware accepts, probing without opening. Never
  // returns an absent device.
  CaptureSettings resolve_capture_settings(std::optional<int> device, int target_sr = 16000);

  // Opens and starts an input stream through the chain of fallbacks (candidates,
  // int16 format, then the rules' further passes). `dtype` is "float32" or
  // "int16"; `blocksize` 0 lets the library choose. Throws AudioBackendError
  // (the last library error) or std::runtime_error when nothing opens.
  StreamOpenResult open_input_stream(std::optional<int> device, int samplerate, int channels,
                                     const std::string& dtype, CaptureCallback callback,
                                     unsigned long blocksize = 0, bool force_wasapi = true);

  // Re-enumerates the library's devices. Re-initialising the library invalidates
  // open streams, so while any stream from open_input_stream is open the
  // re-initialisation is deferred (and logged) until the last one closes.
  // Never throws.
  void refresh_devices();
  // True while a re-initialisation waits for open streams to close.
  bool refresh_pending() const;

  // Microphones of the preferred host API (WASAPI on Windows; all on other
  // systems), in index order; empty on failure.
  std::vector<InputDeviceInfo> get_input_devices();
  // The library's default input device, or absent.
  std::optional<int> get_default_input_device();
  // "Default" for absent, the device's name, or "Device {index}".
  std::string get_device_name(std::optional<int> device_index);
  // Probes (device, rate, channels). Failures carry the user-facing reason:
  // not_found (no such device), unavailable (in use), invalid_argument
  // (channels or rate not supported), failed (anything else).
  Status validate_device(int device_index, int sample_rate = 16000, int channels = 1);
  // Asks the library whether (device, channels, rate) in float32 would open;
  // throws AudioBackendError when not. Opens nothing.
  void probe_input_settings(int device, int channels, int samplerate);
  // Number of devices with input channels on any host API (0 on failure).
  int count_input_capable_devices();

  // Replaces the render-endpoint enumeration; returns the previous one.
  std::shared_ptr<RenderEndpointSource> set_render_endpoint_source(std::shared_ptr<RenderEndpointSource> source);
  // Render endpoints; empty where the enumeration is unavailable or fails.
  std::vector<OutputDeviceInfo> get_output_devices();
  // The default render endpoint's id, or absent.
  std::optional<std::string> get_default_output_device_id();
  // "Default", the endpoint's name, or "Device " + first 16 characters of the id + "...".
  std::string get_output_device_name(const std::optional<std::string>& device_id);

 private:
  std::shared_ptr<RenderEndpointSource> render_source() const;

  std::shared_ptr<InputStream::Owner> owner_;
  mutable std::mutex render_mutex_;
  std::shared_ptr<RenderEndpointSource> render_;
};

}  // namespace delvanook
