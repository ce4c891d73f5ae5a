/*
 * Runs one file through the whole transcription on the calling thread and turns the outcome into
 * an exit code. The speech model loads first, then the diarizer if the configuration asks for it;
 * both are handed to FileTranscriber as plain functions. Its result passes through speaker
 * enrolment, rendering and writing, in that order, because each step works on what the previous
 * one left in the result. Progress and errors share one stream, while the other receives just the
 * written path.
 */
#include "app/files/transcribe_command.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "app/files/auto_enroll.h"
#include "app/files/file_commands.h"
#include "common/logging.h"
#include "core/asr/transcriber.h"
#include "core/files/file_transcriber.h"
#include "core/files/transcript_exporter.h"
#include "core/i18n/i18n.h"
#include "infra/media/media_decoder.h"
#include "infra/models/model_downloader.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

// Cells between the brackets; the filled and empty parts add up to this.
constexpr int BAR_WIDTH = 30;

// The terminal's view of the three stages: a bar that rewrites its line, or a line per stage.
class ProgressBar {
 public:
  ProgressBar(std::ostream& err, bool interactive) : err_(err), interactive_(interactive) {}

  // Without a terminal the fraction is ignored and a stage prints once, when its name differs from
  // the last one. On a terminal the line is redrawn only when the stage or the whole percent
  // changes, so frequent callbacks cost little output.
  void show(const std::string& stage, double fraction) {
    // The clamp also protects the padding below: a fraction above 1 would make BAR_WIDTH - filled
    // negative, and its cast to size_t a huge string length.
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (!interactive_) {
      if (stage != stage_) err_ << stage << "...\n" << std::flush;
      stage_ = stage;
      return;
    }
    // Rounding down keeps 100% for a finished stage: 0.999 shows 99%. At 0.55 the line reads 55%,
    // with 16 cells filled (16.5 cut) and 14 dots.
    const int percent = static_cast<int>(std::floor(fraction * 100.0));
    if (stage == stage_ && percent == percent_) return;
    stage_ = stage;
    percent_ = percent;
    const int filled = static_cast<int>(fraction * BAR_WIDTH);
    err_ << '\r' << fmt::format("{:<12} [{}{}] {:3d}%", stage, std::string(static_cast<std::size_t>(filled), '#'),
                                std::string(static_cast<std::size_t>(BAR_WIDTH - filled), '.'), percent)
         << std::flush;
  }
  // Leaves the bar's line so that the next message does not continue it; call it before writing
  // anything else to the stream.
  void end() {
    if (interactive_ && !stage_.empty()) err_ << '\n' << std::flush;
  }

 private:
  std::ostream& err_;
  bool interactive_;
  std::string stage_;
  // No clamped fraction gives -1, so it cannot match a percent to be drawn.
  int percent_ = -1;
};

}  // namespace

Result<std::shared_ptr<Recognizer>> load_configured_recognizer(const Config& config) {
  auto log = get_logger("app");
  std::string source = config.model;
  std::error_code ec;
  // A model that is not an existing folder is taken as a name for the downloader. The error_code
  // overload makes a failed check count as "not a folder" instead of throwing.
  if (!fs::is_directory(source, ec)) {
    ModelDownloader downloader(downloader_settings_from_environment());
    downloader.apply_config(config);
    auto local = downloader.get_whisper_local_path(config.model);
    // A copy already on disk avoids the download. After a download the path is looked up again,
    // since the call returns only a status.
    if (!local) {
      const Status fetched = downloader.ensure_whisper_model_available(config.model);
      if (!fetched.ok()) return fetched;
      local = downloader.get_whisper_local_path(config.model);
    }
    // If there is still no local path, the configured name itself goes to the Transcriber.
    if (local) source = local->string();
  }
  // Only a log line: a Transcriber is built below whatever the backend setting says.
  if (config.asr_backend != "whisper" && config.asr_backend != "auto")
    log->info("--transcribe: using the Whisper model {} (backend {} is for dictation)", config.model, config.asr_backend);
  TranscriberOptions options;
  options.model_size = source;
  options.device = config.device_value();
  options.compute_type = config.compute_type_value();
  auto recognizer = std::make_shared<Transcriber>(std::move(options));
  const Status loaded = recognizer->load_model();
  if (!loaded.ok()) return loaded;
  return std::shared_ptr<Recognizer>(std::move(recognizer));
}

