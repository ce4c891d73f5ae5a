/*
 * Assigns speakers to audio in two ways, both gated by loaded_. Live audio goes through
 * feed_audio, which cuts overlapping windows into a queue; a worker thread segments and embeds
 * them, matches the embeddings to running centroids and writes the result to the timeline.
 * assign_speakers_to_chunk uses the same centroids, which centroid_mutex_ guards together with
 * their counts. A full recording takes a separate path that segments everything, embeds the turns
 * and clusters them at once, leaving the live centroids untouched.
 */
#include "core/diarization/diarization_layer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <pthread.h>

#include "common/logging.h"
#include "core/diarization/clustering.h"
#include "core/diarization/pyannote_segmentation.h"
#include "core/diarization/speaker_embedding.h"
#include "engine/onnx/onnx_session.h"

namespace delvanook {

namespace {

auto logger() { return get_logger("diarization"); }

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  // Vectors of different length count as unrelated instead of being read out of bounds.
  if (a.size() != b.size())
    return 0.0;
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
    s += static_cast<double>(a[i]) * b[i];
  return s;
}

double norm(const std::vector<float>& a) { return std::sqrt(dot(a, a)); }

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  const double na = norm(a), nb = norm(b);
  if (na == 0.0 || nb == 0.0)
    return 0.0;
  return dot(a, b) / (na * nb);
}

void normalize(std::vector<float>& v) {
  const double n = norm(v);
  if (n > 0.0)
    for (auto& x : v)
      x = static_cast<float>(x / n);
}

// (centroid × count + v) / (count + 1), unit length.
void fold(std::vector<float>& centroid, int count, const std::vector<float>& v) {
  // count is the number of embeddings already folded in, so callers raise it after this call. At
  // count 3, a component 0.8 and a new 0.4 give (2.4 + 0.4) / 4 = 0.7 before normalizing.
  for (std::size_t i = 0; i < centroid.size() && i < v.size(); ++i)
    centroid[i] = static_cast<float>((static_cast<double>(centroid[i]) * count + v[i]) / (count + 1));
  normalize(centroid);
}

std::string providers_text(const std::vector<std::string>& providers) {
  std::string out = "[";
  for (std::size_t i = 0; i < providers.size(); ++i)
    out += (i ? ", '" : "'") + providers[i] + "'";
  return out + "]";
}

std::size_t window_samples() { return static_cast<std::size_t>(DiarizationLayer::SEG_WINDOW_SEC * 16000); }

}  // namespace

DiarizationLayer::DiarizationLayer(DiarizationLayerOptions options) : options_(std::move(options)) {
  if (options_.finalize_models.empty())
    options_.finalize_models = {options_.finalize_embedder};
  // load reads providers_, so it must be resolved first.
  providers_ = resolve_providers(options_.device);
  // No lock is needed here because the worker does not exist yet.
  reset_feed_locked();
  load();
  // Started last, so the loop finds the models and the feed state ready. Without models there is
  // nothing for it to run.
  if (loaded_)
    worker_ = std::thread([this] { worker_loop(); });
}

// The worker uses this object, so it has to be joined before the members go away.
DiarizationLayer::~DiarizationLayer() { stop_worker(); }

std::vector<std::string> DiarizationLayer::resolve_providers(const std::string& device) {
  std::vector<std::string> available;
  try {
    available = onnx::available_providers();
  } catch (const std::exception&) {
    // If the runtime cannot be queried, CPU is the choice whatever device was asked for.
    return {"CPUExecutionProvider"};
  }
  auto has = [&](const char* name) { return std::find(available.begin(), available.end(), name) != available.end(); };
  if (device == "cuda") {
    if (has("CUDAExecutionProvider"))
      return {"CUDAExecutionProvider", "CPUExecutionProvider"};
    logger()->warn("diarization_device=cuda but CUDAExecutionProvider not present in onnxruntime \u2014 falling back to CPU");
  }
  // Also reached when cuda was requested but is absent. The variable must be exactly "1".
  if (const char* coreml = std::getenv("DELVANOOK_DIARIZATION_USE_COREML");
      coreml && std::string(coreml) == "1" && has("CoreMLExecutionProvider")) {
    logger()->info("Diarization on CoreML (may be slower than CPU)");
    return {"CoreMLExecutionProvider", "CPUExecutionProvider"};
  }
  return {"CPUExecutionProvider"};
}

