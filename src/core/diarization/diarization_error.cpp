/*
 * Scores hypothesis turns against reference turns by painting both onto 10 ms frames, one column
 * per speaker. Frames near a reference boundary are masked out first. The remaining ones add to
 * the missed, false alarm and provisional confusion times and to a table of shared time per
 * speaker pair. A search over speaker mappings then finds the largest matched time, which is taken
 * off the confusion.
 */
#include "core/diarization/diarization_error.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace delvanook {

namespace {

constexpr double STEP = 0.01;

// Rounds to the nearest frame so that a quotient just below a whole number does not lose one.
// Negative times, such as a collar reaching before the start, become frame 0.
std::size_t to_frame(double t) { return static_cast<std::size_t>(std::max(0.0, std::lrint(t / STEP) * 1.0)); }

// Speaker indices 0..n-1 for the distinct ids of `turns`.
std::map<int, std::size_t> index_speakers(const std::vector<DiarizedSegment>& turns) {
  std::map<int, std::size_t> out;
  for (const auto& t : turns)
    out.emplace(t.speaker_id, out.size());
  return out;
}

}  // namespace

DiarizationErrorRate diarization_error_rate(const std::vector<DiarizedSegment>& reference,
                                            const std::vector<DiarizedSegment>& hypothesis, double collar) {
  const auto ref_ids = index_speakers(reference);
  const auto hyp_ids = index_speakers(hypothesis);
  const std::size_t nr = ref_ids.size(), nh = hyp_ids.size();
  // The mapping table has one entry per subset of reference speakers, so 12 speakers already need
  // 4096.
  if (nr > 12)
    throw std::invalid_argument("too many reference speakers to map");
  double end = 0.0;
  for (const auto& t : reference)
    end = std::max(end, t.end_sec);
  for (const auto& t : hypothesis)
    end = std::max(end, t.end_sec);
  const std::size_t frames = to_frame(end) + 1;
  std::vector<unsigned char> ref(frames * std::max<std::size_t>(nr, 1), 0), hyp(frames * std::max<std::size_t>(nh, 1), 0);
  std::vector<unsigned char> scored(frames, 1);
  for (const auto& t : reference) {
    const auto k = ref_ids.at(t.speaker_id);
    for (std::size_t f = to_frame(t.start_sec); f < to_frame(t.end_sec) && f < frames; ++f)
      ref[f * nr + k] = 1;
    // The collar masks the frame for all speakers. With 0.25 s, a boundary at 2.0 s removes frames
    // 175 to 224.
    for (double b : {t.start_sec, t.end_sec})
      for (std::size_t f = to_frame(b - collar); f < to_frame(b + collar) && f < frames; ++f)
        scored[f] = 0;
  }
  for (const auto& t : hypothesis) {
    const auto k = hyp_ids.at(t.speaker_id);
    for (std::size_t f = to_frame(t.start_sec); f < to_frame(t.end_sec) && f < frames; ++f)
      hyp[f * nh + k] = 1;
  }
  // Co-occurrence of reference and hypothesis speakers over the scored frames.
  std::vector<double> co(nr * std::max<std::size_t>(nh, 1), 0.0);
  DiarizationErrorRate out;
  for (std::size_t f = 0; f < frames; ++f) {
    if (!scored[f])
      continue;
    int r = 0, h = 0;
    for (std::size_t i = 0; i < nr; ++i)
      r += ref[f * nr + i];
    for (std::size_t j = 0; j < nh; ++j)
      h += hyp[f * nh + j];
    out.total += r * STEP;
    // With two reference speakers and one hypothesis speaker, one frame of time is missed and one
    // is confusion until matched.
    out.missed += std::max(0, r - h) * STEP;
    out.false_alarm += std::max(0, h - r) * STEP;
    out.confusion += std::min(r, h) * STEP;  // matched time is subtracted below
    for (std::size_t i = 0; i < nr; ++i)
      if (ref[f * nr + i])
        for (std::size_t j = 0; j < nh; ++j)
          if (hyp[f * nh + j])
            co[i * nh + j] += STEP;
  }
  // Best one-to-one mapping: over hypothesis speakers, a set of reference speakers taken.
  std::vector<double> best(std::size_t{1} << nr, -1.0);
  best[0] = 0.0;
  for (std::size_t j = 0; j < nh; ++j) {
    // Starting from a copy lets hypothesis speaker j stay unmapped, and reading from best keeps j
    // from taking two reference speakers.
    auto next = best;
    for (std::size_t mask = 0; mask < best.size(); ++mask) {
      if (best[mask] < 0)
        continue;
      for (std::size_t i = 0; i < nr; ++i)
        if (!(mask & (std::size_t{1} << i)))
          next[mask | (std::size_t{1} << i)] =
              std::max(next[mask | (std::size_t{1} << i)], best[mask] + co[i * nh + j]);
    }
    best = std::move(next);
  }
  out.confusion -= *std::max_element(best.begin(), best.end());
  // Summing many small steps can leave a tiny negative remainder.
  out.confusion = std::max(0.0, out.confusion);
  return out;
}

}  // namespace delvanook
