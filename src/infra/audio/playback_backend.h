#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/event.h"
#include "infra/audio/audio_backend.h"

namespace delvanook {

// Name of the single input device the playback backend offers.
inline constexpr const char* PLAYBACK_DEVICE_NAME = "DelvaNook playback input";

// Options of PlaybackAudioBackend.
struct PlaybackOptions {
  // Frames handed to the sink per callback (20 ms at 16 kHz).
  unsigned long block_frames = 320;
  // Speed of delivery relative to real time (1.0 = as a microphone would).
  double speed = 1.0;
};

// An audio library with one microphone that "hears" a prepared 16 kHz mono
// recording: once a stream starts, the recording is delivered block by block at
// the pace of real time, followed by silence for as long as the stream runs.
// It stands in for a microphone where no sound server exists (demo mode, tests),
// so that everything from the capture callback on runs as it does on a real
// machine. Each new stream plays the recording that is queued at its start.
// Thread-safety: the AudioBackend calls are serialised by the device layer;
// queue(), played() and wait_played() may be called from any thread.
class PlaybackAudioBackend final : public AudioBackend {
 public:
  explicit PlaybackAudioBackend(PlaybackOptions options = {});
  ~PlaybackAudioBackend() override;

  // Sets what the next started stream plays (16 kHz mono, -1..1).
  void queue(std::vector<float> samples);
  // Recordings for the next streams, one each in order (a wake-word take opens several);
  // streams started after them play what queue() set.
  void queue_per_stream(std::vector<std::vector<float>> recordings);
  // Streams started so far.
  int streams_started() const;
  // Samples of the queued recording delivered so far by the running stream.
  std::size_t played() const;
  // Waits until the running stream has delivered the whole recording; false on timeout.
  bool wait_played(double timeout_sec) const;

  void initialize() override {}
  void terminate() override {}
  int device_count() override { return 1; }
  BackendDeviceInfo device_info(int index) override;
  int host_api_count() override { return 1; }
  BackendHostApiInfo host_api_info(int index) override;
  int default_input_device() override { return 0; }
  void check_input_format(const BackendStreamRequest& request) override;
  std::unique_ptr<BackendStream> open_input(const BackendStreamRequest& request,
                                            BackendInputSink* sink) override;

  struct Shared;  // state shared with the streams' delivery threads

 private:
  PlaybackOptions options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace delvanook
