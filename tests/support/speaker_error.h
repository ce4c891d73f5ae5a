#pragma once

// Speaker error of a diarized transcript against reference turns: the share of reference speech
// (10 ms frames) whose hypothesis speaker, under the best one-to-one mapping of speaker labels,
// is not the reference speaker (missed speech counts as an error; speech given to silence
// between reference turns does not).

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <vector>

namespace delvanook::test {

struct SpeakerSpan {
  double start_sec;
  double end_sec;
  int speaker;
};

inline double speaker_error_rate(const std::vector<SpeakerSpan>& reference, const std::vector<SpeakerSpan>& hypothesis) {
  constexpr double FRAME = 0.01;
  std::vector<int> ref_ids, hyp_ids;
  for (const auto& s : reference)
    if (std::find(ref_ids.begin(), ref_ids.end(), s.speaker) == ref_ids.end()) ref_ids.push_back(s.speaker);
  for (const auto& s : hypothesis)
    if (std::find(hyp_ids.begin(), hyp_ids.end(), s.speaker) == hyp_ids.end()) hyp_ids.push_back(s.speaker);
  // (reference speaker, hypothesis speaker or -1000 for none) per reference speech frame.
  std::vector<std::pair<int, int>> frames;
  for (const auto& r : reference)
    for (double t = r.start_sec + FRAME / 2; t < r.end_sec; t += FRAME) {
      int who = -1000;
      for (const auto& h : hypothesis)
        if (h.start_sec <= t && t < h.end_sec) who = h.speaker;
      frames.emplace_back(r.speaker, who);
    }
  if (frames.empty()) return 0.0;
  // Best mapping: try every assignment of hypothesis labels to reference labels (few speakers).
  std::vector<int> order(hyp_ids.size());
  std::iota(order.begin(), order.end(), 0);
  std::size_t best = frames.size();
  std::sort(order.begin(), order.end());
  do {
    std::map<int, int> mapping;
    for (std::size_t i = 0; i < order.size() && i < ref_ids.size(); ++i) mapping[hyp_ids[static_cast<std::size_t>(order[i])]] = ref_ids[i];
    std::size_t errors = 0;
    for (const auto& [ref, hyp] : frames) {
      const auto it = mapping.find(hyp);
      errors += it == mapping.end() || it->second != ref;
    }
    best = std::min(best, errors);
  } while (std::next_permutation(order.begin(), order.end()));
  return static_cast<double>(best) / static_cast<double>(frames.size());
}

}  // namespace delvanook::test
