/*
 * Records what an output device plays by reading its monitor source, and lists those devices for
 * the loopback and render-endpoint interfaces. Each listing or lookup asks the server anew, and
 * resolve_sink() turns a token into a sink from that answer. start() opens the stream on the
 * calling thread and hands it to a worker that alternates a blocking read with the callback until
 * stopped or the stream breaks. mutex_ guards worker_ and lingering_, where stop() parks a worker
 * that does not end in time.
 */
#include "platform/linux/pulse_loopback.h"

#include <algorithm>

#include <pulse/error.h>
#include <pulse/simple.h>

#include "common/logging.h"

namespace delvanook::linux_pack {
namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("platform.linux"); }

constexpr int SAMPLE_RATE = 16000;

// The port search is case-sensitive and matches substrings, so "analog-output-headphones" counts
// through "headphone".
bool is_headphones(const PulseSink& sink) {
  return looks_like_headphones(sink.description) || sink.active_port.find("headphone") != std::string::npos ||
         sink.active_port.find("headset") != std::string::npos;
}

}  // namespace

// A recording stream on one monitor source; freed on the thread that reads it last.
struct PulseLoopbackCapture::Stream {
  pa_simple* handle = nullptr;

  Stream(const std::string& source, std::size_t fragment_frames) {
    const pa_sample_spec spec{.format = PA_SAMPLE_FLOAT32NE, .rate = SAMPLE_RATE, .channels = 1};
    // The server hands over data in fragments of this size: one block, so reads return on time.
    pa_buffer_attr attr{};
    // The value -1 leaves the buffer's upper limit to the server. Only the fragment size is fixed:
    // 1600 frames of 4-byte floats make 6400 bytes.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(fragment_frames * sizeof(float));
    int error = 0;
    handle = pa_simple_new(nullptr, "DelvaNook", PA_STREAM_RECORD, source.c_str(), "System audio capture", &spec,
                           nullptr, &attr, &error);
    if (!handle) throw PulseError("Loopback open failed: " + std::string(pa_strerror(error)));
  }
  // If the constructor throws, this destructor does not run, so the handle freed here is never
  // null.
  ~Stream() { pa_simple_free(handle); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Fills `frames` completely; throws PulseError when the stream broke.
  void read(std::vector<float>& frames) {
    // The vector's size sets how much is read, so the caller must size it first. The call blocks
    // until all of it has arrived.
    int error = 0;
    if (pa_simple_read(handle, frames.data(), frames.size() * sizeof(float), &error) < 0)
      throw PulseError(pa_strerror(error));
  }
};

PulseSink resolve_sink(const PulseOutputs& outputs, const std::optional<OpaqueDeviceToken>& token) {
  auto by_name = [&](const std::string& name) {
    return std::find_if(outputs.sinks.begin(), outputs.sinks.end(), [&](const PulseSink& s) { return s.name == name; });
  };
  // A token from another platform or with an unknown name falls through to the default sink below,
  // so a saved choice whose device is gone still yields audio.
  if (token) {
    if (token->platform != TOKEN_PLATFORM) {
      log()->warn("PulseLoopbackCapture: ignoring '{}'... token (platform='{}'); using default speaker",
                  token->value.substr(0, 16), token->platform);
    } else if (auto it = by_name(token->value); it != outputs.sinks.end()) {
      return *it;
    } else {
      log()->warn("PulseLoopbackCapture: device {} not found, using default speaker", token->value);
    }
  }
  if (outputs.sinks.empty()) throw PulseError("No system audio output device: the sound server has no outputs");
  auto it = by_name(outputs.default_sink);
  // Sinks can exist while the default name is empty or matches none of them. That is an error too;
  // no arbitrary sink is picked.
  if (it == outputs.sinks.end()) throw PulseError("No system audio output device: the sound server has no default output");
  return *it;
}

PulseLoopbackCapture::~PulseLoopbackCapture() {
  stop();
  std::lock_guard lock(mutex_);
  // stop() takes mutex_ itself, so it has to finish before the lock above is taken. It may also
  // have just added a worker to this list.
  lingering_.clear();  // each joins its thread
}

std::vector<LoopbackDevice> PulseLoopbackCapture::list_devices() const {
  try {
    const PulseOutputs outputs = query_pulse_outputs(SERVER_TIMEOUT);
    std::vector<LoopbackDevice> devices;
    for (const auto& sink : outputs.sinks) {
      // The token carries the sink's name and this platform's tag, the two things resolve_sink()
      // checks when the token comes back.
      devices.push_back(LoopbackDevice{.token = OpaqueDeviceToken{.value = sink.name, .platform = TOKEN_PLATFORM},
                                       .label = sink.description,
                                       .is_default = sink.name == outputs.default_sink,
                                       .is_headphones = is_headphones(sink)});
    }
    return devices;
  } catch (const std::exception& e) {
    log()->warn("PulseLoopbackCapture: cannot list output devices: {}", e.what());
    return {};
  }
}

DeviceCheck PulseLoopbackCapture::check_device(const std::optional<OpaqueDeviceToken>& token) const {
  try {
    const PulseSink sink = resolve_sink(query_pulse_outputs(SERVER_TIMEOUT), token);
    Stream stream(sink.monitor_source, PROBE_FRAMES);
    std::vector<float> probe(PROBE_FRAMES);
    // Opening the stream does not show that audio arrives, so 160 frames (10 ms at 16 kHz) are
    // read as well.
    stream.read(probe);
    return DeviceCheck{.ok = true, .error_message = ""};
  } catch (const std::exception& e) {
    return DeviceCheck{.ok = false, .error_message = std::string(e.what()).substr(0, 160)};
  }
}

bool PulseLoopbackCapture::start(const std::optional<OpaqueDeviceToken>& token, AudioCallback on_audio) {
  std::lock_guard lock(mutex_);
  reap_finished_locked();
  // A worker that ended by itself after a broken stream leaves worker_ set but not running. That
  // does not block a new start; worker_ is replaced below.
  if (worker_ && worker_->is_running()) return false;
  std::shared_ptr<Stream> stream;
  std::string label;
  try {
    const PulseSink sink = resolve_sink(query_pulse_outputs(SERVER_TIMEOUT), token);
    stream = std::make_shared<Stream>(sink.monitor_source, BLOCK_FRAMES);
    label = sink.description;
  } catch (const std::exception& e) {
    log()->error("PulseLoopbackCapture: capture not started: {}", e.what());
    return false;
  }
  log()->info("PulseLoopbackCapture started: device='{}'", label);
  worker_ = std::make_unique<WorkerThread>();
  // The lambda holds the stream and callback itself and does not capture this. A worker stuck in a
  // read therefore keeps its stream alive after stop() has given up waiting.
  worker_->start("LoopbackCapture", [stream, callback = std::move(on_audio)](const Event& stop) {
    // Allocated once: the steady state allocates nothing.
    std::vector<float> block(BLOCK_FRAMES);
    while (!stop.is_set()) {
      try {
        stream->read(block);
      } catch (const std::exception& e) {
        // A broken connection does not come back; the meeting goes on without system audio.
        log()->error("PulseLoopbackCapture: capture ended: {}", e.what());
        break;
      }
      // Stop is checked again because it may have been requested during the read; that block is
      // then dropped. An empty callback ends the worker after its first block.
      if (stop.is_set() || !callback) break;
      try {
        // The next read overwrites this same buffer. An exception from the callback costs one
        // block, not the capture.
        callback(block);
      } catch (const std::exception& e) {
        log()->warn("PulseLoopbackCapture: audio callback failed: {}", e.what());
      } catch (...) {
        log()->warn("PulseLoopbackCapture: audio callback failed with an unknown error");
      }
    }
    log()->info("PulseLoopbackCapture: capture stopped");
  });
  return true;
}

void PulseLoopbackCapture::stop() {
  std::unique_ptr<WorkerThread> worker;
  {
    // The worker is moved out under the lock and waited for without it, so is_running() does not
    // block for up to two seconds. It returns false from here on, even while the thread is still
    // finishing.
    std::lock_guard lock(mutex_);
    worker = std::move(worker_);
  }
  if (!worker) return;
  worker->request_stop();
  // A read returns within one block; only a stalled server keeps the worker longer.
  if (worker->join_for(STOP_TIMEOUT)) return;
  log()->warn("PulseLoopbackCapture: capture thread did not exit within 2s");
  // Letting the pointer go out of scope would join the stalled thread here, so it is kept for a
  // later start() or the destructor.
  std::lock_guard lock(mutex_);
  lingering_.push_back(std::move(worker));
}

bool PulseLoopbackCapture::is_running() const {
  std::lock_guard lock(mutex_);
  return worker_ && worker_->is_running();
}

// The caller holds mutex_. Only workers that have ended are erased, so the joins do not wait on a
// stalled read.
void PulseLoopbackCapture::reap_finished_locked() {
  std::erase_if(lingering_, [](const auto& w) { return !w->is_running(); });
}

std::vector<RenderEndpointSource::Endpoint> PulseRenderEndpoints::list_endpoints() {
  std::vector<Endpoint> endpoints;
  // The loop's reference to the sinks member keeps the whole temporary result alive until the loop
  // ends.
  for (const auto& sink : query_pulse_outputs(PulseLoopbackCapture::SERVER_TIMEOUT).sinks)
    endpoints.push_back(Endpoint{.id = sink.name, .name = sink.description, .channels = sink.channels});
  return endpoints;
}

std::optional<std::string> PulseRenderEndpoints::default_endpoint_id() {
  std::string name = query_pulse_outputs(PulseLoopbackCapture::SERVER_TIMEOUT).default_sink;
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace delvanook::linux_pack
