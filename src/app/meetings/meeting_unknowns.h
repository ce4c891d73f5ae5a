#pragma once

#include <filesystem>
#include <set>
#include <vector>

#include "core/diarization/unknown_speakers.h"

// The unknown speakers of a finished meeting, ready for automatic enrolment. A meeting's
// "transcript.jsonl" holds one segment per line and its archives number turns within their
// segment, so speakers are grouped by the meeting's global speaker ids, re-derived from the
// archives exactly as the final transcript and the correction dialog derive them.
//
// Thread-safety: pure apart from the files read.

namespace delvanook {

// The global ids "enrollment_candidates.json" lists; empty when the file is missing or unreadable.
std::set<int> read_enrollment_candidate_ids(const std::filesystem::path& session_dir);

// One entry per candidate global id that has embeddings, in ascending id: its vectors, the
// duration (end − start, never negative) and text of each vector's turn, no recordings.
// Empty when the session has no transcript, no archives or no candidates.
std::vector<UnknownSpeaker> meeting_unknown_speakers(const std::filesystem::path& session_dir);

}  // namespace delvanook
