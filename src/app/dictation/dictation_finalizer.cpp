/*
 * Turns a stopped take into final text and hands it to the text inserter, while the overlay and
 * tray show progress and outcome. finalize() snapshots the settings and the recogniser into a
 * TakeContext, and run() then picks one route from duration, live-text density, diarization, GPU
 * use and language mode. The live text is used as it stands, relabelled by speaker, or replaced by
 * recognising the audio again. Most routes meet in the shared text step, while the CPU route
 * filters its own result. A take closes through return_to_rest, done_display or error_display,
 * each of which resumes wake-word listening, and ctx.ended stops a second closing. The delayed
 * overlay and tray timers outlive the take and share one mutex.
 */
#include "app/dictation/dictation_finalizer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <exception>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/wav_file.h"
#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/json_writer.h"
#include "common/logging.h"
#include "common/py_format.h"
#include "common/text.h"
#include "common/timer.h"
#include "core/asr/filters/hallucination_filter.h"
#include "core/asr/filters/term_replacer.h"
#include "core/asr/filters/text_normalizer.h"
#include "core/i18n/i18n.h"

namespace delvanook {

namespace {

// Rate of every take handed to finalisation, Hz.
constexpr int TAKE_SAMPLE_RATE = 16000;
// Below this many characters per second over a long take the live text is not trusted.
constexpr double MIN_PARTIAL_DENSITY = 2.0;
// Takes longer than this (ms) are judged by their live-text density.
constexpr int DENSITY_MIN_DURATION_MS = 500;
// Low density counts only beyond this length: a 2000 ms take with one character has a density of
// 0.5 but is still treated as complete.
constexpr int INCOMPLETE_MIN_DURATION_MS = 3000;
// Share of the take the "ru+en" chunk records must cover to drive hinted recognition.
constexpr double MIN_SEGMENT_COVERAGE = 0.3;
// Majority vote over chunk languages.
constexpr std::size_t MAJORITY_MIN_SEGMENTS = 3;
// The share is measured in seconds of audio, not in number of chunks, and must be exceeded: 3 s
// out of 4 s is not yet a majority.
constexpr double MAJORITY_SHARE = 0.75;
// A chunk in another language keeps it when its probability is at least this value.
constexpr double MAJORITY_KEEP_PROBABILITY = 0.5;
// Characters of live text used to prime the final decoding.
constexpr std::size_t PROMPT_CONTEXT_CHARS = 200;
// Gain from this value up is shown on the overlay; from GAIN_HINT_DB up the notice also asks for a
// louder microphone.
constexpr double GAIN_NOTICE_DB = 15.0;
constexpr double GAIN_HINT_DB = 25.0;
constexpr const char* ERROR_NOTIFICATION_TITLE = "DelvaNook Error";

std::shared_ptr<spdlog::logger> app_log() { return get_logger("app"); }
// Lines carrying recognised text belong to the transcript zone.
std::shared_ptr<spdlog::logger> text_log() { return get_logger("transcriber.session"); }

// The search goes on from the point of removal, so a match formed by joining text from before that
// point is not found: "<<unk>unk>" becomes "<unk>". `what` must not be empty, because an empty
// match would be found at the same place forever.
std::string remove_all(std::string s, std::string_view what) {
  for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) s.erase(pos, what.size());
  return s;
}

// Counts matches that do not overlap, so "aa" occurs twice in "aaaa". An empty `what` would never
// move the search forward.
std::size_t count_occurrences(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t pos = s.find(what); pos != std::string_view::npos; pos = s.find(what, pos + what.size())) ++n;
  return n;
}

// A line "[Speaker N]: text" from its first character: (N as written, text).
std::optional<std::pair<std::string, std::string>> parse_speaker_line(const std::string& line) {
  static constexpr std::string_view PREFIX = "[Speaker ";
  if (line.compare(0, PREFIX.size(), PREFIX) != 0) return std::nullopt;
  std::size_t pos = PREFIX.size();
  const std::size_t digits_start = pos;
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
  // At least one digit is required, so "[Speaker ]: x" and "[Speaker A]: x" are ordinary lines.
  // `pos` is at most the line's length, so compare() cannot throw, and a line that stops short
  // simply fails to match. "[Speaker 12]: hi" gives "12" and " hi"; the leading space stays for
  // the caller to trim.
  if (pos == digits_start || line.compare(pos, 2, "]:") != 0) return std::nullopt;
  return std::make_pair(line.substr(digits_start, pos - digits_start), line.substr(pos + 2));
}

std::string local_time_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // localtime_r fills the caller's struct, so threads do not share the static buffer that
  // localtime uses. The stamp is local time to the second, so two calls within one second return
  // the same text.
  localtime_r(&tt, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return std::string(buf, n);
}

// Runs a side action and turns any exception into a warning, so that a failing overlay, tray or
// inserter cannot keep a take from reaching its ending.
template <typename F>
void guarded(const char* what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    app_log()->warn("{} failed: {}", what, e.what());
  } catch (...) {
    app_log()->warn("{} failed", what);
  }
}

}  // namespace

