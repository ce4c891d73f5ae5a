/*
 * Finds who speaks when in a whole recording. diarize_full_audio loads the models on first use,
 * runs sliding segmentation, cuts the activity into turns with raw_turns, embeds a clip of each
 * long enough turn and lets cluster group the embeddings into speakers. The mutex guards the load
 * state and model pointers, not inference, which works on shared copies of the pointers. Failures
 * are logged and reported as an empty result or, for a single embedding, as a dropped turn.
 */
#include "core/diarization/stage_o_onnx.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "common/logging.h"
#include "core/diarization/clustering.h"
#include "core/diarization/pyannote_segmentation.h"
#include "core/diarization/speaker_embedding.h"
#include "engine/onnx/onnx_session.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("diarization"); }

// CUDA, or CoreML on request, ahead of the CPU; the CPU when the list cannot be read.
std::vector<std::string> choose_providers(const std::optional<std::string>& device) {
  std::vector<std::string> available;
  try {
    available = onnx::available_providers();
  } catch (const std::exception&) {
    return {"CPUExecutionProvider"};
  }
  const auto has = [&](const char* name) { return std::find(available.begin(), available.end(), name) != available.end(); };
  // CUDA is used only when the caller asked for it by name and the runtime offers it; otherwise
  // the choice falls through.
  if (device && *device == "cuda" && has("CUDAExecutionProvider")) return {"CUDAExecutionProvider", "CPUExecutionProvider"};
  if (const char* coreml = std::getenv("DELVANOOK_DIARIZATION_USE_COREML");
      coreml && std::string(coreml) == "1" && has("CoreMLExecutionProvider"))
    return {"CoreMLExecutionProvider", "CPUExecutionProvider"};
  return {"CPUExecutionProvider"};
}

// Formats the list for the log, for example ['CUDAExecutionProvider', 'CPUExecutionProvider'].
std::string providers_text(const std::vector<std::string>& providers) {
  std::string out = "[";
  for (std::size_t i = 0; i < providers.size(); ++i) out += (i ? ", '" : "'") + providers[i] + "'";
  return out + "]";
}

}  // namespace

StageOOnnx::StageOOnnx(StageOOnnxOptions options) : options_(std::move(options)) {}

StageOOnnx::~StageOOnnx() = default;

bool StageOOnnx::is_loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

std::string StageOOnnx::load_error() const {
  std::lock_guard lock(mutex_);
  return load_error_;
}

// Returns the first root that holds all three files, so assets are not mixed between roots. The
// error_code overload makes an unreadable path count as missing instead of throwing.
std::optional<fs::path> StageOOnnx::find_assets(const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    std::error_code ec;
    if (fs::is_regular_file(root / STAGE_O_SEGMENTATION_FILE, ec) && fs::is_regular_file(root / STAGE_O_XVEC_FILE, ec) &&
        fs::is_regular_file(root / STAGE_O_PLDA_FILE, ec))
      return root;
  }
  return std::nullopt;
}

// Holds the mutex for the whole load, so concurrent callers wait and then find loaded_ set. A
// failure leaves loaded_ false, so the next call tries again.
std::pair<bool, std::string> StageOOnnx::load() {
  std::lock_guard lock(mutex_);
  if (loaded_) return {true, ""};
  // Records the error for load_error() and returns it; it runs with the mutex already held.
  const auto fail = [&](std::string error) {
    load_error_ = std::move(error);
    return std::pair<bool, std::string>{false, load_error_};
  };
  const auto root = find_assets(options_.roots);
  if (!root) {
    const std::string error =
        "Stage O assets missing: need research/diarizen_onnx/diarizen_segmentation.onnx + assets/diarizen/*.npz";
    logger()->warn("{}", error);
    return fail(error);
  }
  const auto providers = choose_providers(options_.device);
  // The session layer appends the CPU provider itself.
  std::vector<std::string> extra;
  for (const auto& p : providers)
    if (p != "CPUExecutionProvider") extra.push_back(p);
  try {
    SegmentationOptions so;
    so.model_path = *root / STAGE_O_SEGMENTATION_FILE;
    so.providers = extra;
    so.intra_op_threads = options_.intra_op_threads;
    auto segmentation = std::make_shared<const PyannoteSegmentation>(so);
    // A model with another class count is rejected before the embedding model is loaded.
    if (segmentation->num_classes() != 11)
      return fail(fmt::format("Expected 11-class DiariZen segmentation, got {} — wrong ONNX file?",
                              segmentation->num_classes()));
    EmbeddingOptions eo;
    eo.model_path = options_.embedding_model_path;
    eo.providers = extra;
    eo.intra_op_threads = options_.intra_op_threads;
    eo.sources = options_.sources;
    auto embedder = std::make_shared<const WeSpeakerOnnx>(eo, "resnet34");
    // The members are assigned only once both models are built, so a failure in either leaves no
    // half-loaded pair.
    segmentation_ = std::move(segmentation);
    embedder_ = std::move(embedder);
  } catch (const std::exception& e) {
    return fail(fmt::format("Stage O ONNX init failed: {}", e.what()));
  }
  loaded_ = true;
  load_error_.clear();
  logger()->info(
      "Stage O ONNX loaded (seg=DiariZen 4-spk powerset, emb=WeSpeaker resnet34, providers={}, "
      "clustering=cosine-AHC + silhouette)",
      providers_text(providers));
  return {true, ""};
}

