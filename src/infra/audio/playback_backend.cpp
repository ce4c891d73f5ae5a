/*
 * Simulates an audio input library by feeding recordings held in memory to a capture sink.
 * open_input() checks the request and gives the new stream the backend's shared state; start()
 * then picks a recording and launches a worker thread that copies it out block by block at a set
 * pace. The backend's progress queries read that same state under its mutex. Because the recording
 * is chosen in start(), it has to be queued before the stream starts.
 */
#include "infra/audio/playback_backend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>

#include "common/worker_thread.h"

namespace delvanook {

namespace {

constexpr int PA_INVALID_CHANNELS = PA_INVALID_CHANNEL_COUNT;
constexpr int PA_INVALID_RATE = PA_INVALID_SAMPLE_RATE;
constexpr int PA_FORMAT_NOT_SUPPORTED = -9994;
constexpr double RATE = 16000.0;

// Both check_input_format() and open_input() use these checks, so a request that passes the probe
// also opens. The requested block size is not examined: blocks are sized by
// PlaybackOptions::block_frames.
void validate(const BackendStreamRequest& r) {
  if (r.device != 0) throw AudioBackendError("Invalid device", PA_INVALID_DEVICE);
  if (r.channels != 1) throw AudioBackendError("Invalid number of channels", PA_INVALID_CHANNELS);
  if (r.samplerate != RATE) throw AudioBackendError("Invalid sample rate", PA_INVALID_RATE);
  if (r.format != SampleFormat::float32 && r.format != SampleFormat::int16)
    throw AudioBackendError("Sample format not supported", PA_FORMAT_NOT_SUPPORTED);
}

}  // namespace

// Owned jointly by the backend and its streams, so a stream may outlive the backend. The mutex
// guards all the data fields.
struct PlaybackAudioBackend::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<float> queued;
  std::deque<std::vector<float>> per_stream;
  int started = 0;
  // The recording the running stream plays and how far it got.
  std::shared_ptr<const std::vector<float>> playing;
  // One cursor for the whole backend, not one per stream; each start() sets it back to 0.
  std::size_t position = 0;
};

namespace {

class PlaybackStream final : public BackendStream {
 public:
  PlaybackStream(std::shared_ptr<PlaybackAudioBackend::Shared> shared, BackendStreamRequest request,
                 BackendInputSink* sink, PlaybackOptions options)
      : shared_(std::move(shared)), request_(request), sink_(sink), options_(options) {}
  ~PlaybackStream() override { close(); }

  void start() override {
    if (closed_ || thread_.is_running()) return;
    {
      std::lock_guard lock(shared_->mutex);
      // The queued recording is copied and stays available for later streams, while a per-stream
      // one is moved out and used up. With two per-stream recordings, streams 1 and 2 play those
      // and stream 3 plays the queued one.
      if (shared_->per_stream.empty()) {
        shared_->playing = std::make_shared<const std::vector<float>>(shared_->queued);
      } else {
        shared_->playing = std::make_shared<const std::vector<float>>(std::move(shared_->per_stream.front()));
        shared_->per_stream.pop_front();
      }
      shared_->position = 0;
      ++shared_->started;
    }
    thread_.start("playback-input", [this](const Event& stop) { deliver(stop); });
  }
  void stop() override { thread_.stop(); }
  // After this, start() does nothing, so a closed stream cannot be revived.
  void close() override {
    if (closed_) return;
    closed_ = true;
    thread_.stop();
  }

