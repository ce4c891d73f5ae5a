#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "app/files/file_services.h"
#include "core/asr/recognizer.h"
#include "core/config/config.h"

// "--transcribe FILE": one file through the same pipeline as the tray's file commands, without
// the tray, for scripts.

namespace delvanook {

struct TranscribeCommandOptions {
  // The file to transcribe.
  std::filesystem::path input;
  // "md", "txt", "srt", "vtt" or "json"; absent = the configuration's file_export_format.
  std::optional<std::string> format;
  // The transcript file, or a folder to put "{stem}.transcript{ext}" in; absent = the input's folder.
  std::optional<std::filesystem::path> out;
  // Draw a progress bar that rewrites its line (a terminal); else one line per stage.
  bool interactive = false;
};

// The loaded recogniser for a configuration, or why there is none.
using RecognizerLoader = std::function<Result<std::shared_ptr<Recognizer>>(const Config&)>;

// Speakers for a file when the configuration has diarization on: the diarizer and embedder,
// the voice-print store that names them and takes the unknown ones, and where the session goes.
struct TranscribeDiarization {
  // Loads the diarizer and embedder, or says why it cannot; empty = no diarization.
  std::function<Result<FileDiarization>(const Config&)> load;
  // The voice-print store; empty or null = no naming and no enrolment.
  std::function<std::shared_ptr<VoicePrintStore>()> store;
  // The application data directory ("file-sessions" inside it); empty = no session.
  std::filesystem::path app_data_dir;
};

// The configured Whisper model: a local folder named by "model", a downloaded copy, or a
// download (which may fail without a network). Logs under "app".
Result<std::shared_ptr<Recognizer>> load_configured_recognizer(const Config& config);

// Runs the command: decode, diarize when the configuration says so (a diarizer that cannot be
// loaded leaves one speaker, with a warning), transcribe, name and enrol speakers as the tray's
// file commands do, render and write. Progress goes to `err`, the written path to `out`.
// Returns 0 only when the transcript was written, else 1 with the reason on `err`.
int run_transcribe_command(const TranscribeCommandOptions& options, const Config& config,
                           const RecognizerLoader& load_recognizer, std::ostream& out, std::ostream& err,
                           const TranscribeDiarization& diarization = {});

}  // namespace delvanook
