/*
 * Enrols the unnamed speakers of one file session as voice prints and spreads their new names. It
 * reads the transcript, one JSON record per line, and the archives of embeddings, whose turn
 * numbers index those lines. Vectors are grouped by speaker, named speakers are left out, and the
 * rest go to the store. The names that come back go into the in-memory result, then into the
 * transcript on disk, and last into a notice. A failure while updating the result or the
 * transcript is logged and does not undo the enrolment.
 */
#include "app/files/auto_enroll.h"

#include <algorithm>
#include <exception>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/logging.h"
#include "common/turn_embeddings.h"
#include "core/diarization/voiceprint_store.h"
#include "core/files/file_transcriber.h"
#include "core/i18n/i18n.h"
#include "core/meeting/meeting_session.h"
#include "ui/voiceprints/correction_model.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("app"); }

// One engine per thread, seeded on that thread's first use, so sessions enrolled at the same time
// share no generator state and need no lock.
std::mt19937& random_engine() {
  static thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

// The unnamed speaker's material, one entry per embedding.
struct SpeakerGroup {
  int speaker_id = 0;
  // The four vectors run in parallel: entry n of each describes the same turn, and an absent
  // recording or text keeps its place as nullopt. Always append to all four together.
  std::vector<std::vector<float>> embeddings;
  std::vector<std::optional<std::string>> audio_paths;
  std::vector<double> durations;
  std::vector<std::optional<std::string>> texts;
};

// Reads the number as a double and cuts the fraction, so 2 and 2.0 both give 2. A missing key, a
// non-number such as "2" in quotes or a record that is no object gives nullopt.
std::optional<int> int_field(const nlohmann::json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return std::nullopt;
  return static_cast<int>(it->get<double>());
}

double number_field(const nlohmann::json& record, const char* key) {
  if (!record.is_object()) return 0.0;
  const auto it = record.find(key);
  return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

int enroll_session(VoicePrintStore& store, const fs::path& session_dir, FileTranscriptionResult* result,
                   const AutoEnrollOptions& options) {
  std::error_code ec;
  const fs::path transcript = session_dir / TRANSCRIPT_JSONL_NAME;
  if (!fs::is_regular_file(transcript, ec)) return 0;
  std::vector<fs::path> archives;
  for (const auto& entry : fs::directory_iterator(session_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("seg") && name.ends_with(".embeddings.npz")) archives.push_back(entry.path());
  }
  if (archives.empty()) return 0;
  // Directory order is unspecified; sorting makes the order in which speakers are first seen, and
  // so enrolled, repeatable.
  std::sort(archives.begin(), archives.end());

  // One record per line, blank and broken lines keeping their place in the numbering.
  std::vector<std::optional<nlohmann::json>> records;
  // Speaker ids that carry a name on at least one line; one named turn is enough to keep the whole
  // speaker out of enrolment.
  std::set<int> named;
  {
    std::istringstream lines(read_file(transcript));
    for (std::string line; std::getline(lines, line);) {
      std::optional<nlohmann::json> record;
      if (line.find_first_not_of(" \t\r") != std::string::npos) {
        auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_discarded()) record = std::move(parsed);
      }
      if (record && record->is_object()) {
        const auto name = record->find("speaker_name");
        // A named record without a numeric speaker_id is filed under -1.
        if (name != record->end() && name->is_string() && !name->get<std::string>().empty())
          named.insert(int_field(*record, "speaker_id").value_or(-1));
      }
      // Appended even when empty, because the position in this vector is the turn number the
      // archives refer to.
      records.push_back(std::move(record));
    }
  }

  std::vector<SpeakerGroup> groups;
  for (const auto& archive : archives) {
    const auto data = read_turn_embeddings(archive);
    if (!data.ok()) {
      // One unreadable archive costs its own vectors; the others are still used.
      log()->warn("auto-enroll: skipping {}: {}", archive.string(), data.message());
      continue;
    }
    for (std::size_t k = 0; k < data->indices.size(); ++k) {
      const auto turn = data->indices[k];
      const nlohmann::json* record = nullptr;
      // Turn numbers come from a file, so a negative one, one past the last line or one on a blank
      // line leaves the record null.
      if (turn >= 0 && static_cast<std::size_t>(turn) < records.size() && records[static_cast<std::size_t>(turn)])
        record = &*records[static_cast<std::size_t>(turn)];
      // Without a usable speaker_id the turn number serves as the speaker id.
      const int speaker = record ? int_field(*record, "speaker_id").value_or(static_cast<int>(turn))
                                 : static_cast<int>(turn);
      std::optional<std::string> audio_path, text;
      // With no result the iterator is just a placeholder; the test below checks the result first
      // and so does not compare it.
      const auto sample = result ? result->turn_samples.find(static_cast<int>(turn))
                                 : std::map<int, std::pair<std::string, std::string>>::const_iterator();
      if (result && sample != result->turn_samples.end()) {
        audio_path = sample->second.first;
        text = sample->second.second;
      } else if (record && record->is_object() && record->contains("text") && (*record)["text"].is_string()) {
        // Without a turn sample the text still comes from the transcript, but there is no
        // recording to attach.
        text = (*record)["text"].get<std::string>();
      }
      // A turn from 10.0 to 12.5 gives 2.5 s. A missing end counts as 0, and the negative
      // difference is then raised to 0.
      const double duration =
          record ? std::max(0.0, number_field(*record, "end_sec") - number_field(*record, "start_sec")) : 0.0;
      auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.speaker_id == speaker; });
      if (group == groups.end()) group = groups.insert(groups.end(), SpeakerGroup{speaker, {}, {}, {}, {}});
      group->embeddings.push_back(data->embeddings[k]);
      group->audio_paths.push_back(std::move(audio_path));
      group->durations.push_back(duration);
      group->texts.push_back(std::move(text));
    }
  }

  const std::string language = options.language ? options.language() : get_language();
  const bool russian = language == "ru" || language.empty();
  std::vector<UnknownSpeaker> unknown;
  for (auto& group : groups) {
    if (named.count(group.speaker_id) || group.embeddings.empty()) continue;
    const VoiceGender gender = result ? guess_speaker_gender(*result, group.speaker_id) : VoiceGender::unknown;
    // The vectors are moved out, so the group is empty afterwards and must not be read again.
    unknown.push_back(UnknownSpeaker{group.speaker_id, std::move(group.embeddings), std::move(group.audio_paths),
                                     std::move(group.durations), std::move(group.texts), gender});
  }
  // A given pick function makes the choice of names predictable; otherwise the thread's random
  // engine decides.
  const std::map<int, std::string> enrolled =
      options.pick ? enroll_unknown_speakers(store, unknown, russian, options.pick)
                   : enroll_unknown_speakers(store, unknown, russian, random_engine());
  // With nobody enrolled, the result and the transcript stay untouched and no notice appears.
  if (enrolled.empty()) return 0;

  if (result) {
    try {
      for (auto& turn : result->turns)
        if (const auto it = enrolled.find(turn.speaker_id); it != enrolled.end()) turn.speaker_name = it->second;
      for (const auto& [id, name] : enrolled) result->speaker_names[id] = name;
    } catch (const std::exception& e) {
      log()->warn("result-mutate after auto-enroll failed: {}", e.what());
    }
  }
  try {
    rewrite_transcript_with_names(session_dir, enrolled);
  } catch (const std::exception& e) {
    log()->warn("transcript rewrite after auto-enroll failed: {}", e.what());
  }
  if (options.notify)
    options.notify(fmt::format("Добавлено {} новых голосов (переименуйте через «Управление голосами»)", enrolled.size()));
  return static_cast<int>(enrolled.size());
}

}  // namespace

VoiceGender guess_speaker_gender(const FileTranscriptionResult& result, int speaker_id) {
  std::vector<double> pitches;
  // Turns without a pitch, or with a pitch of 0, carry no voiced sound and would distort the
  // guess.
  for (const auto& turn : result.turns)
    if (turn.speaker_id == speaker_id && turn.f0_hz && *turn.f0_hz > 0.0) pitches.push_back(*turn.f0_hz);
  const VoiceGender gender = guess_gender(pitches);
  if (gender != VoiceGender::unknown)
    log()->info("gender: spk={} over {} voiced turns -> {}", speaker_id, pitches.size(), voice_gender_name(gender));
  return gender;
}

int auto_enroll_unknowns(VoicePrintStore* store, const fs::path& session_dir, FileTranscriptionResult* result,
                         const AutoEnrollOptions& options) {
  if (!store) return 0;
  // Reading the transcript or enrolling may throw; the caller then gets 0 and a log line, and its
  // own work can go on.
  try {
    return enroll_session(*store, session_dir, result, options);
  } catch (const std::exception& e) {
    log()->error("auto_enroll_unknowns failed: {}", e.what());
    return 0;
  }
}

}  // namespace delvanook
