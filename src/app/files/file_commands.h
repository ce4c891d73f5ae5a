#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/app_context.h"
#include "common/logging.h"
#include "common/status.h"
#include "core/asr/recognizer.h"
#include "app/files/file_services.h"
#include "core/files/file_transcriber.h"

// Transcription of audio and video files: the one entry every source ends in (tray picker,
// command line, request queue, desktop integrations), de-duplication, the worker per file, the
// transcript file and clipboard, and the tray's notices.

namespace delvanook {

// The tray's file types: (label, patterns separated by spaces), "Audio", "Video",
// "Audio + Video" and "All files".
std::vector<std::pair<std::string, std::string>> file_picker_types();

struct FileCommandsOptions {
  // Application data directory ("file-sessions", "file-transcripts").
  std::filesystem::path app_data_dir;
  // A path dispatched again within this time is a duplicate, seconds.
  double dedup_sec = 3.0;
  // Entries older than this leave the recent-dispatch map, seconds.
  double forget_sec = 60.0;
};

// The recogniser as the file transcriber calls it: the configured language mode, the
// recogniser's own voice-activity filter off, the trimmed text; "" without a recogniser or on a
// failure (logged as "file transcribe failed: ..."). Thread-safe.
TranscribeFn recognizer_transcribe_fn(std::function<std::shared_ptr<Recognizer>()> recognizer, LanguageMode mode);

// "{app_data}/file-sessions/{safe stem}-{%Y%m%d-%H%M%S}": every character of the stem that is not
// a letter or digit becomes "_".
std::filesystem::path file_session_dir(const std::filesystem::path& app_data_dir, const std::filesystem::path& source,
                                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// $NAME and ${NAME} replaced by the environment's values; unknown names stay as written.
std::string expand_environment(std::string_view text);

// Writes `text` to `path` through a temporary file beside it, replacing an existing file.
// The error says why; ErrorKind::unavailable when permission was refused.
Status write_transcript_file(const std::filesystem::path& path, const std::string& text);

// "{stem}.transcript{extension}".
std::filesystem::path transcript_file_name(const std::filesystem::path& source, const std::string& extension);

// The share of one file done, in whole percent, from the transcriber's stage and the fraction
// within it: decoding 0-5, diarization 5-50 (only when `diarized`), recognition the rest.
int file_progress_percent(std::string_view stage, double fraction, bool diarized);

// Thread-safety: start_file_transcription and dispatch_file_result may be called from any
// thread; on_transcribe_file belongs to the main thread. Workers run on AppContext's owned
// threads and are joined at shutdown.
class FileCommands {
 public:
  FileCommands(AppContext& context, FileServices services, FileCommandsOptions options);
  FileCommands(const FileCommands&) = delete;
  FileCommands& operator=(const FileCommands&) = delete;

  // The tray's "Transcribe file..." item: asks for a file, then starts it.
  void on_transcribe_file();
  // The single entry for every source; returns at once. False when the same file was
  // dispatched less than 3 s ago or shutdown began.
  bool start_file_transcription(const std::filesystem::path& path);
  // The worker body, on the calling thread: transcribe, enrol, dispatch, notify.
  void file_transcribe_worker(const std::filesystem::path& path);
  // Writes the transcript file and/or copies it, by the configuration; returns the short
  // destination text of the notice ("?" when nothing was written).
  std::string dispatch_file_result(const std::filesystem::path& source, const FileTranscriptionResult& result);
  // Enrols the speakers a diarized file's session left unnamed under made-up names, through the
  // voice-print store, and names them in `result` (may be null); returns how many.
  int auto_enroll_unknowns(const std::filesystem::path& session_dir, FileTranscriptionResult* result);

 private:
  void notify(const std::string& body);
  // Records one running file's share and shows the mean over the running files in the tray;
  // absent removes the file.
  void report_progress(std::uint64_t job, std::optional<int> percent);
  std::string write_result_file(const std::filesystem::path& source, const FileTranscriptionResult& result,
                                const Config& c);

  AppContext& context_;
  FileServices services_;
  FileCommandsOptions options_;
  std::shared_ptr<spdlog::logger> log_;
  std::mutex mutex_;  // guards recent_, progress_ and next_job_
  std::map<std::string, double> recent_;
  // Running file → its share done, percent.
  std::map<std::uint64_t, int> progress_;
  std::uint64_t next_job_ = 0;
};

}  // namespace delvanook
