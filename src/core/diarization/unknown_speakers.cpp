/*
 * Stores the voices of a session that the voice-print store does not recognise, each under a
 * made-up first name. enroll_unknown_speakers reads the names in use once, then takes the speakers
 * in order: it compares their centroid with the store, draws a free name from the pool for the
 * language and gender, and enrols the vectors. The set of taken names is carried from one speaker
 * to the next, so one call cannot give a name twice. Randomness enters through a pick callback
 * alone, which makes the choice repeatable when the caller supplies its own.
 */
#include "core/diarization/unknown_speakers.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "common/logging.h"
#include "core/diarization/voiceprint_store.h"

namespace delvanook {

namespace {

// The size in each pool's type must equal the number of names listed: a larger one leaves null
// pointers at the end, and a std::string cannot be built from those.
constexpr std::array<const char*, 22> RU_MALE = {
    "Алексей", "Артём",  "Виктор", "Григорий", "Даниил", "Денис",  "Дмитрий", "Евгений",
    "Иван",    "Игорь",  "Кирилл", "Максим",   "Михаил", "Никита", "Николай", "Олег",
    "Павел",   "Пётр",   "Роман",  "Сергей",   "Тимофей", "Ярослав"};
constexpr std::array<const char*, 13> RU_FEMALE = {"Анна",    "Дарья",    "Екатерина", "Елена", "Ирина",
                                                    "Ксения",  "Мария",    "Наталья",   "Ольга", "Светлана",
                                                    "София",   "Татьяна",  "Юлия"};
constexpr std::array<const char*, 27> EN_MALE = {
    "Alex",  "Andrew", "Ben",     "Chris",   "Daniel", "David",   "Eric",    "George",   "Henry",
    "Jack",  "James",  "Jason",   "John",    "Kevin",  "Lucas",   "Mark",    "Matthew",  "Michael",
    "Nathan", "Nicholas", "Patrick", "Paul", "Peter",  "Robert",  "Stephen", "Thomas",   "William"};
constexpr std::array<const char*, 19> EN_FEMALE = {"Anna",   "Catherine", "Diana", "Emily",  "Emma",
                                                    "Hannah", "Isabella",  "Jane",  "Jennifer", "Julia",
                                                    "Laura",  "Lily",      "Mary",  "Megan",  "Olivia",
                                                    "Rachel", "Sarah",     "Sophia", "Victoria"};

// Male then female, for a voice of unknown gender.
template <std::size_t M, std::size_t F>
constexpr std::array<const char*, M + F> joined(const std::array<const char*, M>& m,
                                                const std::array<const char*, F>& f) {
  // The male names keep their indexes and the female ones follow: in the Russian list of 35, index
  // 22 is the first female name.
  std::array<const char*, M + F> out{};
  for (std::size_t i = 0; i < M; ++i) out[i] = m[i];
  for (std::size_t i = 0; i < F; ++i) out[M + i] = f[i];
  return out;
}
constexpr auto RU_ALL = joined(RU_MALE, RU_FEMALE);
constexpr auto EN_ALL = joined(EN_MALE, EN_FEMALE);

// The name of an enrolled voice the vectors' centroid matches (by that voice's own threshold).
std::optional<std::string> already_enrolled(VoicePrintStore& store, const std::vector<std::vector<float>>& vectors) {
  // Needs at least one vector; enroll_unknown_speakers skips speakers without any before calling.
  std::vector<double> mean(vectors.front().size(), 0.0);
  for (const auto& v : vectors) {
    // Vectors of mixed length have no centroid, so no match is reported; the enrolment that
    // follows refuses them, since they cannot all have the store's dimension.
    if (v.size() != mean.size()) return std::nullopt;
    double norm = 0.0;
    for (float x : v) norm += double(x) * x;
    norm = std::sqrt(norm);
    // A vector of almost no length has no direction to add, and dividing by its norm would blow
    // up.
    if (norm < 1e-12) continue;
    // Each vector counts by direction alone: (3, 4) adds (0.6, 0.8). The sum is not divided by the
    // count because cosine similarity ignores scale.
    for (std::size_t k = 0; k < v.size(); ++k) mean[k] += v[k] / norm;
  }
  std::vector<float> centroid(mean.begin(), mean.end());
  const auto match = store.identify_clusters({centroid});
  // A failed lookup counts as no match, so the speaker goes on to enrolment.
  if (!match.ok() || match->empty() || !match->front().name) return std::nullopt;
  return match->front().name;
}

// A uniformly random index below its argument, drawn from `rng`.
NamePick uniform_pick(std::mt19937& rng) {
  // The callback keeps a reference to the generator, which must outlive it. The argument must be
  // at least 1, as 0 - 1 would wrap to the largest index.
  return [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
}

}  // namespace

const char* voice_gender_name(VoiceGender gender) {
  switch (gender) {
    case VoiceGender::male:
      return "male";
    case VoiceGender::female:
      return "female";
    case VoiceGender::unknown:
      break;
  }
  return "unknown";
}

VoiceGender guess_gender(std::span<const double> f0_hz) {
  std::vector<double> voiced;
  for (double f : f0_hz)
    if (f > 0.0) voiced.push_back(f);  // NaN is not above 0
  if (voiced.empty()) return VoiceGender::unknown;
  std::sort(voiced.begin(), voiced.end());
  const std::size_t n = voiced.size();
  // An even count averages the two middle values: 0, 120 and 200 leave 120 and 200 after the
  // filter, median 160, which is under 165 and so male.
  const double median = n % 2 ? voiced[n / 2] : (voiced[n / 2 - 1] + voiced[n / 2]) / 2.0;
  return median < GENDER_PITCH_THRESHOLD_HZ ? VoiceGender::male : VoiceGender::female;
}

std::span<const char* const> unknown_speaker_name_pool(bool russian, VoiceGender gender) {
  switch (gender) {
    case VoiceGender::male:
      return russian ? std::span<const char* const>(RU_MALE) : std::span<const char* const>(EN_MALE);
    case VoiceGender::female:
      return russian ? std::span<const char* const>(RU_FEMALE) : std::span<const char* const>(EN_FEMALE);
    case VoiceGender::unknown:
      break;
  }
  return russian ? std::span<const char* const>(RU_ALL) : std::span<const char* const>(EN_ALL);
}

std::string pick_unknown_speaker_name(const std::set<std::string>& taken, bool russian, VoiceGender gender,
                                      std::mt19937& rng) {
  return pick_unknown_speaker_name(taken, russian, gender, uniform_pick(rng));
}

std::string pick_unknown_speaker_name(const std::set<std::string>& taken, bool russian, VoiceGender gender,
                                      const NamePick& pick) {
  std::vector<std::string> free;
  for (const char* name : unknown_speaker_name_pool(russian, gender))
    if (!taken.contains(name)) free.emplace_back(name);
  // The clamp keeps a callback that returns too much inside the list: with 3 free names, an answer
  // of 3 takes index 2. The callback is not called with 0.
  if (!free.empty()) return free[std::min(pick(free.size()), free.size() - 1)];
  const char* guest = russian ? "Гость" : "Guest";
  // Ends because the set is finite: with "Guest 1" and "Guest 2" taken, the third round returns
  // "Guest 3".
  for (int n = 1;; ++n) {
    std::string name = fmt::format("{} {}", guest, n);
    if (!taken.contains(name)) return name;
  }
}

std::map<int, std::string> enroll_unknown_speakers(VoicePrintStore& store, const std::vector<UnknownSpeaker>& speakers,
                                                   bool russian, std::mt19937& rng) {
  return enroll_unknown_speakers(store, speakers, russian, uniform_pick(rng));
}

std::map<int, std::string> enroll_unknown_speakers(VoicePrintStore& store, const std::vector<UnknownSpeaker>& speakers,
                                                   bool russian, const NamePick& pick) {
  const auto log = get_logger("voiceprints");
  std::map<int, std::string> enrolled;
  std::set<std::string> taken;
  const auto existing = store.list_speakers();
  if (!existing.ok()) {
    // Without the names in use a made-up name could only collide; enrol nobody.
    log->warn("auto-enroll: cannot list enrolled voices: {}", existing.message());
    return enrolled;
  }
  for (const auto& s : *existing) taken.insert(s.name);
  for (const UnknownSpeaker& speaker : speakers) {
    if (speaker.embeddings.empty()) continue;
    const std::size_t n = speaker.embeddings.size();
    // Speakers enrolled earlier in this loop are already in the store, so a voice the session
    // split in two can match its first half here. A matched speaker gets no entry in the returned
    // map.
    if (const auto known = already_enrolled(store, speaker.embeddings)) {
      log->info("auto-enroll: spk={} already matches '{}'; not enrolled again", speaker.speaker, *known);
      continue;
    }
    const std::string name = pick_unknown_speaker_name(taken, russian, speaker.gender, pick);
    // Reserved before the enrolment is tried, so a name the store refused is not drawn again in
    // this call.
    taken.insert(name);
    // Per-sample lists of the wrong length are dropped rather than misaligned.
    auto paths = speaker.audio_paths.size() == n ? std::optional(speaker.audio_paths) : std::nullopt;
    // Each list is judged alone: 3 embeddings with 2 durations lose the durations but keep paths
    // and texts that have 3 entries.
    auto durations = speaker.durations_sec.size() == n ? std::optional(speaker.durations_sec) : std::nullopt;
    auto texts = speaker.texts.size() == n ? std::optional(speaker.texts) : std::nullopt;
    const auto result = store.enroll(name, speaker.embeddings, paths, durations, DEFAULT_MATCH_THRESHOLD, texts);
    if (!result.ok()) {
      log->warn("auto-enroll failed for spk={}: {}", speaker.speaker, result.message());
      continue;
    }
    const auto with_audio = paths ? std::count_if(paths->begin(), paths->end(), [](const auto& p) { return p.has_value(); })
                                  : 0;
    log->info("auto-enrolled unknown speaker {} as '{}' (gender={}, {} embeddings, {} w/ audio)", speaker.speaker,
              result->name, voice_gender_name(speaker.gender), n, with_audio);
    enrolled[speaker.speaker] = result->name;
  }
  return enrolled;
}

}  // namespace delvanook