// Edits the chunks in place and returns the log lines for the caller to write. With ru 4 s, ru 3 s
// and en 1 s, ru holds 7/8 = 0.875 of the audio, above 0.75, so the en chunk becomes ru at
// probability 0.4 but stays en at 0.5. Fewer than three chunks are left as they are.
std::vector<std::string> correct_segment_languages(std::vector<SegmentInfo>& segments) {
  std::vector<std::string> log_lines;
  if (segments.size() < MAJORITY_MIN_SEGMENTS) return log_lines;
  std::map<std::string, double> per_language;
  double total = 0.0;
  for (const auto& s : segments) {
    const double sec = static_cast<double>(s.audio.size()) / TAKE_SAMPLE_RATE;
    per_language[s.language] += sec;
    total += sec;
  }
  // Chunks without any audio would otherwise lead to a division by zero below.
  if (total <= 0.0) return log_lines;
  // On a tie max_element returns the first language, but tied languages hold at most half the
  // audio each and fail the share test anyway.
  const auto top = std::max_element(per_language.begin(), per_language.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
  if (top->second / total <= MAJORITY_SHARE) return log_lines;
  const std::string majority = top->first;
  for (auto& s : segments) {
    if (s.language == majority) continue;
    if (s.lang_prob < MAJORITY_KEEP_PROBABILITY) {
      log_lines.push_back(fmt::format("Language correction: chunk {} reassigned {}({:.2f})\u2192{} (majority vote, low confidence)",
                                      s.chunk_id, s.language, s.lang_prob, majority));
      s.language = majority;
    } else {
      log_lines.push_back(
          fmt::format("Language correction: KEEPING chunk {} as {}({:.2f}) \u2014 high confidence outlier in majority={}",
                      s.chunk_id, s.language, s.lang_prob, majority));
    }
  }
  return log_lines;
}

// Joins only neighbouring chunks of the same language, keeping the order of speech: ru, ru, en, ru
// becomes three pieces, not two. No chunks give an empty list.
std::vector<HintedSegment> merge_segments_by_language(const std::vector<SegmentInfo>& segments) {
  std::vector<HintedSegment> pairs;
  for (const auto& s : segments) {
    if (pairs.empty() || pairs.back().language != s.language) pairs.push_back(HintedSegment{{}, s.language});
    pairs.back().audio.insert(pairs.back().audio.end(), s.audio.begin(), s.audio.end());
  }
  return pairs;
}

// One take in progress: its settings snapshot, its recogniser and whether it has ended.
// The text without the spoken stop word that ended the take: a last word "стоп" or "stop"
// (any case, with the punctuation around it) is dropped.
std::string without_stop_word(const std::string& text) {
  // The word is looked for in a lowercase copy but cut from the original, so byte offsets must
  // mean the same in both. The length check before the cut guards this.
  const std::string lowered = text::to_lower(text);
  const std::string_view trimmed = text::rstrip_chars(lowered, U" .,!?");
  for (const std::string_view word : {std::string_view("стоп"), std::string_view("stop")}) {
    if (!trimmed.ends_with(word)) continue;
    // Only the right end was trimmed, so this offset from the start is also the offset into the
    // original text.
    const std::size_t start = trimmed.size() - word.size();
    // A whole word only ("автостоп" stays).
    if (start > 0 && std::string_view(" ,.!?").find(trimmed[start - 1]) == std::string_view::npos) continue;
    if (lowered.size() != text.size()) return text;  // case folding changed lengths: leave it
    std::string kept = text.substr(0, start);
    // Drops the space and comma that led up to the stop word but keeps a sentence's full stop:
    // "Done, stop." becomes "Done", and "Done. Stop" becomes "Done.". A text that was only the
    // stop word becomes empty.
    const std::string_view rest = text::rstrip_chars(kept, U" ,");
    app_log()->info("Spoken stop word dropped from the end of the text");
    // `rest` is a view into the local `kept`, so it has to be copied out before returning.
    return std::string(rest);
  }
  return text;
}

// The settings are held by value, so a change made while the take is being finalised does not
// alter its later steps. The shared pointer keeps the recogniser alive until the context goes
// away, even if the application lets go of it.
struct TakeContext {
  Config config;
  std::shared_ptr<Recognizer> recognizer;
  double start_time = 0.0;
  bool ended = false;
  bool ended_by_stop_word = false;
};

// Holds the state and the steps behind the public class. The constructor survives a failure to
// build the hallucination filter: the pointer stays null, the users of the filter test for that,
// and takes are finalised without it.
struct DictationFinalizer::Impl {
  explicit Impl(FinalizerDeps d) : deps(std::move(d)), clock(deps.clock ? *deps.clock : system_clock()) {
    try {
      hallucination_filter = std::make_unique<HallucinationFilter>();
    } catch (const std::exception& e) {
      app_log()->error("Hallucination filter unavailable: {}", e.what());
    }
  }

  // Must stay declared before `clock`: members are initialised in declaration order, and `clock`
  // is chosen by reading this one.
  FinalizerDeps deps;
  // Only a reference, so a clock passed in through the dependencies has to outlive this object.
  Clock& clock;
  std::unique_ptr<HallucinationFilter> hallucination_filter;
  // Held for each start, cancel and pending query on the two timers below.
  mutable std::mutex timer_mutex;
  OneShotTimer overlay_hide_timer;
  OneShotTimer tray_reset_timer;

  // Providers that are not set leave a default Config and a null recogniser; the routes that need
  // a recogniser check for null.
  TakeContext new_context(double start_time) {
    TakeContext ctx;
    if (deps.config) ctx.config = deps.config();
    if (deps.recognizer) ctx.recognizer = deps.recognizer();
    ctx.start_time = start_time;
    return ctx;
  }

  Overlay* overlay() { return deps.overlay ? deps.overlay() : nullptr; }
  Tray* tray() { return deps.tray ? deps.tray() : nullptr; }

  // The overlay is looked up for each call instead of being kept, and a null one makes the call do
  // nothing. tray_call works the same way.
  void overlay_call(const char* what, const std::function<void(Overlay&)>& fn) {
    if (Overlay* o = overlay()) guarded(what, [&] { fn(*o); });
  }
  void tray_call(const char* what, const std::function<void(Tray&)>& fn) {
    if (Tray* t = tray()) guarded(what, [&] { fn(*t); });
  }
  void show_lines(const std::string& text) {
    const auto lines = text::split_lines(text);
    overlay_call("overlay.set_committed_lines",
                 [&](Overlay& o) { o.set_committed_lines(std::vector<std::string>(lines.begin(), lines.end())); });
  }
  void resume() {
    if (deps.resume_wakeword_listening) guarded("resume_wakeword_listening", deps.resume_wakeword_listening);
  }

  // The callback looks up the overlay when the timer fires, so no overlay pointer is held across
  // the delay. It does capture `this`, which is why the destructor cancels the timer.
  void start_overlay_hide(double delay_sec) {
    std::lock_guard lock(timer_mutex);
    overlay_hide_timer.start(delay_sec, [this] { overlay_call("overlay.hide", [](Overlay& o) { o.hide(); }); },
                             "OverlayHide");
  }
  // Needed only after an error, since the other two endings set the tray to idle at once.
  void start_tray_reset(double delay_sec) {
    std::lock_guard lock(timer_mutex);
    tray_reset_timer.start(delay_sec, [this] { tray_call("tray.set_state", [](Tray& t) { t.set_state(TrayState::IDLE); }); },
                           "TrayReset");
  }

  // The three endings; each runs once per take.
  bool begin_ending(TakeContext& ctx) {
    if (ctx.ended) {
      app_log()->warn("Take already ended; ignoring a second ending");
      return false;
    }
    // Set before any display work, so if an ending throws halfway, finalize() sees the take as
    // ended and does not start an error display on top of it.
    ctx.ended = true;
    return true;
  }

  // The ending without a result: too short, nothing recognised, or everything filtered out. The
  // overlay disappears at once, with no delay.
  void return_to_rest(TakeContext& ctx) {
    if (!begin_ending(ctx)) return;
    tray_call("tray.set_state", [](Tray& t) { t.set_state(TrayState::IDLE); });
    overlay_call("overlay.hide", [](Overlay& o) { o.hide(); });
    resume();
  }

  // The overlay is already in the done state.
  void done_display(TakeContext& ctx) {
    if (!begin_ending(ctx)) return;
    // The overlay stays up for this delay so the text can be read, while the tray goes idle and
    // listening resumes straight away.
    start_overlay_hide(deps.done_hide_delay_sec);
    tray_call("tray.set_state", [](Tray& t) { t.set_state(TrayState::IDLE); });
    resume();
  }

  // Shows the message on the overlay and in the tray, then clears both after the same delay.
  // `notify` adds a tray notification; of the routes here, only full retranscription can ask for
  // it, through the user's notifications setting.
  void error_display(TakeContext& ctx, const std::string& message, bool notify) {
    if (!begin_ending(ctx)) return;
    overlay_call("overlay.set_text", [&](Overlay& o) { o.set_text(t("overlay_error_with", {{"msg", message}})); });
    overlay_call("overlay.set_state", [](Overlay& o) { o.set_state(OverlayState::DONE, t("overlay_error")); });
    start_overlay_hide(deps.error_reset_delay_sec);
    tray_call("tray.set_state", [&](Tray& t) { t.set_state(TrayState::ERROR, message); });
    if (notify) tray_call("tray.notify", [&](Tray& t) { t.notify(ERROR_NOTIFICATION_TITLE, message); });
    start_tray_reset(deps.error_reset_delay_sec);
    resume();
  }

  // Last step of the public finalising methods. It catches a route that returned without choosing
  // an ending, which would otherwise leave the overlay up and wake-word listening off.
  void ensure_ended(TakeContext& ctx) {
    if (ctx.ended) return;
    app_log()->warn("Finalization ended without a result display; returning to rest");
    return_to_rest(ctx);
  }

  // Problems here are only logged: with no inserter, a failed insertion or nothing left to insert,
  // the caller still goes on to its done display.
  void insert(const std::string& recognised) {
    // A character the recogniser left broken is dropped: the focused program gets only
    // what was really said.
    const std::string text = text::without_replacement_characters(recognised);
    if (text.size() != recognised.size()) app_log()->warn("Dropped broken characters from the recognised text");
    if (text::is_blank(text)) {
      app_log()->info("No text left to insert");
      return;
    }
    std::shared_ptr<TextInserter> inserter = deps.inserter ? deps.inserter() : nullptr;
    if (!inserter) {
      app_log()->warn("No text inserter; text not pasted");
      return;
    }
    guarded("text insertion", [&] {
      if (!inserter->insert(text)) app_log()->error("Text insertion failed");
    });
  }

  std::string apply_text_filters(const Config& cfg, std::string text) {
    // Terms are replaced first, so the normaliser works on the replaced wording.
    if (cfg.term_replacements_enabled) text = replace_terms(text);
    if (cfg.text_normalization_enabled) text = normalize_text(text);
    return text;
  }

  // Conditions the take when the processor is enabled; returns the audio to recognise.
  std::vector<float> preprocess(const std::vector<float>& audio, DictationFinalizer& self) {
    // Without an enabled processor the caller gets a plain copy of the take and no gain notice is
    // shown.
    const auto& processor = deps.audio_processor;
    if (!processor || !processor->options().enabled) return audio;
    ProcessedAudio processed = processor->process(audio);
    self.notify_if_high_agc(processed.applied_gain_db);
    // The explicit move matters: returning a member of a local object would otherwise copy the
    // whole audio buffer.
    return std::move(processed.audio);
  }

  void run(TakeContext& ctx, FinalizeInput& take, DictationFinalizer& self);
  void finalize_cpu_fast(TakeContext& ctx, const std::vector<float>& audio, int duration_ms, DictationFinalizer& self);
  void finalize_text(TakeContext& ctx, std::string text, int duration_ms);
  void finalize_with_retranscription(TakeContext& ctx, const std::vector<float>& audio,
                                     const std::string& streaming_text, std::vector<SegmentInfo> segments,
                                     int duration_ms, DictationFinalizer& self);
};

// Takes the first route that fits. A short take goes to rest; diarized live text that is dense
// enough is relabelled; sparse diarized text may be rescued by new recognition; a CPU recogniser
// in a single-language mode uses the fast route; remaining live text in a single-language mode is
// used directly; all else is recognised again in full.
void DictationFinalizer::Impl::run(TakeContext& ctx, FinalizeInput& take, DictationFinalizer& self) {
  const Config& cfg = ctx.config;
  const std::vector<float>& audio = take.audio;
  const std::string& streaming = take.streaming_text;
  // 40000 samples at 16000 Hz give 2500 ms; fractions of a millisecond are cut off.
  const int duration_ms =
      audio.empty() ? 0 : static_cast<int>(static_cast<double>(audio.size()) / TAKE_SAMPLE_RATE * 1000.0);

  // Comes before the length check, so takes that are then ignored as too short are saved too. A
  // failed save is logged and the take goes on.
  if (cfg.debug_save_audio && !audio.empty()) {
    try {
      self.save_debug_session(audio, streaming, duration_ms);
    } catch (const std::exception& e) {
      app_log()->error("debug_save_audio: failed to save session");
      app_log()->debug("debug_save_audio: {}", e.what());
    }
  }

  text_log()->info("Recording stopped, duration: {}ms, pipeline.stop took {:.2f}s, partial: {}...", duration_ms,
                   take.pipeline_stop_sec, streaming.empty() ? std::string("(empty)") : text::truncate_codepoints(streaming, 50));

  if (duration_ms < cfg.min_duration_ms) {
    app_log()->info("Recording too short ({}ms < {}ms), ignoring", duration_ms, cfg.min_duration_ms);
    return_to_rest(ctx);
    return;
  }

  // A missing recogniser counts as not CPU, so live text can still be delivered without one. If a
  // route then does need it, the take ends at rest.
  const bool is_cpu = ctx.recognizer && !ctx.recognizer->is_using_gpu();
  const std::string live(text::trim(streaming));
  app_log()->info("Finalize decision: is_cpu={}, diarization={}, partial_text_len={}, segments={}, language_mode={}",
                  py_bool(is_cpu), py_bool(cfg.diarization_enabled), text::codepoint_length(streaming),
                  take.segments.size(), cfg.language_mode);

  const bool has_diarized_text = cfg.diarization_enabled && !live.empty();
  // Characters per second of trimmed live text; 12 characters over 8000 ms give 1.5, below the
  // limit of 2.0. Empty text gives 0, so a take over 3000 ms with no live text counts as
  // incomplete. The 100.0 for very short takes just places them above the limit.
  const double partial_density = duration_ms > DENSITY_MIN_DURATION_MS
                                     ? static_cast<double>(text::codepoint_length(live)) / (duration_ms / 1000.0)
                                     : 100.0;
  const bool streaming_incomplete = partial_density < MIN_PARTIAL_DENSITY && duration_ms > INCOMPLETE_MIN_DURATION_MS;

  if (has_diarized_text && !streaming_incomplete) {
    std::optional<std::string> reclustered;
    if (take.get_reclustered_text) {
      try {
        // `false` asks for new speaker labels only; the rescue below passes `true` to have the
        // audio recognised again.
        reclustered = take.get_reclustered_text(audio, false);
      } catch (const std::exception& e) {
        app_log()->warn("Re-cluster failed, keeping online labels: {}", e.what());
      }
    }
    std::string final_text;
    // No result, an empty one or an exception all lead to the live text with the labels it already
    // has.
    if (reclustered && !reclustered->empty()) {
      final_text = std::move(*reclustered);
      app_log()->info("Diarization path (relabel-only): re-clustered text ({} chars, {} speaker blocks)",
                      text::codepoint_length(final_text), count_occurrences(final_text, "[Speaker"));
    } else {
      final_text = live;
      app_log()->info("Diarization path: using streaming results with speaker labels");
    }
    finalize_text(ctx, std::move(final_text), duration_ms);
    return;
  }

  // If the rescue yields nothing, control falls through and the take is routed by device and
  // language mode as below.
  if (streaming_incomplete && cfg.diarization_enabled && cfg.finalize_retranscribe && !audio.empty()) {
    std::optional<std::string> rescued;
    if (take.get_reclustered_text) {
      try {
        rescued = take.get_reclustered_text(audio, true);
      } catch (const std::exception& e) {
        app_log()->warn("Stage N retranscribe failed at finalize: {}", e.what());
      }
    }
    if (rescued && !rescued->empty()) {
      app_log()->info("Stage N retranscribe path (streaming-incomplete rescue): ({} chars, {} speaker blocks)",
                      text::codepoint_length(*rescued), count_occurrences(*rescued, "[Speaker"));
      finalize_text(ctx, std::move(*rescued), duration_ms);
      return;
    }
    app_log()->info("Streaming-incomplete rescue gave no text; choosing another path");
  }

  // Mixed "ru+en" takes skip both shortcuts below and go to full retranscription, where the chunk
  // languages can be used as hints.
  const bool mixed = cfg.language_mode_value() == LanguageMode::ru_en;
  if (is_cpu && !mixed) {
    finalize_cpu_fast(ctx, audio, duration_ms, self);
    return;
  }
  if (!live.empty() && !mixed) {
    app_log()->info("GPU fast path: using streaming results directly");
    finalize_text(ctx, live, duration_ms);
    return;
  }
  finalize_with_retranscription(ctx, audio, streaming, std::move(take.segments), duration_ms, self);
}

// Recognises the whole take in one call and then filters, shows and inserts the text itself
// instead of calling finalize_text. That lets the hallucination check use this result's own
// confidence values. Diarization filtering is not part of this route.
void DictationFinalizer::Impl::finalize_cpu_fast(TakeContext& ctx, const std::vector<float>& audio, int duration_ms,
                                                 DictationFinalizer& self) {
  const Config& cfg = ctx.config;
  const double t_start = clock.monotonic();
  const std::vector<float> work = preprocess(audio, self);
  overlay_call("overlay.set_state", [](Overlay& o) { o.set_state(OverlayState::PROCESSING, t("overlay_transcribing")); });

  if (!ctx.recognizer) {
    app_log()->warn("No recogniser loaded, nothing to transcribe");
    return_to_rest(ctx);
    return;
  }

  const double t_asr = clock.monotonic();
  TranscriptionResult result =
      ctx.recognizer->transcribe_with_mode(work, cfg.language_mode_value(), std::nullopt, true, QualityMode::cpu_fast);
  const double asr_sec = clock.monotonic() - t_asr;
  app_log()->info("CPU fast transcription: {:.2f}s", asr_sec);

  if (!result.success) {
    app_log()->error("CPU transcription failed: {}", result.error_message);
    error_display(ctx, result.error_message, false);
    return;
  }
  std::string text = result.text;
  // Checked here and again after the filter, because the filter can remove all that was
  // recognised.
  if (text::is_blank(text)) {
    app_log()->info("No text from CPU transcription, skipping");
    return_to_rest(ctx);
    return;
  }
  if (cfg.hallucination_filter_enabled && hallucination_filter) {
    // Known phrases are removed first; what is left is then judged as a whole against the take's
    // length and confidence, and a likely hallucination ends the take without inserting anything.
    FilterResult filtered = hallucination_filter->filter(text);
    if (filtered.had_hallucinations) text = std::move(filtered.text);
    if (hallucination_filter->is_likely_hallucination(text, duration_ms / 1000.0, result.avg_logprob,
                                                      result.no_speech_prob)) {
      app_log()->warn("Likely hallucination detected, skipping");
      return_to_rest(ctx);
      return;
    }
  }
  if (text::is_blank(text)) {
    app_log()->info("No text after filtering, skipping");
    return_to_rest(ctx);
    return;
  }
  // Cut before terms are replaced and text is normalised, since either step could change the
  // ending that the match relies on.
  if (ctx.ended_by_stop_word) text = without_stop_word(text);
  text = apply_text_filters(cfg, std::move(text));

  // done_display expects the overlay to be in this state already, so it is set before the
  // insertion and the ending.
  overlay_call("overlay.set_state", [](Overlay& o) { o.set_state(OverlayState::DONE); });
  show_lines(text);
  insert(text);
  app_log()->info("CPU fast total: {:.2f}s (Whisper={:.2f}s)", clock.monotonic() - t_start, asr_sec);
  done_display(ctx);
}

// The common tail for live, relabelled, rescued and retranscribed text. The order matters:
// hallucinations go first, then unwanted speaker lines, then the stop word, and last come term
// replacement and normalisation. Text that is blank after either filter ends the take at rest.
void DictationFinalizer::Impl::finalize_text(TakeContext& ctx, std::string text, int duration_ms) {
  const Config& cfg = ctx.config;
  const double t_start = clock.monotonic();

  if (cfg.hallucination_filter_enabled && hallucination_filter) {
    FilterResult filtered = hallucination_filter->filter(text);
    if (filtered.had_hallucinations) {
      text_log()->info("Removed hallucinations: {}", py_list(filtered.removed_phrases));
      text = std::move(filtered.text);
      show_lines(text);
    }
    // This step receives no confidence values, so zeros are passed and the judgement rests on the
    // text and the duration.
    if (hallucination_filter->is_likely_hallucination(text, duration_ms / 1000.0, 0.0, 0.0)) {
      app_log()->warn("Likely hallucination detected, skipping");
      return_to_rest(ctx);
      return;
    }
  }
  if (text::is_blank(text)) {
    app_log()->info("No text after filtering, skipping");
    return_to_rest(ctx);
    return;
  }
  if (cfg.diarization_enabled && cfg.diarization_filter_mode != "off") {
    overlay_call("overlay.set_state", [](Overlay& o) { o.set_state(OverlayState::PROCESSING, t("overlay_filtering")); });
    // In "monologue" mode the result has no speaker labels left; in "auto" mode they stay.
    text = filter_diarized_text(text, cfg.diarization_filter_mode);
    show_lines(text);
    if (text::is_blank(text)) {
      app_log()->info("All diarized lines filtered out");
      return_to_rest(ctx);
      return;
    }
  }
  if (ctx.ended_by_stop_word) text = without_stop_word(text);
  text = apply_text_filters(cfg, std::move(text));

  overlay_call("overlay.set_state", [](Overlay& o) { o.set_state(OverlayState::DONE); });
  insert(text);
  app_log()->info("Total post-processing took {:.2f}s", clock.monotonic() - t_start);
  done_display(ctx);
}

// Recognises the audio again, choosing between hinted chunks and the full take, and passes the
// text on to finalize_text. The chunks are taken by value because the language correction rewrites
// them.
void DictationFinalizer::Impl::finalize_with_retranscription(TakeContext& ctx, const std::vector<float>& audio,
                                                             const std::string& streaming_text,
                                                             std::vector<SegmentInfo> segments, int duration_ms,
                                                             DictationFinalizer& self) {
  const Config& cfg = ctx.config;
  const std::vector<float> work = preprocess(audio, self);
  overlay_call("overlay.set_state", [](Overlay& o) { o.set_state(OverlayState::PROCESSING, t("overlay_transcribing")); });
  std::mutex results_mutex;
  std::vector<std::pair<std::string, std::string>> segment_results;

  if (!ctx.recognizer) {
    app_log()->warn("No recogniser loaded, nothing to transcribe");
    return_to_rest(ctx);
    return;
  }
  Recognizer& recognizer = *ctx.recognizer;
  const LanguageMode mode = cfg.language_mode_value();
  // Single-language modes give the recogniser the end of the live text, up to 200 characters, as
  // context. The text goes through valid_utf8 before the cut so that characters are counted on
  // well-formed input. Mixed mode sets no context.
  if (!text::is_blank(streaming_text) && mode != LanguageMode::ru_en)
    recognizer.set_prompt_context(
        std::string(text::trim(text::last_codepoints(text::valid_utf8(streaming_text), PROMPT_CONTEXT_CHARS))));

  std::size_t segment_samples = 0;
  for (const auto& s : segments) segment_samples += s.audio.size();
  // Share of the take held by the chunks, with 0 when either side is empty. Chunks of 40000
  // samples in a take of 160000 give 0.25, which is not above 0.3, so the full audio is used.
  const double coverage = (segment_samples == 0 || audio.empty())
                              ? 0.0
                              : static_cast<double>(segment_samples) / static_cast<double>(audio.size());

  // Guarded, so a display failure does not throw back into the recogniser in the middle of
  // decoding.
  const SegmentCallback show_progress = [this](const std::string&, const std::string& full_text) {
    guarded("segment display", [&] { show_lines(full_text); });
  };

  const double t_asr = clock.monotonic();
  TranscriptionResult result;
  if (mode == LanguageMode::ru_en && !segments.empty() && coverage > MIN_SEGMENT_COVERAGE) {
    // Has to run before the merge: once a doubtful en chunk between two ru chunks has become ru,
    // all three join into one piece instead of three.
    for (const auto& line : correct_segment_languages(segments)) app_log()->info("{}", line);
    const std::vector<HintedSegment> pairs = merge_segments_by_language(segments);
    app_log()->info("Using hints-based transcription for {} segments (merged from {})", pairs.size(), segments.size());
    // Captures the local pairs, results and mutex by reference, so it must not be called after
    // this block ends.
    const SegmentCallback on_segment = [&](const std::string& segment_text, const std::string& full_text) {
      guarded("segment display", [&] {
        {
          std::lock_guard lock(results_mutex);
          const std::size_t index = segment_results.size();
          segment_results.emplace_back(segment_text, index < pairs.size() ? pairs[index].language : "auto");
        }
        // Outside the inner lock, so a slow overlay does not hold the mutex.
        show_lines(full_text);
      });
    };
    result = recognizer.transcribe_with_hints(pairs, on_segment);
  } else if (mode == LanguageMode::ru_en) {
    if (!segments.empty())
      app_log()->info("Segments cover only {:.0f}% of audio ({:.1f}s / {:.1f}s), using full audio", coverage * 100.0,
                      static_cast<double>(segment_samples) / TAKE_SAMPLE_RATE,
                      static_cast<double>(audio.size()) / TAKE_SAMPLE_RATE);
    else
      app_log()->info("No segments from streaming, using full audio");
    result = recognizer.transcribe_streaming_with_mode(work, LanguageMode::ru_en, std::nullopt, show_progress);
  } else {
    result = recognizer.transcribe_streaming_with_mode(work, mode, std::nullopt, show_progress);
  }
  app_log()->info("Final transcription took {:.2f}s", clock.monotonic() - t_asr);

  if (!result.success) {
    app_log()->error("Transcription failed: {}", result.error_message);
    error_display(ctx, result.error_message, cfg.notifications);
    return;
  }
  text_log()->info("Final transcription: {}...", text::truncate_codepoints(result.text, 100));
  app_log()->debug("Confidence: avg_logprob={:.2f}, no_speech={:.2f}", result.avg_logprob, result.no_speech_prob);
  // A blank result needs no check here; finalize_text ends such a take at rest.
  finalize_text(ctx, result.text, duration_ms);
}

DictationFinalizer::DictationFinalizer(FinalizerDeps deps) : impl_(std::make_unique<Impl>(std::move(deps))) {}

// Both timer callbacks use Impl, so they are cancelled while it still exists.
DictationFinalizer::~DictationFinalizer() {
  std::lock_guard lock(impl_->timer_mutex);
  impl_->overlay_hide_timer.cancel();
  impl_->tray_reset_timer.cancel();
}

void DictationFinalizer::finalize(FinalizeInput take) {
  // Created outside the try block so that the handlers and the closing steps can still read it,
  // even when taking the settings snapshot is what threw.
  TakeContext ctx;
  try {
    ctx = impl_->new_context(take.start_time);
    ctx.ended_by_stop_word = take.ended_by_stop_word;
    impl_->run(ctx, take, *this);
  } catch (const std::exception& e) {
    app_log()->error("Finalization failed: {}", e.what());
    // Skipped when an ending has already begun, for example when the exception came from within
    // that ending.
    if (!ctx.ended) impl_->error_display(ctx, e.what(), false);
  } catch (...) {
    app_log()->error("Finalization failed");
    if (!ctx.ended) impl_->error_display(ctx, "unknown error", false);
  }
  impl_->ensure_ended(ctx);
  app_log()->debug("Finalization done {:.2f}s after the stop began", impl_->clock.monotonic() - ctx.start_time);
}

// Stops the pending tray reset as well as the overlay hide, so neither left over from an earlier
// take fires later.
void DictationFinalizer::cancel_overlay_hide() {
  std::lock_guard lock(impl_->timer_mutex);
  impl_->overlay_hide_timer.cancel();
  impl_->tray_reset_timer.cancel();
}

bool DictationFinalizer::overlay_hide_pending() const {
  std::lock_guard lock(impl_->timer_mutex);
  return impl_->overlay_hide_timer.pending();
}

// Runs this one route directly with a fresh context, without the duration check or route choice of
// run(). Unlike finalize(), it catches nothing, so an exception reaches the caller.
void DictationFinalizer::finalize_cpu_fast(const std::vector<float>& audio, int duration_ms) {
  TakeContext ctx = impl_->new_context(impl_->clock.monotonic());
  impl_->finalize_cpu_fast(ctx, audio, duration_ms, *this);
  impl_->ensure_ended(ctx);
}

void DictationFinalizer::finalize_text(std::string text, int duration_ms, const std::vector<SegmentInfo>&,
                                        const std::vector<std::pair<std::string, std::string>>&) {
  TakeContext ctx = impl_->new_context(impl_->clock.monotonic());
  impl_->finalize_text(ctx, std::move(text), duration_ms);
  impl_->ensure_ended(ctx);
}

// `start_time` is only recorded in the context; timings logged on this route are measured from
// their own clock readings.
void DictationFinalizer::finalize_with_retranscription(const std::vector<float>& audio,
                                                        const std::string& streaming_text,
                                                        std::vector<SegmentInfo> segments, int duration_ms,
                                                        double start_time) {
  TakeContext ctx = impl_->new_context(start_time);
  impl_->finalize_with_retranscription(ctx, audio, streaming_text, std::move(segments), duration_ms, *this);
  impl_->ensure_ended(ctx);
}

// Modes other than "auto" and "monologue" return the text untouched. "auto" drops labelled lines
// holding only "<unk>" or nothing and keeps unlabelled ones; "monologue" ignores unlabelled lines
// and returns one speaker's words.
std::string DictationFinalizer::filter_diarized_text(const std::string& text, const std::string& mode) {
  if (mode != "auto" && mode != "monologue") return text;
  std::vector<std::string> lines;
  for (const std::string_view line : text::split_lines(text))
    if (!text::is_blank(line)) lines.emplace_back(line);

  if (mode == "auto") {
    std::vector<std::string> kept;
    for (const auto& line : lines) {
      const auto speaker = parse_speaker_line(line);
      if (!speaker) {
        kept.push_back(line);
        continue;
      }
      const std::string body(text::trim(speaker->second));
      // "<unk>" is removed only for this test. A line with real words keeps its markers: "[Speaker
      // 2]:  hi <unk>" comes out as "[Speaker 2]: hi <unk>".
      if (body.empty() || text::is_blank(remove_all(body, "<unk>"))) {
        app_log()->debug("Auto filter: dropped noise from Speaker {}", speaker->first);
        continue;
      }
      kept.push_back("[Speaker " + speaker->first + "]: " + body);
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "\n" : "") + kept[i];
    return out;
  }

  // Monologue: keep only the speaker who said the most words.
  std::vector<std::string> order;
  // `words` and `texts` are sorted by speaker id as text, so `order` separately remembers who
  // spoke first.
  std::map<std::string, std::size_t> words;
  std::map<std::string, std::vector<std::string>> texts;
  for (const auto& line : lines) {
    const auto speaker = parse_speaker_line(line);
    if (!speaker) continue;
    const std::string clean = remove_all(speaker->second, "<unk>");
    if (text::is_blank(clean)) continue;
    if (!words.count(speaker->first)) order.push_back(speaker->first);
    // Words are counted without "<unk>", while the stored line below keeps the markers.
    words[speaker->first] += text::split_whitespace(clean).size();
    texts[speaker->first].emplace_back(text::trim(speaker->second));
  }
  // No labelled line with real words: the empty result makes finalize_text end the take at rest.
  if (order.empty()) return "";
  // Only a strictly larger count replaces the current choice, so if two speakers have 5 words
  // each, the one who spoke first wins.
  std::string dominant = order.front();
  for (const auto& id : order)
    if (words[id] > words[dominant]) dominant = id;
  app_log()->info("Monologue filter: dominant=Speaker {} ({} words), dropped {} other speaker(s)", dominant,
                  words[dominant], order.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < texts[dominant].size(); ++i) out += (i ? " " : "") + texts[dominant][i];
  return out;
}

void DictationFinalizer::notify_if_high_agc(std::optional<double> gain_db) {
  guarded("gain notice", [&] {
    // Without a gain from the caller, the processor's last applied value is used, or 0 when there
    // is no processor.
    const double gain = gain_db ? *gain_db : (impl_->deps.audio_processor ? impl_->deps.audio_processor->last_applied_gain_db() : 0.0);
    // Written as a negated comparison so that NaN also leaves here without a notice.
    if (!(gain >= GAIN_NOTICE_DB)) return;
    std::string notice = fmt::format("Mic gain auto +{:.0f} dB", gain);
    // A gain of 16.4 shows "+16 dB" alone, while 25 or more adds this hint.
    if (gain >= GAIN_HINT_DB) notice += " (поднимите громкость микрофона в Windows)";
    if (Overlay* o = impl_->overlay()) o->set_text(notice);
  });
}

// Writes the take as a WAV file plus a JSON file of the same base name with the settings in force.
// Errors are not handled here; run() catches and logs them.
void DictationFinalizer::save_debug_session(const std::vector<float>& audio, const std::string& streaming_text,
                                             int duration_ms) {
  const Config cfg = impl_->deps.config ? impl_->deps.config() : Config{};
  const std::filesystem::path dir = impl_->deps.config_dir / "debug-sessions";
  // Creates missing parent folders too, and a folder that already exists is not an error.
  std::filesystem::create_directories(dir);
  const std::string stamp = local_time_stamp(impl_->clock.now());
  const std::filesystem::path wav_path = dir / ("session-" + stamp + ".wav");
  const std::filesystem::path json_path = dir / ("session-" + stamp + ".json");
  atomic_write_file(wav_path, wav_pcm16_bytes(audio, TAKE_SAMPLE_RATE));

  // The ordered variant keeps keys in the order they are added, where plain nlohmann::json would
  // sort them.
  nlohmann::ordered_json meta;
  meta["timestamp"] = stamp;
  meta["duration_ms"] = duration_ms;
  meta["sample_rate"] = TAKE_SAMPLE_RATE;
  meta["samples"] = audio.size();
  meta["backend_config"] = cfg.asr_backend;
  meta["model"] = cfg.model;
  meta["device"] = cfg.device;
  meta["language_mode"] = cfg.language_mode;
  meta["compute_type"] = cfg.compute_type;
  meta["audio_preprocessing"] = cfg.audio_preprocessing;
  meta["hallucination_filter_enabled"] = cfg.hallucination_filter_enabled;
  meta["term_replacements_enabled"] = cfg.term_replacements_enabled;
  meta["text_normalization_enabled"] = cfg.text_normalization_enabled;
  meta["diarization_enabled"] = cfg.diarization_enabled;
  meta["min_duration_ms"] = cfg.min_duration_ms;
  // nlohmann::json by default throws when it dumps invalid UTF-8, so the live text goes through
  // valid_utf8 first.
  meta["streaming_partial_text"] = text::valid_utf8(streaming_text);
  atomic_write_file(json_path, dump_json(meta));
  app_log()->info("debug_save_audio: saved {}", wav_path.string());
}

}  // namespace delvanook
