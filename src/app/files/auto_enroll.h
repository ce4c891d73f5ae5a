#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/diarization/unknown_speakers.h"

// Automatic enrolment of the speakers a diarized file's session left unnamed: the session's
// vectors grouped by speaker, then enrolled under made-up names (core/diarization/
// unknown_speakers), so that the user can rename them later in the speaker list.
//
// Thread-safety: pure functions apart from the store and the files they use; the store
// serialises itself, so several sessions may be enrolled at once.

namespace delvanook {

class VoicePrintStore;
struct FileTranscriptionResult;

// The guess from the result's turns of `speaker_id` that carry a pitch above 0 (see
// guess_gender); unknown when no turn is voiced. Logs the guess.
VoiceGender guess_speaker_gender(const FileTranscriptionResult& result, int speaker_id);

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
