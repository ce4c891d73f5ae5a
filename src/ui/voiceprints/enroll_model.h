#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/diarization/speech_functions.h"
#include "core/diarization/voiceprint_store.h"
#include "ui/voiceprints/sample_player.h"

// The logic of the enrolment and speaker-list dialogs, without widgets.
// Thread-safety: pure functions apart from the files and the (thread-safe) store they use.

namespace delvanook {

inline constexpr double ENROLL_RECORD_SECONDS = 30.0;
inline constexpr std::size_t ENROLL_WINDOW_SAMPLES = 48000;
inline constexpr std::size_t ENROLL_MIN_WINDOW_SAMPLES = 12800;
inline constexpr std::size_t ENROLL_MIN_SAMPLES = 32000;

// [start, end) windows of 3 s cut from a recording of `length` samples; windows under 0.8 s
// are dropped.
std::vector<std::pair<std::size_t, std::size_t>> enrollment_windows(std::size_t length);

// The name as a file-name part: every non-alphanumeric character becomes "_"; "voice" if empty.
std::string safe_voice_name(const std::string& name);

// Level of a block for the meter, 0..100 (−60 dBFS and below → 0, 0 dBFS → 100).
int level_percent(std::span<const float> block);

struct EnrollOutcome {
  bool ok = false;
  // The status line to show.
  std::string message;
  std::optional<Speaker> speaker;
  std::optional<std::filesystem::path> wav_path;
};

// Steps after the recording: too-short check, windows, embeddings, the WAV in `samples_dir`,
// enrolment. Never throws; failures come back as the status line.
EnrollOutcome finish_enrollment(VoicePrintStore& store, const std::string& name, std::span<const float> audio,
                                const ExtractEmbeddingFn& embed, const std::filesystem::path& samples_dir,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One row of the speaker list: name, sample count, threshold ("0.50"), creation ("2026-05-27 14:30").
struct SpeakerRow {
  std::int64_t id = 0;
  std::string name, samples, threshold, created;
};
std::vector<SpeakerRow> speaker_rows(VoicePrintStore& store);

// One row of a voice's sample list, newest first.
struct SampleRow {
  std::int64_t id = 0;
  // Local date and time, "{seconds:.1f} с", confidence ("0.93" or "—"), text (else the source;
  // over 60 characters: 57 and "…"), "✓" when the audio file exists, else "—".
  std::string date, duration, confidence, text, audio;
  // The raw values the delete prompt needs.
  double duration_sec = 0.0;
  std::string source;
  // The sample's audio file, when it exists.
  std::optional<std::filesystem::path> audio_path;
};
std::vector<SampleRow> sample_rows(VoicePrintStore& store, std::int64_t speaker_id);

// Plays the row's audio file (stopping what played before); the problem to show, if any: no
// audio file kept for the sample, or the playback error.
std::optional<PlayProblem> play_sample(SamplePlayer& player, const SampleRow& row);

// The confirmation text for deleting `row` of a voice that has `rows` samples.
std::string delete_sample_prompt(const SampleRow& row, const std::string& voice_name, std::size_t rows);

// A threshold typed by the user: accepted between 0.30 and 0.85, a comma allowed as decimal point.
std::optional<double> parse_threshold(const std::string& text);

}  // namespace delvanook
