#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/diarization/model_files.h"

namespace delvanook {

namespace onnx {
class OnnxSession;
}

// Construction and inference failures of the diarization models.
class DiarizationModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Row-by-row frames × columns matrix of float32 values.
struct ActivityMatrix {
  std::size_t frames = 0;
  std::size_t columns = 0;
  std::vector<float> values;

  float at(std::size_t frame, std::size_t column) const { return values[frame * columns + column]; }
};

// Per-frame activity of the local speakers of a recording and each frame's start time.
struct SlidingActivity {
  ActivityMatrix activity;
  std::vector<double> times;
};

// Options of the segmentation runner.
struct SegmentationOptions {
  // Model file; empty = locate it (environment override, mirror cache, model hub).
  std::filesystem::path model_path;
  // Execution providers in order of preference; empty = CPU only.
  std::vector<std::string> providers;
  // Threads inside one operator (0 = ONNX Runtime decides).
  int intra_op_threads = 1;
  // Mirror and hub routes used when locating the model.
  ModelFileSource sources;
};

// Runs a powerset speaker-segmentation network on 10 s windows of 16 kHz audio: F frames of
// log-probabilities of C classes (C = 7: up to 3 local speakers, C = 11: up to 4), decoded into
// per-speaker activity. Local speakers are numbered per window only.
// Thread-safety: immutable after construction; concurrent calls share the one session.
class PyannoteSegmentation {
 public:
  static constexpr int SAMPLE_RATE = 16000;
  static constexpr double DURATION_SEC = 10.0;
  static constexpr std::size_t WINDOW_SAMPLES = 160000;

  // Throws DiarizationModelError (cannot locate, no IO tensors, probe failure).
  explicit PyannoteSegmentation(const SegmentationOptions& options = {});
  ~PyannoteSegmentation();

  double duration_sec() const { return DURATION_SEC; }
  int num_frames() const { return frames_; }
  int num_classes() const { return classes_; }
  // 3 for 7 classes, 4 for 11; throws for other class counts.
  int num_local_speakers() const;
  double frame_duration() const { return DURATION_SEC / frames_; }
  const std::filesystem::path& model_path() const { return path_; }

  // F × C class probabilities of one window (zero-padded or cut to 10 s).
  ActivityMatrix infer(std::span<const float> audio) const;
  // F × S activity of the local speakers of one window.
  ActivityMatrix infer_per_speaker(std::span<const float> audio) const;
  // Activity over the whole recording: windows every `step_sec`, overlapping frames averaged
  // column by column. With `align_local_speakers`, each window's columns are first reordered to
  // agree best with what earlier windows found on the shared frames (local speaker numbers are
  // per window); off by default.
  SlidingActivity infer_sliding(std::span<const float> audio, double step_sec = 1.0,
                                bool align_local_speakers = false) const;

  // Marginal activity of each local speaker (sum of the classes whose set contains it).
  static ActivityMatrix powerset_to_speakers(const ActivityMatrix& probs, int num_speakers, int classes);
  // The speaker sets of the 7- and 11-class tables; throws for other counts.
  static const std::vector<std::vector<int>>& powerset_table(int classes);

  static std::optional<std::filesystem::path> locate_segmentation_onnx(const ModelFileSource& sources = {});

 private:
  std::filesystem::path path_;
  std::unique_ptr<onnx::OnnxSession> session_;
  std::string input_name_;
  std::string output_name_;
  int frames_ = 0;
  int classes_ = 0;
};

}  // namespace delvanook