void DiarizationLayer::load() {
  // The session layer always appends the CPU provider itself.
  std::vector<std::string> extra;
  for (const auto& p : providers_)
    if (p != "CPUExecutionProvider")
      extra.push_back(p);
  auto path_of = [&](const std::string& name) {
    auto it = options_.embedder_paths.find(name);
    // An unlisted model gets an empty path, so the problem is left to its constructor.
    return it == options_.embedder_paths.end() ? std::filesystem::path() : it->second;
  };
  try {
    SegmentationOptions so;
    so.model_path = options_.segmentation_path;
    so.providers = extra;
    so.intra_op_threads = options_.intra_op_threads;
    so.sources = options_.sources;
    segmentation_ = std::make_unique<PyannoteSegmentation>(so);
    // An injected embedder replaces the ResNet model, which is then not loaded at all.
    if (options_.primary_embedder) {
      primary_ = options_.primary_embedder;
    } else {
      EmbeddingOptions eo;
      eo.model_path = path_of("resnet34");
      eo.providers = extra;
      eo.intra_op_threads = options_.intra_op_threads;
      eo.sources = options_.sources;
      auto model = std::make_shared<WeSpeakerOnnx>(eo, "resnet34");
      primary_model_ = model;
      // The lambda holds its own shared pointer, so the model lives as long as any copy of the
      // function.
      primary_ = [model](std::span<const float> a) { return model->embed(a); };
    }
  } catch (const std::exception& e) {
    load_error_ = std::string("Diarization init failed: ") + e.what();
    logger()->error("{}", load_error_);
    // Segmentation may have loaded before the embedder failed; both are dropped so that no
    // half-built layer remains. Returning here skips setting loaded_.
    segmentation_.reset();
    primary_model_.reset();
    primary_ = nullptr;
    return;
  }
  for (const auto& name : options_.finalize_models) {
    if (name == "resnet34") {
      // Reuses the primary embedder instead of loading the same model a second time.
      finalize_.emplace_back(name, primary_);
      continue;
    }
    EmbeddingOptions eo;
    eo.model_path = path_of(name);
    eo.providers = extra;
    eo.intra_op_threads = options_.intra_op_threads;
    eo.sources = options_.sources;
    // Each finalize model may fail on its own; the loop goes on with the rest, and the primary
    // embedder steps in if none is left.
    try {
      if (name == "resnet293" || name == "campplus") {
        auto e = std::make_shared<WeSpeakerOnnx>(eo, name);
        finalize_owners_.push_back(e);
        finalize_.emplace_back(name, [e](std::span<const float> a) { return e->embed(a); });
      } else if (name == "titanet_small" || name == "titanet_large") {
        auto e = std::make_shared<TitaNetOnnx>(eo, name == "titanet_small" ? "small" : "large");
        finalize_owners_.push_back(e);
        finalize_.emplace_back(name, [e](std::span<const float> a) { return e->embed(a); });
      } else {
        logger()->warn("unknown finalize model: {}", name);
      }
    } catch (const std::exception& e) {
      logger()->warn("finalize model '{}' unavailable ({}); skipping", name, e.what());
    }
  }
  if (finalize_.empty())
    finalize_.emplace_back("resnet34", primary_);
  std::string names;
  for (const auto& [name, fn] : finalize_)
    names += (names.empty() ? "" : " + ") + name;
  logger()->info("Stage N finalize embedders: {}", names);
  loaded_ = true;
  logger()->info("Diarization layer loaded (providers={}, step={}, max_speakers={}, segmentation frames={})",
                 providers_text(providers_), options_.step, options_.max_speakers, segmentation_->num_frames());
}

std::vector<std::string> DiarizationLayer::finalize_embedder_names() const {
  std::vector<std::string> out;
  for (const auto& [name, fn] : finalize_)
    out.push_back(name);
  return out;
}

// ---- online clustering ----

