/*
 * Collects diarized segments under one mutex and answers which speaker dominates a time range.
 * Segments are kept in insertion order, which lookup() relies on to break ties; get_all() sorts a
 * copy and leaves the stored order alone. Overlapping or repeated segments are not merged, so each
 * one adds to its speaker's total.
 */
#include "core/diarization/speaker_timeline.h"

#include <algorithm>
#include <set>

namespace delvanook {

void SpeakerTimeline::add(const DiarizedSegment& segment) {
  std::lock_guard lock(mutex_);
  segments_.push_back(segment);
}

void SpeakerTimeline::add_batch(const std::vector<DiarizedSegment>& segments) {
  std::lock_guard lock(mutex_);
  segments_.insert(segments_.end(), segments.begin(), segments.end());
}

std::optional<int> SpeakerTimeline::lookup(double start_sec, double end_sec) const {
  std::lock_guard lock(mutex_);
  if (start_sec >= end_sec || segments_.empty())
    return std::nullopt;
  // (speaker, total overlap) in order of first contribution.
  std::vector<std::pair<int, double>> totals;
  for (const auto& s : segments_) {
    // Segments that only touch the range give 0 and are skipped: for a range of 2 to 5, a segment
    // from 4 to 9 contributes 1 second.
    const double overlap = std::max(0.0, std::min(end_sec, s.end_sec) - std::max(start_sec, s.start_sec));
    if (overlap <= 0.0)
      continue;
    auto it = std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return t.first == s.speaker_id; });
    if (it == totals.end())
      totals.emplace_back(s.speaker_id, overlap);
    else
      it->second += overlap;
  }
  if (totals.empty())
    return std::nullopt;
  auto best = totals.begin();
  // The strict comparison leaves a tie with the speaker entered first.
  for (auto it = totals.begin(); it != totals.end(); ++it)
    if (it->second > best->second)
      best = it;
  return best->first;
}

int SpeakerTimeline::get_speaker_count() const {
  std::lock_guard lock(mutex_);
  std::set<int> ids;
  // The set counts distinct ids, however many segments each speaker has.
  for (const auto& s : segments_)
    ids.insert(s.speaker_id);
  return static_cast<int>(ids.size());
}

void SpeakerTimeline::clear() {
  std::lock_guard lock(mutex_);
  segments_.clear();
}

std::vector<DiarizedSegment> SpeakerTimeline::get_all() const {
  std::lock_guard lock(mutex_);
  auto out = segments_;
  std::stable_sort(out.begin(), out.end(),
                   [](const DiarizedSegment& a, const DiarizedSegment& b) { return a.start_sec < b.start_sec; });
  return out;
}

}  // namespace delvanook
