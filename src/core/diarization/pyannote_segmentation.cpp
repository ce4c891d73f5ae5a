/*
 * Turns 16 kHz audio into frame-by-frame activity of local speakers by running a powerset
 * segmentation network through ONNX Runtime. The constructor finds and opens the model, then runs
 * one silent window to learn the frame and class counts that later indexing depends on. From there
 * infer() gives class probabilities, infer_per_speaker() sums them into speaker columns, and
 * infer_sliding() stitches overlapping windows into one timeline. Members are written during
 * construction alone, so the inference methods share the session and both counts without a lock.
 */
#include "core/diarization/pyannote_segmentation.h"

#include <cmath>
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "common/logging.h"
#include "engine/onnx/onnx_session.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

auto logger() { return get_logger("diarization"); }

std::string join(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i)
    out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

// Rounds half to even, as the frame arithmetic is defined.
long round_even(double x) { return std::lrint(x); }

}  // namespace

// Either leaves an open session with both counts set or throws, so the other methods don't check
// for a half-built object. An explicit model_path skips the search. Class counts other than 7 and
// 11 pass here and throw later, when speaker activity is asked for.
PyannoteSegmentation::PyannoteSegmentation(const SegmentationOptions& options) {
  path_ = options.model_path;
  if (path_.empty()) {
    auto found = locate_segmentation_onnx(options.sources);
    if (!found)
      throw DiarizationModelError(
          "Cannot locate pyannote segmentation-3.0.onnx; check model_downloader mirror or HuggingFace access");
    path_ = *found;
  }
  onnx::SessionConfig config;
  config.providers = options.providers;
  config.intra_op_threads = options.intra_op_threads;
  try {
    session_ = std::make_unique<onnx::OnnxSession>(path_, config);
  } catch (const onnx::OnnxError& e) {
    throw DiarizationModelError(e.what());
  }
  if (session_->inputs().empty() || session_->outputs().empty())
    throw DiarizationModelError("Segmentation ONNX has no IO tensors");
  input_name_ = session_->inputs().front().name;
  output_name_ = session_->outputs().front().name;

  // The counts come from a real run, not from the model's declared shape, using the same [1, 1,
  // 160000] layout that infer() sends.
  std::vector<float> zeros(WINDOW_SAMPLES, 0.0f);
  std::vector<Ort::Value> in;
  in.push_back(onnx::tensor_view(zeros.data(), zeros.size(), {1, 1, static_cast<int64_t>(WINDOW_SAMPLES)}));
  std::vector<Ort::Value> out;
  try {
    out = session_->run({input_name_}, in, {output_name_});
  } catch (const onnx::OnnxError& e) {
    throw DiarizationModelError(fmt::format("Segmentation ONNX probe failed: {}", e.what()));
  }
  const auto shape = out.front().GetTensorTypeAndShapeInfo().GetShape();
  if (shape.size() != 3 || shape[0] != 1 || shape[1] <= 0 || shape[2] <= 0)
    throw DiarizationModelError(fmt::format(
        "Segmentation ONNX output has shape rank {} (expected (1, frames, classes))", shape.size()));
  frames_ = static_cast<int>(shape[1]);
  classes_ = static_cast<int>(shape[2]);
  // An export that emits raw scores instead of log-probabilities would give activity above 1.
  const float* p = out.front().GetTensorData<float>();
  // Each row should exponentiate to a sum of 1, and the worst deviation is kept. Seven raw scores
  // of 0 would sum to 7, a deviation of 6 against the 0.01 limit. The model is still accepted,
  // with a warning.
  double worst = 0.0;
  for (int f = 0; f < frames_; ++f) {
    double sum = 0.0;
    for (int c = 0; c < classes_; ++c)
      sum += std::exp(p[static_cast<std::size_t>(f) * classes_ + c]);
    worst = std::max(worst, std::abs(sum - 1.0));
  }
  if (worst > 1e-2)
    logger()->warn("Segmentation ONNX output rows do not look like log-probabilities (|sum(exp) - 1| up to {:.3f})",
                   worst);
  // This list is for the log: it shows the requested providers plus the CPU one, not what ONNX
  // Runtime picked.
  std::vector<std::string> providers = options.providers;
  providers.push_back("CPUExecutionProvider");
  logger()->info("PyannoteSegmentation ONNX loaded ({}, frames={}, classes={}, providers={})",
                 path_.filename().string(), frames_, classes_, join(providers));
}

PyannoteSegmentation::~PyannoteSegmentation() = default;

int PyannoteSegmentation::num_local_speakers() const {
  if (classes_ == 7)
    return 3;
  if (classes_ == 11)
    return 4;
  throw DiarizationModelError(fmt::format("unknown class count {}", classes_));
}