std::pair<int, double> DiarizationLayer::best_centroid_locked(const std::vector<float>& unit) const {
  // Stays -1 when there are no centroids yet, which callers test before using it as an index.
  int best = -1;
  double best_sim = -1.0;
  for (std::size_t i = 0; i < centroids_.size(); ++i) {
    const double s = cosine(unit, centroids_[i]);
    // The strict comparison gives a tie to the speaker with the lower index.
    if (s > best_sim) {
      best_sim = s;
      best = static_cast<int>(i);
    }
  }
  return {best, best_sim};
}

// Matches an embedding to the running speakers and updates them, with centroid_mutex_ held by the
// caller. A close enough match is folded into its centroid; otherwise a new speaker is opened
// while max_speakers allows. When the table is full the result is -1 and no centroid changes, so a
// poor match cannot distort an existing speaker.
int DiarizationLayer::assign_speaker_locked(std::vector<float> embedding) {
  normalize(embedding);
  const auto [best, sim] = best_centroid_locked(embedding);
  if (best >= 0 && sim >= ONLINE_THRESHOLD) {
    fold(centroids_[static_cast<std::size_t>(best)], counts_[static_cast<std::size_t>(best)], embedding);
    ++counts_[static_cast<std::size_t>(best)];
    return best;
  }
  if (static_cast<int>(centroids_.size()) < options_.max_speakers) {
    centroids_.push_back(std::move(embedding));
    counts_.push_back(1);
    return static_cast<int>(centroids_.size()) - 1;
  }
  return -1;
}

std::vector<int> DiarizationLayer::centroid_counts() const {
  std::lock_guard lock(centroid_mutex_);
  return counts_;
}

// Turns a model exception into an absent embedding, so callers have a single failure case to
// handle.
std::optional<std::vector<float>> DiarizationLayer::embed_only(std::span<const float> audio) const {
  if (!loaded_)
    return std::nullopt;
  try {
    return primary_(audio);
  } catch (const std::exception& e) {
    logger()->debug("chunk embedding failed: {}", e.what());
    return std::nullopt;
  }
}

