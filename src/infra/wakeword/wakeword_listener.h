#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/status.h"
#include "infra/audio/audio_devices.h"
#include "infra/wakeword/keyword_engine.h"
#include "infra/wakeword/wakeword_signal.h"

namespace delvanook {

// Construction parameters of the listener.
struct WakeWordListenerOptions {
  // Called with the model name of a detected word, on the listener's dispatcher thread.
  std::function<void(const std::string&)> on_wakeword;
  // Folder of the models; a relative path is taken relative to `resource_dir`.
  std::filesystem::path model_dir = "wakeword_data/models";
  // Stored only: the detection rule uses its fixed levels.
  double threshold = 0.5;
  // Minimum time between two detections, seconds.
  double cooldown_sec = 1.5;
  // Input device index; absent = the system default.
  std::optional<int> device;
  // Gain until the automatic gain has a value.
  double gain = 50.0;
  // Chunks in a row at or above 0.3 needed to fire.
  int consecutive_chunks = 3;
  // Seconds of room sound fed to the engine on every start (0 = none).
  double warmup_sec = 5.0;
  // Base of a relative model_dir; empty = the program's own files, else the current folder.
  std::filesystem::path resource_dir;
  // Builds the engine from (melspectrogram, embedding, classifiers); empty = KeywordEngine.
  std::function<std::unique_ptr<KeywordScorer>(const std::filesystem::path&, const std::filesystem::path&,
                                               const std::vector<std::filesystem::path>&)>
      make_engine;
};

// Keeps its own microphone stream open while the application is idle and runs the keyword
// engine on it: buffers are converted to 16 kHz int16 with an automatic gain, cut into 80 ms
// chunks and scored; a word that passes the detection rule is reported to `on_wakeword`.
// Thread-safety: thread-safe. The stream callback runs on the audio library's thread; the
// owner's callbacks run one at a time on a dispatcher thread the listener owns (destroyed
// from inside a callback, it leaves that thread to be joined at exit). predict/reset_engine may be called from
// another thread (the spoken-stop watcher): the engine has its own lock.
class WakeWordListener {
 public:
  static constexpr int CHUNK_SIZE = 1280;
  static constexpr int SAMPLE_RATE = 16000;
  static constexpr double WARMUP_SEC = 5.0;
  static constexpr double EXCLUSION_SEC = 1.0;
  static constexpr double RESUME_EXCLUSION_SEC = 0.5;

  WakeWordListener(std::shared_ptr<AudioDevices> devices, WakeWordListenerOptions options);
  ~WakeWordListener();
  WakeWordListener(const WakeWordListener&) = delete;
  WakeWordListener& operator=(const WakeWordListener&) = delete;

  // Loads the feature models and the word classifiers of the model folder.
  Status load_models();
  // Warms up and opens the stream; `listen_for` absent = every word; `resume` shortens the
  // exclusion window after a dictation.
  void start(std::optional<std::vector<std::string>> listen_for = std::nullopt, bool resume = false);
  // Idempotent.
  void stop();
  void pause_detection(bool release_stream = false);
  void resume_detection(std::optional<std::vector<std::string>> listen_for = std::nullopt);
  // Takes effect at the next start; forgets the last working device.
  void set_device(std::optional<int> device);
  // After a hot-plug event: forgets the last working device.
  void on_devices_changed();
  // Waits while a start is warming up.
  bool is_running() const;
  bool is_loaded() const;
  bool is_paused() const { return paused_.load(); }
  void reset_agc();

  // The engine, used directly by the spoken-stop watcher; throw when not loaded.
  std::map<std::string, double> predict(std::span<const std::int16_t> chunk);
  void reset_engine();
  // The model folder after resolution.
  std::filesystem::path resolved_model_dir() const;
  // Rate the stream runs at, and the resampling ratio.
  int stream_rate() const { return stream_rate_.load(); }
  std::pair<int, int> resample_ratio() const;
  // Chunks scored since the last start.
  long long processed_chunks() const { return chunk_count_.load(); }

  // One stream buffer as the audio library delivered it, tagged with the stream's generation.
  // Public for tests that drive the callback path directly.
  void on_buffer(const CaptureBlock& block, long long generation);
  long long generation() const { return generation_.load(); }

 private:
  struct DeviceParams {
    std::optional<int> device;
    int rate = SAMPLE_RATE;
    unsigned long block = CHUNK_SIZE;
  };
  DeviceParams device_params(std::optional<int> device);
  std::vector<float> record_warmup(const DeviceParams& params);
  void warm_up_locked(const DeviceParams& params);
  void process_chunk(std::span<const std::int16_t> chunk);
  void close_stream();
  void dispatch(std::string word);
  double now() const;

  std::shared_ptr<AudioDevices> devices_;
  WakeWordListenerOptions options_;
  std::shared_ptr<KeywordScorer> engine_;  // set once by load_models

  mutable std::mutex mutex_;  // running flag and the whole start preparation
  bool running_ = false;
  std::unique_ptr<InputStream> stream_;
  std::mutex stream_mutex_;  // stream_ open/close
  std::atomic<long long> generation_{0};
  std::atomic<bool> paused_{false};
  std::atomic<bool> running_flag_{false};  // mirror of running_ for the callback

  // Callback-path state (audio thread; reset under mutex_ while no stream runs).
  mutable std::mutex state_mutex_;
  std::vector<std::int16_t> pending_;
  RatioResampler resampler_;
  AdaptiveGain gain_;
  DetectionRule rule_;
  std::atomic<long long> chunk_count_{0};
  std::atomic<int> stream_rate_{SAMPLE_RATE};
  int up_ = 1;
  int down_ = 1;

  std::mutex device_mutex_;
  std::optional<int> device_;
  std::optional<int> last_working_device_;
  std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();

  struct Dispatch;  // the callback queue, shared with the dispatcher thread
  std::shared_ptr<Dispatch> dispatch_;
  std::thread dispatcher_;
};

}  // namespace delvanook
