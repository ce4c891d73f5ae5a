/*
 * Opens, probes and lists audio devices over one shared library instance. Library calls run under
 * the mutex in Owner, which the layer and its streams hold jointly, so the library is terminated
 * only after the last of them is gone. Opening a stream walks a list of channel, rate and format
 * combinations through StreamOpener, then lets the platform rules try further devices; captured
 * buffers reach the caller's callback through a Sink. Closing the last stream also runs a refresh
 * that had to wait. Output endpoints come from a separate source with its own mutex.
 */
#include "infra/audio/audio_devices.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "common/text.h"
#include "common/logging.h"
#include "common/py_format.h"

namespace delvanook {

using namespace capture_rules;

namespace {

constexpr std::size_t ATTEMPT_NOTE_ERROR_CHARS = 60;
// The entries are stems, so "headphone" also covers the plural and the two Russian entries cover
// their inflected endings.
constexpr std::string_view HEADPHONE_WORDS[] = {"headphone", "headset",  "earbud",  "airpod",  "buds",
                                           "hands-free", "handsfree", "наушник", "гарнитур"};

std::shared_ptr<spdlog::logger> log() { return get_logger("audio"); }

std::string fmt_rate(double rate) {
  // Whole rates print without a decimal part, so 48000.0 becomes "48000"; the magnitude limit
  // keeps the cast within the range of long long.
  if (rate == std::floor(rate) && std::abs(rate) < 1e12) return std::to_string(static_cast<long long>(rate));
  return py_float(rate);
}

std::string short_error(const std::exception& e) {
  // AudioBackendError derives from std::runtime_error, so it has to be tested before the generic
  // case below. text() is used instead of what() to leave the "[PaErrorCode ...]" suffix out of
  // the short note.
  if (const auto* be = dynamic_cast<const AudioBackendError*>(&e)) {
    return text::truncate_codepoints(text::trim_ascii(be->text()), ATTEMPT_NOTE_ERROR_CHARS);
  }
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "invalid_argument";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "runtime_error";
  return "exception";
}

}  // namespace

// The layer's state; open streams share it, so that closing one after the layer
// is gone still finds the library and the lock.
struct InputStream::Owner {
  // The refresh lock: serialises every library call made outside stream callbacks,
  // re-initialisation included.
  std::mutex mutex;
  std::shared_ptr<AudioBackend> backend;
  std::shared_ptr<const CaptureRules> rules;
  bool initialized = false;
  // Counts streams that started and are not closed yet; while it is above zero the library must
  // not be re-initialised.
  int open_streams = 0;
  bool refresh_pending = false;

  // Runs when the last holder, the layer or a stream, lets go, so no lock is needed. The early
  // return also covers a layer whose constructor threw before a backend was set. Exceptions stop
  // here because a destructor must not throw.
  ~Owner() {
    if (!initialized) return;
    try {
      backend->terminate();
    } catch (const std::exception&) {
    }
  }

  // Caller holds the lock.
  AudioBackend& ready_backend() {
    // The flag is set only after initialize() returns, so a failed start is tried again on the
    // next call.
    if (!initialized) {
      backend->initialize();
      initialized = true;
    }
    return *backend;
  }

  // Caller holds the lock.
  void reinitialize_locked() {
    try {
      AudioBackend& be = ready_backend();
      // Cleared before terminate() so that a failure in either step leaves the library marked as
      // not initialised; the next ready_backend() call then initialises it again. The failure
      // itself is only logged, which lets close() and refresh_devices() use this without throwing.
      initialized = false;
      be.terminate();
      be.initialize();
      initialized = true;
    } catch (const std::exception& e) {
      log()->warn("PortAudio refresh failed: {}", e.what());
    }
  }
};

// ---------------------------------------------------------------------------
// Streams

class InputStream::Sink final : public BackendInputSink {
 public:
  Sink(CaptureCallback callback, SampleFormat format, int channels, int samplerate)
      : callback_(std::move(callback)), format_(format), channels_(channels), samplerate_(samplerate) {}

