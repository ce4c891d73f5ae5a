/*
 * Joins three records of a session directory: the candidate ids, the embedding clusters grouped by
 * speaker id, and the segment events that hold turn times and texts. The candidate ids are read
 * first and act as a filter, so a session without them costs no further reading. Each cluster that
 * passes becomes one UnknownSpeaker with an entry per embedding.
 */
#include "app/meetings/meeting_unknowns.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/logging.h"
#include "core/meeting/meeting_session.h"
#include "ui/voiceprints/correction_model.h"

namespace delvanook {

namespace fs = std::filesystem;

std::set<int> read_enrollment_candidate_ids(const fs::path& session_dir) {
  std::set<int> ids;
  const fs::path path = session_dir / ENROLLMENT_CANDIDATES_NAME;
  if (!fs::exists(path)) return ids;
  try {
    const auto j = nlohmann::json::parse(read_file(path));
    if (!j.is_object() || !j.contains("candidates") || !j["candidates"].is_array()) return ids;
    // A malformed entry is skipped alone, so its neighbours still count, and the set folds
    // repeated ids into one.
    for (const auto& c : j["candidates"])
      if (c.is_object() && c.contains("global_id") && c["global_id"].is_number_integer())
        ids.insert(c["global_id"].get<int>());
  } catch (const std::exception& e) {
    get_logger("app")->warn("enrolment candidates unreadable in {}: {}", session_dir.string(), e.what());
  }
  return ids;
}

std::vector<UnknownSpeaker> meeting_unknown_speakers(const fs::path& session_dir) {
  std::vector<UnknownSpeaker> out;
  const std::set<int> candidates = read_enrollment_candidate_ids(session_dir);
  if (candidates.empty()) return out;
  const auto clusters = load_meeting_clusters(session_dir);
  if (clusters.empty()) return out;
  std::map<int, SegmentEvent> segments;
  // emplace keeps the first event when a segment index repeats.
  for (auto& ev : read_segment_events(session_dir)) segments.emplace(ev.seg_index, std::move(ev));
  for (const auto& [id, cluster] : clusters) {
    if (!candidates.contains(id)) continue;
    UnknownSpeaker speaker;
    speaker.speaker = id;
    for (std::size_t i = 0; i < cluster.embeddings.size(); ++i) {
      const auto [seg, pos] = cluster.keys[i];
      double duration = 0.0;
      std::optional<std::string> text;
      const auto it = segments.find(seg);
      // A key that matches no segment or turn still keeps its vector, with duration 0 and no text.
      if (it != segments.end() && pos >= 0 && static_cast<std::size_t>(pos) < it->second.turns.size()) {
        const MeetingTurn& turn = it->second.turns[static_cast<std::size_t>(pos)];
        duration = std::max(0.0, turn.end_sec - turn.start_sec);
        if (!turn.text.empty()) text = turn.text;
      }
      // All four lists must grow on each pass, or position i no longer means the same turn in
      // each.
      speaker.embeddings.push_back(cluster.embeddings[i]);
      speaker.audio_paths.emplace_back(std::nullopt);
      speaker.durations_sec.push_back(duration);
      speaker.texts.push_back(std::move(text));
    }
    out.push_back(std::move(speaker));
  }
  return out;
}

}  // namespace delvanook
