#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/chunk_diarizer.h"
#include "core/diarization/model_files.h"

// Whole-recording diarization on the inference runtime alone: an 11-class powerset segmentation
// model (four local speakers per 10 s window, at most two at once) run over the recording, the
// primary speaker embedder on every turn long enough, and cosine agglomerative clustering whose
// speaker count the silhouette score picks (single speaker when the structure is weak). No
// streaming mode; meetings and files use it interchangeably with the streaming layer's
// whole-recording pass.
//
// Thread-safety: load() is serialised; after loading nothing changes, and diarize_full_audio
// may be called from several threads.

namespace delvanook {

class PyannoteSegmentation;
class WeSpeakerOnnx;

// The asset files, relative to a root.
inline constexpr const char* STAGE_O_SEGMENTATION_FILE = "research/diarizen_onnx/diarizen_segmentation.onnx";
inline constexpr const char* STAGE_O_XVEC_FILE = "assets/diarizen/xvec_transform.npz";
inline constexpr const char* STAGE_O_PLDA_FILE = "assets/diarizen/plda.npz";

struct StageOOnnxOptions {
  // "cuda" asks for the CUDA provider when the runtime offers it; anything else runs on CPU.
  std::optional<std::string> device;
  // Where the assets are looked for, in order (the resource directory, then the program's
  // root); the first root that holds all three files wins.
  std::vector<std::filesystem::path> roots;
  // The speaker embedder: an explicit file, else located through `sources`.
  std::filesystem::path embedding_model_path;
  ModelFileSource sources;
  // Threads inside one operator.
  int intra_op_threads = 1;
  // Reorder each window's local speakers to agree with earlier windows before the overlapping
  // activity is averaged (local speaker numbers are per window); off, the windows are averaged
  // column by column as they come.
  bool align_local_speakers = false;
};

class StageOOnnx {
 public:
  static constexpr int SAMPLE_RATE = 16000;
  static constexpr double SEG_STEP_SEC = 1.0;
  static constexpr double ACTIVITY_THRESH = 0.5;
  static constexpr double MIN_TURN_SEC = 0.5;
  static constexpr double EMB_WINDOW_SEC = 3.0;
  static constexpr double MIN_SEG_FOR_EMB_SEC = 1.0;
  static constexpr int MAX_SPEAKERS = 8;
  static constexpr double SILHOUETTE_FLOOR = 0.1;

  // Stores the options only.
  explicit StageOOnnx(StageOOnnxOptions options = {});
  ~StageOOnnx();
  StageOOnnx(const StageOOnnx&) = delete;
  StageOOnnx& operator=(const StageOOnnx&) = delete;

  // (true, "") once loaded; otherwise (false, the reason), and the backend stays unloaded.
  std::pair<bool, std::string> load();
  bool is_loaded() const;
  std::string load_error() const;

  // Speaker turns sorted by start, numbers dense from 0 by first appearance; empty on any
  // failure (loads first if needed). Only turns that got an embedding appear.
  std::vector<DiarizedSegment> diarize_full_audio(std::span<const float> audio, int sample_rate = SAMPLE_RATE);

  // The root that holds every asset, if any.
  static std::optional<std::filesystem::path> find_assets(const std::vector<std::filesystem::path>& roots);
  // Maximal runs of frames whose activity is above ACTIVITY_THRESH in one column, at least
  // MIN_TURN_SEC long: (start, end, column), sorted by start.
  static std::vector<DiarizedSegment> raw_turns(const std::vector<float>& activity, std::size_t frames,
                                                std::size_t columns, const std::vector<double>& times,
                                                double frame_duration);
  // Labels for unit embeddings: the silhouette-best count of 2 … min(8, n − 1), or all 0 when
  // that is below 2 or the best score is under the floor.
  static std::vector<int> cluster(const std::vector<std::vector<float>>& embeddings);

 private:
  StageOOnnxOptions options_;
  mutable std::mutex mutex_;
  bool loaded_ = false;
  std::string load_error_;
  std::shared_ptr<const PyannoteSegmentation> segmentation_;
  std::shared_ptr<const WeSpeakerOnnx> embedder_;
};

}  // namespace delvanook