std::vector<DiarizedSegment> DiarizationLayer::assign_speakers_to_chunk(std::span<const float> audio,
                                                                        double chunk_offset_sec) {
  const double d = static_cast<double>(audio.size()) / SAMPLE_RATE;
  if (!loaded_ || d < 0.5)
    return {};
  // Treats the whole chunk as one speaker. The embedding is computed before the lock is taken, so
  // inference does not hold up other users of the centroids.
  auto single = [&]() -> std::vector<DiarizedSegment> {
    if (audio.size() < 8000)
      return {};
    auto e = embed_only(audio);
    if (!e)
      return {};
    std::lock_guard lock(centroid_mutex_);
    const int s = assign_speaker_locked(std::move(*e));
    if (s < 0)
      return {};
    return {{chunk_offset_sec, chunk_offset_sec + d, s}};
  };
  if (d < SUB_WIN_SEC)
    return single();

  struct Sub {
    double start, end;
    std::vector<float> embedding;
  };
  std::vector<Sub> windows;
  // At 16 kHz this is a 1.5 s window moved by 0.75 s. A 3 s chunk of 48000 samples gives starts at
  // 0, 12000 and 24000; a tail too short for a full window gets no embedding of its own.
  const std::size_t win = 24000, hop = 12000;
  bool slow = false;
  for (std::size_t s = 0; s + win <= audio.size(); s += hop) {
    const auto t0 = std::chrono::steady_clock::now();
    auto e = embed_only(audio.subspan(s, win));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (e)
      windows.push_back({chunk_offset_sec + static_cast<double>(s) / SAMPLE_RATE,
                         chunk_offset_sec + static_cast<double>(s + win) / SAMPLE_RATE, std::move(*e)});
    // One slow window predicts that the rest will be slow too. Those already embedded are
    // discarded, and the chunk gets one embedding instead.
    if (took > SLOW_EMB_THRESHOLD) {
      logger()->info("Sub-window embedding slow ({:.2f}s), falling back to single embedding", took);
      slow = true;
      break;
    }
  }
  if (slow || windows.empty())
    return single();

  // Held through both the vote and the update, so the worker cannot change the centroids between
  // comparing and folding.
  std::lock_guard lock(centroid_mutex_);
  std::vector<int> choice(windows.size(), -1);
  int agreeing = 0;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    auto unit = windows[i].embedding;
    normalize(unit);
    // This pass just looks up matches; no centroid changes until the vote is decided.
    const auto [best, sim] = best_centroid_locked(unit);
    if (best >= 0 && sim >= ONLINE_THRESHOLD) {
      choice[i] = best;
      ++agreeing;
    }
  }
  // Integer form of "at least 80 percent": 4 of 5 windows pass with 20 >= 20, while 3 of 4 fail
  // with 15 < 16. A window counts when it matches any known speaker, not necessarily the dominant
  // one.
  if (agreeing > 0 && agreeing * 5 >= static_cast<int>(windows.size()) * 4) {
    // Dominant speaker: most frequent choice, ties to the one met first.
    std::vector<std::pair<int, int>> tally;  // (speaker, count) in order of first occurrence
    for (int c : choice) {
      if (c < 0)
        continue;
      auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& t) { return t.first == c; });
      if (it == tally.end())
        tally.emplace_back(c, 1);
      else
        ++it->second;
    }
    auto dominant = tally.front();
    for (const auto& t : tally)
      if (t.second > dominant.second)
        dominant = t;
    // Only windows that chose the dominant speaker are averaged, so the others cannot pull the
    // centroid away. Normalizing each first gives them equal weight.
    std::vector<float> avg(windows.front().embedding.size(), 0.0f);
    for (std::size_t i = 0; i < windows.size(); ++i)
      if (choice[i] == dominant.first) {
        auto unit = windows[i].embedding;
        normalize(unit);
        for (std::size_t j = 0; j < avg.size() && j < unit.size(); ++j)
          avg[j] += unit[j];
      }
    normalize(avg);
    const auto k = static_cast<std::size_t>(dominant.first);
    fold(centroids_[k], counts_[k], avg);
    // The chunk counts as one observation, however many windows it had.
    ++counts_[k];
    return {{chunk_offset_sec, chunk_offset_sec + d, dominant.first}};
  }

  // Without a clear vote each window is assigned by itself, which may open new speakers. Later
  // windows already see the centroids changed by earlier ones.
  std::vector<DiarizedSegment> out;
  for (auto& w : windows) {
    const int s = assign_speaker_locked(w.embedding);
    if (s < 0)
      continue;
    // Neighbouring windows overlap, so their gap is -0.75 s and they join. If a window between two
    // of the same speaker is dropped, the gap is 0 and they still join.
    if (!out.empty() && out.back().speaker_id == s && w.start - out.back().end_sec <= 0.1)
      out.back().end_sec = w.end;
    else
      out.push_back({w.start, w.end, s});
  }
  return out;
}

// ---- full recording ----

std::vector<float> DiarizationLayer::rms_normalize(std::span<const float> audio) {
  std::vector<float> out(audio.begin(), audio.end());
  if (out.empty())
    return out;
  double sq = 0.0;
  for (float x : out)
    sq += static_cast<double>(x) * x;
  // The small constant keeps silence from dividing by zero.
  const double rms = std::sqrt(sq / static_cast<double>(out.size())) + 1e-8;
  const double gain = STAGE_N_TARGET_RMS / rms;
  double peak = 0.0;
  for (auto& x : out) {
    x = static_cast<float>(x * gain);
    peak = std::max(peak, static_cast<double>(std::abs(x)));
  }
  // Raising quiet audio can overshoot the sample range. A peak of 1.9 scales everything by 0.5,
  // which leaves the level below the target but the waveform undistorted.
  if (peak > 0.95)
    for (auto& x : out)
      x = static_cast<float>(x * (0.95 / peak));
  return out;
}