// Row c lists the speakers active in class c, so the row order must match the network's output
// columns. Sets hold at most two speakers: 1 + 3 + 3 makes 7 classes for three speakers, 1 + 4 + 6
// makes 11 for four.
const std::vector<std::vector<int>>& PyannoteSegmentation::powerset_table(int classes) {
  static const std::vector<std::vector<int>> seven = {{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}};
  static const std::vector<std::vector<int>> eleven = {{},     {0},    {1},    {2},    {3},   {0, 1},
                                                       {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  if (classes == 7)
    return seven;
  if (classes == 11)
    return eleven;
  throw DiarizationModelError(fmt::format(
      "Unsupported powerset class count: {}. Expected 7 (pyannote-3.0) or 11 (DiariZen WavLM-large).", classes));
}

// With 7 classes and a row 0.1, 0.5, 0, 0, 0.3, 0.1, 0, speaker 0 gets 0.5 + 0.3 + 0.1 = 0.9,
// speaker 1 gets 0.3 and speaker 2 gets 0.1. Overlap can push a row's total above 1. Speakers at
// or beyond num_speakers are dropped.
ActivityMatrix PyannoteSegmentation::powerset_to_speakers(const ActivityMatrix& probs, int num_speakers, int classes) {
  const auto& table = powerset_table(classes);
  if (static_cast<int>(probs.columns) != classes)
    throw DiarizationModelError(fmt::format("expected {} class columns, got {}", classes, probs.columns));
  ActivityMatrix out;
  out.frames = probs.frames;
  out.columns = static_cast<std::size_t>(std::max(num_speakers, 0));
  out.values.assign(out.frames * out.columns, 0.0f);
  for (std::size_t f = 0; f < probs.frames; ++f)
    for (int c = 0; c < classes; ++c)
      for (int k : table[static_cast<std::size_t>(c)])
        if (k < num_speakers)
          out.values[f * out.columns + static_cast<std::size_t>(k)] += probs.at(f, static_cast<std::size_t>(c));
  return out;
}

ActivityMatrix PyannoteSegmentation::infer(std::span<const float> audio) const {
  std::vector<float> window(WINDOW_SAMPLES, 0.0f);
  std::copy_n(audio.begin(), std::min(audio.size(), WINDOW_SAMPLES), window.begin());
  std::vector<Ort::Value> in;
  in.push_back(onnx::tensor_view(window.data(), window.size(), {1, 1, static_cast<int64_t>(WINDOW_SAMPLES)}));
  auto out = session_->run({input_name_}, in, {output_name_});
  const auto shape = out.front().GetTensorTypeAndShapeInfo().GetShape();
  if (shape.size() != 3 || shape[1] != frames_ || shape[2] != classes_)
    throw DiarizationModelError("segmentation output changed shape between runs");
  ActivityMatrix m;
  m.frames = static_cast<std::size_t>(frames_);
  m.columns = static_cast<std::size_t>(classes_);
  const float* p = out.front().GetTensorData<float>();
  m.values.resize(m.frames * m.columns);
  for (std::size_t i = 0; i < m.values.size(); ++i)
    m.values[i] = std::exp(p[i]);
  return m;
}

ActivityMatrix PyannoteSegmentation::infer_per_speaker(std::span<const float> audio) const {
  // Uses 0 for other class counts instead of calling num_local_speakers(), whose error is worded
  // differently; the table lookup then throws before the network is run.
  const int speakers = classes_ == 7 ? 3 : classes_ == 11 ? 4 : 0;
  powerset_table(classes_);  // throws the unsupported-count error first
  return powerset_to_speakers(infer(audio), speakers, classes_);
}

SlidingActivity PyannoteSegmentation::infer_sliding(std::span<const float> audio, double step_sec,
                                                    bool align_local_speakers) const {
  powerset_table(classes_);
  const auto speakers = static_cast<std::size_t>(num_local_speakers());
  SlidingActivity out;
  out.activity.columns = speakers;
  const std::size_t n = audio.size();
  if (n == 0)
    return out;
  const double fd = frame_duration();
  if (n <= WINDOW_SAMPLES) {
    auto a = infer_per_speaker(audio);
    // Drops the frames that cover padding. With 500 frames per window fd is 0.02 s, so a 3 s clip
    // keeps 150; a clip that rounds to no frames still keeps one.
    const auto keep = static_cast<std::size_t>(
        std::min<long>(std::max<long>(1, round_even(n / 16000.0 / fd)), static_cast<long>(a.frames)));
    a.values.resize(keep * speakers);
    a.frames = keep;
    out.activity = std::move(a);
  } else {
    const auto total = static_cast<std::size_t>(round_even(n / 16000.0 / fd));
    std::vector<double> sum(total * speakers, 0.0);
    std::vector<double> weight(total, 0.0);
    const auto step = std::max<std::size_t>(1, static_cast<std::size_t>(step_sec * 16000.0));
    for (std::size_t start = 0;; start += step) {
      // The final window is pulled back to end on the last sample, so it holds no padding. For
      // 200000 samples and a 1 s step the starts are 0, 16000, 32000 and then 40000 instead of
      // 48000.
      const bool last = start + WINDOW_SAMPLES >= n;
      if (last)
        start = n - WINDOW_SAMPLES;
      const auto a = infer_per_speaker(audio.subspan(start, WINDOW_SAMPLES));
      // Places the window on the recording's frame grid: sample 40000 is 2.5 s, or frame 125 at
      // 0.02 s per frame. Rounding here and in total can leave a window one frame over the end,
      // hence the range checks on g.
      const long offset = round_even(start / 16000.0 / fd);
      std::vector<std::size_t> perm(speakers);
      for (std::size_t k = 0; k < speakers; ++k)
        perm[k] = k;
      // Tries each column order, 6 for three speakers and 24 for four, and scores it by the
      // product of its activity and the running average on frames already covered. perm must start
      // sorted for next_permutation to visit them all.
      if (align_local_speakers) {
        std::vector<std::size_t> best = perm;
        double best_score = -1.0;
        do {
          double score = 0.0;
          for (std::size_t f = 0; f < a.frames; ++f) {
            const long g = offset + static_cast<long>(f);
            if (g < 0 || g >= static_cast<long>(total) || weight[static_cast<std::size_t>(g)] == 0.0)
              continue;
            for (std::size_t k = 0; k < speakers; ++k)
              score += sum[static_cast<std::size_t>(g) * speakers + k] / weight[static_cast<std::size_t>(g)] *
                       a.at(f, perm[k]);
          }
          // Strictly greater keeps the first order tried on a tie. The first window has no covered
          // frames, so its orders all score 0 and the original numbering stays.
          if (score > best_score) {
            best_score = score;
            best = perm;
          }
        } while (std::next_permutation(perm.begin(), perm.end()));
        perm = best;
      }
      for (std::size_t f = 0; f < a.frames; ++f) {
        const long g = offset + static_cast<long>(f);
        if (g < 0 || g >= static_cast<long>(total))
          continue;
        for (std::size_t k = 0; k < speakers; ++k)
          sum[static_cast<std::size_t>(g) * speakers + k] += a.at(f, perm[k]);
        weight[static_cast<std::size_t>(g)] += 1.0;
      }
      if (last)
        break;
    }
    out.activity.frames = total;
    out.activity.values.resize(total * speakers);
    for (std::size_t g = 0; g < total; ++g) {
      // A frame that no window reached stays 0 instead of dividing by zero, as when step_sec
      // exceeds 10 s and leaves gaps.
      const double w = weight[g] > 0 ? weight[g] : 1.0;
      for (std::size_t k = 0; k < speakers; ++k)
        out.activity.values[g * speakers + k] = static_cast<float>(sum[g * speakers + k] / w);
    }
  }
  out.times.resize(out.activity.frames);
  for (std::size_t i = 0; i < out.times.size(); ++i)
    out.times[i] = static_cast<double>(i) * fd;
  return out;
}

// Returns the first existing file from the environment path, the mirror folders or the hub, in
// that order. Standard exceptions from the lookup functions are logged and count as a miss.
std::optional<fs::path> PyannoteSegmentation::locate_segmentation_onnx(const ModelFileSource& sources) {
  if (const char* env = std::getenv("DELVANOOK_SEG_ONNX_PATH"); env && *env) {
    std::error_code ec;
    if (fs::is_regular_file(env, ec)) {
      logger()->info("Segmentation ONNX from env override: {}", env);
      return fs::path(env);
    }
    logger()->warn("DELVANOOK_SEG_ONNX_PATH={} doesn't exist, falling through", env);
  }
  if (sources.mirror_dir) {
    for (const char* repo : {"pyannote-segmentation-3.0-onnx", "pyannote/segmentation-3.0"}) {
      std::optional<fs::path> dir;
      try {
        dir = sources.mirror_dir(repo);
      } catch (const std::exception& e) {
        logger()->debug("mirror lookup of {} failed: {}", repo, e.what());
      }
      if (!dir)
        continue;
      std::error_code ec;
      for (const char* name : {"segmentation-3.0.onnx", "model.onnx"})
        if (fs::is_regular_file(*dir / name, ec))
          return *dir / name;
      // Reached when a folder was found but holds neither file name: the search moves on to the
      // hub without trying the second repository id.
      break;
    }
  }
  if (sources.hub_file) {
    const std::pair<const char*, const char*> candidates[] = {
        {"onnx-community/pyannote-segmentation-3.0", "onnx/model.onnx"},
        {"pyannote/segmentation-3.0", "segmentation-3.0.onnx"}};
    for (const auto& [repo, file] : candidates) {
      try {
        auto p = sources.hub_file(repo, file);
        std::error_code ec;
        if (p && fs::is_regular_file(*p, ec)) {
          logger()->info("Segmentation ONNX from HF: {}/{}", repo, file);
          return p;
        }
      } catch (const std::exception& e) {
        logger()->debug("HF fetch of {}/{} failed: {}", repo, file, e.what());
      }
    }
  }
  return std::nullopt;
}

}  // namespace delvanook
