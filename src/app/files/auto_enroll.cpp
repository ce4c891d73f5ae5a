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

constexpr std::string_view RU_MALE[] = {"Алексей", "Артём",  "Виктор",   "Григорий", "Даниил", "Денис",
                                        "Дмитрий", "Евгений", "Иван",     "Игорь",    "Кирилл", "Максим",
                                        "Михаил",  "Никита", "Николай",  "Олег",     "Павел",  "Пётр",
                                        "Роман",   "Сергей", "Тимофей",  "Ярослав"};
constexpr std::string_view RU_FEMALE[] = {"Анна",    "Дарья",    "Екатерина", "Елена", "Ирина",
                                          "Ксения",  "Мария",    "Наталья",   "Ольга", "Светлана",
                                          "София",   "Татьяна",  "Юлия"};
constexpr std::string_view EN_MALE[] = {"Alex",    "Andrew",  "Ben",     "Chris",   "Daniel",   "David",   "Eric",
                                        "George",  "Henry",   "Jack",    "James",   "Jason",    "John",    "Kevin",
                                        "Lucas",   "Mark",    "Matthew", "Michael", "Nathan",   "Nicholas", "Patrick",
                                        "Paul",    "Peter",   "Robert",  "Stephen", "Thomas",   "William"};
constexpr std::string_view EN_FEMALE[] = {"Anna",   "Catherine", "Diana",  "Emily", "Emma",  "Hannah", "Isabella",
                                          "Jane",   "Jennifer",  "Julia",  "Laura", "Lily",  "Mary",   "Megan",
                                          "Olivia", "Rachel",    "Sarah",  "Sophia", "Victoria"};

std::shared_ptr<spdlog::logger> log() { return get_logger("app"); }

// A name as Python's repr() writes a string: single quotes unless only double quotes avoid
// escaping.
std::string quoted(const std::string& s) {
  const char q = s.find('\'') != std::string::npos && s.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, q);
  for (const char c : s) {
    if (c == '\\' || c == q) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(q);
  return out;
}

