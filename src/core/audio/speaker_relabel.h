#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/audio/chunk_diarizer.h"
#include "core/audio/streaming_pipeline.h"
#include "core/values/recognition_values.h"

// The speaker-labelled text of a finished dictation: diarize the whole recording and
// re-recognise every speaker turn, or relabel the live chunk texts by the turns, or re-cluster
// the chunk embeddings. Lines read "[Speaker n]: text".
// Thread-safety: free functions; the diarizer and recogniser must tolerate the calling thread.

namespace delvanook {

class Recognizer;

// Turns of one speaker less than this far apart are merged before re-recognition, seconds.
inline constexpr double TURN_MERGE_GAP_SEC = 0.4;
// Shorter merged turns are not re-recognised, seconds.
inline constexpr double MIN_TURN_SEC = 0.3;
inline constexpr double MIN_TURN_LANG_CONFIDENCE = 0.5;
inline constexpr double MIN_TURN_LOGPROB = -0.9;

// Brings the 99th-percentile level towards 0.4 (gain at most 16, peak at most 0.95); quiet,
// silent or already fitting audio comes back unchanged.
std::vector<float> preamplify(std::span<const float> audio);

// Sorted by start; a turn of the previous merged turn's speaker starting at most 0.4 s after
// its end extends it.
std::vector<DiarizedSegment> merge_adjacent_turns(std::vector<DiarizedSegment> turns);

// Consecutive texts of one label form a line "[Speaker {label+1}]: texts"; lines joined by "\n".
std::string render_speaker_lines(const std::vector<std::string>& texts, const std::vector<int>& labels);

// Diarize `audio`, re-recognise every merged turn; absent when nothing usable results.
std::optional<std::string> retranscribe_speaker_turns(std::span<const float> audio, ChunkDiarizer& diarizer,
                                                      Recognizer& recognizer, LanguageMode mode);
// Diarize `audio` and label each record by the turn holding its midpoint.
std::optional<std::string> relabel_chunk_records(const std::vector<ChunkRecord>& records, std::span<const float> audio,
                                                 ChunkDiarizer& diarizer);
// Re-cluster the records' embeddings.
std::optional<std::string> recluster_chunk_records(const std::vector<ChunkRecord>& records, ChunkDiarizer& diarizer);

// The three strategies in order, for records with non-blank text.
std::optional<std::string> speaker_labelled_text(const std::vector<ChunkRecord>& records, std::span<const float> audio,
                                                 ChunkDiarizer& diarizer, Recognizer* recognizer, LanguageMode mode,
                                                 bool retranscribe);

}  // namespace delvanook
