#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/sample_ring.h"
#include "common/status.h"
#include "common/worker_thread.h"
#include "core/audio/audio_source.h"
#include "core/diarization/speech_functions.h"
#include "core/meeting/meeting_session.h"

namespace delvanook {

class LoopbackCapture;
class VoicePrintStore;

inline constexpr double DEFAULT_SEGMENT_MINUTES = 10.0;
inline constexpr std::size_t DEFAULT_MAX_QUEUE = 16;
inline constexpr double ENROLLMENT_CANDIDATE_MIN_SEC = 30.0;
// Diarized turns shorter than this are dropped (0.2 s).
inline constexpr std::size_t MIN_TURN_SAMPLES = 3200;
// Silence put before each diarized turn for the recogniser (0.5 s).
inline constexpr std::size_t TURN_LEAD_SILENCE_SAMPLES = 8000;

struct MeetingRecorderOptions {
  // Audio → text; called from the finalize worker.
  TranscribeFn transcribe_fn;
  // Audio → speaker turns; empty disables diarization.
  DiarizeFullAudioFn diarize_full_audio_fn;
  // Audio → embedding; empty disables the re-clustering across segments.
  ExtractEmbeddingFn extract_embedding_fn;
  // Names speakers at stop; null disables naming.
  std::shared_ptr<VoicePrintStore> voiceprint_store;
  // Parent of the session directories; absent: the application-data directory plus "meetings".
  std::optional<std::filesystem::path> sessions_dir;
  // Segment length, minutes.
  double segment_minutes = DEFAULT_SEGMENT_MINUTES;
  // Called on the finalize worker after each segment was processed and logged.
  std::function<void(const SegmentEvent&)> on_segment_done;
  // Called once at the end of stop() with the final transcript's path.
  std::function<void(const std::filesystem::path&)> on_meeting_done;
  // "" = microphone only; absent = loopback from the default output; else that output device.
  std::optional<std::string> loopback_device_id = std::string();
  // Silence the microphone where the loopback is loud (only with loopback).
  bool aec_gate_enabled = false;
  // Echo-gate threshold, dBFS.
  double aec_gate_threshold_db = -40.0;
  // Echo-gate hangover, milliseconds.
  double aec_gate_hangover_ms = 150.0;
  // Opens the microphone (16 kHz mono into a ring); required.
  AudioSourceFactory make_microphone;
  // The loopback port; null takes the registered one.
  std::shared_ptr<LoopbackCapture> loopback;
  // Segments that may wait for the finalize worker.
  std::size_t max_queue = DEFAULT_MAX_QUEUE;
  // How long stop() lets the worker drain before it abandons the rest, seconds.
  double finalize_timeout_sec = 1800.0;
  // Loopback kept while the microphone stalls, in segment lengths (the oldest audio goes first).
  double max_loopback_backlog_segments = 2.0;
};

// Records a meeting of any length from the microphone and optionally the system's output:
// cuts the audio into segments on disk as they fill, diarizes and transcribes each on a
// worker, and at stop re-clusters the speakers of all segments, names the known voices and
// writes the final transcript.
//
// Thread-safety: start/stop from one controlling thread (stop may block for a long time: call
// it off the UI thread); is_running, session_dir and elapsed_seconds from any thread. The
// callbacks run on the recorder's threads.
class MeetingRecorder {
 public:
  explicit MeetingRecorder(MeetingRecorderOptions options);
  // Stops a running meeting (as stop()) and joins every thread.
  ~MeetingRecorder();
  MeetingRecorder(const MeetingRecorder&) = delete;
  MeetingRecorder& operator=(const MeetingRecorder&) = delete;

  // Creates the session directory and starts recording from `device` (absent: the default
  // input). Fails when already running or when the microphone cannot be opened.
  Result<std::filesystem::path> start(std::optional<int> device = std::nullopt);
  // Ends the meeting: cuts the last segment, waits until every segment was processed, writes
  // the final files. Absent when not running or when nothing was transcribed. Never returns
  // while the worker still runs; after it returns nothing more is written.
  std::optional<std::filesystem::path> stop();

  bool is_running() const { return running_.load(); }
  std::optional<std::filesystem::path> session_dir() const;
  double elapsed_seconds() const;
  // Segments processed so far (a copy).
  std::vector<SegmentEvent> segments() const;
  // Whether loopback is active for this session.
  bool loopback_active() const { return loopback_active_.load(); }
  // Loopback samples dropped because the microphone stalled.
  std::uint64_t loopback_dropped() const { return loopback_dropped_.load(); }

 private:
  struct QueueItem {
    int seg_index = 0;
    std::filesystem::path wav_path;
    std::size_t start_samples = 0;
    std::size_t length_samples = 0;
    std::optional<std::filesystem::path> loop_wav_path;
    bool end = false;
  };
  static QueueItem end_marker() {
    QueueItem item;
    item.end = true;
    return item;
  }

  void drain_microphone(const Event& stop);
  void pull_ring();
  void on_loopback(std::span<const float> frames);
  void rotate(const Event& stop);
  void stop_rotator();
  void cut_segment(bool final_cut);
  void finalize_worker(const Event& stop);
  void process_segment(const QueueItem& item);
  std::string transcribe(std::span<const float> audio);
  void add_diarized_turns(std::span<const float> audio, const std::vector<DiarizedSegment>& diarized,
                          std::vector<MeetingTurn>& turns, std::vector<std::int64_t>& emb_indices,
                          std::vector<std::vector<float>>& embeddings);
  void recluster(const std::vector<SegmentEvent>& events);
  std::optional<std::filesystem::path> write_final_transcript(const std::vector<SegmentEvent>& events);
  void write_side_files();

  MeetingRecorderOptions options_;
  std::size_t segment_samples_;

  std::atomic<bool> running_{false};
  std::atomic<bool> abandon_{false};
  std::atomic<bool> loopback_active_{false};
  std::atomic<bool> loopback_failed_{false};
  std::atomic<std::uint64_t> loopback_dropped_{0};
  mutable std::mutex state_mutex_;  // session_dir_, start times
  std::optional<std::filesystem::path> session_dir_;
  std::chrono::steady_clock::time_point started_mono_;
  std::chrono::system_clock::time_point started_utc_;

  std::unique_ptr<AudioSource> microphone_;
  std::shared_ptr<LoopbackCapture> loopback_;
  SampleRing ring_;

  std::mutex mic_mutex_;
  std::vector<float> mic_buffer_;
  int next_index_ = 0;
  std::size_t total_samples_ = 0;
  std::condition_variable mic_filled_;

  std::mutex loop_mutex_;
  std::vector<float> loop_buffer_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<QueueItem> queue_;

  mutable std::mutex events_mutex_;
  std::vector<SegmentEvent> events_;

  // Results of the re-clustering at stop (stop's thread only).
  std::map<std::pair<int, int>, int> global_ids_;
  std::map<int, std::string> global_names_;
  struct Coverage {
    double total = 0.0;
    double matched = 0.0;
    std::vector<std::tuple<int, std::string, double>> named;
  };
  std::optional<Coverage> coverage_;
  std::vector<std::tuple<int, double, double>> candidates_;  // global id, talk time, best similarity

  std::atomic<bool> capture_stop_{false};
  WorkerThread capture_thread_;
  WorkerThread rotator_;
  WorkerThread finalizer_;
};

// "2026-05-27T14:30:05+00:00", with ".123456" when the microseconds are not zero.
std::string iso_utc(std::chrono::system_clock::time_point t);

}  // namespace delvanook
