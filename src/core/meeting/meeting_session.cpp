/*
 * Turns processed segments into JSON records and back, and loads a session's transcript from disk.
 * Reading is strict within a record and lenient across the file: the typed getters throw at the
 * first bad field, and read_segment_events catches that per line, so a broken record costs only
 * itself. Writer and parser spell the same keys separately, so a renamed key has to change in
 * both.
 */
#include "core/meeting/meeting_session.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/jsonl_file.h"
#include "common/logging.h"

namespace delvanook {
namespace {

StatusError bad_field(const char* key) {
  return StatusError(fmt::format("segment record: \"{}\" missing or of the wrong type", key), ErrorKind::invalid_argument);
}

// The reference points into obj and is valid only while obj lives. A key holding null counts as
// present here; the callers' type checks reject it.
const nlohmann::json& field(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) throw bad_field(key);
  return *it;
}

double number(const nlohmann::json& obj, const char* key) {
  const auto& v = field(obj, key);
  if (!v.is_number()) throw bad_field(key);
  return v.get<double>();
}

// A float such as 3.0 is refused, unlike in number(), which takes integers too. The range is
// tested before narrowing to int: 1000000 passes, 1000001 throws.
int integer(const nlohmann::json& obj, const char* key) {
  const auto& v = field(obj, key);
  if (!v.is_number_integer()) throw bad_field(key);
  const auto x = v.get<long long>();
  if (x < -1'000'000 || x > 1'000'000) throw bad_field(key);
  return static_cast<int>(x);
}

std::string text(const nlohmann::json& obj, const char* key) {
  const auto& v = field(obj, key);
  if (!v.is_string()) throw bad_field(key);
  return v.get<std::string>();
}

// Absent and null both mean no value, matching what nullable() writes; any other non-string still
// throws.
std::optional<std::string> optional_text(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw bad_field(key);
  return it->get<std::string>();
}

nlohmann::ordered_json nullable(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Index 7 gives "seg007" and 1000 gives "seg1000", which sorts before "seg999" by name, so order
// segments by index.
std::string segment_stem(int seg_index) { return fmt::format("seg{:03d}", seg_index); }

nlohmann::ordered_json segment_event_to_json(const SegmentEvent& e) {
  nlohmann::ordered_json turns = nlohmann::ordered_json::array();
  for (const auto& t : e.turns)
    turns.push_back({{"start_sec", t.start_sec}, {"end_sec", t.end_sec}, {"speaker_id", t.speaker_id}, {"text", t.text}});
  nlohmann::ordered_json j;
  j["seg_index"] = e.seg_index;
  j["wav_path"] = e.wav_path;
  j["started_at_iso"] = e.started_at_iso;
  j["duration_sec"] = e.duration_sec;
  j["seg_start_sec"] = e.seg_start_sec;
  j["turns"] = std::move(turns);
  j["raw_embeddings_path"] = nullable(e.raw_embeddings_path);
  j["loop_wav_path"] = nullable(e.loop_wav_path);
  return j;
}

SegmentEvent segment_event_from_json(const nlohmann::json& line) {
  if (!line.is_object()) throw StatusError("segment record is not an object", ErrorKind::invalid_argument);
  SegmentEvent e;
  e.seg_index = integer(line, "seg_index");
  // integer() lets negatives through, so the index needs its own check; a negative speaker_id is
  // accepted.
  if (e.seg_index < 0) throw bad_field("seg_index");
  e.wav_path = text(line, "wav_path");
  e.started_at_iso = text(line, "started_at_iso");
  e.duration_sec = number(line, "duration_sec");
  e.seg_start_sec = number(line, "seg_start_sec");
  const auto& turns = field(line, "turns");
  if (!turns.is_array()) throw bad_field("turns");
  for (const auto& t : turns) {
    if (!t.is_object()) throw bad_field("turns");
    // The values fill MeetingTurn by position, so their order must follow its field declarations.
    e.turns.push_back({number(t, "start_sec"), number(t, "end_sec"), integer(t, "speaker_id"), text(t, "text")});
  }
  e.raw_embeddings_path = optional_text(line, "raw_embeddings_path");
  e.loop_wav_path = optional_text(line, "loop_wav_path");
  return e;
}

std::vector<SegmentEvent> read_segment_events(const std::filesystem::path& session_dir) {
  std::vector<SegmentEvent> out;
  std::set<int> seen;
  for (const auto& line : read_jsonl(session_dir / TRANSCRIPT_JSONL_NAME, "meeting")) {
    try {
      SegmentEvent e = segment_event_from_json(line);
      // The index is recorded only after the whole line parsed, so a malformed line does not block
      // a later good one with the same index.
      if (seen.insert(e.seg_index).second) out.push_back(std::move(e));
    } catch (const std::exception& err) {
      get_logger("meeting")->warn("{}: skipping a line: {}", (session_dir / TRANSCRIPT_JSONL_NAME).string(), err.what());
    }
  }
  // Lines with indices 2, 0, 2 come out as 0, 2.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.seg_index < b.seg_index; });
  return out;
}

}  // namespace delvanook
