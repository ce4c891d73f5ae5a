#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

// Automatic enrolment of the speakers a meeting or a file brought that the voice-print store
// does not know: a guess at the voice's gender from its pitch, a made-up first name from the
// pools of the interface language, and the enrolment itself. Shared by meetings and files; how
// the vectors of one session are grouped into speakers is the caller's business.
//
// Thread-safety: the functions are reentrant; the store serialises its own access.

namespace delvanook {

class VoicePrintStore;

// Median voice pitch below this is taken as a male voice, at or above as a female one, Hz.
inline constexpr double GENDER_PITCH_THRESHOLD_HZ = 165.0;

enum class VoiceGender { unknown, male, female };

// "male", "female" or "unknown".
const char* voice_gender_name(VoiceGender gender);

// The median of the pitch values above 0 decides; no such value gives unknown.
VoiceGender guess_gender(std::span<const double> f0_hz);

// The name pools: Russian or English, male or female.
std::span<const char* const> unknown_speaker_name_pool(bool russian, VoiceGender gender);

// A name chosen uniformly at random among the pool's names not in `taken` (the male list then
// the female list when the gender is unknown); with every one taken, "Гость {n}" / "Guest {n}"
// with the smallest free n from 1.
std::string pick_unknown_speaker_name(const std::set<std::string>& taken, bool russian, VoiceGender gender,
                                      std::mt19937& rng);
// An index below its argument: which of the free names to take.
using NamePick = std::function<std::size_t(std::size_t)>;
// The same with the free name chosen by `pick`.
std::string pick_unknown_speaker_name(const std::set<std::string>& taken, bool russian, VoiceGender gender,
                                      const NamePick& pick);

// One speaker of a session to enrol: its vectors and, per vector, the sample's recording, the
// duration it came from and its text.
struct UnknownSpeaker {
  // The speaker's number in the session (a segment-local or global id).
  int speaker = 0;
  std::vector<std::vector<float>> embeddings;
  std::vector<std::optional<std::string>> audio_paths;
  std::vector<double> durations_sec;
  std::vector<std::optional<std::string>> texts;
  VoiceGender gender = VoiceGender::unknown;
};

// Enrols every non-empty speaker whose centroid no enrolled voice matches already (so a session
// enrolled twice, or corrected first, gives no duplicate voices) under a fresh name (see pick_unknown_speaker_name, against the
// names the store holds and the ones given before); a refused enrolment is logged and the next
// speaker tried. Speaker number → the stored name, for the ones enrolled.
std::map<int, std::string> enroll_unknown_speakers(VoicePrintStore& store, const std::vector<UnknownSpeaker>& speakers,
                                                   bool russian, std::mt19937& rng);
// The same with the names chosen by `pick`.
std::map<int, std::string> enroll_unknown_speakers(VoicePrintStore& store, const std::vector<UnknownSpeaker>& speakers,
                                                   bool russian, const NamePick& pick);

}  // namespace delvanook
