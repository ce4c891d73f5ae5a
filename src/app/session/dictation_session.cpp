// Dictation sessions: start, countdown, live preview, stop triggers, the stop of the pipeline
// and the hand-back to the wake-word listener.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "app/session/dictation_session.h"
#include "common/logging.h"
#include "common/py_format.h"
#include "common/text.h"
#include "core/asr/filters/hallucination_filter.h"
#include "core/asr/filters/term_replacer.h"
#include "core/asr/filters/text_normalizer.h"
#include "core/i18n/i18n.h"
#include "ports/registry.h"

namespace delvanook {

namespace {

// Fixed pipeline parameters of a dictation take.
constexpr double SESSION_SILENCE_THRESHOLD = 0.01;
constexpr int SESSION_MIN_SILENCE_MS = 500;
constexpr int SESSION_MIN_CHUNK_MS = 1000;

// Live preview.
constexpr double PROGRESSIVE_WINDOW_SEC = 10.0;
constexpr double PROGRESSIVE_MIN_WINDOW_SEC = 0.8;
// The same 0.8 s minimum in samples (ten 1280-sample frames of 80 ms), checked again once the
// window start has become a sample index.
constexpr std::size_t PROGRESSIVE_MIN_WINDOW_SAMPLES = 12800;
constexpr double PROGRESSIVE_MIN_ADVANCE_SEC = 0.5;
constexpr double PROGRESSIVE_MIN_LANG_PROB = 0.5;
constexpr double PROGRESSIVE_MIN_LOGPROB = -0.5;
constexpr double COMMIT_TOLERANCE_SEC = 0.05;

// Spoken-stop watcher.
constexpr std::size_t STOP_FRAME_SAMPLES = 1280;
// One poll lasts as long as one frame, so the watcher normally finds about one new frame per
// wake-up.
constexpr double STOP_POLL_SEC = 0.08;
constexpr double STOP_THRESHOLD = 0.5;
// Two frames in a row at 0.5 or more fire, or a single one at 0.9. Scores 0.6, 0.4, 0.7, 0.6 fire
// on the fourth frame, because 0.4 resets the run.
constexpr int STOP_REQUIRED_RUN = 2;
constexpr double STOP_HARD_FIRE = 0.9;

// Chunk stop-keyword gates.
constexpr double CHUNK_STOP_MIN_LANG_PROB = 0.3;
constexpr double CHUNK_STOP_MIN_LOGPROB = -1.0;

// Joins of the per-session threads.
constexpr double WATCHER_JOIN_SEC = 1.0;
constexpr double PROGRESSIVE_JOIN_SEC = 5.0;
constexpr double COUNTDOWN_JOIN_SEC = 2.0;

// Passed to the listener when it gets the microphone back after a take; "stop" is not in the list
// because at rest there is nothing to stop.
const std::vector<std::string> START_WORDS = {"zapis"};

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// True when the text, lower-cased and without trailing spaces and . , ! ?, ends with a stop word.
bool ends_with_stop_keyword(const std::string& text) {
  // This is a suffix test without a word boundary: "Full stop. " becomes "full stop" and matches,
  // "nonstop" matches too, and "stop now" does not.
  const std::string lowered = text::to_lower(text);
  const std::string_view s = text::rstrip_chars(lowered, U" .,!?");
  return s.ends_with("стоп") || s.ends_with("stop");
}

std::string speaker_text(std::optional<int> speaker) { return speaker ? std::to_string(*speaker) : "None"; }

// The hint is optional: a failure is logged at debug level and the take goes on. Acquire and
// release must stay paired, one of each per session.
void acquire_power_hint() {
  try {
    get_power_hint()->acquire_high_perf();
  } catch (const std::exception& e) {
    get_logger("app")->debug("power hint acquire failed: {}", e.what());
  }
}

void release_power_hint() {
  try {
    get_power_hint()->release_high_perf();
  } catch (const std::exception& e) {
    get_logger("app")->debug("power hint release failed: {}", e.what());
  }
}

}  // namespace

// ----- owned threads -----

DictationSession::DictationSession(AppContext& context, PipelineFactory make_pipeline, SessionOptions options,
                                   std::function<void(FinalizeInput)> finalize_take)
    : context_(context),
      make_pipeline_(std::move(make_pipeline)),
      options_(options),
      finalize_override_(std::move(finalize_take)),
      log_(get_logger("app")),
      text_log_(get_logger("transcriber.session")) {}

// The timer and the session threads call back into this object, so the timer is cancelled and the
// threads are stopped before the members are destroyed.
DictationSession::~DictationSession() {
  cancel_wakeword_restart();
  stop_threads();
}

std::unique_ptr<DictationFinalizer> make_session_finalizer(AppContext& context, DictationSession& session,
                                                           const std::filesystem::path& config_dir,
                                                           std::shared_ptr<AudioProcessor> audio_processor) {
  // This snapshot serves just the audio options, fixed here and unused when the caller passes a
  // processor. The finalizer reads the rest of its settings afresh through deps.config.
  const Config c = context.config.snapshot();
  AudioProcessorOptions audio_options;
  audio_options.enabled = c.audio_preprocessing;
  audio_options.auto_gain_max_db = c.auto_gain_max_db;
  FinalizerDeps deps;
  // The collaborators are passed as lookups, so one that is replaced later is picked up at the
  // next call. They capture `context` and `session` by reference, so both must outlive the
  // finalizer.
  deps.config = [&context] { return context.config.snapshot(); };
  deps.recognizer = [&context] { return context.recognizer.current(); };
  deps.overlay = [&context] { return context.overlay(); };
  deps.tray = [&context] { return context.tray(); };
  deps.inserter = [&context] { return context.inserter(); };
  deps.resume_wakeword_listening = [&session] { session.resume_wakeword_listening(); };
  deps.config_dir = config_dir;
  deps.audio_processor = audio_processor ? std::move(audio_processor) : std::make_shared<AudioProcessor>(audio_options);
  return std::make_unique<DictationFinalizer>(std::move(deps));
}

// No lock guards finalizer_, so exchange or release it while no trigger or take can be using it.
// Without one, and without an override, finalize_take drops the take.
void DictationSession::set_finalizer(std::unique_ptr<DictationFinalizer> finalizer) {
  finalizer_ = std::move(finalizer);
}

void DictationSession::release_finalizer() { finalizer_.reset(); }

DictationSession::SessionThread DictationSession::spawn_session_thread(const char* name,
                                                                       void (DictationSession::*body)()) {
  // The event is shared with the thread's closure, so it stays valid for the thread even after the
  // SessionThread is reset or the thread is buried.
  SessionThread t;
  t.finished = std::make_shared<Event>();
  t.thread = std::thread([this, body, name, done = t.finished] {
    set_current_thread_name(name);
    try {
      (this->*body)();
    } catch (const std::exception& e) {
      log_->error("{} thread failed: {}", name, e.what());
    } catch (...) {
      log_->error("{} thread failed", name);
    }
    // Set as the last step, after the handlers, so a successful wait on it means the join that
    // follows returns almost at once. An exception leaving the thread function would end the
    // process, hence the catch-all above.
    done->set();
  });
  return t;
}

void DictationSession::join_or_bury(SessionThread& t, double timeout_sec) {
  // An empty or already handled slot is a no-op. A thread that misses the timeout is handed to
  // context_.threads instead of being detached or blocking the caller, and a timeout of 0 decides
  // at once.
  if (!t.thread.joinable()) return;
  if (t.finished->wait(timeout_sec))
    t.thread.join();
  else
    context_.threads.bury(std::move(t.thread));
  t = SessionThread{};
}

void DictationSession::spawn_deactivation() {
  // The deactivation joins the preview, the watcher and the pipeline worker, so it never runs
  // on one of them.
  context_.threads.start("StopTrigger", [this] { on_hotkey_deactivate(); });
}

void DictationSession::stop_threads() {
  // All three are signalled before the first join so that they wind down side by side. The waits
  // still add up to 2 + 5 + 1 = 8 s in the worst case.
  countdown_stop_.set();
  progressive_stop_.set();
  stop_watcher_event_.set();
  SessionThread countdown, progressive, watcher;
  {
    // The handles are moved out under the lock and joined without it: one caller owns a given
    // thread, and others can use the mutex during a slow join.
    std::lock_guard lock(threads_mutex_);
    countdown = std::move(countdown_thread_);
    progressive = std::move(progressive_thread_);
    watcher = std::move(stop_watcher_thread_);
  }
  join_or_bury(countdown, COUNTDOWN_JOIN_SEC);
  join_or_bury(progressive, PROGRESSIVE_JOIN_SEC);
  join_or_bury(watcher, WATCHER_JOIN_SEC);
}

void DictationSession::cancel_wakeword_restart() {
  std::lock_guard lock(restart_timer_mutex_);
  wakeword_restart_timer_.cancel();
}

void DictationSession::stop_pipeline() {
  // Stops without finalising: the result of stop() is discarded. With session_open_ cleared, a
  // later stop trigger finds nothing to do.
  std::lock_guard lock(pipeline_lock_);
  if (auto p = pipeline(); p && p->is_running()) p->stop();
  session_open_ = false;
}

void DictationSession::drop_pipeline() {
  // Unlike stop_pipeline this also gives up the reference but leaves session_open_ alone, so if a
  // take was open the next stop trigger still brings the session to rest.
  std::lock_guard lock(pipeline_lock_);
  auto running = pipeline();
  if (running && running->is_running()) running->stop();
  set_pipeline(nullptr);
}

// ----- pipeline reference -----

std::shared_ptr<StreamingPipeline> DictationSession::pipeline() const {
  // The returned copy keeps the pipeline alive for the caller even if it is replaced meanwhile.
  // This mutex must stay separate from pipeline_lock_: the preview and the watcher come through
  // here while a start or stop holds pipeline_lock_ and waits for them to end.
  std::lock_guard lock(pipeline_ref_mutex_);
  return pipeline_;
}

void DictationSession::set_pipeline(std::shared_ptr<StreamingPipeline> pipeline) {
  // Receives the old reference so that, if it was the last one, the pipeline is destroyed after
  // the mutex is released and not under it.
  std::shared_ptr<StreamingPipeline> previous;
  {
    std::lock_guard lock(pipeline_ref_mutex_);
    previous = std::exchange(pipeline_, std::move(pipeline));
  }
}

// ----- start -----

void DictationSession::on_hotkey_activate() {
  if (!context_.recognizer.loaded().is_set()) {
    log_->warn("Model not loaded yet, ignoring hotkey");
    return;
  }
  if (context_.shutdown().is_set()) return;
  const Config c = context_.config.snapshot();
  {
    // A listener restart still pending from the previous take must not grab the microphone.
    std::lock_guard lock(restart_timer_mutex_);
    wakeword_restart_timer_.cancel();
  }
  // Held until the start is complete, so a stop trigger that arrives meanwhile waits at the same
  // lock and then sees either a running pipeline or an open session that failed to start.
  std::lock_guard lock(pipeline_lock_);
  // A press while a session is open continues that session's hold on the power hint, so the
  // one release at its end balances it.
  if (!session_open_) acquire_power_hint();
  if (!session_open_) stop_word_heard_ = false;
  // The listener is paused before the pipeline opens the microphone. A failure here is logged and
  // does not prevent the take.
  if (auto listener = context_.wakeword_listener()) {
    try {
      if (listener->is_running()) listener->pause_detection(true);
    } catch (const std::exception& e) {
      log_->warn("wake-word pause failed: {}", e.what());
    }
  }
  // Threads of an earlier take end before this take's start.
  stop_threads();
  // stop_threads left the events set; without clearing them the new loops would leave at their
  // first wait. The countdown event is cleared just before its own thread starts.
  progressive_stop_.clear();
  stop_watcher_event_.clear();
  // A second start while recording begins a new take; the audio of the interrupted one is not
  // finalised.
  if (auto previous = pipeline(); previous && previous->is_running()) {
    log_->warn("Stopping previous pipeline before starting new one");
    previous->stop();
  }
  // Set before the pipeline exists, so an earlier take that finishes finalising from now on leaves
  // the wake-word listener paused.
  session_open_ = true;

  log_->info("Recording started (streaming mode)");
  context_.show_tray_state(TrayState::RECORDING);
  // A hide still pending from the previous take would otherwise remove the overlay in the middle
  // of this one.
  if (finalizer_) finalizer_->cancel_overlay_hide();
  if (Overlay* overlay = context_.overlay()) {
    try {
      overlay->show();
      overlay->clear();
      overlay->set_state(OverlayState::RECORDING, t("overlay_recording"));
    } catch (const std::exception& e) {
      log_->warn("overlay show failed: {}", e.what());
    }
  }
  countdown_stop_.clear();
  {
    // The countdown is display only. Nothing below waits for it, so recording can begin while "3"
    // is still showing.
    std::lock_guard threads(threads_mutex_);
    countdown_thread_ = spawn_session_thread("Countdown", &DictationSession::countdown_loop);
  }

  auto recognizer = context_.recognizer.current();
  auto layer = context_.diarization_layer();
  // Needs the setting, a layer and a loaded layer. It also affects record_only below: a GPU or a
  // usable layer gives live chunks, neither gives one recognition at the end, and a null
  // recognizer counts as no GPU.
  const bool use_layer = c.diarization_enabled && layer && layer->is_loaded();
  StreamingPipelineOptions options;
  options.on_chunk_transcribed = [this](std::optional<int> speaker, const std::string& text, const std::string& full,
                                        double lang_prob, double avg_logprob) {
    on_chunk_transcribed(speaker, text, full, lang_prob, avg_logprob);
  };
  options.on_partial_result = [this](const std::string& text) { on_partial_transcription(text); };
  options.language_mode = c.language_mode_value();
  options.silence_threshold = SESSION_SILENCE_THRESHOLD;
  options.min_silence_ms = SESSION_MIN_SILENCE_MS;
  options.min_chunk_ms = SESSION_MIN_CHUNK_MS;
  options.device = c.audio_device();
  // On the CPU without speaker labels the take is recognised once at the end instead.
  options.record_only = !(recognizer && recognizer->is_using_gpu()) && !use_layer;
  // Left unset otherwise; the stop tests this same option to decide whether the take can offer
  // text with regrouped speakers.
  if (use_layer) options.diarization = layer->chunk_diarizer();
  options.finalize_retranscribe = c.finalize_retranscribe;
  options.max_duration_sec = c.max_duration_sec;
  // The pipeline calls this on its frame thread, which the stop must not run on.
  options.on_max_duration = [this] { context_.threads.start("MaxDuration", [this] { on_max_duration(); }); };

  // A missing factory, an exception, a null pipeline and a start() that returns false all end in
  // the one failure branch below; exceptions replace the default message.
  bool started = false;
  std::string failure = "the microphone could not be opened";
  try {
    if (!make_pipeline_) throw std::runtime_error("the dictation pipeline is not available in this build");
    auto created = make_pipeline_(recognizer, std::move(options));
    // Stored before start(), so a pipeline that fails to start is still referenced and
    // close_session_to_rest can stop it.
    set_pipeline(created);
    started = created && created->start();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!started) {
    // The session stays open: the stop trigger that follows puts everything back to rest.
    log_->error("Recording could not start: {}", failure);
    countdown_stop_.set();
    context_.show_tray_state(TrayState::ERROR, "Recording could not start: " + failure);
    return;
  }

  // The preview and the watcher start after the pipeline, because both loops end for good as soon
  // as they find it not running.
  if (c.progressive_gigaam_enabled) {
    progressive_stop_.clear();
    std::lock_guard threads(threads_mutex_);
    progressive_thread_ = spawn_session_thread("Progressive", &DictationSession::progressive_recognition_loop);
  }
  auto listener = context_.wakeword_listener();
  if (c.wakeword_enabled && listener && listener->has_scoring_model()) {
    stop_watcher_event_.clear();
    std::lock_guard threads(threads_mutex_);
    stop_watcher_thread_ = spawn_session_thread("StopWatcher", &DictationSession::stop_watcher_loop);
  }
}

void DictationSession::countdown_loop() {
  try {
    // Three labels of 1 s and a final one of 0.5 s, so 3.5 s in all before the overlay is cleared.
    // The waits double as cancellation points: once the event is set the loop leaves without
    // clearing the overlay, which may already show something else.
    for (const char* label : {"3", "2", "1"}) {
      if (countdown_stop_.is_set()) return;
      try {
        if (Overlay* overlay = context_.overlay()) overlay->set_text(label);
      } catch (const std::exception& e) {
        log_->warn("countdown: overlay.set_text failed: {}", e.what());
      }
      if (countdown_stop_.wait(1.0)) return;
    }
    if (countdown_stop_.is_set()) return;
    if (Overlay* overlay = context_.overlay()) overlay->set_text(t("overlay_countdown_go"));
    if (countdown_stop_.wait(0.5)) return;
    if (Overlay* overlay = context_.overlay()) overlay->clear();
  } catch (const std::exception& e) {
    log_->error("countdown loop crashed: {}", e.what());
  }
}

// ----- chunk and partial callbacks -----

void DictationSession::on_chunk_transcribed(std::optional<int> speaker_id, const std::string& text,
                                         const std::string& full_text, double lang_prob, double avg_logprob) {
  // The pipeline calls this, so standard exceptions are caught here and do not travel back into
  // it. The chunk is shown first; the rest decides whether it ends the take.
  try {
    text_log_->debug("Chunk transcribed (spk={}): {}...", speaker_text(speaker_id), text::truncate_codepoints(text, 80));
    if (Overlay* overlay = context_.overlay()) overlay->add_chunk(speaker_id, text);
    if (!context_.config.read([](const Config& c) { return c.wakeword_enabled; })) return;
    if (text.empty() || lang_prob < CHUNK_STOP_MIN_LANG_PROB) return;
    // An average of exactly 0.0 is let through as "no value". So -0.7 and 0.0 pass, while -1.3 is
    // ignored.
    if (!(avg_logprob == 0.0 || avg_logprob > CHUNK_STOP_MIN_LOGPROB)) return;
    if (!ends_with_stop_keyword(text)) return;
    text_log_->info("Stop-keyword detected in chunk (lang={:.2f}, logprob={:.2f}): '{}'", lang_prob, avg_logprob,
                    text::last_codepoints(text, 60));
    // Must precede the deactivation, which reads and clears the flag on another thread. Stopping
    // the preview here also keeps it from running further ticks in the meantime.
    stop_word_heard_ = true;
    progressive_stop_.set();
    spawn_deactivation();
  } catch (const std::exception& e) {
    log_->error("chunk callback failed: {}", e.what());
  }
}

void DictationSession::on_partial_transcription(const std::string&) {
  // The live tail comes from the progressive loop.
}

// ----- live preview -----

void DictationSession::progressive_recognition_loop() {
  // The interval, the allowed languages and the stop-word switch are fixed for the take; the text
  // replacement switches are read again for each decoded window.
  const Config start = context_.config.snapshot();
  const double interval = start.progressive_gigaam_interval_sec;
  const std::set<std::string> allowed = allowed_languages(start.language_mode_value());
  const bool stop_keyword = start.wakeword_enabled;
  std::unique_ptr<HallucinationFilter> filter;
  try {
    filter = std::make_unique<HallucinationFilter>();
  } catch (const std::exception& e) {
    log_->warn("Progressive: hallucination filter unavailable, gate skipped: {}", e.what());
  }
  log_->info(
      "Progressive started (interval={}s, window={}s, vad_aligned=True, honest_gating=True, min_lang_prob={}, "
      "min_logprob={}, stop_keyword={})",
      py_float(interval), py_float(PROGRESSIVE_WINDOW_SEC), py_float(PROGRESSIVE_MIN_LANG_PROB),
      py_float(PROGRESSIVE_MIN_LOGPROB), py_bool(stop_keyword));

  // Both marks are seconds from the start of the take: the end of the last decoded window, and the
  // end of the audio already committed as chunks when the tail was last cleared.
  double last_window_end = 0.0;
  double last_committed_end = 0.0;
  enum class Next { WAIT, LEAVE };

  // One preview step: find the uncommitted stretch of speech, decode it, pass it through the gates
  // and show it as the tail. WAIT means try again after the interval, LEAVE ends the loop.
  auto tick = [&]() -> Next {
    auto p = pipeline();
    if (!p || !p->is_running()) return Next::LEAVE;
    std::optional<double> active;
    try {
      active = p->get_active_speech_start_ts();
    } catch (const std::exception&) {
    }
    double committed = 0.0;
    try {
      committed = p->get_committed_end_ts();
    } catch (const std::exception&) {
    }
    // Newly committed audio now has its text in a chunk, so the old tail would repeat it. This
    // comes before the check for active speech so that the tail also disappears during silence.
    if (committed > last_committed_end + COMMIT_TOLERANCE_SEC) {
      if (Overlay* overlay = context_.overlay()) overlay->set_tail("");
      last_committed_end = committed;
    }
    if (!active) return Next::WAIT;
    const std::vector<float> audio = p->get_current_audio();
    if (audio.empty()) return Next::WAIT;
    const double current_end = static_cast<double>(audio.size()) / SAMPLE_RATE;
    // The latest of three starts wins. With 25 s of audio, speech active since 12 s and commits up
    // to 11 s, max(12, 11, 15) gives the window 15 to 25 s; speech active since 22 s gives 22 to
    // 25 s.
    const double window_start = std::max({*active, committed, current_end - PROGRESSIVE_WINDOW_SEC});
    const double window_end = current_end;
    if (window_end - window_start < PROGRESSIVE_MIN_WINDOW_SEC) return Next::WAIT;
    // After a window ending at 25.0 s, 25.3 s is too early and 25.5 s is decoded; this spares
    // repeated inference on nearly the same audio.
    if (window_end - last_window_end < PROGRESSIVE_MIN_ADVANCE_SEC) return Next::WAIT;
    // Clamped to the buffer size so that the subtraction below cannot wrap around and the subspan
    // stays within the audio.
    const auto first = std::min(audio.size(), static_cast<std::size_t>(std::max(0.0, window_start) * SAMPLE_RATE));
    if (audio.size() - first < PROGRESSIVE_MIN_WINDOW_SAMPLES) return Next::WAIT;
    auto recognizer = context_.recognizer.current();
    if (!recognizer) return Next::WAIT;

    const auto began = std::chrono::steady_clock::now();
    // The preview always decodes with the Russian hint; the gates below judge the language.
    const TranscriptionResult r =
        recognizer->transcribe(std::span<const float>(audio).subspan(first), std::string("ru"));
    const double inferred = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Advanced before the result is judged, so a rejected window is not decoded again until 0.5 s
    // more has arrived. If transcribe throws, the mark stays and the next tick retries.
    last_window_end = window_end;
    if (!r.success || text::is_blank(r.text)) {
      text_log_->debug("Progressive: skip (empty result, window={:.1f}s, inferred={:.2f}s)",
                       window_end - window_start, inferred);
      return Next::WAIT;
    }
    const std::string head = text::truncate_codepoints(r.text, 50);
    const std::string& lang = r.detected_language;
    // A result without a language skips both language gates, and an empty allowed set means no
    // restriction.
    const bool known = !lang.empty();
    if (!allowed.empty() && known && !allowed.count(lang)) {
      text_log_->info("Progressive: gate=lang ('{}'∉{}) text='{}'", lang, py_set(allowed), head);
      return Next::WAIT;
    }
    if (known && r.language_probability < PROGRESSIVE_MIN_LANG_PROB) {
      text_log_->info("Progressive: gate=lang_prob ({:.2f}<{}) text='{}'", r.language_probability,
                      py_float(PROGRESSIVE_MIN_LANG_PROB), head);
      return Next::WAIT;
    }
    // As with the chunks, exactly 0.0 counts as no value, but the limit is stricter: -0.7 could
    // stop a take from a chunk and is rejected here.
    if (r.avg_logprob != 0.0 && r.avg_logprob < PROGRESSIVE_MIN_LOGPROB) {
      text_log_->info("Progressive: gate=logprob ({:.2f}<{}) text='{}'", r.avg_logprob,
                      py_float(PROGRESSIVE_MIN_LOGPROB), head);
      return Next::WAIT;
    }
    std::string text = r.text;
    if (filter) {
      text = filter->filter(text).text;
      if (text::is_blank(text)) {
        text_log_->info("Progressive: gate=hallucination text='{}'", head);
        return Next::WAIT;
      }
    }
    // Applied after the hallucination filter, replacements before normalisation. The stop-word
    // test below sees this final text, not the raw recognition.
    const Config now = context_.config.snapshot();
    if (now.term_replacements_enabled) text = replace_terms(text);
    if (now.text_normalization_enabled) text = normalize_text(text);

    // The speaker label is optional: without a layer, or when the lookup throws, the tail is shown
    // without one.
    std::optional<int> speaker;
    if (auto layer = context_.diarization_layer()) {
      try {
        speaker = layer->lookup_speaker(window_start, window_end);
      } catch (const std::exception& e) {
        log_->debug("Progressive: speaker lookup failed: {}", e.what());
      }
    }
    if (Overlay* overlay = context_.overlay()) overlay->set_tail(text, speaker);
    text_log_->debug(
        "Progressive: tail='{}' window=[{:.2f}, {:.2f}] lang={} lang_prob={:.2f} logprob={:.2f} inferred={:.2f}s "
        "spk={}",
        text, window_start, window_end, lang, r.language_probability, r.avg_logprob, inferred, speaker_text(speaker));
    if (stop_keyword && ends_with_stop_keyword(text)) {
      text_log_->info("Keyword 'стоп/stop' detected at end of: '{}'", text::last_codepoints(text, 60));
      stop_word_heard_ = true;
      progressive_stop_.set();
      spawn_deactivation();
      return Next::LEAVE;
    }
    return Next::WAIT;
  };

  // The first wait comes before any work, so a take shorter than one interval is never previewed.
  // A tick that throws counts as WAIT and the loop carries on.
  if (!progressive_stop_.wait(interval)) {
    while (!progressive_stop_.is_set()) {
      Next next = Next::WAIT;
      try {
        next = tick();
      } catch (const std::exception& e) {
        log_->debug("Progressive error (non-critical): {}", e.what());
      }
      if (next == Next::LEAVE || progressive_stop_.wait(interval)) break;
    }
  }
  log_->info("Progressive stopped");
}

// ----- spoken-stop watcher -----

void DictationSession::stop_watcher_loop() {
  auto listener = context_.wakeword_listener();
  if (!listener) return;
  try {
    listener->reset_model();
  } catch (...) {
  }
  log_->info("OWW stop-watcher started (threshold={}, required={} consec, frame=80 ms)", py_float(STOP_THRESHOLD),
             STOP_REQUIRED_RUN);
  const double gain = context_.config.read([](const Config& c) { return c.wakeword_gain; });
  // Index of the first unscored sample, kept between polls because the pipeline returns the whole
  // take. With 3000 samples two frames are scored, position becomes 2560 and the other 440 wait
  // for the next poll.
  std::size_t position = 0;
  int run = 0;
  std::vector<std::int16_t> frame(STOP_FRAME_SAMPLES);
  // Records the reason before the deactivation starts; callers must return right after it so that
  // one watcher fires once.
  auto fire = [&](const std::string& how, double score) {
    log_->info("OWW stop detected during recording (score={:.3f}, {})", score, how);
    stop_word_heard_ = true;
    progressive_stop_.set();
    spawn_deactivation();
  };
  while (!stop_watcher_event_.wait(STOP_POLL_SEC)) {
    auto p = pipeline();
    if (!p || !p->is_running()) break;
    std::vector<float> audio;
    try {
      audio = p->get_current_audio();
    } catch (const std::exception&) {
      continue;
    }
    while (position + STOP_FRAME_SAMPLES <= audio.size()) {
      if (stop_watcher_event_.is_set()) break;
      for (std::size_t i = 0; i < STOP_FRAME_SAMPLES; ++i) {
        // Scales float samples to 16 bits. With gain 2, 0.5 becomes 32767 and -1.0 is clamped to
        // -32768; without the clamp, converting an out-of-range double would be undefined
        // behaviour.
        const double v = static_cast<double>(audio[position + i]) * gain * 32767.0;
        frame[i] = static_cast<std::int16_t>(std::trunc(std::clamp(v, -32768.0, 32767.0)));
      }
      // Moved on before scoring, so a frame whose scoring throws is skipped; otherwise the
      // `continue` below would retry the same frame without pause.
      position += STOP_FRAME_SAMPLES;
      double score = 0.0;
      try {
        const auto scores = listener->predict(frame);
        // A result without a "stop" entry keeps the score at 0.0 and so breaks the run.
        if (auto it = scores.find("stop"); it != scores.end()) score = it->second;
      } catch (const std::exception& e) {
        log_->debug("stop-watcher: scoring failed: {}", e.what());
        run = 0;
        continue;
      }
      if (score >= STOP_HARD_FIRE) {
        fire("single-high", score);
        return;
      }
      if (score >= STOP_THRESHOLD) {
        if (++run >= STOP_REQUIRED_RUN) {
          fire("consec=" + std::to_string(run), score);
          return;
        }
      } else {
        run = 0;
      }
    }
  }
  log_->debug("OWW stop-watcher stopped");
}

// ----- wake word -----

void DictationSession::on_wakeword_detected(const std::string& name) {
  // Decides by whether the pipeline is running: "zapis" acts as the start hotkey at rest, "stop"
  // as the stop hotkey while recording. Other names are just logged.
  auto p = pipeline();
  const bool recording = p && p->is_running();
  log_->info("Wake word callback: '{}' (recording={})", name, py_bool(recording));
  if (name == "zapis") {
    if (recording)
      log_->info("Ignoring 'zapis' wake word — already recording");
    else
      on_hotkey_activate();
  } else if (name == "stop") {
    if (!recording) {
      log_->info("Ignoring 'stop' wake word — not recording");
    } else {
      log_->info("Wake word 'stop' → stopping recording");
      stop_word_heard_ = true;
      on_hotkey_deactivate();
    }
  }
}

void DictationSession::resume_wakeword_listening() {
  // Comes before the early returns so that the hint taken at the start is given back even with the
  // wake word disabled. Each path that ends a take must therefore call this exactly once.
  release_power_hint();
  try {
    if (!context_.config.read([](const Config& c) { return c.wakeword_enabled; })) return;
    auto listener = context_.wakeword_listener();
    if (!listener) return;
    if (session_open_) {
      // An earlier take finished while a new one records: the listener stays paused until
      // the new take ends.
      log_->debug("wake-word listener stays paused: a new take is recording");
      return;
    }
    if (listener->is_running()) {
      listener->resume_detection(START_WORDS);
      return;
    }
    // Checking shutdown under the timer mutex means that once shutdown is set and
    // cancel_wakeword_restart has run, no new restart can be scheduled.
    std::lock_guard lock(restart_timer_mutex_);
    if (context_.shutdown().is_set()) return;
    wakeword_restart_timer_.start(
        options_.wakeword_restart_delay_sec,
        [this, listener] {
          // Checked again when the timer fires, because a new take may have begun during the delay
          // and needs the microphone.
          if (!session_open_) listener->start(START_WORDS, true);
        },
        "WakeWordRestart");
  } catch (const std::exception& e) {
    log_->warn("wake-word resume failed: {}", e.what());
  }
}

void DictationSession::on_max_duration() {
  log_->info("Maximum recording duration reached");
  on_hotkey_deactivate();
}

// ----- stop -----

void DictationSession::close_session_to_rest(const std::shared_ptr<StreamingPipeline>& pipeline) {
  // Must be cleared before resume_wakeword_listening, which leaves the listener paused while a
  // session is open. The caller holds pipeline_lock_, and the pipeline may be null.
  session_open_ = false;
  progressive_stop_.set();
  stop_watcher_event_.set();
  if (pipeline) {
    try {
      pipeline->stop();
    } catch (const std::exception& e) {
      log_->debug("pipeline stop failed: {}", e.what());
    }
  }
  if (Overlay* overlay = context_.overlay()) {
    try {
      overlay->hide();
    } catch (const std::exception& e) {
      log_->debug("overlay hide failed: {}", e.what());
    }
  }
  context_.show_tray_state(TrayState::IDLE);
  resume_wakeword_listening();
}

void DictationSession::on_hotkey_deactivate() {
  // Taken before the tail wait and the joins, so time measured from it includes them.
  const double start_time = steady_seconds();
  // The countdown is merely signalled here; its handle is collected by stop_threads at the next
  // start or on destruction.
  countdown_stop_.set();
  // Recording continues for a short tail so that the last word is not cut off. Waiting on the
  // shutdown event lets a shutdown end the tail early, and pipeline_lock_ is not yet held.
  if (auto p = pipeline(); p && p->is_running()) context_.shutdown().wait(options_.stop_tail_sec);

  SessionThread watcher;
  {
    std::lock_guard lock(threads_mutex_);
    // Taking the handle under the mutex leaves an empty one for a second trigger running at the
    // same time, which then skips the join.
    watcher = std::move(stop_watcher_thread_);
  }
  if (watcher.thread.joinable()) {
    stop_watcher_event_.set();
    join_or_bury(watcher, WATCHER_JOIN_SEC);
  }

  FinalizeInput take;
  {
    std::lock_guard lock(pipeline_lock_);
    auto p = pipeline();
    if (!p || !p->is_running()) {
      // Only the trigger that finds a session still open (its pipeline never ran) puts it to
      // rest; a later trigger of a session already being finalised has nothing to do.
      if (session_open_)
        close_session_to_rest(p);
      else
        log_->debug("stop trigger: no session to stop");
      return;
    }
    if (Overlay* overlay = context_.overlay()) {
      try {
        overlay->set_state(OverlayState::PROCESSING, t("overlay_finalizing"));
      } catch (const std::exception& e) {
        log_->debug("overlay set_state failed: {}", e.what());
      }
    }
    context_.show_tray_state(TrayState::PROCESSING);
    SessionThread progressive;
    {
      std::lock_guard threads(threads_mutex_);
      progressive = std::move(progressive_thread_);
    }
    if (progressive.thread.joinable()) {
      progressive_stop_.set();
      // The preview gets its full time to finish a decode before the pipeline is stopped. The join
      // below uses a timeout of 0 because the waiting was done here: it joins or buries at once.
      if (!progressive.finished->wait(PROGRESSIVE_JOIN_SEC))
        log_->warn("Progressive GigaAM thread did not stop in time");
      join_or_bury(progressive, 0.0);
    }
    const double stop_began = steady_seconds();
    PipelineResult result = p->stop();
    take.pipeline_stop_sec = steady_seconds() - stop_began;
    // Closed before finalising, so a new take can start while this one is still being processed.
    session_open_ = false;
    take.audio = std::move(result.audio);
    take.streaming_text = std::move(result.partial_text);
    take.segments = std::move(result.segments);
    take.start_time = start_time;
    if (p->options().diarization)
      take.get_reclustered_text = [p](const std::vector<float>& audio, bool retranscribe) {
        // The captured reference keeps this pipeline alive for the finalizer even after a new take
        // has replaced it.
        return p->get_reclustered_text(audio, retranscribe);
      };
    // Reads and clears in one step, so the flag cannot carry over into the next take.
    take.ended_by_stop_word = stop_word_heard_.exchange(false);
  }
  // Called after pipeline_lock_ is released, so lengthy finalising does not block the next start.
  finalize_take(std::move(take));
}

void DictationSession::finalize_take(FinalizeInput take) {
  try {
    // An override takes precedence over the finalizer. With neither, or after an exception, this
    // function resets the tray and resumes the listener itself; otherwise that is left to whoever
    // receives the take.
    if (finalize_override_) {
      finalize_override_(std::move(take));
    } else if (finalizer_) {
      finalizer_->finalize(std::move(take));
    } else {
      log_->error("dictation finalisation is not available; the take is dropped");
      context_.show_tray_state(TrayState::IDLE);
      resume_wakeword_listening();
    }
  } catch (const std::exception& e) {
    log_->error("dictation finalisation failed: {}", e.what());
    context_.show_tray_state(TrayState::ERROR, e.what());
    resume_wakeword_listening();
  }
}

}  // namespace delvanook
