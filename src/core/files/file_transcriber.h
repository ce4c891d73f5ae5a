#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/status.h"
#include "core/diarization/speech_functions.h"
#include "core/files/transcript_exporter.h"

namespace delvanook {

class VoicePrintStore;

// Sample rate of everything the file transcriber handles, Hz.
inline constexpr int FILE_SAMPLE_RATE = 16000;
// Turns shorter than this are dropped, samples (0.2 s).
inline constexpr std::size_t MIN_TURN_SAMPLES = 3200;
// Silence put before every transcription, samples (0.5 s).
inline constexpr std::size_t PAD_SAMPLES = 8000;
// Gaps between turns longer than this are closed, seconds.
inline constexpr double GAP_CLOSE_SEC = 0.5;
// Pass-two margin: a turn moves when its best centroid beats the second by this much.
inline constexpr double PASS2_MARGIN = 0.05;
// Cosine a speaker's centroid must reach against a voice print to be named.
inline constexpr double NAMING_THRESHOLD = 0.65;

// Decodes a file to 16 kHz mono float, reporting the fraction read; throws StatusError
// (not_found for a missing file).
using DecodeAudioFileFn =
    std::function<std::vector<float>(const std::filesystem::path&, const std::function<void(double)>&)>;
// (stage "loading", "diarising" or "transcribing", fraction 0..1 within the stage).
using FileProgressFn = std::function<void(const std::string& stage, double fraction)>;

// What one file gave.
struct FileTranscriptionResult {
  // The input path.
  std::string source_path;
  // Decoded length, seconds.
  double duration_sec = 0.0;
  // Wall time of the whole call, seconds.
  double processing_sec = 0.0;
  // In time order.
  std::vector<TranscriptTurn> turns;
  // Speaker id → voice-print name, for named speakers.
  std::map<int, std::string> speaker_names;
  int audio_sample_rate = FILE_SAMPLE_RATE;
  int audio_channels = 1;
  // Turn index → (path of the turn's saved WAV, turn text), from the session artefacts.
  std::map<int, std::pair<std::string, std::string>> turn_samples;

  // {"source_path", "duration_sec", "processing_sec", "speaker_names" (keys as decimal text)}.
  nlohmann::ordered_json metadata() const;
};

// Median pitch of a voiced clip in Hz (70..400 Hz autocorrelation over 40 ms frames), 0.0 when
// fewer than three frames are voiced or the clip is shorter than 80 ms.
double estimate_f0_median(std::span<const float> samples, int sample_rate = FILE_SAMPLE_RATE);

// The collaborators of one file transcriber.
struct FileTranscriberFunctions {
  // Audio → text; the application's recogniser in the configured language mode.
  TranscribeFn transcribe;
  // Whole recording → speaker turns; empty = no diarization.
  DiarizeFullAudioFn diarize_full_audio;
  // Turn audio → speaker embedding; empty = none (no second pass, no naming, no artefacts).
  ExtractEmbeddingFn extract_embedding;
  // Names speakers from their centroids; null = no naming.
  std::shared_ptr<VoicePrintStore> voiceprint_store;
  // File → 16 kHz mono samples.
  DecodeAudioFileFn decode;
};

// One audio or video file to speaker turns with text: decode, diarize the whole recording,
// transcribe each turn, estimate its pitch, refine the speakers over turn embeddings, name them
// from the voice-print store, and leave a session directory shaped like a meeting's. Logs under
// "file_transcriber" (no recognised text).
// Thread-safety: one call at a time per instance (it keeps no state between calls); the
// functions must be safe to call from the caller's thread.
class FileTranscriber {
 public:
  explicit FileTranscriber(FileTranscriberFunctions functions);

  // Fails with not_found for a missing file and with the decoder's error for undecodable input.
  // Diarization, transcription, pitch, naming and artefact failures never fail the call.
  Result<FileTranscriptionResult> transcribe_file(const std::filesystem::path& path,
                                                  const FileProgressFn& progress = {},
                                                  const std::optional<std::filesystem::path>& session_dir = {});

 private:
  struct Embedded {
    // Position in the result's turn list.
    int turn_index = 0;
    int speaker_id = 0;
    std::vector<float> embedding;
  };

  std::string transcribe_padded(std::span<const float> audio) const;
  void second_pass(std::vector<Embedded>& embedded, std::vector<TranscriptTurn>& turns) const;
  void name_speakers(const std::vector<Embedded>& embedded, FileTranscriptionResult& result) const;
  void dump_session_artifacts(const std::filesystem::path& dir, const std::vector<float>& audio,
                              const std::vector<Embedded>& embedded, FileTranscriptionResult& result) const;

  FileTranscriberFunctions fn_;
};

// Closes the gaps between diarized turns (sorted by start): the first starts at 0, a gap of more
// than 0.5 s is given to the turn before it, and the last reaches the end of the audio.
std::vector<DiarizedSegment> close_turn_gaps(std::vector<DiarizedSegment> turns, double duration_sec);

}  // namespace delvanook