int run_transcribe_command(const TranscribeCommandOptions& options, const Config& config,
                           const RecognizerLoader& load_recognizer, std::ostream& out, std::ostream& err,
                           const TranscribeDiarization& diarization) {
  auto log = get_logger("app");
  const fs::path input = options.input;
  std::error_code ec;
  // Checked before the model loads, so a mistyped path or a folder fails at once.
  if (!fs::is_regular_file(input, ec)) {
    err << "No such file: " << input.string() << "\n";
    return 1;
  }
  const std::string format = options.format.value_or(config.file_export_format);
  ProgressBar bar(err, options.interactive);
  try {
    bar.show("loading model", 0.0);
    // An empty loader becomes an error result, so it leaves through the same branch as a failed
    // load.
    Result<std::shared_ptr<Recognizer>> recognizer =
        load_recognizer ? load_recognizer(config)
                        : Result<std::shared_ptr<Recognizer>>(Status::error(ErrorKind::unavailable, "no recogniser"));
    if (!recognizer.ok()) {
      bar.end();
      err << "cannot load the speech model: " << recognizer.message() << "\n";
      return 1;
    }
    bar.show("loading model", 1.0);
    FileTranscriberFunctions functions;
    functions.decode = [](const fs::path& p, const std::function<void(double)>& progress) {
      return decode_audio_file(p, progress);
    };
    // The lambda holds its own shared pointer, which keeps the recogniser alive as long as the
    // transcribe function.
    const std::shared_ptr<Recognizer> r = *recognizer;
    functions.transcribe = recognizer_transcribe_fn([r] { return r; }, config.language_mode_value());
    std::shared_ptr<VoicePrintStore> store;
    std::optional<fs::path> session;
    if (config.diarization_enabled && diarization.load) {
      bar.show("loading diarization", 0.0);
      const Result<FileDiarization> loaded = diarization.load(config);
      bar.show("loading diarization", 1.0);
      if (loaded.ok()) {
        functions.diarize_full_audio = loaded->diarize_full_audio;
        functions.extract_embedding = loaded->extract_embedding;
        // The store is fetched only when there are embeddings to compare; otherwise it stays null.
        if (functions.extract_embedding && diarization.store) store = diarization.store();
        functions.voiceprint_store = store;
        // The session path is set only once a diarizer has loaded, so a run without one has no
        // session and skips enrolment.
        if (!diarization.app_data_dir.empty()) session = file_session_dir(diarization.app_data_dir, input);
      } else {
        // Not fatal: the diarization functions stay empty and transcription goes on.
        bar.end();
        err << "diarization unavailable, one speaker: " << loaded.message() << "\n";
      }
    }
    auto result = FileTranscriber(std::move(functions))
                      .transcribe_file(input, [&](const std::string& stage, double f) { bar.show(stage, f); }, session);
    bar.end();
    if (!result.ok()) {
      err << result.message() << "\n";
      return 1;
    }
    std::error_code session_ec;
    // Having a path does not mean the folder exists, so enrolment runs only if it is really there.
    if (session && fs::is_directory(*session, session_ec)) {
      AutoEnrollOptions enrol;
      enrol.notify = [&err](const std::string& text) { err << text << "\n"; };
      // Gets the result by pointer and must run before render_file, so that names set here reach
      // the transcript.
      auto_enroll_unknowns(store.get(), *session, &*result, enrol);
    }
    const auto [text, extension] =
        render_file(result->turns, format, input.stem().string(), std::nullopt, t("speaker_self"), result->metadata());
    fs::path target = input.parent_path() / transcript_file_name(input, extension);
    // An existing folder receives the default name, so "talk.mp4" with extension ".srt" becomes
    // "talk.transcript.srt" in it. Any other path is used as the file name exactly as given, even
    // if its extension does not match the format.
    if (options.out) target = fs::is_directory(*options.out, ec) ? *options.out / transcript_file_name(input, extension)
                                                                 : *options.out;
    const Status written = write_transcript_file(target, text);
    if (!written.ok()) {
      err << "cannot write the transcript: " << written.message() << "\n";
      return 1;
    }
    log->info("file transcribe: wrote {} ({} bytes)", target.string(), text.size());
    err << fmt::format("{} ({:.1f}s of audio in {:.1f}s)\n", input.filename().string(), result->duration_sec,
                       result->processing_sec);
    // Printed only after a successful write, so a script reading this stream gets either a path or
    // nothing.
    out << target.string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    bar.end();
    err << "file transcription failed: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace delvanook
