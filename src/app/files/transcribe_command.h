#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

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

// The configured Whisper model: a local folder named by "model", a downloaded copy, or a
// download (which may fail without a network). Logs under "app".
Result<std::shared_ptr<Recognizer>> load_configured_recognizer(const Config& config);

// Runs the command: decode, transcribe, render and write. Progress goes to `err`, the written
// path to `out`. Returns 0 only when the transcript was written, else 1 with the reason on `err`.
int run_transcribe_command(const TranscribeCommandOptions& options, const Config& config,
                           const RecognizerLoader& load_recognizer, std::ostream& out, std::ostream& err);

}  // namespace delvanook
