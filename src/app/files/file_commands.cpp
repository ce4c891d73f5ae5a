/*
 * Carries a chosen media file from the menu command to a transcript in a file, on the clipboard or
 * both. The picker passes the path to start_file_transcription, which turns away recent duplicates
 * and gives each accepted file its own thread. That worker transcribes, enrols unnamed speakers,
 * delivers the result and reports the outcome through the tray. Workers share the duplicate table,
 * the progress table and the job counter under one mutex, which is released before the tray is
 * called. Picker, opener, clipboard, diarization and voice-print callbacks may be empty and are
 * tested before use.
 */
#include "app/files/file_commands.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "app/files/auto_enroll.h"
#include "common/text.h"
#include "core/files/transcript_exporter.h"
#include "core/i18n/i18n.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

// Space-separated patterns for the file dialog. This list is separate from the command line's
// MEDIA_EXTENSIONS: "*.amr" is offered here, for example, but is not accepted there.
constexpr const char* AUDIO_PATTERNS =
    "*.wav *.mp3 *.m4a *.aac *.flac *.ogg *.oga *.opus *.wma *.aiff *.aif *.aifc *.au *.snd *.caf *.alac *.ape "
    "*.dsf *.dff *.mp2 *.mka *.amr *.ac3 *.eac3 *.dts *.tta *.tak *.wv *.shn *.ra *.rm *.mid *.midi *.m4b *.m4r";
constexpr const char* VIDEO_PATTERNS =
    "*.mp4 *.mkv *.mov *.webm *.avi *.wmv *.flv *.mpg *.mpeg *.3gp *.3g2 *.vob *.m4v *.mts *.m2ts *.ts *.asf *.ogv "
    "*.f4v *.divx *.rmvb *.dv *.mxf *.gxf *.nut *.amv";
constexpr const char* NOTIFY_TITLE = "DelvaNook";
// Both limits count code points, not bytes, so a cut never splits a UTF-8 character.
constexpr std::size_t THREAD_NAME_CHARS = 24;
constexpr std::size_t ERROR_NOTICE_CHARS = 120;

// Taken from the steady clock, so a change of the system time neither stretches nor shortens the
// duplicate window.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool is_name_char(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
}