std::size_t random_index(std::size_t n) {
  static thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

// The unnamed speaker's material, one entry per embedding.
struct SpeakerGroup {
  int speaker_id = 0;
  std::vector<std::vector<float>> embeddings;
  std::vector<std::optional<std::string>> audio_paths;
  std::vector<double> durations;
  std::vector<std::optional<std::string>> texts;
};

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
  std::sort(archives.begin(), archives.end());

  // One record per line, blank and broken lines keeping their place in the numbering.
  std::vector<std::optional<nlohmann::json>> records;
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
        if (name != record->end() && name->is_string() && !name->get<std::string>().empty())
          named.insert(int_field(*record, "speaker_id").value_or(-1));
      }
      records.push_back(std::move(record));
    }
  }

  std::vector<SpeakerGroup> groups;
  for (const auto& archive : archives) {
    const auto data = read_turn_embeddings(archive);
    if (!data.ok()) {
      log()->warn("auto-enroll: skipping {}: {}", archive.string(), data.message());
      continue;
    }
    for (std::size_t k = 0; k < data->indices.size(); ++k) {
      const auto turn = data->indices[k];
      const nlohmann::json* record = nullptr;
      if (turn >= 0 && static_cast<std::size_t>(turn) < records.size() && records[static_cast<std::size_t>(turn)])
        record = &*records[static_cast<std::size_t>(turn)];
      const int speaker = record ? int_field(*record, "speaker_id").value_or(static_cast<int>(turn))
                                 : static_cast<int>(turn);
      std::optional<std::string> audio_path, text;
      const auto sample = result ? result->turn_samples.find(static_cast<int>(turn))
                                 : std::map<int, std::pair<std::string, std::string>>::const_iterator();
      if (result && sample != result->turn_samples.end()) {
        audio_path = sample->second.first;
        text = sample->second.second;
      } else if (record && record->is_object() && record->contains("text") && (*record)["text"].is_string()) {
        text = (*record)["text"].get<std::string>();
      }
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

  const auto speakers = store.list_speakers();
  if (!speakers.ok()) throw StatusError(speakers.message(), speakers.kind());
  std::set<std::string> taken;
  for (const auto& s : *speakers) taken.insert(s.name);
  const std::string language = options.language ? options.language() : get_language();
  const bool russian = language == "ru" || language.empty();
  const auto pick = options.pick ? options.pick : std::function<std::size_t(std::size_t)>(random_index);

  std::map<int, std::string> enrolled;
  for (const auto& group : groups) {
    if (named.count(group.speaker_id) || group.embeddings.empty()) continue;
    try {
      const std::optional<VoiceGender> gender = result ? guess_speaker_gender(*result, group.speaker_id) : std::nullopt;
      const std::string name = choose_speaker_name(russian, gender, taken, pick);
      const auto speaker = store.enroll(name, group.embeddings, group.audio_paths, group.durations,
                                        DEFAULT_MATCH_THRESHOLD, group.texts);
      if (!speaker.ok()) throw StatusError(speaker.message(), speaker.kind());
      enrolled[group.speaker_id] = speaker->name;
      const auto with_audio = std::count_if(group.audio_paths.begin(), group.audio_paths.end(),
                                            [](const auto& p) { return p.has_value(); });
      log()->info("auto-enrolled unknown speaker {} as {} (gender={}, {} embeddings, {} w/ audio)", group.speaker_id,
                  quoted(speaker->name), gender ? std::string(to_string(*gender)) : std::string("None"),
                  group.embeddings.size(), with_audio);
    } catch (const std::exception& e) {
      log()->warn("auto-enroll failed for spk={}: {}", group.speaker_id, e.what());
    }
  }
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

std::string_view to_string(VoiceGender gender) { return gender == VoiceGender::male ? "male" : "female"; }

std::span<const std::string_view> speaker_name_pool(bool russian, VoiceGender gender) {
  if (russian) return gender == VoiceGender::male ? std::span<const std::string_view>(RU_MALE) : RU_FEMALE;
  return gender == VoiceGender::male ? std::span<const std::string_view>(EN_MALE) : EN_FEMALE;
}

std::optional<VoiceGender> guess_speaker_gender(const FileTranscriptionResult& result, int speaker_id) {
  std::vector<double> pitches;
  for (const auto& turn : result.turns)
    if (turn.speaker_id == speaker_id && turn.f0_hz && *turn.f0_hz > 0.0) pitches.push_back(*turn.f0_hz);
  if (pitches.empty()) return std::nullopt;
  std::sort(pitches.begin(), pitches.end());
  const std::size_t n = pitches.size();
  const double median = n % 2 ? pitches[n / 2] : (pitches[n / 2 - 1] + pitches[n / 2]) / 2.0;
  const VoiceGender gender = median < GENDER_PITCH_THRESHOLD_HZ ? VoiceGender::male : VoiceGender::female;
  log()->info("gender: spk={} median F0={:.1f} Hz over {} voiced turns -> {}", speaker_id, median, n,
              to_string(gender));
  return gender;
}

std::string choose_speaker_name(bool russian, std::optional<VoiceGender> gender, std::set<std::string>& taken,
                                const std::function<std::size_t(std::size_t)>& pick) {
  std::vector<std::string_view> pool;
  for (const VoiceGender g : {VoiceGender::male, VoiceGender::female}) {
    if (gender && *gender != g) continue;
    for (const auto name : speaker_name_pool(russian, g)) pool.push_back(name);
  }
  std::vector<std::string_view> free;
  for (const auto name : pool)
    if (!taken.count(std::string(name))) free.push_back(name);
  std::string chosen;
  if (!free.empty()) {
    const std::size_t i = pick ? pick(free.size()) : random_index(free.size());
    chosen = std::string(free[std::min(i, free.size() - 1)]);
  } else {
    for (int n = 1;; ++n) {
      chosen = fmt::format("{} {}", russian ? "Гость" : "Guest", n);
      if (!taken.count(chosen)) break;
    }
  }
  taken.insert(chosen);
  return chosen;
}

int auto_enroll_unknowns(VoicePrintStore* store, const fs::path& session_dir, FileTranscriptionResult* result,
                         const AutoEnrollOptions& options) {
  if (!store) return 0;
  try {
    return enroll_session(*store, session_dir, result, options);
  } catch (const std::exception& e) {
    log()->error("auto_enroll_unknowns failed: {}", e.what());
    return 0;
  }
}

}  // namespace delvanook