// Scans each column for runs of active frames and emits every run as a turn. The speaker id is
// only the column index here; diarize_full_audio replaces it with a cluster label.
std::vector<DiarizedSegment> StageOOnnx::raw_turns(const std::vector<float>& activity, std::size_t frames,
                                                   std::size_t columns, const std::vector<double>& times,
                                                   double frame_duration) {
  std::vector<DiarizedSegment> turns;
  // Frames beyond the supplied times fall back to an even grid from zero.
  const auto time_of = [&](std::size_t f) { return f < times.size() ? times[f] : static_cast<double>(f) * frame_duration; };
  for (std::size_t c = 0; c < columns; ++c) {
    std::size_t f = 0;
    while (f < frames) {
      // The negated comparison also treats NaN as inactive.
      if (!(activity[f * columns + c] > ACTIVITY_THRESH)) {
        ++f;
        continue;
      }
      std::size_t last = f;
      while (last + 1 < frames && activity[(last + 1) * columns + c] > ACTIVITY_THRESH) ++last;
      // The end includes the last frame's own duration, so a run of one frame is one
      // frame_duration long and not zero.
      const double start = time_of(f), end = time_of(last) + frame_duration;
      if (end - start >= MIN_TURN_SEC) turns.push_back({start, end, static_cast<int>(c)});
      f = last + 1;
    }
  }
  // Turns were gathered column by column, so they are put in time order here; equal starts keep
  // column order.
  std::stable_sort(turns.begin(), turns.end(),
                   [](const DiarizedSegment& a, const DiarizedSegment& b) { return a.start_sec < b.start_sec; });
  return turns;
}

// Cuts one average-linkage tree at each k from 2 upwards and keeps the labelling with the best
// silhouette score. All zeros, meaning one speaker, is the answer when there is too little to
// compare or the score is too low.
std::vector<int> StageOOnnx::cluster(const std::vector<std::vector<float>>& embeddings) {
  const std::size_t n = embeddings.size();
  std::vector<int> best(n, 0);
  if (n <= 1) return best;
  // At least one cluster must hold two items, so k stops at n - 1. Two embeddings give k_max = 1
  // and are therefore put down to one speaker.
  const int k_max = std::min<int>(MAX_SPEAKERS, static_cast<int>(n) - 1);
  if (k_max < 2) return best;
  const DistanceMatrix distances = cosine_distances(embeddings);
  const Dendrogram tree = Dendrogram::average_linkage(distances);
  // Silhouette scores range from -1 to 1, so this starts at the bottom of the range.
  double best_score = -1.0;
  int best_k = 1;
  for (int k = 2; k <= k_max; ++k) {
    const std::vector<int> labels = tree.labels_for_count(k);
    if (count_clusters(labels) < 2) continue;
    const auto score = silhouette_score(distances, labels);
    if (!score || !std::isfinite(*score)) continue;
    // The strict comparison keeps the smaller k when scores tie.
    if (*score > best_score) {
      best_score = *score;
      best = labels;
      best_k = k;
    }
  }
  // Silhouette cannot score a single cluster, so a weak best split is taken as a sign of one
  // speaker.
  if (best_score < SILHOUETTE_FLOOR) {
    logger()->info("Stage O ONNX cluster: silhouette={:.3f} below floor — keeping single speaker", best_score);
    return std::vector<int>(n, 0);
  }
  logger()->info("Stage O ONNX cluster: silhouette picked k={} (sil={:.3f})", best_k, best_score);
  return best;
}