std::optional<std::vector<float>> DiarizationLayer::extract_rms_normalized_embedding(std::span<const float> audio,
                                                                                     double start,
                                                                                     double end) const {
  try {
    // A negative time would not convert to an unsigned index, so both bounds are raised to 0
    // first.
    auto a = static_cast<std::size_t>(std::max(0.0, start * SAMPLE_RATE));
    auto b = std::min(audio.size(), static_cast<std::size_t>(std::max(0.0, end * SAMPLE_RATE)));
    if (b <= a)
      return std::nullopt;
    auto turn = audio.subspan(a, b - a);
    const auto max_len = static_cast<std::size_t>(STAGE_N_EMB_WINDOW_SEC * SAMPLE_RATE);
    // Long turns keep their middle part, away from the edges where speakers change. With 10
    // samples and a limit of 4, the cut starts at 5 - 2 = 3 and covers samples 3 to 6.
    if (turn.size() > max_len) {
      const std::size_t mid = turn.size() / 2;
      turn = turn.subspan(mid - max_len / 2, max_len);
    }
    if (turn.size() < 8000)
      return std::nullopt;
    // Normalizing after the cut bases the gain on the audio that is really embedded.
    const auto normalised = rms_normalize(turn);
    std::vector<std::vector<float>> parts;
    for (const auto& [name, fn] : finalize_) {
      auto e = fn(normalised);
      // One missing part drops the whole turn. A shorter joined vector would make cosine_distances
      // throw on rows of unequal length.
      if (!e || e->empty())
        return std::nullopt;
      parts.push_back(std::move(*e));
    }
    if (parts.size() == 1)
      return std::move(parts.front());
    std::vector<float> joined;
    // Keeps the joined vector at unit length if the parts are: two parts contribute 0.5 + 0.5 to
    // the squared norm. Each model then has the same weight in the cosine.
    const double scale = 1.0 / std::sqrt(static_cast<double>(parts.size()));
    for (const auto& p : parts)
      for (float x : p)
        joined.push_back(static_cast<float>(x * scale));
    return joined;
  } catch (const std::exception& e) {
    logger()->debug("Stage N turn embedding failed: {}", e.what());
    return std::nullopt;
  }
}

// Clusters the turns that have an embedding and returns one label per input turn. The distance
// threshold first decides whether there is more than one speaker; if so, the silhouette score
// picks the count from the same tree. Turns must arrive sorted by start time, because the fallback
// label comes from the first embedded one.
std::vector<int> DiarizationLayer::merge_turns(const std::vector<std::optional<std::vector<float>>>& embeddings) const {
  // Maps each compact row back to its turn, as turns without an embedding have no row.
  std::vector<std::size_t> idx;
  std::vector<std::vector<float>> rows;
  for (std::size_t i = 0; i < embeddings.size(); ++i)
    if (embeddings[i]) {
      idx.push_back(i);
      rows.push_back(*embeddings[i]);
    }
  std::vector<int> labels(embeddings.size(), 0);
  if (rows.size() <= 1)
    return labels;
  const auto distances = cosine_distances(rows);
  const auto tree = Dendrogram::average_linkage(distances);
  std::vector<int> chosen = tree.labels_below(STAGE_N_MERGE_THRESH);
  const int t = count_clusters(chosen);
  if (t > 1) {
    const int n = static_cast<int>(rows.size());
    // Searches a little past the threshold count but at least up to 6 where the other limits
    // allow: t = 2 gives 6 and t = 7 gives 9. The n - 1 limit is where the silhouette stops being
    // defined.
    const int k_max = std::min({options_.max_speakers, n - 1, std::max(t + 2, 6)});
    if (k_max < 2) {
      // Two embedded turns land here, since n - 1 is 1, and become one speaker even if the
      // threshold kept them apart.
      chosen.assign(rows.size(), 0);
    } else {
      // Starts below -1, the lowest silhouette there is. If no k is accepted, the labels from the
      // threshold cut stay in chosen.
      double best = -2.0;
      int best_k = t;
      for (int k = 2; k <= k_max; ++k) {
        try {
          auto l = tree.labels_for_count(k);
          const auto score = silhouette_score(distances, l);
          // More speakers must beat the last accepted score by a margin, so a near tie goes to the
          // smaller count.
          if (score && *score > best + STAGE_N_SIL_DELTA) {
            best = *score;
            best_k = k;
            chosen = std::move(l);
          }
        } catch (const std::exception& e) {
          logger()->debug("Stage N silhouette for k={} failed: {}", k, e.what());
        }
      }
      logger()->info("Stage N merge: threshold_k={}, silhouette picked k={} (sil={:.3f})", t, best_k, best);
    }
  }
  for (std::size_t j = 0; j < idx.size(); ++j)
    labels[idx[j]] = chosen[j];
  // Turns without an embedding take the label of the earliest turn that has one.
  for (std::size_t i = 0; i < embeddings.size(); ++i)
    if (!embeddings[i])
      labels[i] = chosen.front();
  return labels;
}

