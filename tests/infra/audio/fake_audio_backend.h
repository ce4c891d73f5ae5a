#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/audio/audio_backend.h"

namespace delvanook::test {

// PortAudio's error codes and texts for the failures the fallback logic meets.
inline constexpr int PA_INVALID_CHANNELS = delvanook::PA_INVALID_CHANNEL_COUNT;
inline constexpr int PA_INVALID_RATE = delvanook::PA_INVALID_SAMPLE_RATE;
inline constexpr int PA_INVALID_DEVICE = delvanook::PA_INVALID_DEVICE;
inline constexpr int PA_FORMAT_NOT_SUPPORTED = -9994;
inline constexpr int PA_DEVICE_UNAVAILABLE = delvanook::PA_DEVICE_UNAVAILABLE;

inline std::string pa_text(int code) {
  static const std::map<int, std::string> texts = {{PA_INVALID_CHANNELS, "Invalid number of channels"},
                                                   {PA_INVALID_RATE, "Invalid sample rate"},
                                                   {PA_INVALID_DEVICE, "Invalid device"},
                                                   {PA_FORMAT_NOT_SUPPORTED, "Sample format not supported"},
                                                   {PA_DEVICE_UNAVAILABLE, "Device unavailable"}};
  auto it = texts.find(code);
  return it == texts.end() ? "Unanticipated host error" : it->second;
}

// A scripted audio library: a device table, host APIs, and a rule deciding which
// requests probe and open. Records every probe and open; streams deliver only
// when the test calls deliver(). Not thread-safe (the device layer serialises it).
class FakeAudioBackend final : public AudioBackend {
 public:
  // 0 accepts the request; otherwise the PortAudio error code to fail with.
  using Rule = std::function<int(const BackendStreamRequest&)>;

  std::vector<BackendHostApiInfo> host_apis{{"ALSA", -1}};
  std::vector<BackendDeviceInfo> devices;
  int default_input = -1;
  Rule open_rule = [](const BackendStreamRequest&) { return PA_INVALID_RATE; };
  Rule probe_rule = [](const BackendStreamRequest&) { return PA_INVALID_RATE; };
  bool fail_enumeration = false;

  std::vector<BackendStreamRequest> opens;   // every open attempt, in order
  std::vector<BackendStreamRequest> probes;  // every format query, in order
  int initialize_calls = 0;
  int terminate_calls = 0;
  int open_streams = 0;
  // Streams opened while the library was later terminated under them.
  int streams_invalidated = 0;

  class Stream final : public BackendStream {
   public:
    Stream(FakeAudioBackend& owner, BackendInputSink* sink) : owner_(owner), sink_(sink) { ++owner_.open_streams; }
    ~Stream() override { close(); }
    void start() override { running = true; }
    void stop() override { running = false; }
    void close() override {
      if (closed_) return;
      closed_ = true;
      running = false;
      if (owner_.last_stream == this) owner_.last_stream = nullptr;
      --owner_.open_streams;
    }
    bool running = false;
    BackendInputSink* sink() const { return sink_; }

   private:
    FakeAudioBackend& owner_;
    BackendInputSink* sink_;
    bool closed_ = false;
  };
  Stream* last_stream = nullptr;

  // Hands one buffer to the most recently opened stream, as the callback thread would.
  void deliver(const void* data, unsigned long frames) {
    if (!last_stream || !last_stream->running) throw std::logic_error("no running stream");
    last_stream->sink()->on_input(data, frames);
  }

  void initialize() override { ++initialize_calls; }
  void terminate() override {
    ++terminate_calls;
    streams_invalidated += open_streams;
  }
  int device_count() override {
    if (fail_enumeration) throw AudioBackendError("Unanticipated host error", -9999);
    return static_cast<int>(devices.size());
  }
  BackendDeviceInfo device_info(int index) override {
    if (index < 0 || index >= static_cast<int>(devices.size())) throw AudioBackendError("Invalid device", PA_INVALID_DEVICE);
    return devices[index];
  }
  int host_api_count() override { return static_cast<int>(host_apis.size()); }
  BackendHostApiInfo host_api_info(int index) override { return host_apis.at(index); }
  int default_input_device() override { return default_input; }
  void check_input_format(const BackendStreamRequest& r) override {
    probes.push_back(r);
    if (int code = valid(r) ? probe_rule(r) : PA_INVALID_DEVICE) throw AudioBackendError(pa_text(code), code);
  }
  std::unique_ptr<BackendStream> open_input(const BackendStreamRequest& r, BackendInputSink* sink) override {
    opens.push_back(r);
    if (int code = valid(r) ? open_rule(r) : PA_INVALID_DEVICE) throw AudioBackendError(pa_text(code), code);
    auto s = std::make_unique<Stream>(*this, sink);
    last_stream = s.get();
    return s;
  }

 private:
  bool valid(const BackendStreamRequest& r) const { return r.device >= 0 && r.device < static_cast<int>(devices.size()); }
};

inline BackendDeviceInfo input_device(std::string name, int host_api = 0, int max_in = 2, double rate = 48000.0) {
  return {std::move(name), host_api, max_in, 0, rate};
}

}  // namespace delvanook::test