std::vector<DiarizedSegment> StageOOnnx::diarize_full_audio(std::span<const float> audio, int sample_rate) {
  // The state may change between the two calls, but load() checks loaded_ again under its own
  // lock.
  if (!is_loaded() && !load().first) return {};
  // Clips under half a second, 8000 samples at 16 kHz, give no turns.
  if (audio.size() < static_cast<std::size_t>(0.5 * sample_rate)) return {};
  if (sample_rate != SAMPLE_RATE) {
    logger()->warn("Stage O ONNX expects 16 kHz, got {} — skipping", sample_rate);
    return {};
  }
  std::shared_ptr<const PyannoteSegmentation> segmentation;
  std::shared_ptr<const WeSpeakerOnnx> embedder;
  {
    // The copied pointers keep the models alive, and inference then runs without holding the
    // mutex.
    std::lock_guard lock(mutex_);
    segmentation = segmentation_;
    embedder = embedder_;
  }
  SlidingActivity sliding;
  try {
    sliding = segmentation->infer_sliding(audio, SEG_STEP_SEC, options_.align_local_speakers);
  } catch (const std::exception& e) {
    logger()->warn("Stage O ONNX segmentation failed: {}", e.what());
    return {};
  }
  if (sliding.activity.frames == 0) return {};
  const auto turns = raw_turns(sliding.activity.values, sliding.activity.frames, sliding.activity.columns,
                               sliding.times, segmentation->frame_duration());
  logger()->info("Stage O ONNX: {} raw turns from segmentation", turns.size());
  if (turns.empty()) return {};

  std::vector<DiarizedSegment> embedded;
  std::vector<std::vector<float>> vectors;
  const auto window = static_cast<std::size_t>(EMB_WINDOW_SEC * sample_rate);
  for (const auto& turn : turns) {
    // Output is built from embedded alone, so a turn skipped here is missing from the result, not
    // merely unlabelled.
    if (turn.end_sec - turn.start_sec < MIN_SEG_FOR_EMB_SEC) continue;
    // Turn times come from the frame grid and can run past the audio, so both ends are clamped and
    // b never falls below a.
    const auto a = std::min(audio.size(), static_cast<std::size_t>(turn.start_sec * sample_rate));
    const auto b = std::min(audio.size(), std::max(a, static_cast<std::size_t>(turn.end_sec * sample_rate)));
    std::span<const float> clip = audio.subspan(a, b - a);
    if (clip.size() > window) {
      // Long turns are represented by their middle: with a window of 48000 samples, a clip of
      // 100000 starts at 50000 - 24000 = 26000.
      const std::size_t mid = clip.size() / 2;
      clip = clip.subspan(mid - window / 2, window);
    }
    try {
      auto e = embedder->embed(clip);
      if (!e || e->empty()) continue;
      double norm = 0.0;
      for (float v : *e) norm += static_cast<double>(v) * v;
      norm = std::sqrt(norm);
      if (!std::isfinite(norm)) continue;
      // A near-zero vector is left almost as it is instead of being divided by a tiny norm.
      if (norm < 1e-12) norm = 1.0;
      for (float& v : *e) v = static_cast<float>(v / norm);
      // vectors and embedded grow together, so labels[i] later belongs to embedded[i]; a turn that
      // fails earlier enters neither.
      vectors.push_back(std::move(*e));
      embedded.push_back(turn);
    } catch (const std::exception& e) {
      logger()->debug("Stage O ONNX: embedding failed for a turn: {}", e.what());
    }
  }
  if (embedded.empty()) return {};
  // Turns are still in start order here, so first appearance means earliest turn.
  const std::vector<int> labels = renumber_by_first_appearance(cluster(vectors));
  std::vector<DiarizedSegment> out;
  for (std::size_t i = 0; i < embedded.size(); ++i) out.push_back({embedded[i].start_sec, embedded[i].end_sec, labels[i]});
  int speakers = 0;
  // Labels count from 0, so the highest label plus one is the number of speakers.
  for (int l : labels) speakers = std::max(speakers, l + 1);
  logger()->info("Stage O ONNX: {} turns, {} speakers", out.size(), speakers);
  return out;
}

}  // namespace delvanook
