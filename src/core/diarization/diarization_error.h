#pragma once

#include <vector>

#include "core/audio/chunk_diarizer.h"

// Diarization error rate of hypothesis speaker turns against reference turns, with the usual
// forgiveness collar around reference boundaries and the best one-to-one speaker mapping.
// Thread-safety: pure function.

namespace delvanook {

struct DiarizationErrorRate {
  // Reference speech time scored (seconds, counted once per speaker).
  double total = 0.0;
  double missed = 0.0;
  double false_alarm = 0.0;
  double confusion = 0.0;
  // (missed + false alarm + confusion) / total; 0 when there is no reference speech.
  double rate() const { return total > 0.0 ? (missed + false_alarm + confusion) / total : 0.0; }
};

// Scores on a 10 ms grid; time within `collar` seconds of any reference turn start or end is
// not scored. Speaker numbers of the two sides need not match: the mapping that maximises the
// matched time is used (at most 12 reference speakers).
DiarizationErrorRate diarization_error_rate(const std::vector<DiarizedSegment>& reference,
                                            const std::vector<DiarizedSegment>& hypothesis, double collar = 0.25);

}  // namespace delvanook
