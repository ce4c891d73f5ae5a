#include "infra/audio/audio_devices.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/py_format.h"

namespace delvanook {
namespace {

constexpr int FALLBACK_RATE_48K = 48000;
constexpr int FALLBACK_RATE_44K = 44100;
constexpr std::size_t ATTEMPT_NOTE_ERROR_CHARS = 60;
constexpr std::size_t ATTEMPT_NOTES_LOGGED = 20;

// Software mappers of Windows (English and Russian names): they re-route to some
// other device and hide the real failure, so the last-resort pass skips them.
constexpr const char* SOFTWARE_MAPPERS[] = {"microsoft sound mapper", "переназначение звуковых устр",
                                            "primary sound capture driver", "первичный драйвер захвата"};
constexpr const char* HEADPHONE_WORDS[] = {"headphone", "headset",  "earbud",  "airpod",  "buds",
                                           "hands-free", "handsfree", "наушник", "гарнитур"};

std::shared_ptr<spdlog::logger> log() { return get_logger("audio"); }

struct AudioSystem {
  // The refresh lock: serialises every library call made outside stream callbacks,
  // re-initialisation included.
  std::mutex mutex;
  std::shared_ptr<AudioBackend> backend;
  bool initialized = false;
  int open_streams = 0;
  bool refresh_pending = false;
  std::atomic<CaptureFlavor> flavor{
#ifdef __APPLE__
      CaptureFlavor::macos
#else
      CaptureFlavor::windows
#endif
  };
  std::mutex render_mutex;
  std::shared_ptr<RenderEndpointSource> render;
};

AudioSystem& audio_system() {
  static AudioSystem s;
  return s;
}

// Caller holds the lock.
AudioBackend& ready_backend(AudioSystem& s) {
  if (!s.backend) s.backend = make_portaudio_backend();
  if (!s.initialized) {
    s.backend->initialize();
    s.initialized = true;
  }
  return *s.backend;
}

// Caller holds the lock.
void reinitialize_locked(AudioSystem& s) {
  try {
    AudioBackend& be = ready_backend(s);
    s.initialized = false;
    be.terminate();
    be.initialize();
    s.initialized = true;
  } catch (const std::exception& e) {
    log()->warn("PortAudio refresh failed: {}", e.what());
  }
}

std::string dev_text(std::optional<int> d) { return d ? std::to_string(*d) : "None"; }

std::string lower(const std::string& s) { return to_lower(s); }

bool contains_any(const std::string& lowered, std::span<const char* const> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](const char* w) { return lowered.find(w) != std::string::npos; });
}

std::vector<BackendDeviceInfo> list_devices(AudioBackend& be) {
  const int n = be.device_count();
  std::vector<BackendDeviceInfo> out;
  out.reserve(static_cast<std::size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) out.push_back(be.device_info(i));
  return out;
}

// Index of the first host API whose name contains "WASAPI".
std::optional<int> wasapi_index(AudioBackend& be) {
  const int n = be.host_api_count();
  for (int i = 0; i < n; ++i)
    if (be.host_api_info(i).name.find("WASAPI") != std::string::npos) return i;
  return std::nullopt;
}

bool is_wasapi_input(const BackendDeviceInfo& d, std::optional<int> wasapi) {
  return d.max_input_channels > 0 && (!wasapi || d.host_api == *wasapi);
}

std::string fmt_rate(double rate) {
  if (rate == std::floor(rate) && std::abs(rate) < 1e12) return std::to_string(static_cast<long long>(rate));
  return py_float(rate);
}

std::string short_error(const std::exception& e) {
  if (const auto* be = dynamic_cast<const AudioBackendError*>(&e)) {
    std::string t = be->text();
    const auto first = t.find_first_not_of(" \t\r\n");
    const auto last = t.find_last_not_of(" \t\r\n");
    t = first == std::string::npos ? std::string() : t.substr(first, last - first + 1);
    return truncate_codepoints(t, ATTEMPT_NOTE_ERROR_CHARS);
  }
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "invalid_argument";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "runtime_error";
  return "exception";
}

