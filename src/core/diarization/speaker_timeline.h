#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "core/audio/chunk_diarizer.h"

namespace delvanook {

// Speaker segments found by the raw-frame feed, in insertion order.
// Thread-safety: every method takes the timeline's own mutex.
class SpeakerTimeline {
 public:
  void add(const DiarizedSegment& segment);
  void add_batch(const std::vector<DiarizedSegment>& segments);
  // The speaker with the most overlap with [start, end), ties to the first contributor; absent
  // when start >= end or nothing overlaps.
  std::optional<int> lookup(double start_sec, double end_sec) const;
  int get_speaker_count() const;
  void clear();
  // A copy sorted by start (stable).
  std::vector<DiarizedSegment> get_all() const;

 private:
  mutable std::mutex mutex_;
  std::vector<DiarizedSegment> segments_;
};

}  // namespace delvanook