std::vector<DiarizedSegment> DiarizationLayer::diarize_full_audio_stage_n(std::span<const float> audio,
                                                                          int sample_rate) const {
  if (audio.size() < static_cast<std::size_t>(STAGE_N_MIN_SEG_FOR_EMB * sample_rate) || audio.empty())
    return {};
  if (!loaded_) {
    logger()->info("Stage N: diarization not loaded \u2014 returning []");
    return {};
  }
  if (sample_rate != SAMPLE_RATE) {
    logger()->warn("Stage N: expected 16000 Hz audio, got {} Hz \u2014 skipping (caller should resample)", sample_rate);
    return {};
  }
  SlidingActivity seg;
  try {
    seg = segmentation_->infer_sliding(audio, STAGE_N_SEG_STEP_SEC, options_.align_window_speakers);
  } catch (const std::exception& e) {
    logger()->warn("Stage N segmentation failed: {}", e.what());
    return {};
  }
  if (seg.activity.frames == 0)
    return {};
  const double fd = segmentation_->frame_duration();
  struct Raw {
    double start, end;
  };
  std::vector<Raw> raw;
  // Each column is scanned separately, so people talking at once give overlapping turns.
  for (std::size_t k = 0; k < seg.activity.columns; ++k) {
    std::size_t f = 0;
    while (f < seg.activity.frames) {
      if (seg.activity.at(f, k) <= STAGE_N_ACTIVITY_THRESH) {
        ++f;
        continue;
      }
      const std::size_t first = f;
      while (f < seg.activity.frames && seg.activity.at(f, k) > STAGE_N_ACTIVITY_THRESH)
        ++f;
      // times holds frame starts, so one frame duration is added to include the last active frame.
      raw.push_back({seg.times[first], seg.times[f - 1] + fd});
    }
  }
  // Turns were collected column by column. Start order is needed for the fallback label in
  // merge_turns and for numbering speakers as they first speak.
  std::stable_sort(raw.begin(), raw.end(), [](const Raw& a, const Raw& b) { return a.start < b.start; });
  logger()->info("Stage N: {} raw turns from segmentation", raw.size());
  if (raw.empty())
    return {};
  std::vector<std::optional<std::vector<float>>> embeddings(raw.size());
  // Shorter turns keep an empty embedding and still appear in the result with the fallback label.
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (raw[i].end - raw[i].start >= STAGE_N_MIN_SEG_FOR_EMB)
      embeddings[i] = extract_rms_normalized_embedding(audio, raw[i].start, raw[i].end);
  // Speaker identity comes from the clustering, not from the segmentation column a turn was found
  // in.
  const auto labels = renumber_by_first_appearance(merge_turns(embeddings));
  std::vector<DiarizedSegment> out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i)
    out.push_back({raw[i].start, raw[i].end, labels[i]});
  return out;
}