 private:
  void deliver(const Event& stop) {
    using clock = std::chrono::steady_clock;
    const unsigned long n = std::max<unsigned long>(1, options_.block_frames);
    // The lower bounds rule out empty blocks and a division by zero. 320 frames at 16 kHz give 20
    // ms per block, 10 ms at speed 2; a speed of 0 counts as 0.001 and gives 20 s.
    const auto period = std::chrono::duration<double>(n / RATE / std::max(1e-3, options_.speed));
    std::vector<float> block(n);
    std::vector<int16_t> block16(n);
    auto next = clock::now();
    while (!stop.is_set()) {
      // Zeroing first turns whatever the recording does not cover into silence. With 500 samples
      // and blocks of 320, the second block holds 180 samples and 140 zeros, and later blocks are
      // all zeros.
      std::fill(block.begin(), block.end(), 0.0f);
      {
        std::lock_guard lock(shared_->mutex);
        const auto& src = *shared_->playing;
        // The inner min keeps the unsigned subtraction from wrapping.
        const std::size_t take = std::min<std::size_t>(n, src.size() - std::min(src.size(), shared_->position));
        std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(shared_->position), take, block.begin());
        shared_->position += take;
      }
      shared_->changed.notify_all();
      if (request_.format == SampleFormat::int16) {
        // Clamping comes before scaling because a value beyond full scale would not fit int16. 1.0
        // becomes 32767, -1.0 becomes -32767, and 0.5 is cut to 16383.
        for (unsigned long i = 0; i < n; ++i)
          block16[i] = static_cast<int16_t>(std::clamp(block[i], -1.0f, 1.0f) * 32767.0f);
        sink_->on_input(block16.data(), n);
      } else {
        sink_->on_input(block.data(), n);
      }
      // The deadline advances from the previous deadline, not from now, so a slow sink causes no
      // lasting drift: late blocks follow without a wait until the schedule is met again.
      next += std::chrono::duration_cast<clock::duration>(period);
      const double wait = std::chrono::duration<double>(next - clock::now()).count();
      if (wait > 0 && stop.wait(wait)) break;
    }
  }

  std::shared_ptr<PlaybackAudioBackend::Shared> shared_;
  BackendStreamRequest request_;
  // Not owned; it must stay valid while the delivery thread runs.
  BackendInputSink* sink_;
  PlaybackOptions options_;
  bool closed_ = false;
  WorkerThread thread_;
};

}  // namespace

PlaybackAudioBackend::PlaybackAudioBackend(PlaybackOptions options)
    : options_(options), shared_(std::make_shared<Shared>()) {
  // An empty recording instead of null lets played() and wait_played() dereference it before a
  // stream has started.
  shared_->playing = std::make_shared<const std::vector<float>>();
}

PlaybackAudioBackend::~PlaybackAudioBackend() = default;

void PlaybackAudioBackend::queue(std::vector<float> samples) {
  std::lock_guard lock(shared_->mutex);
  shared_->queued = std::move(samples);
}

// Replaces recordings still left over from an earlier call instead of appending to them.
void PlaybackAudioBackend::queue_per_stream(std::vector<std::vector<float>> recordings) {
  std::lock_guard lock(shared_->mutex);
  shared_->per_stream.assign(std::make_move_iterator(recordings.begin()), std::make_move_iterator(recordings.end()));
}

int PlaybackAudioBackend::streams_started() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->started;
}

std::size_t PlaybackAudioBackend::played() const {
  std::lock_guard lock(shared_->mutex);
  return std::min(shared_->position, shared_->playing->size());
}

// An empty recording does not count as played, so without a started recording this waits out the
// timeout and returns false.
bool PlaybackAudioBackend::wait_played(double timeout_sec) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, std::chrono::duration<double>(timeout_sec), [&] {
    return !shared_->playing->empty() && shared_->position >= shared_->playing->size();
  });
}

BackendDeviceInfo PlaybackAudioBackend::device_info(int index) {
  if (index != 0) throw AudioBackendError("Invalid device", PA_INVALID_DEVICE);
  return {PLAYBACK_DEVICE_NAME, 0, 1, 0, RATE};
}

BackendHostApiInfo PlaybackAudioBackend::host_api_info(int index) {
  if (index != 0) throw AudioBackendError("Invalid host API", -9978);
  return {"Playback", 0};
}

void PlaybackAudioBackend::check_input_format(const BackendStreamRequest& request) { validate(request); }

std::unique_ptr<BackendStream> PlaybackAudioBackend::open_input(const BackendStreamRequest& request,
                                                                BackendInputSink* sink) {
  validate(request);
  return std::make_unique<PlaybackStream>(shared_, request, sink, options_);
}

}  // namespace delvanook
