#pragma once

#include <condition_variable>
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
#include <utility>
#include <vector>

#include "core/audio/chunk_diarizer.h"
#include "core/diarization/model_files.h"
#include "core/diarization/speaker_timeline.h"
#include "core/diarization/speech_functions.h"

namespace delvanook {

class PyannoteSegmentation;
class WeSpeakerOnnx;

// Construction parameters of the diarization layer.
struct DiarizationLayerOptions {
  // Most speakers the online paths create and full-recording diarization may choose.
  int max_speakers = 4;
  // Inference device: "cuda" uses the GPU provider when the runtime offers it.
  std::string device = "cuda";
  // Latency of the streaming window, seconds (accepted, without effect).
  double latency = 1.0;
  // Step of the raw-frame feed's windows, seconds.
  double step = 0.5;
  // Embedder of full-recording diarization when `finalize_models` is empty.
  std::string finalize_embedder = "resnet34";
  // Embedders of full-recording diarization, concatenated in order; empty = {finalize_embedder}.
  std::vector<std::string> finalize_models;
  // Segmentation model file; empty = locate it.
  std::filesystem::path segmentation_path;
  // Model files of embedders by name ("resnet34", "resnet293", "campplus", "titanet_small",
  // "titanet_large"); a missing name is located.
  std::map<std::string, std::filesystem::path> embedder_paths;
  // Mirror and hub routes for locating models.
  ModelFileSource sources;
  // Threads inside one inference operator.
  int intra_op_threads = 1;
  // Reorder each segmentation window's local speakers to agree with earlier windows before
  // averaging (measurement aid; off keeps the column-by-column average).
  bool align_window_speakers = false;
  // Stands in for the primary embedder model when set (tools and tests): audio → embedding.
  std::function<std::optional<std::vector<float>>(std::span<const float>)> primary_embedder;
};

// Speaker diarization on the segmentation and embedding models: online speaker assignment of
// dictation chunks against running centroids, full-recording diarization (segmentation, one
// embedding per turn, agglomerative clustering with a silhouette-chosen speaker count),
// re-clustering of chunk embeddings, and a raw-frame feed with a window worker filling a
// speaker timeline.
// Thread-safety: every public method may be called from any thread. Centroids are guarded by
// one mutex held for a whole assignment; the feed buffer and the timeline have their own.
// feed_audio() never blocks on inference. The worker thread is owned and joined here.
class DiarizationLayer final : public ChunkDiarizer {
 public:
  static constexpr int SAMPLE_RATE = 16000;
  static constexpr double SEG_WINDOW_SEC = 10.0;
  static constexpr double ONLINE_THRESHOLD = 0.6;
  static constexpr std::size_t QUEUE_CAPACITY = 10;
  static constexpr double STAGE_N_MIN_SEG_FOR_EMB = 1.0;
  static constexpr double STAGE_N_MERGE_THRESH = 0.6;
  static constexpr double STAGE_N_TARGET_RMS = 0.05;
  static constexpr double STAGE_N_EMB_WINDOW_SEC = 3.0;
  static constexpr double STAGE_N_SEG_STEP_SEC = 1.0;
  static constexpr double STAGE_N_ACTIVITY_THRESH = 0.5;
  static constexpr double STAGE_N_SIL_DELTA = 0.005;
  static constexpr double SUB_WIN_SEC = 1.5;
  static constexpr double SUB_STEP_SEC = 0.75;
  static constexpr double SLOW_EMB_THRESHOLD = 0.8;

  // Never throws: a failed load leaves is_loaded() false with the reason in load_error().
  explicit DiarizationLayer(DiarizationLayerOptions options = {});
  ~DiarizationLayer() override;
  DiarizationLayer(const DiarizationLayer&) = delete;
  DiarizationLayer& operator=(const DiarizationLayer&) = delete;

  bool is_loaded() const { return loaded_; }
  const std::string& load_error() const { return load_error_; }
  const std::vector<std::string>& providers() const { return providers_; }
  std::vector<std::string> finalize_embedder_names() const;