std::vector<int> DiarizationLayer::batch_recluster(std::vector<std::vector<float>> embeddings,
                                                   std::optional<int> n_speakers, int max_speakers) {
  const int n = static_cast<int>(embeddings.size());
  std::vector<int> zeros(embeddings.size(), 0);
  if (n < 2)
    return zeros;
  l2_normalize_rows(embeddings);
  const auto distances = cosine_distances(embeddings);
  const auto tree = Dendrogram::average_linkage(distances);
  if (n_speakers) {
    // At least one pair is always merged: a request for 5 speakers with 3 embeddings gives 2.
    const int k = std::max(1, std::min(*n_speakers, n - 1));
    if (k == 1)
      return zeros;
    return tree.labels_for_count(k);
  }
  double best = -2.0;
  // One speaker is the answer when no count passes the checks below.
  std::vector<int> best_labels = zeros;
  for (int k = 2; k <= std::min(max_speakers, n - 1); ++k) {
    auto labels = tree.labels_for_count(k);
    std::vector<int> sizes(static_cast<std::size_t>(k), 0);
    for (int l : labels)
      ++sizes[static_cast<std::size_t>(l)];
    // Skips a split that leaves an embedding alone, such as sizes 5, 4 and 1. With 3 embeddings no
    // split can pass, so they stay one speaker.
    if (*std::min_element(sizes.begin(), sizes.end()) < 2)
      continue;
    const auto score = silhouette_score(distances, labels);
    // After 0.500 at k = 2, a 0.505 at k = 3 is not enough, but 0.512 at k = 4 still wins because
    // the comparison is with the last accepted score.
    if (score && *score > best + 0.01) {
      best = *score;
      best_labels = std::move(labels);
    }
  }
  return best_labels;
}

DiarizeFullAudioFn DiarizationLayer::full_audio_function(std::shared_ptr<DiarizationLayer> layer) {
  // The captured shared pointer keeps the layer, and with it the models, alive while the function
  // is held.
  return [layer](std::span<const float> audio) { return layer->diarize_full_audio_stage_n(audio); };
}

ExtractEmbeddingFn DiarizationLayer::embedding_function(std::shared_ptr<DiarizationLayer> layer) {
  return [layer](std::span<const float> audio) -> std::optional<std::vector<float>> {
    if (!layer->is_loaded())
      return std::nullopt;
    // Calls the embedder directly, so unlike embed_only a model exception reaches the caller.
    return layer->primary_(rms_normalize(audio));
  };
}

// ---- raw-frame feed ----

void DiarizationLayer::reset_feed_locked() {
  const double pre = SEG_WINDOW_SEC - options_.step;
  // Silence fills all but one step of the first window, so a result is possible after one step of
  // real audio instead of a full window.
  buffer_.assign(static_cast<std::size_t>(std::lrint(pre * SAMPLE_RATE)), 0.0f);
  // The padding lies before time zero, which puts the first real sample at 0 s.
  stream_clock_ = -pre;
  first_window_done_ = false;
}

void DiarizationLayer::reset() {
  {
    // The mutexes are taken one after another and not nested, so no lock order has to be respected
    // here.
    std::lock_guard lock(queue_mutex_);
    queue_.clear();
  }
  timeline_.clear();
  {
    std::lock_guard lock(centroid_mutex_);
    // Centroids and counts share their indices and must be cleared under the same lock.
    centroids_.clear();
    counts_.clear();
  }
  std::lock_guard lock(buffer_mutex_);
  reset_feed_locked();
  logger()->debug("Diarization layer reset (pre-padded {:.1f}s for warmup)", SEG_WINDOW_SEC - options_.step);
}

void DiarizationLayer::feed_audio(std::span<const float> frame) {
  if (!loaded_)
    return;
  const std::size_t win = window_samples();
  const auto step = static_cast<std::size_t>(SAMPLE_RATE * options_.step);
  // Windows are collected here so that the queue lock is taken after the buffer lock has been
  // released.
  std::vector<Window> ready;
  {
    std::lock_guard lock(buffer_mutex_);
    buffer_.insert(buffer_.end(), frame.begin(), frame.end());
    if (!first_window_done_) {
      if (buffer_.size() >= win) {
        Window w{std::vector<float>(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(win)),
                 stream_clock_};
        // From here on the clock means the end of the latest window; before, it was the start of
        // the buffer. For a 10 s window and 0.5 s step it goes from -9.5 to 0.5, and the next
        // window starts at 0.5 - 10 + 0.5 = -9.
        stream_clock_ = w.start_sec + SEG_WINDOW_SEC;
        first_window_done_ = true;
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(std::min(step, buffer_.size())));
        ready.push_back(std::move(w));
      }
    } else {
      // A long frame can complete several windows at once. A step of zero samples would erase
      // nothing and loop forever, hence the second test.
      while (buffer_.size() >= win && step > 0) {
        Window w{std::vector<float>(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(win)),
                 stream_clock_ - SEG_WINDOW_SEC + options_.step};
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(step));
        stream_clock_ += options_.step;
        ready.push_back(std::move(w));
      }
    }
  }
  if (ready.empty())
    return;
  {
    std::lock_guard lock(queue_mutex_);
    for (auto& w : ready) {
      // When full, the new window is dropped and the waiting ones are kept. Each window carries
      // its own start time, so later ones are not shifted by the gap.
      if (queue_.size() >= QUEUE_CAPACITY) {
        logger()->warn("Diarization queue full, dropping window \u2014 inference cannot keep up with audio rate");
        continue;
      }
      queue_.push_back(std::move(w));
    }
  }
  queue_cv_.notify_one();
}

