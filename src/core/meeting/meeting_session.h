#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/status.h"

// The records a meeting leaves in its session directory, and their reader. Shared by the
// recorder (writer), the post-meeting dialog and the automatic enrolment (readers).

namespace delvanook {

inline constexpr int MEETING_SAMPLE_RATE = 16000;
inline constexpr const char* TRANSCRIPT_JSONL_NAME = "transcript.jsonl";
inline constexpr const char* TRANSCRIPT_FINAL_NAME = "transcript-final.md";
inline constexpr const char* ENROLLMENT_CANDIDATES_NAME = "enrollment_candidates.json";
inline constexpr const char* MEETING_SUMMARY_NAME = "meeting_summary.json";
inline constexpr const char* META_NAME = "meta.json";

// One speaker turn inside one segment.
struct MeetingTurn {
  // Seconds from the segment's start.
  double start_sec = 0.0;
  double end_sec = 0.0;
  // SELF_SPEAKER_ID for the microphone track of a dual-track meeting, else the segment-local number.
  int speaker_id = 0;
  std::string text;
  bool operator==(const MeetingTurn&) const = default;
};

// One processed segment.
struct SegmentEvent {
  int seg_index = 0;
  // The microphone WAV.
  std::string wav_path;
  // Wall-clock start in ISO 8601 UTC; empty if unknown.
  std::string started_at_iso;
  // Microphone samples / 16000.
  double duration_sec = 0.0;
  // Offset from the meeting start, in seconds of microphone audio.
  double seg_start_sec = 0.0;
  std::vector<MeetingTurn> turns;
  std::optional<std::string> raw_embeddings_path;
  std::optional<std::string> loop_wav_path;
  bool operator==(const SegmentEvent&) const = default;
};

// The line of "transcript.jsonl" for one segment (keys in file order).
nlohmann::ordered_json segment_event_to_json(const SegmentEvent& event);
// Parses one line; throws StatusError (invalid_argument) naming the field that is missing or
// of the wrong type.
SegmentEvent segment_event_from_json(const nlohmann::json& line);

// The segments of a session's "transcript.jsonl", sorted by index. A cut last line is skipped;
// lines that do not hold a segment are skipped with a warning; a segment index that appears
// twice keeps its first line. A missing file gives no segments.
std::vector<SegmentEvent> read_segment_events(const std::filesystem::path& session_dir);

// "seg{index:03d}" (at least three digits).
std::string segment_stem(int seg_index);

}  // namespace delvanook