  // ChunkDiarizer
  void reset() override;
  std::vector<DiarizedSegment> assign_speakers_to_chunk(std::span<const float> audio,
                                                        double chunk_offset_sec = 0.0) override;
  std::optional<std::vector<float>> embed_chunk(std::span<const float> audio) override { return embed_only(audio); }
  std::vector<DiarizedSegment> diarize_full_audio(std::span<const float> audio) override {
    return diarize_full_audio_stage_n(audio);
  }
  std::vector<int> recluster(const std::vector<std::vector<float>>& embeddings) override {
    return batch_recluster(embeddings);
  }

  // The primary embedder on the raw audio, without touching the centroids; absent on failure.
  std::optional<std::vector<float>> embed_only(std::span<const float> audio) const;
  // Loudness-normalised copy: RMS 0.05, peak at most 0.95.
  static std::vector<float> rms_normalize(std::span<const float> audio);
  // Speaker turns of a whole recording, speakers numbered by first appearance; empty on any
  // failure, for audio under 1 s and for a sample rate other than 16 kHz.
  std::vector<DiarizedSegment> diarize_full_audio_stage_n(std::span<const float> audio, int sample_rate = 16000) const;
  // One label per embedding (needs no models).
  static std::vector<int> batch_recluster(std::vector<std::vector<float>> embeddings,
                                          std::optional<int> n_speakers = std::nullopt, int max_speakers = 4);

  // The functions handed to meetings and file transcription: full-recording diarization, and
  // the primary embedder on loudness-normalised audio. They hold the layer alive.
  static DiarizeFullAudioFn full_audio_function(std::shared_ptr<DiarizationLayer> layer);
  static ExtractEmbeddingFn embedding_function(std::shared_ptr<DiarizationLayer> layer);

  // Raw-frame feed: buffer arithmetic and a non-blocking enqueue only.
  void feed_audio(std::span<const float> frame);
  std::optional<int> lookup_speaker(double start_sec, double end_sec) const;
  int get_speaker_count() const { return timeline_.get_speaker_count(); }
  const SpeakerTimeline& timeline() const { return timeline_; }
  // Start times of the windows waiting for the worker, seconds.
  std::vector<double> queued_window_starts() const;
  // Stops the worker (waits for it); later windows stay queued unprocessed.
  void stop_worker();

  // Centroid count and per-centroid update counts (for diagnostics and tests).
  std::vector<int> centroid_counts() const;

 private:
  using Embedder = std::function<std::optional<std::vector<float>>(std::span<const float>)>;
  struct Window {
    std::vector<float> samples;
    double start_sec = 0.0;
  };

  void load();
  static std::vector<std::string> resolve_providers(const std::string& device);
  int assign_speaker_locked(std::vector<float> embedding);
  std::pair<int, double> best_centroid_locked(const std::vector<float>& unit) const;
  std::optional<std::vector<float>> extract_rms_normalized_embedding(std::span<const float> audio, double start,
                                                                     double end) const;
  std::vector<int> merge_turns(const std::vector<std::optional<std::vector<float>>>& embeddings) const;
  void reset_feed_locked();
  void worker_loop();
  void process_window(const Window& window);

  DiarizationLayerOptions options_;
  std::vector<std::string> providers_;
  bool loaded_ = false;
  std::string load_error_;
  std::unique_ptr<PyannoteSegmentation> segmentation_;
  std::shared_ptr<WeSpeakerOnnx> primary_model_;
  Embedder primary_;
  std::vector<std::pair<std::string, Embedder>> finalize_;
  std::vector<std::shared_ptr<void>> finalize_owners_;

  mutable std::mutex centroid_mutex_;
  std::vector<std::vector<float>> centroids_;
  std::vector<int> counts_;

  mutable std::mutex buffer_mutex_;
  std::vector<float> buffer_;
  double stream_clock_ = 0.0;
  bool first_window_done_ = false;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<Window> queue_;
  bool stop_ = false;
  std::thread worker_;

  SpeakerTimeline timeline_;
};

}  // namespace delvanook