  void on_input(const void* data, unsigned long frames) noexcept override {
    try {
      // The library passes only a pointer and a frame count; format, channels and rate are fixed
      // when the stream opens and are added to each block here.
      callback_(CaptureBlock{data, format_, frames, channels_, samplerate_});
    } catch (...) {
      // An exception leaving this noexcept function would end the process, so everything is
      // caught. Relaxed order is enough because the counter publishes no other data.
      errors_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::size_t errors() const { return errors_.load(std::memory_order_relaxed); }

 private:
  CaptureCallback callback_;
  SampleFormat format_;
  int channels_;
  int samplerate_;
  std::atomic<std::size_t> errors_{0};
};

InputStream::InputStream(std::shared_ptr<Owner> owner, std::unique_ptr<Sink> sink, int device, int channels,
                         int samplerate, SampleFormat format)
    : owner_(std::move(owner)),
      sink_(std::move(sink)),
      device_(device),
      channels_(channels),
      samplerate_(samplerate),
      format_(format) {}

// close() must finish before the members are destroyed, since the running stream still calls into
// sink_. It takes the layer's lock, so an open stream must not be destroyed by a thread that
// already holds that lock.
InputStream::~InputStream() { close(); }

// The sink is kept after close(), so the count can still be read then.
std::size_t InputStream::callback_errors() const { return sink_ ? sink_->errors() : 0; }

void InputStream::close() {
  // A null backend_stream_ marks a closed stream, which makes a second call return without
  // touching the lock or the stream count.
  if (!backend_stream_) return;
  Owner& s = *owner_;
  std::lock_guard lock(s.mutex);
  try {
    backend_stream_->stop();
  } catch (const std::exception& e) {
    log()->debug("stream stop failed: {}", e.what());
  }
  // Stopping and closing have separate handlers, so a failed stop does not keep the stream from
  // being released.
  try {
    backend_stream_->close();
  } catch (const std::exception& e) {
    log()->debug("stream close failed: {}", e.what());
  }
  // The library's stream object has to be gone before the re-initialisation below terminates the
  // library.
  backend_stream_.reset();
  s.open_streams = std::max(0, s.open_streams - 1);
  // With two streams open and a refresh waiting, the first close lowers the count to 1 and does
  // nothing more; the second reaches 0 and re-initialises. The lock is still held, so no stream
  // can open in between.
  if (s.open_streams == 0 && s.refresh_pending) {
    s.refresh_pending = false;
    log()->info("refresh_devices: last stream closed; running the deferred re-initialisation");
    s.reinitialize_locked();
  }
}

// Tries candidates on devices for one open_input_stream call; keeps the first
// stream that opened. Runs under the layer's lock.
class StreamOpener final : public StreamAttempts {
 public:
  // The member is read through this->owner because the parameter of the same name has already been
  // moved from. `callback` is kept by reference, so the caller's function must outlive the opener.
  StreamOpener(std::shared_ptr<InputStream::Owner> owner, int requested_rate, int requested_channels,
               SampleFormat requested_format, const CaptureCallback& callback, unsigned long blocksize)
      : owner(std::move(owner)),
        be(*this->owner->backend),
        requested_rate(requested_rate),
        requested_channels(requested_channels),
        requested_format(requested_format),
        callback(callback),
        blocksize(blocksize) {}

  AudioBackend& backend() override { return be; }
  const InputStream* try_device(int device, bool wasapi) override {
    // Both formats are tried for a channel and rate pair before moving on to the next pair. The
    // stream stays in `opened`, and the returned pointer only lends it for inspection.
    for (const auto& [ch, rate] : candidates(device))
      for (SampleFormat f : formats())
        if ((opened = attempt(device, ch, rate, f, wasapi))) return opened.get();
    return nullptr;
  }
  const std::vector<std::string>& notes() const override { return attempts; }
  [[noreturn]] void fail(const std::string& message) override {
    // Rethrows the most recent failure with its original type, so callers can still catch
    // AudioBackendError; `message` is used only when no attempt failed, for example because no
    // device was tried.
    if (last_error) std::rethrow_exception(last_error);
    throw std::runtime_error(message);
  }

  std::shared_ptr<InputStream::Owner> owner;
  AudioBackend& be;
  int requested_rate;
  int requested_channels;
  SampleFormat requested_format;
  const CaptureCallback& callback;
  unsigned long blocksize;
  std::vector<std::string> attempts;
  std::exception_ptr last_error;
  std::unique_ptr<InputStream> opened;

  // Channel options [requested, 1, 2, device max]; rates [requested, default,
  // 48000, 44100]; rate outer, channels inner, first occurrence wins.
  std::vector<std::pair<int, double>> candidates(int device) {
    // These defaults also serve when the device can't be queried: the attempts still go ahead,
    // just without a device-specific rate or channel count.
    double dflt = requested_rate;
    int max_ch = 1;
    try {
      const auto info = be.device_info(device);
      if (info.default_samplerate > 0) dflt = info.default_samplerate;
      max_ch = info.max_input_channels;
    } catch (const std::exception&) {
      dflt = requested_rate;
      max_ch = 1;
    }
    std::vector<int> chans = {requested_channels, 1, 2};
    if (max_ch != 0 && std::find(chans.begin(), chans.end(), max_ch) == chans.end()) chans.push_back(max_ch);
    const double rates[] = {static_cast<double>(requested_rate), dflt, FALLBACK_RATE_48K, FALLBACK_RATE_44K};
    std::vector<std::pair<int, double>> out;
    // For a request of 1 channel at 16000 on a device with 2 channels and a default of 44100, this
    // gives 1 and 2 channels at 16000, then at 44100, then at 48000: six pairs, and up to twelve
    // attempts when the requested format is float32.
    for (double r : rates)
      for (int c : chans)
        if (std::find(out.begin(), out.end(), std::pair{c, r}) == out.end()) out.emplace_back(c, r);
    return out;
  }

  std::vector<SampleFormat> formats() const {
    std::vector<SampleFormat> f = {requested_format};
    // int16 is the one fallback format, and it is not listed twice when it was the request.
    if (requested_format != SampleFormat::int16) f.push_back(SampleFormat::int16);
    return f;
  }

  std::unique_ptr<InputStream> attempt(int device, int channels, double rate, SampleFormat format, bool wasapi) {
    unsigned long bs = blocksize;
    // Scales the buffer so that it spans the same time at the new rate: 512 frames requested at
    // 16000 become 1536 at 48000. Zero stays zero and leaves the choice to the library.
    if (bs != 0 && rate != requested_rate)
      bs = static_cast<unsigned long>(round_half_even(static_cast<double>(blocksize) * rate / requested_rate));
    const int irate = static_cast<int>(std::lround(rate));
    try {
      // The callback is copied into each sink, so a failed attempt leaves it intact for the next.
      // The sink is declared before the stream so that, if start() throws, the stream is destroyed
      // first and never outlives its sink.
      auto sink = std::make_unique<InputStream::Sink>(callback, format, channels, irate);
      BackendStreamRequest req{device, channels, rate, format, bs, wasapi};
      auto backend_stream = be.open_input(req, sink.get());
      backend_stream->start();
      std::unique_ptr<InputStream> stream(new InputStream(owner, std::move(sink), device, channels, irate, format));
      stream->backend_stream_ = std::move(backend_stream);
      // Counted only once the stream is running; close() takes the count back.
      ++owner->open_streams;
      return stream;
    } catch (const std::exception& e) {
      // Remembered for fail() and last_error_text(), while the note keeps a compact trace such as
      // "d3/ch1/sr16000/float32=" followed by the short error.
      last_error = std::current_exception();
      attempts.push_back(fmt::format("d{}/ch{}/sr{}/{}={}", device, channels, fmt_rate(rate),
                                     sample_format_name(format), short_error(e)));
      return nullptr;
    }
  }

  std::string last_error_text() const override {
    if (!last_error) return "None";
    try {
      std::rethrow_exception(last_error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown error";
    }
  }
};

namespace {

StreamOpenResult make_result(std::unique_ptr<InputStream> s) {
  StreamOpenResult r;
  // The values are read before the stream is moved into the result.
  r.device = s->device();
  r.channels = s->channels();
  r.samplerate = s->samplerate();
  r.stream = std::move(s);
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// The layer

AudioDevices::AudioDevices(std::shared_ptr<AudioBackend> backend, std::shared_ptr<const CaptureRules> rules,
                           std::shared_ptr<RenderEndpointSource> render)
    : owner_(std::make_shared<InputStream::Owner>()), render_(std::move(render)) {
  if (!backend) throw std::invalid_argument("AudioDevices needs an audio backend");
  if (!rules) throw std::invalid_argument("AudioDevices needs capture rules");
  owner_->backend = std::move(backend);
  owner_->rules = std::move(rules);
}

AudioDevices::~AudioDevices() = default;

const CaptureRules& AudioDevices::rules() const { return *owner_->rules; }

CaptureGain AudioDevices::capture_gain() const { return owner_->rules->capture_gain(); }

StreamOpenResult AudioDevices::open_input_stream(std::optional<int> device, int samplerate, int channels,
                                                 const std::string& dtype, CaptureCallback callback,
                                                 unsigned long blocksize, bool force_wasapi) {
  // Parsed before the lock is taken, so an unknown name throws std::invalid_argument without
  // touching the library.
  const SampleFormat requested_format = parse_sample_format(dtype);
  InputStream::Owner& s = *owner_;
  // Held through all attempts, including the rules' fallbacks. The mutex is not recursive, so code
  // called from here must use the opener's backend and not call back into the layer's locking
  // methods.
  std::lock_guard lock(s.mutex);
  AudioBackend& be = s.ready_backend();
  const CaptureRules& rules = *s.rules;
  const bool wasapi = rules.first_pass_wasapi_settings() && force_wasapi;
  StreamOpener op(owner_, samplerate, channels, requested_format, callback, blocksize);

  int first = -1;
  if (device) {
    first = *device;
  } else {
    try {
      first = be.default_input_device();
    } catch (const std::exception&) {
      // A missing default is not fatal: -1 skips the first pass and leaves the search to the
      // rules' fallbacks.
      first = -1;
    }
  }

  // Pass 1: the requested device with all its candidates and formats.
  if (first >= 0) {
    if (const InputStream* stream = op.try_device(first, wasapi)) {
      // Any accepted combination counts as success, even if it differs from the request, so
      // callers have to go by the values in the result.
      if (stream->channels() != channels || stream->samplerate() != samplerate ||
          stream->format() != requested_format)
        log()->warn(
            "open_input_stream: device {} opened with ch={} sr={} dtype={} (requested ch={} sr={} dtype={}) — "
            "caller must downmix/resample/convert",
            device_text(device), stream->channels(), stream->samplerate(), sample_format_name(stream->format()),
            channels, samplerate, dtype);
      return make_result(std::move(op.opened));
    }
  }
  rules.open_fallbacks(op, device, first, wasapi);
  // Success of the fallbacks is judged by whether they left a stream in the opener.
  if (!op.opened) op.fail("open_input_stream: no input device found");
  return make_result(std::move(op.opened));
}

CaptureSettings AudioDevices::resolve_capture_settings(std::optional<int> device, int target_sr) {
  InputStream::Owner& s = *owner_;
  std::lock_guard lock(s.mutex);
  AudioBackend* be = nullptr;
  try {
    be = &s.ready_backend();
  } catch (const std::exception& e) {
    log()->error("No working (device, channels, samplerate) combo found");
    // Without a working library nothing can be probed, so the answer is the requested device, or
    // 0, in mono at the target rate.
    return {device.value_or(0), 1, target_sr};
  }
  return s.rules->resolve(*be, device, target_sr);
}

void AudioDevices::refresh_devices() {
  InputStream::Owner& s = *owner_;
  std::lock_guard lock(s.mutex);
  if (s.open_streams > 0) {
    // Repeated requests while streams are open merge into one pending refresh, and only the first
    // is logged.
    if (!s.refresh_pending)
      log()->info("refresh_devices: {} stream(s) open; re-initialisation deferred until they close",
                  s.open_streams);
    s.refresh_pending = true;
    return;
  }
  s.reinitialize_locked();
}

bool AudioDevices::refresh_pending() const {
  std::lock_guard lock(owner_->mutex);
  return owner_->refresh_pending;
}

std::vector<InputDeviceInfo> AudioDevices::get_input_devices() {
  InputStream::Owner& s = *owner_;
  std::lock_guard lock(s.mutex);
  try {
    AudioBackend& be = s.ready_backend();
    const auto devices = list_devices(be);
    const auto preferred = s.rules->preferred_host_api(be);
    std::vector<InputDeviceInfo> out;
    for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
      const auto& d = devices[i];
      // `i` is the library's own index, kept through the filtering: if device 0 is left out, the
      // microphone at 1 is still reported as 1 and can be passed to open_input_stream.
      if (is_preferred_input(d, preferred)) out.push_back({i, d.name, d.max_input_channels, d.default_samplerate});
    }
    log()->debug("get_input_devices: Found {} microphones out of {} total devices", out.size(), devices.size());
    return out;
  } catch (const std::exception& e) {
    log()->error("Failed to query audio devices: {}", e.what());
    return {};
  }
}

std::optional<int> AudioDevices::get_default_input_device() {
  InputStream::Owner& s = *owner_;
  std::lock_guard lock(s.mutex);
  try {
    const int d = s.ready_backend().default_input_device();
    // The library reports a missing default as a negative index, which becomes an absent value.
    if (d < 0) return std::nullopt;
    return d;
  } catch (const std::exception& e) {
    log()->error("Failed to get default input device: {}", e.what());
    return std::nullopt;
  }
}

std::string AudioDevices::get_device_name(std::optional<int> device_index) {
  if (!device_index) return "Default";
  InputStream::Owner& s = *owner_;
  std::lock_guard lock(s.mutex);
  try {
    AudioBackend& be = s.ready_backend();
    // An index out of range and a failed query both fall through to the generic name, so -1 gives
    // "Device -1".
    if (*device_index >= 0 && *device_index < be.device_count()) return be.device_info(*device_index).name;
  } catch (const std::exception& e) {
    log()->error("Failed to get device name for index {}: {}", *device_index, e.what());
  }
  return fmt::format("Device {}", *device_index);
}

void AudioDevices::probe_input_settings(int device, int channels, int samplerate) {
  InputStream::Owner& s = *owner_;
  std::lock_guard lock(s.mutex);
  s.ready_backend().check_input_format(
      {device, channels, static_cast<double>(samplerate), SampleFormat::float32, 0, false});
}

int AudioDevices::count_input_capable_devices() {
  InputStream::Owner& s = *owner_;
  std::lock_guard lock(s.mutex);
  try {
    const auto devices = list_devices(s.ready_backend());
    return static_cast<int>(std::count_if(devices.begin(), devices.end(),
                                          [](const BackendDeviceInfo& d) { return d.max_input_channels > 0; }));
  } catch (const std::exception& e) {
    log()->error("Failed to query audio devices: {}", e.what());
    return 0;
  }
}

Status AudioDevices::validate_device(int device_index, int sample_rate, int channels) {
  try {
    // probe_input_settings takes the lock itself, so it must not be held here. Its parameters also
    // come in another order, with channels before the rate.
    probe_input_settings(device_index, channels, sample_rate);
    return Status::success();
  } catch (const AudioBackendError& e) {
    switch (e.code()) {
      case PA_DEVICE_UNAVAILABLE:
        return Status::error(ErrorKind::unavailable, "Device is in use by another application");
      case PA_INVALID_CHANNEL_COUNT:
        return Status::error(ErrorKind::invalid_argument, "Device does not support mono recording");
      case PA_INVALID_SAMPLE_RATE:
        return Status::error(ErrorKind::invalid_argument,
                             fmt::format("Device does not support {}Hz sample rate", sample_rate));
      case PA_INVALID_DEVICE:
        return Status::error(ErrorKind::not_found, fmt::format("Audio error: {}", e.what()));
      default:
        return Status::error(ErrorKind::failed, fmt::format("Audio error: {}", e.what()));
    }
  } catch (const std::exception& e) {
    return Status::error(ErrorKind::failed, fmt::format("Unexpected error: {}", e.what()));
  }
}

std::shared_ptr<RenderEndpointSource> AudioDevices::set_render_endpoint_source(
    std::shared_ptr<RenderEndpointSource> source) {
  std::lock_guard lock(render_mutex_);
  // The old source is handed back instead of being released here, so its destructor does not run
  // under the lock.
  auto previous = std::move(render_);
  render_ = std::move(source);
  return previous;
}

// Returns a shared copy, so callers can enumerate without holding the lock and the source stays
// alive even if it is replaced meanwhile.
std::shared_ptr<RenderEndpointSource> AudioDevices::render_source() const {
  std::lock_guard lock(render_mutex_);
  return render_;
}

bool looks_like_headphones(const std::string& name) { return name_contains_any(name, HEADPHONE_WORDS); }

std::vector<OutputDeviceInfo> AudioDevices::get_output_devices() {
  auto source = render_source();
  if (!source) {
    log()->warn("get_output_devices: render-endpoint enumeration is not available on this platform");
    return {};
  }
  std::optional<std::string> default_id;
  try {
    default_id = source->default_endpoint_id();
  } catch (const std::exception&) {
    // Losing the default id only means that no endpoint is marked as default; the list is still
    // returned.
    default_id.reset();
  }
  try {
    std::vector<OutputDeviceInfo> out;
    for (const auto& ep : source->list_endpoints())
      out.push_back({ep.id, ep.name, ep.channels, default_id && *default_id == ep.id, looks_like_headphones(ep.name)});
    log()->debug("get_output_devices: {} render endpoints", out.size());
    return out;
  } catch (const std::exception& e) {
    log()->error("Failed to list output devices: {}", e.what());
    return {};
  }
}

std::optional<std::string> AudioDevices::get_default_output_device_id() {
  auto source = render_source();
  if (!source) return std::nullopt;
  try {
    return source->default_endpoint_id();
  } catch (const std::exception& e) {
    log()->error("Failed to query default output device: {}", e.what());
    return std::nullopt;
  }
}

std::string AudioDevices::get_output_device_name(const std::optional<std::string>& device_id) {
  if (!device_id) return "Default";
  // The dots are appended whatever the length of the id. This name serves when there is no source,
  // when the listing fails and when no endpoint has the id.
  const std::string fallback = "Device " + text::truncate_codepoints(*device_id, 16) + "...";
  auto source = render_source();
  if (!source) return fallback;
  try {
    for (const auto& ep : source->list_endpoints())
      if (ep.id == *device_id) return ep.name;
  } catch (const std::exception& e) {
    log()->error("Failed to resolve output device id '{}': {}", *device_id, e.what());
  }
  return fallback;
}

}  // namespace delvanook
