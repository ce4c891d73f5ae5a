/*
 * Implements the audio backend interface on top of PortAudio. Calls from the controlling side take
 * the shared recursive lock, and negative PortAudio results become AudioBackendError. open_input()
 * passes the sink to the library as user data, and PortAudio's own thread then hands captured
 * buffers to it through the trampoline, without the lock. initialize() has to succeed before
 * devices are queried or streams opened.
 */
#include <portaudio.h>
#ifdef _WIN32
#include <pa_win_wasapi.h>
#endif

#include <fmt/format.h>

#include "infra/audio/audio_backend.h"
#include "infra/audio/audio_library_messages.h"
#include "infra/audio/portaudio_lock.h"

namespace delvanook {

// Created on first use, so capture and playback get the same instance whichever comes first. It is
// recursive because a holder may re-enter: PortAudioOutput::play() calls close_locked(), which
// locks again.
std::recursive_mutex& portaudio_mutex() {
  static std::recursive_mutex m;
  return m;
}

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// PortAudio reports errors as negative values. Zero and positive results pass, which lets the
// device and host API counts go through the same check.
void check(PaError err) {
  if (err < 0) throw AudioBackendError(Pa_GetErrorText(err), static_cast<int>(err));
}

PaSampleFormat pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::int16: return paInt16;
    case SampleFormat::int32: return paInt32;
    case SampleFormat::float64: throw AudioBackendError("Sample format not supported", paSampleFormatNotSupported);
    default: return paFloat32;
  }
}

// Holds the parameter block (and on Windows the WASAPI extension it points to)
// for the duration of one library call.
struct PaParams {
  PaStreamParameters params{};
#ifdef _WIN32
  PaWasapiStreamInfo wasapi{};
#endif
  // hostApiSpecificStreamInfo may point at this object's own wasapi member, so the object must
  // stay in place during the call; a copy would still point into the original.
  explicit PaParams(const BackendStreamRequest& r) {
    params.device = r.device;
    params.channelCount = r.channels;
    params.sampleFormat = pa_format(r.format);
    // Null for an unknown index. The latency is then 0 and the library call that follows reports
    // the bad device.
    const PaDeviceInfo* info = Pa_GetDeviceInfo(r.device);
    params.suggestedLatency = info ? info->defaultLowInputLatency : 0.0;
    params.hostApiSpecificStreamInfo = nullptr;
#ifdef _WIN32
    if (r.wasapi_auto_convert) {
      wasapi.size = sizeof(PaWasapiStreamInfo);
      wasapi.hostApiType = paWASAPI;
      wasapi.version = 1;
      wasapi.flags = paWinWasapiAutoConvert;
      params.hostApiSpecificStreamInfo = &wasapi;
    }
#endif
  }
};

class PortAudioStream final : public BackendStream {
 public:
  explicit PortAudioStream(PaStream* stream) : stream_(stream) {}
  // close() can throw, and an exception leaving a destructor would end the process.
  ~PortAudioStream() override {
    try {
      close();
    } catch (...) {
    }
  }
  void start() override {
    Lock lock(portaudio_mutex());
    check(Pa_StartStream(stream_));
  }
  // Stopping a stopped stream is an error in PortAudio, hence the query first. Pa_StopStream waits
  // for the callback while the lock is held, so a sink must not take portaudio_mutex() or both
  // would block.
  void stop() override {
    Lock lock(portaudio_mutex());
    if (stream_ && Pa_IsStreamStopped(stream_) == 0) check(Pa_StopStream(stream_));
  }
  void close() override {
    Lock lock(portaudio_mutex());
    if (!stream_) return;
    PaStream* s = stream_;
    // Cleared before the result is checked: if closing fails and throws, the destructor does not
    // close the same stream again.
    stream_ = nullptr;
    check(Pa_CloseStream(s));
  }

 private:
  PaStream* stream_;
};