// The kind steers the caller: write_result_file tries the application data directory after
// "unavailable", which stands for denied or read-only targets. Other errors, such as a full disk,
// become "io" and are reported as they are.
Status errno_status(const std::string& what, int err) {
  const bool refused = err == EACCES || err == EPERM || err == EROFS;
  return Status::error(refused ? ErrorKind::unavailable : ErrorKind::io, fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> file_picker_types() {
  return {{"Audio", AUDIO_PATTERNS},
          {"Video", VIDEO_PATTERNS},
          {"Audio + Video", std::string(AUDIO_PATTERNS) + " " + VIDEO_PATTERNS},
          {"All files", "*.*"}};
}

// The recogniser is fetched anew for each piece of audio, so a model replaced in the middle of a
// file serves the next piece, and the shared pointer keeps the current one alive during the call.
// A missing recogniser or an exception gives an empty text for that piece and does not end the
// whole file.
TranscribeFn recognizer_transcribe_fn(std::function<std::shared_ptr<Recognizer>()> recognizer, LanguageMode mode) {
  return [recognizer = std::move(recognizer), mode](std::span<const float> audio) -> std::string {
    const std::shared_ptr<Recognizer> r = recognizer ? recognizer() : nullptr;
    if (!r) return "";
    try {
      const TranscriptionResult result = r->transcribe_with_mode(audio, mode, std::nullopt, false);
      // An empty result is ordinary for a stretch without speech, so it is not logged as an error.
      if (!result.success && result.error && *result.error != TranscriptionError::EMPTY_RESULT)
        get_logger("app")->error("file transcribe failed: {}", result.error_message);
      return std::string(text::trim(result.text));
    } catch (const std::exception& e) {
      get_logger("app")->error("file transcribe failed: {}", e.what());
      return "";
    }
  };
}

fs::path file_session_dir(const fs::path& app_data_dir, const fs::path& source, std::chrono::system_clock::time_point now) {
  std::string safe;
  // Works on code points, so letters of any script survive whole and each other character becomes
  // one underscore: "Call 1.mp3" gives "Call_1-" plus the time stamp.
  for (const char32_t cp : text::decode(source.stem().string())) {
    if (u_isalnum(static_cast<UChar32>(cp)))
      text::append_utf8(safe, cp);
    else
      safe.push_back('_');
  }
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  // The reentrant form is needed because several workers may build a directory name at once.
  localtime_r(&t, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
  return app_data_dir / "file-sessions" / (safe + "-" + stamp);
}

// Replaces $NAME and ${NAME} with environment values. An unset variable stays as written, and an
// inserted value is not expanded again.
std::string expand_environment(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      out.push_back(text[i++]);
      continue;
    }
    const bool braced = i + 1 < text.size() && text[i + 1] == '{';
    std::size_t j = i + (braced ? 2 : 1);
    const std::size_t start = j;
    while (j < text.size() && is_name_char(text[j], j == start)) ++j;
    const std::string name(text.substr(start, j - start));
    // A lone "$", "$5" or an unclosed "${A" is no variable: the dollar sign is copied and scanning
    // resumes at the next character.
    if (name.empty() || (braced && (j >= text.size() || text[j] != '}'))) {
      out.push_back(text[i++]);
      continue;
    }
    // Skips the closing brace too: in "${A}b" the name ends at index 3, so scanning resumes at
    // index 4, the "b".
    const std::size_t end = braced ? j + 1 : j;
    if (const char* value = std::getenv(name.c_str()))
      out += value;
    else
      out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

fs::path transcript_file_name(const fs::path& source, const std::string& extension) {
  // Only the last extension is dropped, and the new one brings its own dot: "a.b.mp4" with ".txt"
  // gives "a.b.transcript.txt".
  return source.stem().string() + ".transcript" + extension;
}

Status write_transcript_file(const fs::path& path, const std::string& text) {
  // The temporary file sits beside the target so that the rename stays on one file system and
  // replaces the target in one step. Until then an earlier transcript remains intact.
  const fs::path tmp = path.string() + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return errno_status("cannot create " + tmp.string(), errno);
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Saved at once, because fclose may overwrite errno.
  const int write_errno = errno;
  // Buffered data may reach the disk only on closing, so a full disk can show up here even after
  // fwrite reported success.
  if (std::fclose(f) != 0 || !written) {
    const int err = written ? errno : write_errno;
    std::error_code ec;
    fs::remove(tmp, ec);
    return errno_status("cannot write " + tmp.string(), err);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // Kept before the clean-up, whose own system calls may change errno.
    const int err = errno;
    std::error_code ec;
    fs::remove(tmp, ec);
    return errno_status("cannot replace " + path.string(), err);
  }
  return Status::success();
}

// Maps a stage's own fraction onto one bar for the whole job. With a diarizer, loading fills 0 to
// 5, diarising 5 to 50 and the remaining work 50 to 100, so half of the last stage shows 75.
// Without one the last stage starts at 5, and its half is 52.5, shown as 52.
int file_progress_percent(std::string_view stage, double fraction, bool diarized) {
  struct Span {
    double from, to;
  };
  const double decoded = 5.0, diarised = diarized ? 50.0 : decoded;
  Span span{diarised, 100.0};
  if (stage == "loading") span = {0.0, decoded};
  else if (stage == "diarising") span = {decoded, diarised};
  // Keeps a fraction outside 0 to 1 from leaving its stage's span.
  const double f = std::clamp(fraction, 0.0, 1.0);
  return static_cast<int>(std::floor(span.from + (span.to - span.from) * f));
}

FileCommands::FileCommands(AppContext& context, FileServices services, FileCommandsOptions options)
    : context_(context), services_(std::move(services)), options_(std::move(options)), log_(get_logger("app")) {}

void FileCommands::notify(const std::string& body) {
  Tray* tray = context_.tray();
  if (!tray) return;
  // A tray failure must not escape: the worker also calls this from its own exception handler,
  // where nothing else would catch it.
  try {
    tray->notify(NOTIFY_TITLE, body);
  } catch (const std::exception& e) {
    log_->debug("tray.notify failed: {}", e.what());
  }
}

// The tray has one progress value for all running files, so it shows their average: jobs at 80 and
// 41 give 121 / 2, cut to 60. An absent percent ends the job and takes it out of the average.
void FileCommands::report_progress(std::uint64_t job, std::optional<int> percent) {
  std::optional<int> shown;
  {
    std::lock_guard lock(mutex_);
    if (percent) {
      // Only a change is shown: recognition reports every turn.
      const auto [it, added] = progress_.try_emplace(job, *percent);
      if (!added && it->second == *percent) return;
      it->second = *percent;
    } else {
      progress_.erase(job);
    }
    // After the last job has left there is nothing to average; the worker's change of tray state
    // follows.
    if (progress_.empty()) return;
    long sum = 0;
    for (const auto& [id, p] : progress_) sum += p;
    shown = static_cast<int>(sum / static_cast<long>(progress_.size()));
  }
  Tray* tray = context_.tray();
  if (!tray) return;
  try {
    tray->set_progress(shown);
  } catch (const std::exception& e) {
    log_->debug("tray.set_progress failed: {}", e.what());
  }
}

void FileCommands::on_transcribe_file() {
  // The blocking picker is preferred when present and gets a thread of its own, so the menu
  // handler returns at once.
  if (services_.choose_file_blocking) {
    // The system panel runs modally on the main queue and blocks its caller until it closes.
    const bool started = context_.threads.start("MacFilePicker", [this] {
      try {
        const auto chosen = services_.choose_file_blocking(t("file_picker_title"));
        if (chosen) start_file_transcription(*chosen);
      } catch (const std::exception& e) {
        log_->error("file transcribe: NSOpenPanel failed: {}", e.what());
      }
    });
    if (!started) log_->info("file transcribe: shutting down, no file picker");
    return;
  }
  try {
    if (!services_.choose_file) {
      log_->error("file transcribe: filedialog failed: no file dialog in this build");
      return;
    }
    // This picker runs on the calling thread; an empty answer means no file was chosen and nothing
    // starts.
    const auto chosen = services_.choose_file(t("file_picker_title"));
    if (chosen) start_file_transcription(*chosen);
  } catch (const std::exception& e) {
    log_->error("file transcribe: filedialog failed: {}", e.what());
  }
}

bool FileCommands::start_file_transcription(const fs::path& path) {
  std::error_code ec;
  // Resolving links and relative parts gives one key per file, so the same recording reached by
  // two paths is recognised as a duplicate. If that fails, the path is used as given.
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (resolved.empty()) resolved = path;
  const std::string key = resolved.string();
  const std::string name = resolved.filename().string();
  {
    // The check and the new entry share one lock, so two simultaneous requests for the same file
    // cannot both pass.
    std::lock_guard lock(mutex_);
    const double now = monotonic_seconds();
    if (const auto it = recent_.find(key); it != recent_.end() && now - it->second < options_.dedup_sec) {
      log_->info("file dispatch: {} already in-flight (Δ={:.1f}s); skipping dup", name, now - it->second);
      return false;
    }
    // Old entries are dropped here to keep the table small. forget_sec must not be below
    // dedup_sec, or an entry could vanish while its duplicate window is still open.
    for (auto it = recent_.begin(); it != recent_.end();)
      it = now - it->second > options_.forget_sec ? recent_.erase(it) : std::next(it);
    // The window counts from the start of the job, not from its end, and a file that fails early
    // stays blocked for the same time.
    recent_[key] = now;
  }
  notify(t("file_started_body", {{"name", name}}));
  const std::string thread_name = "FileTranscribe[" + text::truncate_codepoints(name, THREAD_NAME_CHARS) + "]";
  // The path is copied into the thread, but this object is captured by pointer, so it must outlive
  // the threads started here.
  const bool started = context_.threads.start(thread_name, [this, resolved] { file_transcribe_worker(resolved); });
  if (!started) log_->warn("file transcribe: shutting down; {} was not started", name);
  return started;
}

void FileCommands::file_transcribe_worker(const fs::path& path) {
  context_.show_tray_state(TrayState::PROCESSING);
  const std::string name = path.filename().string();
  std::uint64_t job = 0;
  {
    std::lock_guard lock(mutex_);
    // The id, not the path, identifies a job in the progress table, so two runs of the same file
    // stay apart.
    job = next_job_++;
  }
  try {
    // One snapshot fixes the diarization and language settings for the whole transcription,
    // whatever the user changes meanwhile.
    const Config c = context_.config.snapshot();
    // Without a model every turn would come out empty: an empty transcript is not a result.
    if (!context_.recognizer.current()) throw std::runtime_error("the speech model is not loaded");
    const bool diarized = c.diarization_enabled;
    FileTranscriberFunctions functions;
    functions.decode = services_.decode;
    functions.transcribe = recognizer_transcribe_fn([this] { return context_.recognizer.current(); },
                                                    c.language_mode_value());
    if (diarized && services_.diarization) {
      if (auto d = services_.diarization()) {
        functions.diarize_full_audio = d->diarize_full_audio;
        functions.extract_embedding = d->extract_embedding;
      }
    }
    // Naming needs turn embeddings: without an embedder the store is not even opened.
    if (diarized && functions.extract_embedding && services_.voiceprint_store)
      functions.voiceprint_store = services_.voiceprint_store();
    std::optional<fs::path> session;
    // A session directory is derived only for diarized files; without it there is nothing to enrol
    // from later.
    if (diarized) {
      try {
        session = file_session_dir(options_.app_data_dir, path);
      } catch (const std::exception& e) {
        log_->debug("file transcribe: could not derive session_dir: {}", e.what());
      }
    }
    // Taken before the functions are moved into the transcriber, and from the diarizer actually
    // obtained, not from the setting: the bar reserves no span for a stage that will not run.
    const bool with_diarizer = static_cast<bool>(functions.diarize_full_audio);
    const FileProgressFn progress = [this, job, with_diarizer](const std::string& stage, double fraction) {
      report_progress(job, file_progress_percent(stage, fraction, with_diarizer));
    };
    auto result = FileTranscriber(std::move(functions)).transcribe_file(path, progress, session);
    // Turned into an exception so that a failed status and a thrown error share the log line and
    // notice below.
    if (!result.ok()) throw StatusError(result.message(), result.kind());
    std::error_code ec;
    // Runs before the result is delivered, so the exported text already carries the new speaker
    // names.
    if (session && fs::is_directory(*session, ec)) auto_enroll_unknowns(*session, &*result);
    const std::string dest = dispatch_file_result(path, *result);
    if (c.file_notify_on_done) {
      // The fraction is cut off: 61.9 seconds reads "61s".
      const std::string duration = std::to_string(static_cast<long long>(result->duration_sec)) + "s";
      notify(t(c.file_output_target == "clipboard" ? "file_done_clipboard" : "file_done_body",
               {{"name", name}, {"duration", duration}, {"dest", dest}}));
    }
  } catch (const std::exception& e) {
    log_->error("file transcribe failed: {}", e.what());
    notify(t("file_failed_body", {{"name", name}, {"error", text::truncate_codepoints(e.what(), ERROR_NOTICE_CHARS)}}));
  }
  // Reached after success and after a caught exception alike, so a failed file does not linger in
  // the average.
  report_progress(job, std::nullopt);
  context_.show_tray_state(TrayState::IDLE);
}

int FileCommands::auto_enroll_unknowns(const fs::path& session_dir, FileTranscriptionResult* result) {
  std::shared_ptr<VoicePrintStore> store;
  // A store that cannot be opened leaves the pointer null, which the free function answers with 0;
  // the transcript is still delivered.
  try {
    if (services_.voiceprint_store) store = services_.voiceprint_store();
  } catch (const std::exception& e) {
    log_->warn("auto-enroll: no voice-print store: {}", e.what());
  }
  AutoEnrollOptions o;
  o.notify = [this](const std::string& text) { notify(text); };
  // The namespace is needed because this method hides the free function of the same name.
  return delvanook::auto_enroll_unknowns(store.get(), session_dir, result, o);
}

// The returned text is shown to the user as the destination: the path written, or a "<write error:
// ...>" marker when no file could be written.
std::string FileCommands::write_result_file(const fs::path& source, const FileTranscriptionResult& result,
                                            const Config& c) {
  const auto [text, extension] = render_file(result.turns, c.file_export_format, source.stem().string(), std::nullopt,
                                             t("speaker_self"), result.metadata());
  fs::path dir = source.parent_path();
  // An empty setting and the word "<source>" both mean the folder of the media file.
  if (!c.file_output_dir.empty() && c.file_output_dir != "<source>") {
    const fs::path wanted = expand_environment(c.file_output_dir);
    std::error_code ec;
    fs::create_directories(wanted, ec);
    // An output folder that cannot be created does not lose the transcript; the source folder is
    // used in its place.
    if (ec || !fs::is_directory(wanted)) {
      log_->warn("file transcribe: cannot create {} ({}); falling back to source dir", wanted.string(),
                 ec ? ec.message() : "not a directory");
    } else {
      dir = wanted;
    }
  }
  const fs::path target = dir / transcript_file_name(source, extension);
  const Status written = write_transcript_file(target, text);
  if (written.ok()) {
    log_->info("file transcribe: wrote {} ({} bytes)", target.string(), text.size());
    return target.string();
  }
  // Covers media on a read-only or protected place, where a folder of the application's own is
  // still likely to be writable.
  if (written.kind() == ErrorKind::unavailable) {
    log_->warn("file transcribe: {} denied ({}); writing to app-data instead", target.string(), written.message());
    const fs::path fallback_dir = options_.app_data_dir / "file-transcripts";
    std::error_code ec;
    fs::create_directories(fallback_dir, ec);
    const fs::path fallback = fallback_dir / target.filename();
    const Status again = write_transcript_file(fallback, text);
    if (again.ok()) {
      log_->info("file transcribe: wrote {} (fallback)", fallback.string());
      return fallback.string();
    }
    log_->error("file transcribe: fallback write failed: {}", again.message());
    // The first error is reported, as it concerns the folder the user expects; the fallback's
    // error goes to the log.
    return "<write error: " + written.message() + ">";
  }
  log_->error("file transcribe: write failed: {}", written.message());
  return "<write error: " + written.message() + ">";
}

std::string FileCommands::dispatch_file_result(const fs::path& source, const FileTranscriptionResult& result) {
  // Read afresh after the transcription, so output settings changed in the meantime apply to this
  // file.
  const Config c = context_.config.snapshot();
  const std::string& target = c.file_output_target;
  std::string dest;
  if (target == "file" || target == "both") {
    dest = write_result_file(source, result, c);
    std::error_code ec;
    // The test for a regular file also stops an error marker from being handed to the opener.
    if (c.file_open_after_done && fs::is_regular_file(dest, ec)) {
      const Status opened =
          services_.open_file ? services_.open_file(dest) : Status::error(ErrorKind::unavailable, "no opener in this build");
      if (!opened.ok()) log_->warn("file transcribe: open failed: {}", opened.message());
    }
  }
  if (target == "clipboard" || target == "both") {
    const std::string text = render_clipboard(result.turns, c.file_clipboard_format, t("speaker_self"));
    // A missing clipboard service becomes an ordinary failed status, handled by the same branch as
    // a failed copy.
    Status copied = services_.copy_to_clipboard ? Status::success()
                                                : Status::error(ErrorKind::unavailable, "no clipboard in this build");
    try {
      if (services_.copy_to_clipboard) copied = services_.copy_to_clipboard(text);
    } catch (const std::exception& e) {
      copied = Status::error(ErrorKind::failed, e.what());
    }
    if (copied.ok()) {
      log_->info("file transcribe: copied {} chars to clipboard", text::codepoint_length(text));
      // With "both" the destination stays the file path, and a clipboard failure is then visible
      // in the log alone.
      if (target == "clipboard") dest = "clipboard";
    } else {
      log_->error("file transcribe: clipboard copy failed: {}", copied.message());
      if (target == "clipboard") dest = "<clipboard error: " + copied.message() + ">";
    }
  }
  // A target setting that matches none of the three known words delivers nothing and shows as "?".
  return dest.empty() ? "?" : dest;
}

}  // namespace delvanook