std::vector<double> DiarizationLayer::queued_window_starts() const {
  std::lock_guard lock(queue_mutex_);
  std::vector<double> out;
  for (const auto& w : queue_)
    out.push_back(w.start_sec);
  return out;
}

std::optional<int> DiarizationLayer::lookup_speaker(double start_sec, double end_sec) const {
  if (!loaded_)
    return std::nullopt;
  return timeline_.lookup(start_sec, end_sec);
}

void DiarizationLayer::stop_worker() {
  {
    std::lock_guard lock(queue_mutex_);
    // Set under the queue mutex so that the worker cannot miss it between testing its condition
    // and going to sleep.
    stop_ = true;
  }
  queue_cv_.notify_all();
  // False when loading failed and no thread was started, or after an earlier stop.
  if (worker_.joinable())
    worker_.join();
}

void DiarizationLayer::worker_loop() {
  // Linux accepts at most 15 characters for a thread name, which this one uses in full.
  pthread_setname_np(pthread_self(), "DiarizationWork");
  while (true) {
    Window w;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stop_ || !queue_.empty(); });
      // Tested before the queue, so windows still waiting at shutdown are abandoned.
      if (stop_)
        return;
      if (queue_.empty())
        continue;
      // The window is moved out and the lock released before inference, so feed_audio can go on
      // queueing meanwhile.
      w = std::move(queue_.front());
      queue_.pop_front();
    }
    // An exception leaving the thread function would end the process, so a failed window costs
    // just its own result.
    try {
      process_window(w);
    } catch (const std::exception& e) {
      logger()->debug("Diarization window error: {}", e.what());
    } catch (...) {
      logger()->debug("Diarization window error: unknown");
    }
  }
}

void DiarizationLayer::process_window(const Window& window) {
  const auto act = segmentation_->infer_per_speaker(window.samples);
  // Derives the frame length from the model output, so positions scale to whatever number of
  // frames it returns.
  const double fd = SEG_WINDOW_SEC / static_cast<double>(act.frames);
  for (std::size_t k = 0; k < act.columns; ++k) {
    // Each column is reduced to one span from its first to its last active frame; pauses in
    // between are included.
    long first = -1, last = -1;
    for (std::size_t f = 0; f < act.frames; ++f)
      if (act.at(f, k) > STAGE_N_ACTIVITY_THRESH) {
        if (first < 0)
          first = static_cast<long>(f);
        last = static_cast<long>(f);
      }
    if (first < 0)
      continue;
    const double start = first * fd, end = (last + 1) * fd;
    const auto a = static_cast<std::size_t>(start * SAMPLE_RATE);
    const auto b = std::min(window.samples.size(), static_cast<std::size_t>(end * SAMPLE_RATE));
    // Less than 1.5 s at 16 kHz is not embedded.
    if (b <= a || b - a < 24000)
      continue;
    auto e = primary_(std::span<const float>(window.samples).subspan(a, b - a));
    if (!e)
      continue;
    int speaker;
    {
      // Locked just for the assignment, after the embedding has been computed.
      std::lock_guard lock(centroid_mutex_);
      speaker = assign_speaker_locked(std::move(*e));
    }
    // Adding the window start turns window times into stream times. A speaker of -1 means the
    // table was full, and the span is left off the timeline.
    if (speaker >= 0)
      timeline_.add({window.start_sec + start, window.start_sec + end, speaker});
  }
}

}  // namespace delvanook