int input_trampoline(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                     PaStreamCallbackFlags, void* user) {
  // A callback without input data is skipped. The stream goes on until it is stopped or closed,
  // since paContinue is returned in either case.
  if (input != nullptr) static_cast<BackendInputSink*>(user)->on_input(input, frames);
  return paContinue;
}

class PortAudioBackend final : public AudioBackend {
 public:
  ~PortAudioBackend() override {
    Lock lock(portaudio_mutex());
    if (initialized_) Pa_Terminate();
  }
  void initialize() override {
    Lock lock(portaudio_mutex());
    route_audio_library_messages_to_log();
    check(Pa_Initialize());
    // Set only after success, because a failed Pa_Initialize must not be paired with Pa_Terminate.
    initialized_ = true;
  }
  void terminate() override {
    Lock lock(portaudio_mutex());
    if (!initialized_) return;
    // Cleared before the call that may throw, so the destructor does not terminate a second time.
    initialized_ = false;
    check(Pa_Terminate());
  }
  int device_count() override {
    Lock lock(portaudio_mutex());
    const PaDeviceIndex n = Pa_GetDeviceCount();
    check(n);
    return n;
  }
  BackendDeviceInfo device_info(int index) override {
    Lock lock(portaudio_mutex());
    const PaDeviceInfo* d = Pa_GetDeviceInfo(index);
    if (!d) throw AudioBackendError(Pa_GetErrorText(paInvalidDevice), paInvalidDevice);
    return {d->name ? d->name : "", d->hostApi, d->maxInputChannels, d->maxOutputChannels, d->defaultSampleRate};
  }
  int host_api_count() override {
    Lock lock(portaudio_mutex());
    const PaHostApiIndex n = Pa_GetHostApiCount();
    check(n);
    return n;
  }
  BackendHostApiInfo host_api_info(int index) override {
    Lock lock(portaudio_mutex());
    const PaHostApiInfo* h = Pa_GetHostApiInfo(index);
    if (!h) throw AudioBackendError(Pa_GetErrorText(paInvalidHostApi), paInvalidHostApi);
    return {h->name ? h->name : "", h->defaultInputDevice == paNoDevice ? -1 : h->defaultInputDevice};
  }
  int default_input_device() override {
    Lock lock(portaudio_mutex());
    const PaDeviceIndex d = Pa_GetDefaultInputDevice();
    return d == paNoDevice ? -1 : d;
  }
  void check_input_format(const BackendStreamRequest& request) override {
    Lock lock(portaudio_mutex());
    PaParams p(request);
    check(Pa_IsFormatSupported(&p.params, nullptr, request.samplerate));
  }
  std::unique_ptr<BackendStream> open_input(const BackendStreamRequest& request, BackendInputSink* sink) override {
    Lock lock(portaudio_mutex());
    PaParams p(request);
    PaStream* stream = nullptr;
    // The sink is kept as a raw pointer and must outlive the stream. A block size of 0 lets
    // PortAudio choose the buffer size.
    check(Pa_OpenStream(&stream, &p.params, nullptr, request.samplerate, request.blocksize, paNoFlag,
                        &input_trampoline, sink));
    return std::make_unique<PortAudioStream>(stream);
  }

 private:
  bool initialized_ = false;
};

}  // namespace

std::unique_ptr<AudioBackend> make_portaudio_backend() { return std::make_unique<PortAudioBackend>(); }

}  // namespace delvanook

// The device layer's codes are declared without portaudio.h, and kind_of() in the microphone
// source switches on them. A mismatch with the library stops the build here instead of
// misreporting errors.
static_assert(delvanook::PA_INVALID_CHANNEL_COUNT == paInvalidChannelCount);
static_assert(delvanook::PA_INVALID_SAMPLE_RATE == paInvalidSampleRate);
static_assert(delvanook::PA_INVALID_DEVICE == paInvalidDevice);
static_assert(delvanook::PA_DEVICE_UNAVAILABLE == paDeviceUnavailable);