double device_default_rate(AudioBackend& be, int device, double fallback) {
  try {
    const double r = be.device_info(device).default_samplerate;
    return r > 0 ? r : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

bool probe(AudioBackend& be, int device, int channels, double rate) {
  try {
    be.check_input_format({device, channels, rate, SampleFormat::float32, 0, false});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<CaptureSettings> probe_candidates(AudioBackend& be, int device, int target_sr) {
  const double dflt = device_default_rate(be, device, target_sr);
  const double rates[] = {static_cast<double>(target_sr), dflt, FALLBACK_RATE_48K, FALLBACK_RATE_44K};
  for (double rate : rates)
    for (int ch : {1, 2})
      if (probe(be, device, ch, rate)) return CaptureSettings{device, ch, static_cast<int>(std::lround(rate))};
  return std::nullopt;
}

CaptureSettings resolve_macos(AudioBackend& be, std::optional<int> device, int target_sr) {
  int primary = 0;
  if (device) {
    primary = *device;
  } else {
    try {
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
  return {primary, 1, target_sr};
}

int expand_device(AudioBackend& be, std::optional<int> device) {
  const auto devices = list_devices(be);
  const auto wasapi = wasapi_index(be);
  const int n = static_cast<int>(devices.size());
  if (device && *device >= 0 && *device < n && is_wasapi_input(devices[*device], wasapi)) return *device;
  // Without a WASAPI host API (Linux) the library's own default input plays the
  // role of the WASAPI default: it is the one routed through the sound server.
  const int host_default = wasapi ? be.host_api_info(*wasapi).default_input_device : be.default_input_device();
  if (host_default >= 0 && host_default < n && is_wasapi_input(devices[host_default], wasapi)) return host_default;
  for (int i = 0; i < n; ++i)
    if (is_wasapi_input(devices[i], wasapi)) return i;
  for (int i = 0; i < n; ++i)
    if (devices[i].max_input_channels > 0) return i;
  return device.value_or(0);
}

CaptureSettings resolve_windows(AudioBackend& be, std::optional<int> device, int target_sr) {
  int explicit_device = device.value_or(0);
  try {
    explicit_device = expand_device(be, device);
  } catch (const std::exception& e) {
    log()->warn("device expansion failed: {}", e.what());
    explicit_device = device.value_or(0);
  }
  if (!device || *device != explicit_device)
    log()->info(
        "resolve_capture: device {} -> {} (explicit WASAPI; default-host resolution can map to broken WDM-KS "
        "pins)",
        dev_text(device), explicit_device);
  if (auto ok = probe_candidates(be, explicit_device, target_sr)) return *ok;
  try {
    const auto devices = list_devices(be);
    const auto wasapi = wasapi_index(be);
    for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
      if (i == explicit_device || !is_wasapi_input(devices[i], wasapi)) continue;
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
  return {explicit_device, 1, target_sr};
}

}  // namespace

// ---------------------------------------------------------------------------
// Streams

class InputStream::Sink final : public BackendInputSink {
 public:
  Sink(CaptureCallback callback, SampleFormat format, int channels, int samplerate)
      : callback_(std::move(callback)), format_(format), channels_(channels), samplerate_(samplerate) {}

  void on_input(const void* data, unsigned long frames) noexcept override {
    try {
      callback_(CaptureBlock{data, format_, frames, channels_, samplerate_});
    } catch (...) {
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

InputStream::InputStream(std::unique_ptr<Sink> sink, int device, int channels, int samplerate,
                         SampleFormat format)
    : sink_(std::move(sink)), device_(device), channels_(channels), samplerate_(samplerate), format_(format) {}

InputStream::~InputStream() { close(); }

std::size_t InputStream::callback_errors() const { return sink_ ? sink_->errors() : 0; }

void InputStream::close() {
  if (!backend_stream_) return;
  auto& s = audio_system();
  std::lock_guard lock(s.mutex);
  try {
    backend_stream_->stop();
  } catch (const std::exception& e) {
    log()->debug("stream stop failed: {}", e.what());
  }
  try {
    backend_stream_->close();
  } catch (const std::exception& e) {
    log()->debug("stream close failed: {}", e.what());
  }
  backend_stream_.reset();
  s.open_streams = std::max(0, s.open_streams - 1);
  if (s.open_streams == 0 && s.refresh_pending) {
    s.refresh_pending = false;
    log()->info("refresh_devices: last stream closed; running the deferred re-initialisation");
    reinitialize_locked(s);
  }
}

struct StreamOpener {
  AudioBackend& be;
  AudioSystem& sys;
  int requested_rate;
  int requested_channels;
  SampleFormat requested_format;
  const CaptureCallback& callback;
  unsigned long blocksize;
  std::vector<std::string> attempts;
  std::exception_ptr last_error;

  // Channel options [requested, 1, 2, device max]; rates [requested, default,
  // 48000, 44100]; rate outer, channels inner, first occurrence wins.
  std::vector<std::pair<int, double>> candidates(int device) {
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
    for (double r : rates)
      for (int c : chans)
        if (std::find(out.begin(), out.end(), std::pair{c, r}) == out.end()) out.emplace_back(c, r);
    return out;
  }

  std::vector<SampleFormat> formats() const {
    std::vector<SampleFormat> f = {requested_format};
    if (requested_format != SampleFormat::int16) f.push_back(SampleFormat::int16);
    return f;
  }

  std::unique_ptr<InputStream> attempt(int device, int channels, double rate, SampleFormat format, bool wasapi) {
    unsigned long bs = blocksize;
    if (bs != 0 && rate != requested_rate)
      bs = static_cast<unsigned long>(round_half_even(static_cast<double>(blocksize) * rate / requested_rate));
    const int irate = static_cast<int>(std::lround(rate));
    try {
      auto sink = std::make_unique<InputStream::Sink>(callback, format, channels, irate);
      BackendStreamRequest req{device, channels, rate, format, bs, wasapi};
      auto backend_stream = be.open_input(req, sink.get());
      backend_stream->start();
      std::unique_ptr<InputStream> stream(new InputStream(std::move(sink), device, channels, irate, format));
      stream->backend_stream_ = std::move(backend_stream);
      ++sys.open_streams;
      return stream;
    } catch (const std::exception& e) {
      last_error = std::current_exception();
      attempts.push_back(fmt::format("d{}/ch{}/sr{}/{}={}", device, channels, fmt_rate(rate),
                                     sample_format_name(format), short_error(e)));
      return nullptr;
    }
  }

  std::unique_ptr<InputStream> try_device(int device, bool wasapi) {
    for (const auto& [ch, rate] : candidates(device))
      for (SampleFormat f : formats())
        if (auto s = attempt(device, ch, rate, f, wasapi)) return s;
    return nullptr;
  }

  std::string last_error_text() const {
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
  r.device = s->device();
  r.channels = s->channels();
  r.samplerate = s->samplerate();
  r.stream = std::move(s);
  return r;
}

}  // namespace

StreamOpenResult open_input_stream(std::optional<int> device, int samplerate, int channels,
                                   const std::string& dtype, CaptureCallback callback, unsigned long blocksize,
                                   bool force_wasapi) {
  const SampleFormat requested_format = parse_sample_format(dtype);
  auto& s = audio_system();
  std::lock_guard lock(s.mutex);
  AudioBackend& be = ready_backend(s);
  const CaptureFlavor flavor = s.flavor.load();
  bool wasapi = flavor == CaptureFlavor::windows && force_wasapi;
  StreamOpener op{be, s, samplerate, channels, requested_format, callback, blocksize, {}, nullptr};

  int first = -1;
  if (device) {
    first = *device;
  } else {
    try {
      first = be.default_input_device();
    } catch (const std::exception&) {
      first = -1;
    }
  }

  // Pass 1: the requested device with all its candidates and formats.
  if (first >= 0) {
    if (auto stream = op.try_device(first, wasapi)) {
      if (stream->channels() != channels || stream->samplerate() != samplerate ||
          stream->format() != requested_format)
        log()->warn(
            "open_input_stream: device {} opened with ch={} sr={} dtype={} (requested ch={} sr={} dtype={}) — "
            "caller must downmix/resample/convert",
            dev_text(device), stream->channels(), stream->samplerate(), sample_format_name(stream->format()),
            channels, samplerate, dtype);
      return make_result(std::move(stream));
    }
  }

  if (flavor == CaptureFlavor::macos) {
    log()->warn("open_input_stream: device {} failed all combos on CoreAudio; trying any input device. last err: {}",
                dev_text(device), op.last_error_text());
    try {
      const auto devices = list_devices(be);
      for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
        if (i == first || devices[i].max_input_channels <= 0) continue;
        if (auto stream = op.try_device(i, false)) {
          log()->warn("open_input_stream: fell back to CoreAudio device [{}] {} (ch={} sr={} dtype={})", i,
                      devices[i].name, stream->channels(), stream->samplerate(),
                      sample_format_name(stream->format()));
          return make_result(std::move(stream));
        }
      }
    } catch (const std::exception& e) {
      log()->warn("CoreAudio fallback enum failed: {}", e.what());
    }
    if (op.last_error) std::rethrow_exception(op.last_error);
    throw std::runtime_error("open_input_stream: no CoreAudio input device worked");
  }

  // Pass 2: other inputs of the preferred host API.
  log()->warn("open_input_stream: device {} failed all combos with WASAPI; trying other WASAPI inputs. last err: {}",
              dev_text(device), op.last_error_text());
  try {
    const auto devices = list_devices(be);
    const auto wasapi_api = wasapi_index(be);
    for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
      if (i == first || !is_wasapi_input(devices[i], wasapi_api)) continue;
      if (auto stream = op.try_device(i, wasapi)) {
        log()->warn("open_input_stream: fallback to WASAPI device [{}] {} ch={} sr={} dtype={}", i, devices[i].name,
                    stream->channels(), stream->samplerate(), sample_format_name(stream->format()));
        return make_result(std::move(stream));
      }
    }
  } catch (const std::exception& e) {
    log()->warn("open_input_stream WASAPI enumeration failed: {}", e.what());
  }

  // Pass 3: last resort on any host API, without the WASAPI settings.
  wasapi = false;
  try {
    const auto devices = list_devices(be);
    const int n = static_cast<int>(devices.size());
    std::vector<int> order;
    if (first >= 0 && first < n) order.push_back(first);
    for (int i = 0; i < n; ++i)
      if (i != first) order.push_back(i);
    for (int i : order) {
      const auto& d = devices[i];
      if (d.max_input_channels <= 0) continue;
      if (contains_any(lower(d.name), SOFTWARE_MAPPERS)) {
        log()->debug("open_input_stream: skipping software mapper [{}] {}", i, d.name);
        continue;
      }
      if (auto stream = op.try_device(i, wasapi)) {
        std::string host = "?";
        try {
          host = be.host_api_info(d.host_api).name;
        } catch (const std::exception&) {
        }
        log()->warn("open_input_stream: last-resort fallback to {} device [{}] {} ch={} sr={} dtype={}", host, i,
                    d.name, stream->channels(), stream->samplerate(), sample_format_name(stream->format()));
        return make_result(std::move(stream));
      }
    }
  } catch (const std::exception& e) {
    log()->warn("open_input_stream all-host enumeration failed: {}", e.what());
  }

  std::string notes;
  for (std::size_t i = 0; i < op.attempts.size() && i < ATTEMPT_NOTES_LOGGED; ++i) {
    if (i) notes += "; ";
    notes += op.attempts[i];
  }
  log()->error(
      "open_input_stream: NO working device. Tried {} combinations: {}. Possible causes: BT mic in A2DP-only mode "
      "(enable Hands-Free in Windows Sound Settings), all mics in use by another app, or audio drivers need restart.",
      op.attempts.size(), notes);
  if (op.last_error) std::rethrow_exception(op.last_error);
  throw std::runtime_error("open_input_stream: no input device found");
}

// ---------------------------------------------------------------------------
// Process-wide state, enumeration and lookups

CaptureFlavor capture_flavor() { return audio_system().flavor.load(); }
void set_capture_flavor(CaptureFlavor flavor) { audio_system().flavor.store(flavor); }

std::shared_ptr<AudioBackend> install_audio_backend(std::shared_ptr<AudioBackend> backend) {
  auto& s = audio_system();
  std::lock_guard lock(s.mutex);
  auto previous = std::move(s.backend);
  if (previous && s.initialized) {
    try {
      previous->terminate();
    } catch (const std::exception&) {
    }
  }
  s.backend = std::move(backend);
  s.initialized = false;
  s.refresh_pending = false;
  return previous;
}

CaptureSettings resolve_capture_settings(std::optional<int> device, int target_sr) {
  auto& s = audio_system();
  std::lock_guard lock(s.mutex);
  AudioBackend* be = nullptr;
  try {
    be = &ready_backend(s);
  } catch (const std::exception& e) {
    log()->error("No working (device, channels, samplerate) combo found");
    return {device.value_or(0), 1, target_sr};
  }
  return s.flavor.load() == CaptureFlavor::macos ? resolve_macos(*be, device, target_sr)
                                                 : resolve_windows(*be, device, target_sr);
}

void refresh_devices() {
  auto& s = audio_system();
  std::lock_guard lock(s.mutex);
  if (s.open_streams > 0) {
    if (!s.refresh_pending)
      log()->info("refresh_devices: {} stream(s) open; re-initialisation deferred until they close",
                  s.open_streams);
    s.refresh_pending = true;
    return;
  }
  reinitialize_locked(s);
}

bool refresh_pending() {
  auto& s = audio_system();
  std::lock_guard lock(s.mutex);
  return s.refresh_pending;
}

std::vector<InputDeviceInfo> get_input_devices() {
  auto& s = audio_system();
  std::lock_guard lock(s.mutex);
  try {
    AudioBackend& be = ready_backend(s);
    const auto devices = list_devices(be);
    const auto wasapi = wasapi_index(be);
    std::vector<InputDeviceInfo> out;
    for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
      const auto& d = devices[i];
      if (is_wasapi_input(d, wasapi)) out.push_back({i, d.name, d.max_input_channels, d.default_samplerate});
    }
    log()->debug("get_input_devices: Found {} microphones out of {} total devices", out.size(), devices.size());
    return out;
  } catch (const std::exception& e) {
    log()->error("Failed to query audio devices: {}", e.what());
    return {};
  }
}

std::optional<int> get_default_input_device() {
  auto& s = audio_system();
  std::lock_guard lock(s.mutex);
  try {
    const int d = ready_backend(s).default_input_device();
    if (d < 0) return std::nullopt;
    return d;
  } catch (const std::exception& e) {
    log()->error("Failed to get default input device: {}", e.what());
    return std::nullopt;
  }
}

std::string get_device_name(std::optional<int> device_index) {
  if (!device_index) return "Default";
  auto& s = audio_system();
  std::lock_guard lock(s.mutex);
  try {
    AudioBackend& be = ready_backend(s);
    if (*device_index >= 0 && *device_index < be.device_count()) return be.device_info(*device_index).name;
  } catch (const std::exception& e) {
    log()->error("Failed to get device name for index {}: {}", *device_index, e.what());
  }
  return fmt::format("Device {}", *device_index);
}

void probe_input_settings(int device, int channels, int samplerate) {
  auto& s = audio_system();
  std::lock_guard lock(s.mutex);
  ready_backend(s).check_input_format({device, channels, static_cast<double>(samplerate), SampleFormat::float32, 0,
                                       false});
}

int count_input_capable_devices() {
  auto& s = audio_system();
  std::lock_guard lock(s.mutex);
  try {
    const auto devices = list_devices(ready_backend(s));
    return static_cast<int>(std::count_if(devices.begin(), devices.end(),
                                          [](const BackendDeviceInfo& d) { return d.max_input_channels > 0; }));
  } catch (const std::exception& e) {
    log()->error("Failed to query audio devices: {}", e.what());
    return 0;
  }
}

std::pair<bool, std::string> validate_device(int device_index, int sample_rate, int channels) {
  try {
    probe_input_settings(device_index, channels, sample_rate);
    return {true, ""};
  } catch (const AudioBackendError& e) {
    const std::string what = e.what();
    if (what.find("Device unavailable") != std::string::npos) return {false, "Device is in use by another application"};
    if (what.find("Invalid number of channels") != std::string::npos)
      return {false, "Device does not support mono recording"};
    if (what.find("Invalid sample rate") != std::string::npos)
      return {false, fmt::format("Device does not support {}Hz sample rate", sample_rate)};
    return {false, fmt::format("Audio error: {}", what)};
  } catch (const std::exception& e) {
    return {false, fmt::format("Unexpected error: {}", e.what())};
  }
}

std::shared_ptr<RenderEndpointSource> install_render_endpoint_source(std::shared_ptr<RenderEndpointSource> source) {
  auto& s = audio_system();
  std::lock_guard lock(s.render_mutex);
  auto previous = std::move(s.render);
  s.render = std::move(source);
  return previous;
}

namespace {
std::shared_ptr<RenderEndpointSource> render_source() {
  auto& s = audio_system();
  std::lock_guard lock(s.render_mutex);
  return s.render;
}
}  // namespace

bool looks_like_headphones(const std::string& name) { return contains_any(lower(name), HEADPHONE_WORDS); }

std::vector<OutputDeviceInfo> get_output_devices() {
  auto source = render_source();
  if (!source) {
    log()->warn("get_output_devices: render-endpoint enumeration is not available on this platform");
    return {};
  }
  std::optional<std::string> default_id;
  try {
    default_id = source->default_endpoint_id();
  } catch (const std::exception&) {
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

std::optional<std::string> get_default_output_device_id() {
  auto source = render_source();
  if (!source) return std::nullopt;
  try {
    return source->default_endpoint_id();
  } catch (const std::exception& e) {
    log()->error("Failed to query default output device: {}", e.what());
    return std::nullopt;
  }
}

std::string get_output_device_name(const std::optional<std::string>& device_id) {
  if (!device_id) return "Default";
  const std::string fallback = "Device " + truncate_codepoints(*device_id, 16) + "...";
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
