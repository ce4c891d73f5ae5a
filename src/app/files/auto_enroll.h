#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

// Automatic enrolment of the speakers a diarized session left unnamed: each becomes a voice in
// the voice-print store under a made-up first name (Russian or English by the interface
// language, male or female by the median voice pitch of its turns), so that the user can rename
// it later in the speaker list.
//
// Thread-safety: pure functions apart from the store and the files they use; the store
// serialises itself, so several sessions may be enrolled at once.

namespace delvanook {

class VoicePrintStore;
struct FileTranscriptionResult;

// Median pitch below this counts as a male voice, Hz.
inline constexpr double GENDER_PITCH_THRESHOLD_HZ = 165.0;

enum class VoiceGender { male, female };

// "male" or "female".
std::string_view to_string(VoiceGender gender);

// The made-up names: Russian or English, male or female.
std::span<const std::string_view> speaker_name_pool(bool russian, VoiceGender gender);

// The guess from the result's turns of `speaker_id` that carry a pitch above 0: their median
// below 165 Hz is male, else female; absent when no turn is voiced. Logs the guess.
std::optional<VoiceGender> guess_speaker_gender(const FileTranscriptionResult& result, int speaker_id);

// A pool name not in `taken`, picked by `pick` (an index below its argument); the male list
// followed by the female one without a guess; "Гость {n}" / "Guest {n}" with the smallest free
// n once every pool name is taken. The name is added to `taken`.
std::string choose_speaker_name(bool russian, std::optional<VoiceGender> gender, std::set<std::string>& taken,
                                const std::function<std::size_t(std::size_t)>& pick);

struct AutoEnrollOptions {
  // The interface language; empty = the active one of the string table.
  std::function<std::string()> language;
  // An index below its argument; empty = uniformly random.
  std::function<std::size_t(std::size_t)> pick;
  // Shows the notice once someone was enrolled; may be empty.
  std::function<void(const std::string&)> notify;
};

// Enrols every unnamed speaker of a file session ("transcript.jsonl" with a line per turn and
// its "seg*.embeddings.npz" archives) with its vectors and, when `result` is given, its turns'
// recordings, texts and pitch. The result's turns and names then carry the new names, and the
// session's final transcript (when it has one) is rewritten with them. Returns how many were
// enrolled; 0 without a store, transcript or archive. Never throws.
int auto_enroll_unknowns(VoicePrintStore* store, const std::filesystem::path& session_dir,
                         FileTranscriptionResult* result, const AutoEnrollOptions& options = {});

}  // namespace delvanook
