/*
 * Plays one mono recording at a time on the default output device. play() ends the previous
 * playback, initialises PortAudio, and tries rate and channel combinations until a stream opens;
 * the callback then reads the recording through a cursor until it is used up. stop(), the
 * destructor and failed attempts release everything through close_locked(). The object's own mutex
 * is taken before the PortAudio lock throughout, and that order must be kept to avoid a deadlock.
 */
#include <portaudio.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/logging.h"
#include "infra/audio/audio_library_messages.h"
#include "infra/audio/audio_output.h"
#include "infra/audio/downmix_resample.h"
#include "infra/audio/portaudio_lock.h"

namespace delvanook {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// A lower bound for the suggested latency: a device whose high latency is 0.1 s gets 0.25 s, one
// with 0.4 s keeps 0.4 s.
constexpr double OUTPUT_LATENCY_SEC = 0.25;

// What one open output stream reads; lives until the stream is closed.
struct Playback {
  Playback(std::vector<float> samples, int ch) : cursor(std::move(samples)), channels(ch) {}
  OutputCursor cursor;
  const int channels;
};

// paComplete lets the buffers already handed over play out, after which the stream turns inactive
// and is_playing() returns false. The stream stays open until close_locked().
int output_trampoline(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
  auto* p = static_cast<Playback*>(user);
  const bool wrote = p->cursor.fill(static_cast<float*>(output), frames, p->channels);
  return wrote && !p->cursor.finished() ? paContinue : paComplete;
}

class PortAudioOutput final : public AudioOutput {
 public:
  ~PortAudioOutput() override { stop(); }

  Status play(std::vector<float> samples, int sample_rate) override {
    // Checked before anything is closed, so a rejected call leaves the current playback running.
    if (samples.empty() || sample_rate <= 0) return Status::error(ErrorKind::invalid_argument, "nothing to play");
    std::lock_guard own(mutex_);
    close_locked();
    Lock lock(portaudio_mutex());
    route_audio_library_messages_to_log();
    if (const PaError e = Pa_Initialize(); e < 0) return Status::error(ErrorKind::unavailable, Pa_GetErrorText(e));
    initialized_ = true;
    const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (!info) {
      close_locked();
      return Status::error(ErrorKind::not_found, "no output device");
    }
    // The recording's own rate first, then the device's rate; mono, then stereo.
    std::vector<std::pair<int, int>> tries = {{sample_rate, 1}};
    // A 16000 Hz recording on a 48000 Hz device is tried as 16000 mono, 48000 mono, then 48000
    // stereo. With equal rates the second attempt drops out, and a device rate of 0 falls back to
    // the recording's own.
    const int device_rate = static_cast<int>(info->defaultSampleRate);
    if (device_rate > 0 && device_rate != sample_rate) tries.emplace_back(device_rate, 1);
    tries.emplace_back(device_rate > 0 ? device_rate : sample_rate, 2);
    PaError last = paNoError;
    for (const auto& [rate, channels] : tries) {
      if (channels > info->maxOutputChannels) continue;
      PaStreamParameters out{};
      out.device = device;
      out.channelCount = channels;
      out.sampleFormat = paFloat32;
      // Listening has no latency needs; a deep buffer rides out a busy machine.
      out.suggestedLatency = std::max(info->defaultHighOutputLatency, OUTPUT_LATENCY_SEC);
      // Tested before the samples are moved or resampled, so a refused format costs nothing and
      // leaves them intact for the next attempt.
      if ((last = Pa_IsFormatSupported(nullptr, &out, rate)) != paFormatIsSupported) continue;
      auto playback = std::make_unique<Playback>(
          rate == sample_rate ? std::move(samples) : downmix_resample(std::span<const float>(samples), sample_rate, rate),
          channels);
      PaStream* stream = nullptr;
      last = Pa_OpenStream(&stream, nullptr, &out, rate, paFramesPerBufferUnspecified, paClipOff, &output_trampoline,
                           playback.get());
      if (last < 0) {
        if (rate == sample_rate) return finish_failed(last);  // the samples moved out
        continue;
      }
      // Moving the unique_ptr keeps the Playback at the address PortAudio was given as user data.
      // Both members are set before the start, so that a failed start is cleaned up by
      // finish_failed().
      playback_ = std::move(playback);
      stream_ = stream;
      if ((last = Pa_StartStream(stream_)) < 0) return finish_failed(last);
      get_logger("audio")->info("playback: {} samples at {} Hz, {} channel(s) on '{}'", playback_->cursor.size(), rate,
                                channels, info->name ? info->name : "");
      return Status{};
    }
    // If each attempt was skipped for lack of channels, no library error was recorded; without the
    // substitute the message would report success.
    return finish_failed(last == paNoError ? paInvalidChannelCount : last);
  }

  void stop() override {
    std::lock_guard own(mutex_);
    close_locked();
  }

  bool is_playing() const override {
    std::lock_guard own(mutex_);
    if (!stream_) return false;
    Lock lock(portaudio_mutex());
    // Error results are negative and count as not playing.
    return Pa_IsStreamActive(stream_) == 1;
  }

 private:
  Status finish_failed(PaError e) {
    close_locked();
    return Status::error(ErrorKind::failed, Pa_GetErrorText(e));
  }
  // The caller holds mutex_. The order matters: the stream is closed before the recording its
  // callback reads is freed, and the library is terminated last. Aborting drops buffered audio,
  // where a normal stop would wait for it to play out.
  void close_locked() {
    Lock lock(portaudio_mutex());
    if (stream_) {
      // Returns after the last callback; the recording it read can go then.
      if (Pa_IsStreamStopped(stream_) == 0) Pa_AbortStream(stream_);
      Pa_CloseStream(stream_);
      stream_ = nullptr;
    }
    playback_.reset();
    if (initialized_) {
      Pa_Terminate();
      initialized_ = false;
    }
  }

  // Guards the members below. The callback must not take it, since close_locked() waits for the
  // callback while holding it.
  mutable std::mutex mutex_;
  PaStream* stream_ = nullptr;
  std::unique_ptr<Playback> playback_;
  bool initialized_ = false;
};

}  // namespace

std::unique_ptr<AudioOutput> make_portaudio_output() { return std::make_unique<PortAudioOutput>(); }

}  // namespace delvanook
