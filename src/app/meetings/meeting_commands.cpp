/*
 * Drives meeting recording and the voice-print commands. Starting a meeting builds a recorder
 * whose callbacks lead back here for transcription, diarization and the finished transcript;
 * stopping hands the slow work to an owned thread. When the transcript is ready and its session
 * lists enrolment candidates, another thread stores the unknown speakers and puts their new names
 * into the transcript. The voice commands share one lazily opened store and do their dialog work
 * through the UI dispatcher. Failures inside the recorder's transcription and diarization
 * callbacks become logged empty results.
 */
#include "app/meetings/meeting_commands.h"

#include <random>

#include <fmt/format.h>

#include "app/meetings/meeting_unknowns.h"
#include "common/atomic_file.h"
#include "common/program_files.h"
#include "common/text.h"
#include "core/diarization/stage_o_onnx.h"
#include "core/diarization/unknown_speakers.h"
#include "core/diarization/voiceprint_store.h"
#include "core/i18n/i18n.h"
#include "core/meeting/meeting_recorder.h"
#include "ui/voiceprints/correction_model.h"

namespace delvanook {

namespace fs = std::filesystem;

// Opens nothing: the voice-print store and the batch diarizer are created on first use. The
// context is kept by reference and must outlive this object.
MeetingCommands::MeetingCommands(AppContext& context, MeetingCommandServices services, fs::path data_dir)
    : context_(context), services_(std::move(services)), data_dir_(std::move(data_dir)), log_(get_logger("app")) {}

// The recorder's callbacks capture this object, so a running meeting has to be stopped before the
// members go away.
MeetingCommands::~MeetingCommands() { shutdown(); }

void MeetingCommands::shutdown() {
  std::shared_ptr<MeetingRecorder> recorder;
  {
    // The lock covers just the pointer copy. Holding it through stop() would block meeting_running
    // and get_voiceprint_store, which take the same mutex, for as long as the meeting is being
    // finished.
    std::lock_guard lock(mutex_);
    recorder = recorder_;
  }
  // stop() returns at once when the stop worker already ran it.
  if (recorder && recorder->is_running()) (void)recorder->stop();
}

// Without a tray the message is dropped. A failing notification is logged and goes no further, so
// callers can notify in the middle of their work.
void MeetingCommands::notify(const std::string& message) {
  if (Tray* tray = context_.tray()) {
    try {
      tray->notify("DelvaNook", message);
    } catch (const std::exception& e) {
      log_->warn("notification failed: {}", e.what());
    }
  }
}

// The task may run after this call returns, so it must own what it captures, and this object must
// still exist then. The name is kept as a bare pointer, which suits the string literals passed
// here.
void MeetingCommands::on_ui(std::function<void()> task, const char* name) {
  // The guard is built before the choice of path, so an exception is logged the same way whether
  // the task is queued or run at once.
  auto guarded = [this, task = std::move(task), name] {
    try {
      task();
    } catch (const std::exception& e) {
      log_->error("{} failed: {}", name, e.what());
    }
  };
  if (UiDispatcher* ui = context_.ui())
    ui->submit(std::move(guarded), name);
  else
    guarded();
}

// A finished recorder stays in recorder_ until the next start replaces it, so a non-null pointer
// alone does not mean that a meeting is running.
bool MeetingCommands::meeting_running() const {
  std::lock_guard lock(mutex_);
  return recorder_ && recorder_->is_running();
}

std::string MeetingCommands::meeting_transcribe(std::span<const float> audio) {
  const auto recognizer = context_.recognizer.current();
  if (!recognizer) return {};
  try {
    // The language mode is read per call instead of being fixed when the meeting starts.
    const LanguageMode mode = context_.config.read([](const Config& c) { return c.language_mode_value(); });
    return std::string(text::trim(recognizer->transcribe_with_mode(audio, mode).text));
  } catch (const std::exception& e) {
    log_->warn("meeting transcribe failed: {}", e.what());
    return {};
  }
}

std::shared_ptr<StageOOnnx> MeetingCommands::stage_o_onnx() {
  // Held through creation and loading, so two concurrent callers cannot load two models. It is
  // separate from mutex_, so a slow load does not hold up meeting_running or the store.
  std::lock_guard lock(diarizer_mutex_);
  if (stage_o_onnx_) return stage_o_onnx_;
  try {
    const std::string device = context_.config.read([](const Config& c) { return c.diarization_device; });
    std::shared_ptr<StageOOnnx> backend;
    if (services_.make_stage_o_onnx) {
      backend = services_.make_stage_o_onnx(device);
    } else {
      StageOOnnxOptions o;
      o.device = device;
      o.roots = {program_dir() / "resources", program_dir()};
      backend = std::make_shared<StageOOnnx>(std::move(o));
    }
    // Caught by the handler below, so a factory returning null is logged and yields null like any
    // other failure.
    if (!backend) throw std::runtime_error("no batch diarizer in this build");
    const auto [ok, error] = backend->load();
    if (!ok) {
      log_->warn("Stage O ONNX load failed: {}", error);
      return nullptr;
    }
    // Cached after a successful load and not before, so a failed load is tried again on the next
    // call.
    stage_o_onnx_ = std::move(backend);
  } catch (const std::exception& e) {
    log_->warn("Stage O ONNX init failed: {}", e.what());
  }
  return stage_o_onnx_;
}

// Tries the configured backend first and stage_n after it. For example, with "stage_o_onnx" and a
// failed load, batch is null and stage_n runs; if that throws too, the result is an empty list. An
// unrecognised backend name also ends up at stage_n.
std::vector<DiarizedSegment> MeetingCommands::meeting_diarize(std::span<const float> audio,
                                                              const DiarizeFullAudioFn& stage_n) {
  std::string backend = context_.config.read([](const Config& c) { return c.diarization_backend; });
  if (backend.empty()) backend = "stage_n";
  if (backend == "stage_o_onnx") {
    if (const auto batch = stage_o_onnx()) {
      try {
        // The span carries no sample rate; the audio is passed on as 16000 Hz.
        return batch->diarize_full_audio(audio, 16000);
      } catch (const std::exception& e) {
        log_->warn("Stage O ONNX diarize failed, falling through to Stage N: {}", e.what());
      }
    }
  } else if (backend == "stage_o") {
    // The heavy backend would load downloaded PyTorch pickles; this program has no engine for it.
    log_->warn("Stage O unavailable (diarizen package not installed): no engine in this build");
  }
  if (!stage_n) return {};
  try {
    return stage_n(audio);
  } catch (const std::exception& e) {
    log_->warn("meeting diarize failed: {}", e.what());
    return {};
  }
}

void MeetingCommands::on_meeting_toggle(bool on) {
  if (!on) {
    std::shared_ptr<MeetingRecorder> recorder;
    {
      std::lock_guard lock(mutex_);
      recorder = recorder_;
    }
    if (!recorder || !recorder->is_running()) {
      log_->info("No meeting running, ignoring stop");
      return;
    }
    // stop() runs on its own thread to keep the tray's thread free. The captured pointer keeps
    // this recorder alive even if a new meeting replaces recorder_ meanwhile.
    context_.threads.start("MeetingStopWorker", [this, recorder] {
      const auto transcript = recorder->stop();
      if (!transcript) log_->warn("meeting stopped without a transcript");
    });
    notify("Завершение встречи… обработка сегментов");
    return;
  }
  // This check and the later assignment of recorder_ take the lock separately, so start commands
  // must arrive one at a time.
  if (meeting_running()) {
    log_->info("Meeting already running, ignoring start");
    return;
  }
  try {
    const Config config = context_.config.snapshot();
    MeetingRecorderOptions o;
    o.transcribe_fn = [this](std::span<const float> audio) { return meeting_transcribe(audio); };
    DiarizeFullAudioFn stage_n;
    if (services_.speech) {
      const MeetingSpeech speech = services_.speech();
      stage_n = speech.diarize;
      o.extract_embedding_fn = speech.embed;
    }
    // Set when at least one backend could answer: with "stage_o" configured and no stage_n it
    // stays empty, while "stage_o_onnx" is enough by itself. stage_n is captured by value because
    // the callback outlives this function.
    if (stage_n || config.diarization_backend == "stage_o_onnx")
      o.diarize_full_audio_fn = [this, stage_n](std::span<const float> audio) { return meeting_diarize(audio, stage_n); };
    if (!o.diarize_full_audio_fn) log_->info("meeting: no whole-recording diarization; one speaker per segment");
    o.voiceprint_store = get_voiceprint_store();
    o.sessions_dir = meetings_dir();
    o.segment_minutes = services_.segment_minutes;
    o.on_meeting_done = [this](const fs::path& p) { on_meeting_recorder_done(p); };
    o.loopback_device_id = config.capture_system_audio ? config.get_system_audio_device_id() : std::string();
    o.aec_gate_enabled = config.aec_gate_enabled;
    o.aec_gate_threshold_db = config.aec_gate_threshold_db;
    o.aec_gate_hangover_ms = config.aec_gate_hangover_ms;
    o.make_microphone = services_.make_microphone;
    o.loopback = services_.loopback;
    auto recorder = std::make_shared<MeetingRecorder>(std::move(o));
    const auto dir = recorder->start(config.get_audio_input_index());
    if (!dir.ok()) throw std::runtime_error(dir.message());
    {
      // Published after start() succeeded, so a failed start leaves the previous recorder_ in
      // place and meeting_running stays false.
      std::lock_guard lock(mutex_);
      recorder_ = recorder;
    }
    log_->info("Meeting started: session_dir={}", dir->string());
    notify("Запись встречи начата: " + dir->filename().string());
  } catch (const std::exception& e) {
    log_->error("Failed to start meeting recorder: {}", e.what());
    // The start did not happen, so the tray's meeting state is set back to off.
    if (Tray* tray = context_.tray()) tray->update_meeting_state(false);
  }
}

void MeetingCommands::on_meeting_recorder_done(const fs::path& transcript) {
  log_->info("Meeting transcript ready: {}", transcript.string());
  if (Tray* tray = context_.tray()) tray->update_meeting_state(false);
  std::size_t candidates = 0;
  try {
    // Unparsable content throws and leaves the count at 0, which skips enrolment but not the
    // saved-transcript notice. The count just decides whether to start the thread; the speakers
    // themselves are gathered from the session directory.
    const auto j = nlohmann::json::parse(read_file(transcript.parent_path() / ENROLLMENT_CANDIDATES_NAME));
    if (j.contains("candidates") && j["candidates"].is_array()) candidates = j["candidates"].size();
  } catch (const std::exception& e) {
    log_->debug("no enrolment candidates: {}", e.what());
  }
  notify("Транскрипт встречи сохранён: " + transcript.string());
  if (candidates > 0) {
    log_->info("{} unknown speaker(s) worth enrolling in {}", candidates, transcript.parent_path().string());
    // The directory is copied into the task because the transcript path is a reference that may be
    // gone when the thread runs.
    context_.threads.start("AutoEnrollMeeting", [this, dir = transcript.parent_path()] {
      try {
        (void)auto_enroll_unknowns(dir);
      } catch (const std::exception& e) {
        log_->error("auto_enroll_unknowns failed: {}", e.what());
      }
    });
  }
}

int MeetingCommands::auto_enroll_unknowns(const fs::path& session_dir) {
  auto store = get_voiceprint_store();
  if (!store) return 0;
  const auto speakers = meeting_unknown_speakers(session_dir);
  if (speakers.empty()) return 0;
  std::mt19937 rng(std::random_device{}());
  const auto names = enroll_unknown_speakers(*store, speakers, get_language() == "ru", rng);
  if (names.empty()) return 0;
  try {
    (void)rewrite_transcript_with_names(session_dir, names);
  } catch (const std::exception& e) {
    // The voices are already in the store at this point, so a failed rewrite is logged and the
    // enrolled count is still notified and returned.
    log_->warn("transcript rewrite after auto-enroll failed: {}", e.what());
  }
  notify(fmt::format("Добавлено {} новых голосов (переименуйте через «Управление голосами»)", names.size()));
  return static_cast<int>(names.size());
}

std::shared_ptr<VoicePrintStore> MeetingCommands::get_voiceprint_store() {
  // Callers must not hold mutex_, which is not recursive. Keeping it through the opening makes
  // concurrent first callers share one store.
  std::lock_guard lock(mutex_);
  if (store_) return store_;
  try {
    store_ = std::make_shared<VoicePrintStore>(services_.voiceprints_db);
    const auto speakers = store_->list_speakers();
    log_->info("voiceprint store opened: {}, {} speakers", store_->db_path().string(),
               speakers.ok() ? speakers->size() : 0);
  } catch (const std::exception& e) {
    log_->error("voiceprint store init failed: {}", e.what());
    // The exception may come from listing the speakers, after store_ was set; clearing it makes
    // the next call open the store afresh. A listing that returns an error without throwing keeps
    // the store and logs 0 speakers.
    store_.reset();
  }
  return store_;
}

void MeetingCommands::on_enroll_voice() {
  auto store = get_voiceprint_store();
  if (!store) return notify("Хранилище голосов недоступно");
  ExtractEmbeddingFn embed = services_.speech ? services_.speech().embed : ExtractEmbeddingFn();
  if (!embed) return notify("Диаризация не загружена — нужна для записи эмбеддинга");
  if (!services_.dialogs) return log_->warn("voice enrolment: no dialogs in this build");
  // The microphone index is read here, before the task is queued, so the dialog gets the device
  // configured when the command was given.
  const auto device = context_.config.read([](const Config& c) { return c.get_audio_input_index(); });
  on_ui([this, store, embed, device] { services_.dialogs->open_enroll(store, embed, device, samples_dir()); },
        "enroll voice");
}

void MeetingCommands::on_voice_list() {
  auto store = get_voiceprint_store();
  if (!store) return notify("Хранилище голосов недоступно");
  if (!services_.dialogs) return log_->warn("voice list: no dialogs in this build");
  on_ui([this, store] { services_.dialogs->open_speaker_list(store); }, "voice list");
}

void MeetingCommands::on_voice_export() {
  auto store = get_voiceprint_store();
  if (!store) return notify("Хранилище голосов недоступно");
  if (!services_.dialogs) return log_->warn("voice export: no dialogs in this build");
  on_ui(
      [this, store] {
        const auto path = services_.dialogs->ask_save_json("Экспорт голосовых отпечатков", "voiceprints.json");
        // No path means nothing was chosen, so the command ends without a message.
        if (!path) return;
        const auto payload = store->export_to_json(*path);
        if (!payload.ok()) return services_.dialogs->show_error("Ошибка", payload.message());
        services_.dialogs->show_info("Готово", fmt::format("Экспортировано {} голосов в:\n{}",
                                                            (*payload)["speakers"].size(), path->string()));
      },
      "voice export");
}

void MeetingCommands::on_voice_import() {
  auto store = get_voiceprint_store();
  if (!store) return notify("Хранилище голосов недоступно");
  if (!services_.dialogs) return log_->warn("voice import: no dialogs in this build");
  on_ui(
      [this, store] {
        const auto path = services_.dialogs->ask_open_json("Импорт голосовых отпечатков");
        if (!path) return;
        // Name conflicts are always merged, without asking the user; the summary shows how many
        // voices were merged.
        const auto summary = store->import_from_json(*path, NameConflict::merge);
        if (!summary.ok()) return services_.dialogs->show_error("Ошибка", summary.message());
        services_.dialogs->show_info("Готово", fmt::format("Импорт завершён:\n  создано: {}\n  объединено: {}\n  пропущено: {}",
                                                            summary->created, summary->merged, summary->skipped));
      },
      "voice import");
}

// Picks the meeting directory with the latest modification time, not the latest name. With times
// 10:00, 12:00 and 11:00, the second replaces the first and the third is passed over, so 12:00
// wins; on a tie the first one met stays.
void MeetingCommands::on_voice_correct_last() {
  auto store = get_voiceprint_store();
  if (!store) return notify("Хранилище голосов недоступно");
  std::optional<fs::path> last;
  fs::file_time_type last_time{};
  std::error_code ec;
  // The error code overload gives an empty range when the meetings directory does not exist, which
  // leads to the "no meetings" notice below.
  for (const auto& e : fs::directory_iterator(meetings_dir(), ec)) {
    if (!e.is_directory() || !e.path().filename().string().starts_with("meeting-")) continue;
    const auto t = e.last_write_time(ec);
    if (!last || t > last_time) last = e.path(), last_time = t;
  }
  if (!last) return notify("Нет завершённых встреч");
  if (!services_.dialogs) return log_->warn("voice correct last: no dialogs in this build");
  on_ui(
      [this, store, dir = *last] {
        // The callback holds its own copy of the directory, so a meeting finished while the dialog
        // is open does not change which transcript is rewritten.
        services_.dialogs->open_correction(store, dir, [this, dir](const std::map<int, std::string>& names) {
          rewrite_transcript_with_names(dir, names);
          notify(fmt::format("Транскрипт обновлён ({} имён)", names.size()));
        });
      },
      "voice correct last");
}

}  // namespace delvanook
