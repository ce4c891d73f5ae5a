/*
 * Runs speech recognition on an engine that can be replaced at run time, and turns its segments
 * into one TranscriptionResult. The mode methods store the vocabulary and pick language and task,
 * the guarded methods check engine and input and turn exceptions into failures, and the inner
 * methods decode and score. Engines, vocabulary, router and the one-shot prompt context are shared
 * under mutex_, which is held only for copying or swapping, so decodes can overlap. A GPU fault
 * during most decodes clears gpu_, reloads the model on the CPU and tries again.
 */
#include "core/asr/transcriber.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/text.h"
#include "core/asr/filters/term_replacer.h"

namespace delvanook {

namespace {

// Starting prompts, chosen in build_decoding_options() by language. Whisper treats the prompt as
// preceding text, so its punctuation and the spelling of the listed terms carry over into the
// output.
const char* const RU_PROMPT =
    "Транскрипция устной речи на русском языке. Точки, запятые, заглавные буквы. Термины: Python, Docker, pytest, "
    "GitHub, JavaScript, Kubernetes, API, REST, JSON, pipeline, commit.";
const char* const EN_PROMPT =
    "Transcription of spoken English. Proper punctuation, commas, capitalization. Terms: Python, Docker, pytest, "
    "GitHub, JavaScript.";
const char* const MIXED_PROMPT = "Python, Docker, pytest, GitHub, pipeline.";

// Sample counts at 16 kHz: a pause must last 6400 samples (0.4 s) to be a place to cut, and a
// chunk must hold at least 8000 samples (0.5 s).
constexpr std::size_t SPLIT_MIN_SILENCE = 6400;
constexpr float SPLIT_SILENCE_THRESHOLD = 0.01f;
constexpr std::size_t SPLIT_MIN_CHUNK = 8000;
// 480000 samples. Up to and including this length, the streaming multilingual path decodes the
// audio in one piece.
constexpr std::size_t STREAMING_SINGLE_CHUNK = 30 * 16000;

std::shared_ptr<spdlog::logger> log() { return get_logger("transcriber"); }

// The caller chooses the score for "no segments". Passing -999.0 makes an empty decode fail any
// acceptance threshold without a separate test.
double mean_logprob(const std::vector<Segment>& segments, double empty_value) {
  if (segments.empty())
    return empty_value;
  double sum = 0.0;
  for (const auto& s : segments)
    sum += s.avg_logprob;
  return sum / static_cast<double>(segments.size());
}

// Joined without a separator, because the spacing is part of the segment texts. Only the outer
// ends are trimmed.
std::string concat_trimmed(const std::vector<Segment>& segments) {
  std::string joined;
  for (const auto& s : segments)
    joined += s.text;
  return std::string(text::trim_ascii(joined));
}

TranscriptionResult scored(TranscriptionResult r, const std::vector<Segment>& kept) {
  if (!kept.empty()) {
    double lp = 0.0, ns = 0.0;
    for (const auto& s : kept) {
      lp += s.avg_logprob;
      ns += s.no_speech_prob;
    }
    r.avg_logprob = lp / static_cast<double>(kept.size());
    r.no_speech_prob = ns / static_cast<double>(kept.size());
  }
  return r;
}

TranscriptionResult finish(std::string text, const std::string& language, double language_probability,
                           double avg_logprob, double no_speech_prob) {
  TranscriptionResult r;
  // failure() replaces the whole record, so it must run before the assignments below. An empty
  // result thus still carries its language and scores next to the EMPTY_RESULT error.
  if (text.empty())
    r = TranscriptionResult::failure(TranscriptionError::EMPTY_RESULT);
  else
    r.success = true;
  r.text = std::move(text);
  r.detected_language = language;
  r.language_probability = language_probability;
  r.avg_logprob = avg_logprob;
  r.no_speech_prob = no_speech_prob;
  return r;
}

// Sizes that have a bundled folder name. For a name not listed here, model_source() returns the
// name itself.
const std::map<std::string, std::string>& resource_folders() {
  static const std::map<std::string, std::string> m = {{"tiny", "whisper-tiny"},
                                                       {"base", "whisper-base"},
                                                       {"small", "whisper-small"},
                                                       {"medium", "whisper-medium"},
                                                       {"large-v3", "whisper-large-v3"}};
  return m;
}

}  // namespace

// Cuts long audio in the middle of pauses, so that words stay whole. The chunks are views into the
// caller's samples, which must outlive them. Together they cover the audio without gap or overlap,
// and there is always at least one, an empty one for empty input.
std::vector<std::span<const float>> split_on_silence(std::span<const float> audio) {
  std::vector<std::span<const float>> chunks;
  std::size_t last_cut = 0;
  std::ptrdiff_t run_start = -1;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const bool silent = std::fabs(audio[i]) < SPLIT_SILENCE_THRESHOLD;
    if (silent) {
      if (run_start < 0)
        run_start = static_cast<std::ptrdiff_t>(i);
      continue;
    }
    // A pause is only judged when a louder sample ends it, so silence at the very end makes no cut
    // and stays with the last chunk.
    if (run_start >= 0) {
      const std::size_t run = i - static_cast<std::size_t>(run_start);
      if (run >= SPLIT_MIN_SILENCE) {
        // A pause from sample 16000 to 24000 is 8000 long and is cut at 20000, leaving 4000 silent
        // samples on each side.
        const std::size_t cut = static_cast<std::size_t>(run_start) + run / 2;
        // A cut that would leave a chunk under 0.5 s is skipped, and the audio runs on into the
        // next chunk. The cut lies in a later pause than last_cut, so the unsigned difference
        // cannot wrap.
        if (cut - last_cut >= SPLIT_MIN_CHUNK) {
          chunks.push_back(audio.subspan(last_cut, cut - last_cut));
          last_cut = cut;
        }
      }
      run_start = -1;
    }
  }
  // A tail under 0.5 s is not returned alone: it joins the previous chunk or, if no cut was made,
  // the whole audio becomes the single chunk.
  const std::size_t remainder = audio.size() - last_cut;
  if (remainder >= SPLIT_MIN_CHUNK) {
    chunks.push_back(audio.subspan(last_cut));
  } else if (!chunks.empty()) {
    // A span does not know its offset, so the start of the last chunk is worked out from the two
    // data pointers.
    const std::size_t start = static_cast<std::size_t>(chunks.back().data() - audio.data());
    chunks.back() = audio.subspan(start);
  } else {
    chunks.push_back(audio);
  }
  return chunks;
}

// Sets the shared defaults first, then adjusts them for the quality mode, and builds the prompt
// last. prompt_context is consumed: it is empty on return, even if it held only blanks.
DecodingOptions build_decoding_options(const std::optional<std::string>& language, Task task, bool multilingual,
                                       bool use_internal_vad, QualityMode quality_mode,
                                       const std::vector<std::string>& vocabulary, std::string& prompt_context) {
  DecodingOptions o;
  o.beam_size = 5;
  o.best_of = 3;
  o.patience = 2.0f;
  o.temperature = {0.0f, 0.2f, 0.4f};
  // Mixed-language audio is decoded without the earlier text as a prompt, so one window's language
  // does not pull the next one along.
  o.condition_on_previous_text = !multilingual;
  o.no_speech_threshold = 0.3f;
  o.compression_ratio_threshold = 2.0f;
  o.log_prob_threshold = -0.8f;
  o.hallucination_silence_threshold = 0.5f;
  o.prompt_reset_on_temperature = 0.3f;
  // The penalties against repeated words apply only to decodes in one language.
  if (!multilingual) {
    o.repetition_penalty = 1.2f;
    o.no_repeat_ngram_size = 3;
  }
  o.vad_filter = use_internal_vad;
  if (use_internal_vad) {
    // Mixed speech is split at shorter pauses, 300 ms against 500 ms, and gets less padding, 100
    // ms against 200 ms.
    o.vad_min_silence_duration_ms = multilingual ? 300 : 500;
    o.vad_speech_pad_ms = multilingual ? 100 : 200;
  }
  o.task = task;

  if (quality_mode == QualityMode::fast || quality_mode == QualityMode::cpu_fast) {
    // The fast modes decode greedily in one attempt: one beam, and one temperature with no higher
    // one to fall back on. Patience belongs to beam search, and the prompt reset needs a raised
    // temperature, so both are unset.
    o.beam_size = 1;
    o.temperature = {0.0f};
    o.best_of = 1;
    o.patience.reset();
    o.prompt_reset_on_temperature.reset();
    if (quality_mode == QualityMode::cpu_fast)
      o.without_timestamps = true;
  } else if (quality_mode == QualityMode::accurate) {
    // These match the values set at the top, so accurate and balanced decode with the same beam,
    // temperatures and best_of.
    o.beam_size = 5;
    o.temperature = {0.0f, 0.2f, 0.4f};
    o.best_of = 3;
  }

  std::string prompt;
  // The language test comes before the multilingual one, so a mixed decode with a known language
  // still gets that language's prompt. A language other than these two is set without a prompt,
  // and without a language the field stays unset and the engine has to detect it.
  if (language && *language == "ru") {
    o.language = "ru";
    prompt = RU_PROMPT;
  } else if (language && *language == "en") {
    o.language = "en";
    prompt = EN_PROMPT;
  } else if (language) {
    o.language = *language;
  } else if (multilingual) {
    prompt = MIXED_PROMPT;
  }
  if (!vocabulary.empty()) {
    // Only the first MAX_VOCABULARY_TERMS entries are used, so the order of the vocabulary decides
    // which terms survive.
    std::vector<std::string> terms(vocabulary.begin(),
                                   vocabulary.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(vocabulary.size(), MAX_VOCABULARY_TERMS)));
    const std::string text = text::join(terms, ", ");
    // The terms "Redis" and "Kafka" extend the language prompt with "Термины: Redis, Kafka." or
    // form the whole prompt if there is none. The hotwords get the bare list.
    prompt = prompt.empty() ? fmt::format("Термины: {}.", text) : fmt::format("{} Термины: {}.", prompt, text);
    o.hotwords = text;
  }
  if (!prompt_context.empty()) {
    // The context goes in front, which gives the final order context, language prompt, vocabulary.
    // It is copied out before the clear, so the text is not lost.
    const std::string context(text::trim_ascii(prompt_context));
    prompt_context.clear();
    if (!context.empty())
      prompt = prompt.empty() ? context : context + " " + prompt;
  }
  if (!prompt.empty())
    o.initial_prompt = prompt;
  return o;
}

// Loads no model: until load_model() succeeds, is_loaded() is false. The initialisers of
// model_size_ and gpu_ read options_, so options_ must be declared before them in the class.
Transcriber::Transcriber(TranscriberOptions options)
    : options_(std::move(options)), model_size_(options_.model_size), gpu_(options_.device == Device::cuda) {
  if (!options_.engine_factory)
    options_.engine_factory = whisper_engine_factory(default_vad_provider());
}

// Returns a shared pointer of its own to each caller. A decode that holds it keeps its engine
// alive even if load_model() installs another one meanwhile.
std::shared_ptr<SpeechEngine> Transcriber::current_engine() const {
  std::lock_guard lock(mutex_);
  return engine_;
}

bool Transcriber::is_loaded() const { return current_engine() != nullptr; }

std::string Transcriber::prompt_context() const {
  std::lock_guard lock(mutex_);
  return prompt_context_;
}

void Transcriber::set_prompt_context(std::string context) {
  std::lock_guard lock(mutex_);
  prompt_context_ = std::move(context);
}

std::string Transcriber::model_size() const {
  std::lock_guard lock(mutex_);
  return model_size_;
}

std::vector<std::string> Transcriber::custom_vocabulary() const {
  std::lock_guard lock(mutex_);
  return vocabulary_;
}

void Transcriber::set_engine(std::shared_ptr<SpeechEngine> engine) {
  std::lock_guard lock(mutex_);
  engine_ = std::move(engine);
}

// Function and threshold change under one lock, so a decode that copies both under the same lock
// sees a matching pair.
void Transcriber::set_gigaam_router(GigaamRouter fn, double threshold) {
  std::lock_guard lock(mutex_);
  router_ = std::move(fn);
  router_threshold_ = threshold;
}

// A configured count wins over the hardware's. hardware_concurrency() may return 0 when the number
// is unknown, which becomes 4, and the result is capped at 16: 8 stays 8 and 24 gives 16.
int Transcriber::cpu_threads() const {
  unsigned n = options_.logical_processors ? options_.logical_processors : std::thread::hardware_concurrency();
  if (n == 0)
    n = 4;
  return static_cast<int>(std::min(n, 16u));
}

// Returns the local folder if the size has one and it exists, otherwise the size unchanged.
// Callers compare the result with the size to tell whether the model is local, so a miss must
// return exactly the input.
std::string Transcriber::model_source(const std::string& size) const {
  const auto it = resource_folders().find(size);
  if (it != resource_folders().end() && !options_.resource_dir.empty()) {
    const auto folder = options_.resource_dir / "models" / it->second;
    std::error_code ec;
    // The overload with an error code does not throw on an unreadable path: it returns false, and
    // the plain name is used.
    if (std::filesystem::is_directory(folder, ec))
      return folder.string();
  }
  return size;
}

// Turns the kind of a load error into advice for the user. Only unlisted kinds show the underlying
// message.
std::string Transcriber::load_error_text(const Status& error) const {
  switch (error.kind()) {
    case ErrorKind::network:
      return "Network error loading model. Check internet connection or switch to GigaAM backend.";
    case ErrorKind::not_found:
      return "Model files not found. Try re-downloading or switch to GigaAM backend.";
    case ErrorKind::out_of_memory:
      return fmt::format("Not enough memory for model '{}'. Try a smaller model (base).", model_size());
    default:
      return fmt::format("Model load failed: {}", error.message());
  }
}

// Tries the GPU first if gpu_ is set, then the CPU. The engine is built without the lock and
// installed only when complete, so running decodes go on with the old one and a failed load leaves
// it in place.
Status Transcriber::load_model() {
  const std::string size = model_size();
  const std::string source = model_source(size);
  const bool local = source != size;
  const int threads = cpu_threads();
  if (gpu_.load()) {
    try {
      auto engine = options_.engine_factory({source, Device::cuda, options_.compute_type, threads, local});
      set_engine(std::move(engine));
      log()->info("Loaded model '{}' on GPU ({})", size, to_string(options_.compute_type));
      return Status::success();
    } catch (const std::exception& e) {
      log()->warn("GPU loading failed: {}, falling back to CPU", e.what());
      // The flag stays cleared after a failed GPU load, so later loads go straight to the CPU and
      // the GPU-only re-decoding in transcribe_once() is off as well.
      gpu_.store(false);
    }
  }
  // These names only cause a warning; the model is loaded all the same.
  static const std::set<std::string> slow = {"small", "medium", "large-v3", "large-v3-turbo", "large-v3-turbo-russian"};
  if (slow.count(size))
    log()->warn("Model '{}' is slow on CPU; consider 'base' or the GigaAM backend", size);
  try {
    auto engine = options_.engine_factory({source, Device::cpu, ComputeType::int8, threads, local});
    set_engine(std::move(engine));
    log()->info("Loaded model '{}' on CPU (int8, {} threads)", size, threads);
    return Status::success();
  } catch (const std::exception& e) {
    log()->error("Model load failed: {}", e.what());
    const Status error = status_from_exception(e);
    // Keeps the error kind for callers that branch on it and replaces the text with the
    // user-facing one.
    return Status::error(error.kind(), load_error_text(error));
  }
}

// Loads the second model that transcribe_once() consults for low-confidence text in cpu_fast mode.
// It always runs on the CPU with int8, whatever device the main model uses, and a failure keeps
// any earlier second model.
Status Transcriber::load_fallback_model(const std::string& size) {
  const std::string source = model_source(size);
  try {
    auto engine = options_.engine_factory({source, Device::cpu, ComputeType::int8, cpu_threads(), source != size});
    // Taken only after the engine is built, so a slow load does not block decodes waiting for the
    // mutex.
    std::lock_guard lock(mutex_);
    secondary_ = std::move(engine);
    secondary_size_ = size;
    return Status::success();
  } catch (const std::exception& e) {
    log()->warn("Fallback model '{}' failed to load: {}", size, e.what());
    return status_from_exception(e);
  }
}

Status Transcriber::load_codeswitch_model(const std::string& model_name) {
  const std::string source = model_source(model_name);
  try {
    // Read once, so that device and compute type match even if another thread clears the flag in
    // between. Unlike load_model(), a failure on the GPU is not followed by a try on the CPU.
    const bool gpu = gpu_.load();
    auto engine = options_.engine_factory({source, gpu ? Device::cuda : Device::cpu,
                                           gpu ? options_.compute_type : ComputeType::int8, cpu_threads(),
                                           source != model_name});
    std::lock_guard lock(mutex_);
    codeswitch_ = std::move(engine);
    codeswitch_name_ = model_name;
    return Status::success();
  } catch (const std::exception& e) {
    log()->warn("Code-switch model '{}' failed to load: {}", model_name, e.what());
    return status_from_exception(e);
  }
}

// Takes the shared prompt state under the lock and builds the options outside it. The swap leaves
// prompt_context_ empty, so a second call within the same request, such as a weak-segment retry,
// gets no context unless a new one was set.
DecodingOptions Transcriber::build_options(const std::optional<std::string>& language, Task task, bool multilingual,
                                           bool use_internal_vad, QualityMode quality_mode) {
  std::vector<std::string> vocabulary;
  std::string context;
  {
    // Exactly one decode takes the one-shot context.
    std::lock_guard lock(mutex_);
    vocabulary = vocabulary_;
    context.swap(prompt_context_);
  }
  return build_decoding_options(language, task, multilingual, use_internal_vad, quality_mode, vocabulary, context);
}

// Answers false once gpu_ is cleared. This is what ends the retry in the calling methods: after a
// fallback to the CPU, a second fault is reported and not retried again.
bool Transcriber::should_fall_back_to_cpu(const Status& error) const {
  // Device memory running out, the GPU runtime failing or refusing the model
  // (unavailable) and a missing GPU library (not_found) are cured by the CPU;
  // any other fault would fail there too.
  if (!gpu_.load())
    return false;
  switch (error.kind()) {
    case ErrorKind::out_of_memory:
    case ErrorKind::unavailable:
    case ErrorKind::not_found: return true;
    default: return false;
  }
}

bool Transcriber::cpu_fallback(const std::string& error, std::string& load_error) {
  log()->warn("GPU error during transcription: {}", error);
  log()->warn("Attempting CPU fallback...");
  // Must come before load_model(), which would otherwise try the GPU again.
  gpu_.store(false);
  const Status loaded = load_model();
  load_error = loaded.message();
  return loaded.ok();
}

// True when the term replacer, or the test given in the options, finds something to change in the
// text. Any exception counts as "no", since the check only decides whether the code-switch model
// is tried.
bool Transcriber::has_cyrillic_tech_terms(const std::string& text) const {
  if (text.empty())
    return false;
  try {
    if (options_.has_cyrillic_tech_terms)
      return options_.has_cyrillic_tech_terms(text);
    return replace_terms(text) != text;
  } catch (...) {
    return false;
  }
}

// Checks engine and input, then leaves the work to transcribe_once(). An exception either leads to
// a reload on the CPU and one more attempt or comes back as a failed result.
TranscriptionResult Transcriber::transcribe(std::span<const float> audio, const std::optional<std::string>& language,
                                            Task task, bool use_internal_vad, QualityMode quality_mode,
                                            bool multilingual) {
  if (!is_loaded())
    return TranscriptionResult::failure(TranscriptionError::MODEL_LOAD_FAILED);
  if (audio.empty())
    return TranscriptionResult::failure(TranscriptionError::EMPTY_RESULT);
  try {
    return transcribe_once(audio, language, task, use_internal_vad, quality_mode, multilingual);
  } catch (const std::exception& e) {
    if (should_fall_back_to_cpu(status_from_exception(e))) {
      std::string load_error;
      if (cpu_fallback(e.what(), load_error))
        return transcribe(audio, language, task);
      return TranscriptionResult::failure(TranscriptionError::MODEL_LOAD_FAILED,
                                          fmt::format("CPU fallback failed: {}", load_error));
    }
    log()->error("Transcription error: {}", e.what());
    return TranscriptionResult::failure(TranscriptionError::TRANSCRIPTION_FAILED,
                                        fmt::format("Transcription failed: {}", e.what()));
  }
}

// Decodes once, drops poor segments, re-decodes a few weak ones, then lets up to three helpers
// replace the text in a fixed order: second model, router, code-switch model. Each later helper
// sees the text and score left by the earlier ones. A helper that throws is logged and the text so
// far is kept, while an exception from the main decode goes up to transcribe().
TranscriptionResult Transcriber::transcribe_once(std::span<const float> audio,
                                                 const std::optional<std::string>& language, Task task,
                                                 bool use_internal_vad, QualityMode quality_mode, bool multilingual) {
  const auto engine = current_engine();
  const DecodingOptions options = build_options(language, task, multilingual, use_internal_vad, quality_mode);
  const EngineOutput decoded = engine->transcribe(audio, options);

  std::vector<Segment> kept;
  std::vector<std::size_t> weak;  // indices into kept
  int dropped = 0;
  for (const auto& s : decoded.segments) {
    const bool blank = text::trim_ascii(s.text).empty();
    // Drops likely inventions: text that compresses too well is repetitive, and a low score means
    // guessing. A no-speech value of 0.7 drops a segment at -0.6 but not at -0.4. Blank segments
    // pass the gate and count in the mean scores.
    if (!blank && (s.compression_ratio > 2.4 || s.avg_logprob < -1.0 || (s.no_speech_prob > 0.6 && s.avg_logprob < -0.5))) {
      ++dropped;
      log()->debug("Dropped segment [{:.2f}-{:.2f}] (cr={:.2f}, lp={:.2f}, nsp={:.2f}): {}", s.start, s.end,
                   s.compression_ratio, s.avg_logprob, s.no_speech_prob, s.text);
      continue;
    }
    kept.push_back(s);
    // Segments from -1.0 up to, but not including, -0.8 are good enough to keep and poor enough to
    // try again.
    if (!blank && s.avg_logprob < -0.8)
      weak.push_back(kept.size() - 1);
  }
  if (dropped > 0)
    log()->info("Segment gate dropped {} of {} segments", dropped, decoded.segments.size());

  // Texts of the kept segments; a re-decoded weak segment replaces its own piece only.
  std::vector<std::string> pieces;
  for (const auto& s : kept)
    pieces.push_back(s.text);
  // Re-decoding costs one engine run per segment, so it is limited to the GPU and to at most three
  // weak segments; with four, none is repeated.
  if (gpu_.load() && !weak.empty() && weak.size() <= 3) {
    for (const std::size_t index : weak) {
      const auto& s = kept[index];
      const auto start = static_cast<std::size_t>(std::floor(s.start * TRANSCRIBER_SAMPLE_RATE));
      // The engine's end time may lie past the last sample, so it is clamped before subspan().
      const auto end = std::min(static_cast<std::size_t>(std::floor(s.end * TRANSCRIBER_SAMPLE_RATE)), audio.size());
      // end <= start is tested first because the unsigned difference would wrap. Pieces under 8000
      // samples, 0.5 s, are left as they are.
      if (end <= start || end - start < 8000)
        continue;
      try {
        // Runs without VAD, since the piece was already found to hold speech, and with one
        // slightly raised temperature and a wider beam, to give the engine a chance at a different
        // answer.
        DecodingOptions retry = build_options(language, task, false, false, QualityMode::balanced);
        retry.temperature = {0.2f};
        retry.best_of = 3;
        retry.beam_size = 8;
        const auto redo = engine->transcribe(audio.subspan(start, end - start), retry);
        const std::string text = concat_trimmed(redo.segments);
        const double score = mean_logprob(redo.segments, -999.0);
        // The new text must beat -0.7, which is above the -0.8 that made the segment weak. A retry
        // at -0.75 is refused and the first text stays.
        if (!text.empty() && score > -0.7) {
          const std::string& old = pieces[index];
          // The pieces are later joined without a separator and the new text is trimmed, so the
          // old leading blanks are put back. " helo" re-decoded as "hello" becomes " hello";
          // without this, the word would stick to the one before.
          const std::size_t lead = old.find_first_not_of(" \t\n\r\f\v");
          pieces[index] = (lead == std::string::npos ? old : old.substr(0, lead)) + text;
          log()->debug("Re-decoded weak segment: '{}' -> '{}' ({:.2f})", text::trim_ascii(old), text, score);
        }
      } catch (const std::exception& e) {
        // Caught here so that a failed retry costs only the improvement and not the text already
        // decoded.
        log()->debug("Weak-segment re-decoding failed: {}", e.what());
      }
    }
  }
  std::string text = std::string(text::trim_ascii(text::join(pieces, "")));
  // Scores come from the kept segments of the first decode. Re-decoded pieces do not change them,
  // so the helper thresholds below see the original confidence.
  TranscriptionResult scores = scored({}, kept);
  double avg_logprob = scores.avg_logprob;
  double no_speech_prob = scores.no_speech_prob;
  double language_probability = decoded.info.language_probability;

  std::shared_ptr<SpeechEngine> secondary, codeswitch;
  GigaamRouter router;
  double router_threshold;
  {
    // Copies everything at once and releases the lock before the slow calls. The copied pointers
    // keep the models alive if they are replaced meanwhile.
    std::lock_guard lock(mutex_);
    secondary = secondary_;
    codeswitch = codeswitch_;
    router = router_;
    router_threshold = router_threshold_;
  }
  // Only the cpu_fast mode asks the second model, and only when the first one found text with a
  // low score. An empty first text is not retried.
  if (secondary && !text.empty() && avg_logprob < SECONDARY_CONFIDENCE_THRESHOLD && quality_mode == QualityMode::cpu_fast) {
    try {
      const auto second = secondary->transcribe(audio, options);
      const std::string second_text = concat_trimmed(second.segments);
      if (!second_text.empty()) {
        text = second_text;
        // Text and scores are taken over together, so the router test below judges the second
        // model's confidence. These segments do not pass through the gate above.
        const TranscriptionResult s = scored({}, second.segments);
        avg_logprob = s.avg_logprob;
        no_speech_prob = s.no_speech_prob;
        language_probability = second.info.language_probability;
      }
    } catch (const std::exception& e) {
      log()->warn("Secondary model failed: {}", e.what());
    }
  }
  // A score equal to the threshold also counts as low. The router gives text only, so the scores
  // stay those of the text it replaces.
  if (router && !text.empty() && avg_logprob <= router_threshold) {
    try {
      const auto texts = router(audio);
      const std::string routed = texts.empty() ? "" : std::string(text::trim_ascii(texts.front()));
      if (!routed.empty()) {
        log()->info("GigaAM router replaced low-confidence text (lp={:.2f})", avg_logprob);
        text = routed;
      }
    } catch (const std::exception& e) {
      log()->warn("GigaAM router failed: {}", e.what());
    }
  }
  // Runs last and looks at the final wording, which may come from the second model or the router.
  if (codeswitch && !text.empty() && has_cyrillic_tech_terms(text)) {
    try {
      const auto cs = codeswitch->transcribe(audio, options);
      const std::string cs_text = concat_trimmed(cs.segments);
      const double cs_score = mean_logprob(cs.segments, -999.0);
      // An empty decode scores -999.0 and is refused. When accepted, only the text and its mean
      // log-probability change; the no-speech value stays.
      if (!cs_text.empty() && cs_score > CODESWITCH_ACCEPT_THRESHOLD) {
        text = cs_text;
        avg_logprob = cs_score;
      } else {
        log()->info("Code-switch result rejected (lp={:.2f})", cs_score);
      }
    } catch (const std::exception& e) {
      log()->warn("Code-switch model failed: {}", e.what());
    }
  }
  return finish(std::move(text), decoded.info.language, language_probability, avg_logprob, no_speech_prob);
}

TranscriptionResult Transcriber::transcribe_with_mode(std::span<const float> audio, LanguageMode language_mode,
                                                      const std::optional<std::vector<std::string>>& custom_vocabulary,
                                                      bool use_internal_vad, QualityMode quality_mode) {
  {
    std::lock_guard lock(mutex_);
    // build_options() reads the terms from this member, so they must be stored before the decode.
    // A call without a vocabulary clears the terms of the previous one.
    vocabulary_ = custom_vocabulary.value_or(std::vector<std::string>{});
  }
  switch (language_mode) {
    case LanguageMode::ru:
    case LanguageMode::en:
      return transcribe(audio, std::string(to_string(language_mode)), Task::transcribe, use_internal_vad,
                        quality_mode);
    case LanguageMode::ru_en:
      // No language and multilingual set: the engine detects the language, and the options for
      // mixed speech apply.
      return transcribe(audio, std::nullopt, Task::transcribe, use_internal_vad, quality_mode, true);
    case LanguageMode::translate:
      // Whisper's translate task produces English. The source language is fixed to Russian, so no
      // detection is needed.
      return transcribe(audio, std::string("ru"), Task::translate, use_internal_vad, quality_mode);
    case LanguageMode::auto_detect: break;
  }
  return transcribe(audio, std::nullopt, Task::transcribe, use_internal_vad, quality_mode);
}

// Reports each segment as the engine delivers it, then builds the result from all of them. There
// is no segment gate, re-decoding or helper model here, since text already handed to the callback
// cannot be taken back.
TranscriptionResult Transcriber::transcribe_streaming(std::span<const float> audio,
                                                      const std::optional<std::string>& language, Task task,
                                                      const SegmentCallback& on_segment, bool use_internal_vad) {
  if (!is_loaded())
    return TranscriptionResult::failure(TranscriptionError::MODEL_LOAD_FAILED);
  if (audio.empty())
    return TranscriptionResult::failure(TranscriptionError::EMPTY_RESULT);
  try {
    const auto engine = current_engine();
    const auto options = build_options(language, task, false, use_internal_vad, QualityMode::balanced);
    std::string so_far;
    const auto decoded = engine->transcribe(audio, options, [&](const Segment& s) {
      // Kept untrimmed, because the leading blank of the next segment separates the words. Only
      // the copy given to the callback is trimmed.
      so_far += s.text;
      if (!on_segment)
        return;
      // An exception from the callback must not reach the engine or the outer handler, which would
      // treat it as a failed decode. It is logged and decoding goes on.
      try {
        on_segment(s.text, std::string(text::trim_ascii(so_far)));
      } catch (const std::exception& e) {
        log()->warn("Segment callback error: {}", e.what());
      } catch (...) {
        log()->warn("Segment callback error: unknown exception");
      }
    });
    TranscriptionResult r = scored({}, decoded.segments);
    return finish(concat_trimmed(decoded.segments), decoded.info.language, decoded.info.language_probability,
                  r.avg_logprob, r.no_speech_prob);
  } catch (const std::exception& e) {
    if (should_fall_back_to_cpu(status_from_exception(e))) {
      std::string load_error;
      if (cpu_fallback(e.what(), load_error))
        return transcribe_streaming(audio, language, task, on_segment);
      return TranscriptionResult::failure(TranscriptionError::MODEL_LOAD_FAILED,
                                          fmt::format("CPU fallback failed: {}", load_error));
    }
    log()->error("Transcription error: {}", e.what());
    return TranscriptionResult::failure(TranscriptionError::TRANSCRIPTION_FAILED,
                                        fmt::format("Transcription failed: {}", e.what()));
  }
}

TranscriptionResult Transcriber::transcribe_streaming_with_mode(
    std::span<const float> audio, LanguageMode language_mode,
    const std::optional<std::vector<std::string>>& custom_vocabulary, const SegmentCallback& on_segment,
    bool use_internal_vad) {
  {
    std::lock_guard lock(mutex_);
    vocabulary_ = custom_vocabulary.value_or(std::vector<std::string>{});
  }
  switch (language_mode) {
    case LanguageMode::ru:
    case LanguageMode::en:
      return transcribe_streaming(audio, std::string(to_string(language_mode)), Task::transcribe, on_segment,
                                  use_internal_vad);
    // Takes no VAD flag, because the multilingual path always decodes with VAD on.
    case LanguageMode::ru_en: return transcribe_streaming_multilingual(audio, on_segment);
    case LanguageMode::translate:
      return transcribe_streaming(audio, std::string("ru"), Task::translate, on_segment, use_internal_vad);
    case LanguageMode::auto_detect: break;
  }
  return transcribe_streaming(audio, std::nullopt, Task::transcribe, on_segment, use_internal_vad);
}

// Guards streaming_multilingual() in the same way as transcribe() guards its decode. After a
// fallback the audio is decoded again from the start, so chunks already reported reach the
// callback a second time.
TranscriptionResult Transcriber::transcribe_streaming_multilingual(std::span<const float> audio,
                                                                   const SegmentCallback& on_segment) {
  if (!is_loaded())
    return TranscriptionResult::failure(TranscriptionError::MODEL_LOAD_FAILED);
  if (audio.empty())
    return TranscriptionResult::failure(TranscriptionError::EMPTY_RESULT);
  try {
    return streaming_multilingual(audio, on_segment, false);
  } catch (const std::exception& e) {
    if (should_fall_back_to_cpu(status_from_exception(e))) {
      std::string load_error;
      if (cpu_fallback(e.what(), load_error))
        return transcribe_streaming_multilingual(audio, on_segment);
      return TranscriptionResult::failure(TranscriptionError::MODEL_LOAD_FAILED,
                                          fmt::format("CPU fallback failed: {}", load_error));
    }
    log()->error("Multilingual streaming transcription error: {}", e.what());
    return TranscriptionResult::failure(TranscriptionError::TRANSCRIPTION_FAILED,
                                        fmt::format("Transcription failed: {}", e.what()));
  }
}

// Splits at pauses whatever the length and reports no progress. An exception comes back as a
// failure without a retry on the CPU.
TranscriptionResult Transcriber::transcribe_multilingual(std::span<const float> audio) {
  if (!is_loaded())
    return TranscriptionResult::failure(TranscriptionError::MODEL_LOAD_FAILED);
  if (audio.empty())
    return TranscriptionResult::failure(TranscriptionError::EMPTY_RESULT);
  try {
    return streaming_multilingual(audio, {}, true);
  } catch (const std::exception& e) {
    log()->error("Multilingual transcription error: {}", e.what());
    return TranscriptionResult::failure(TranscriptionError::TRANSCRIPTION_FAILED,
                                        fmt::format("Transcription failed: {}", e.what()));
  }
}

// Decodes chunk by chunk with no language given, so the language is detected anew for each chunk
// and can change between them. Texts are joined with a space, as each one was trimmed on its own.
TranscriptionResult Transcriber::streaming_multilingual(std::span<const float> audio,
                                                         const SegmentCallback& on_segment, bool always_split) {
  const auto engine = current_engine();
  const auto chunks = !always_split && audio.size() <= STREAMING_SINGLE_CHUNK
                          ? std::vector<std::span<const float>>{audio}
                          : split_on_silence(audio);
  std::vector<std::string> texts;
  std::vector<std::string> languages;
  std::vector<Segment> all;
  for (const auto& chunk : chunks) {
    // Built anew for each chunk, so a pending one-shot context goes to the first chunk only.
    const auto options = build_options(std::nullopt, Task::transcribe, true, true, QualityMode::balanced);
    const auto decoded = engine->transcribe(chunk, options);
    // Added before the empty-text test, so segments of a chunk without text still count in the
    // mean scores.
    all.insert(all.end(), decoded.segments.begin(), decoded.segments.end());
    const std::string text = concat_trimmed(decoded.segments);
    if (text.empty())
      continue;
    texts.push_back(text);
    // Lists each language once in the order first heard; chunks without text are not counted.
    // Chunks in ru, en, ru give "multilingual (ru, en)".
    if (std::find(languages.begin(), languages.end(), decoded.info.language) == languages.end())
      languages.push_back(decoded.info.language);
    if (on_segment)
      on_segment(text, std::string(text::trim_ascii(text::join(texts, " "))));
  }
  if (always_split)
    log()->info("Multilingual transcription: detected languages [{}]", text::join(languages, ", "));
  const std::string text = std::string(text::trim_ascii(text::join(texts, " ")));
  TranscriptionResult r = scored({}, all);
  // The probability is 0.0 in both cases, because no single figure describes several detections.
  if (text.empty())
    return finish("", "multilingual", 0.0, r.avg_logprob, r.no_speech_prob);
  return finish(text, fmt::format("multilingual ({})", text::join(languages, ", ")), 0.0, r.avg_logprob, r.no_speech_prob);
}

// Decodes each piece with its own language hint and joins the texts in the given order. The engine
// is fetched once, so all pieces use the same one even if it is replaced during the run.
TranscriptionResult Transcriber::transcribe_with_hints(const std::vector<HintedSegment>& segments,
                                                       const SegmentCallback& on_segment) {
  const auto engine = current_engine();
  if (!engine)
    return TranscriptionResult::failure(TranscriptionError::MODEL_LOAD_FAILED);
  if (segments.empty())
    return TranscriptionResult::failure(TranscriptionError::EMPTY_RESULT);
  log()->info("Hints-based transcription: {} segments", segments.size());
  try {
    std::vector<std::string> texts;
    std::vector<Segment> all;
    for (const auto& piece : segments) {
      if (piece.audio.empty())
        continue;
      // Left without a value for "" and "auto", which makes the engine detect the language of that
      // piece.
      std::optional<std::string> language;
      if (!piece.language.empty() && piece.language != "auto")
        language = piece.language;
      const auto options = build_options(language, Task::transcribe, true, false, QualityMode::balanced);
      const auto decoded = engine->transcribe(piece.audio, options);
      all.insert(all.end(), decoded.segments.begin(), decoded.segments.end());
      const std::string text = concat_trimmed(decoded.segments);
      if (text.empty())
        continue;
      texts.push_back(text);
      if (on_segment)
        on_segment(text, text::join(texts, " "));
    }
    const std::string text = std::string(text::trim_ascii(text::join(texts, " ")));
    if (text.empty())
      return TranscriptionResult::failure(TranscriptionError::EMPTY_RESULT);
    TranscriptionResult r = scored({}, all);
    return finish(text, "multilingual", 0.0, r.avg_logprob, r.no_speech_prob);
  } catch (const std::exception& e) {
    log()->error("Hints transcription error: {}", e.what());
    return TranscriptionResult::failure(TranscriptionError::TRANSCRIPTION_FAILED, e.what());
  }
}

// Always returns a list, because this recogniser does offer timings: it is empty when no engine is
// loaded, the audio is empty, no words were found or the decode failed.
std::optional<std::vector<WordTiming>> Transcriber::transcribe_with_word_timestamps(
    std::span<const float> audio, const std::optional<std::string>& language) {
  std::vector<WordTiming> words;
  const auto engine = current_engine();
  if (!engine || audio.empty())
    return words;
  try {
    // Built from scratch and not through build_options(), so a pending one-shot context is left
    // for the next real transcription and no prompt or vocabulary applies.
    DecodingOptions o;
    o.language = language;
    o.task = Task::transcribe;
    o.beam_size = 5;
    o.vad_filter = false;
    o.word_timestamps = true;
    o.condition_on_previous_text = false;
    const auto decoded = engine->transcribe(audio, o);
    for (const auto& s : decoded.segments)
      for (const auto& w : s.words)
        words.push_back({w.word, w.start, w.end});
  } catch (const std::exception& e) {
    log()->error("Word-timestamp transcription failed: {}", e.what());
    words.clear();
  }
  return words;
}

// Returns the best-ranked language and its probability, or "ru" with 0.0 when nothing could be
// detected, so callers must look at the probability. min_confidence only controls a log line and
// does not change the answer.
std::pair<std::string, double> Transcriber::detect_language(
    std::span<const float> audio, double max_duration_sec, double min_confidence,
    const std::optional<std::vector<std::string>>& allowed_languages) {
  const auto engine = current_engine();
  if (!engine || audio.empty())
    return {"ru", 0.0};
  try {
    // Limits the cost on long audio: 30.0 s allows 480000 samples. A negative duration counts as
    // 0, since it could not be converted to an unsigned size.
    const auto limit = static_cast<std::size_t>(std::max(0.0, max_duration_sec) * TRANSCRIBER_SAMPLE_RATE);
    const auto ranked = engine->detect_language(audio.first(std::min(limit, audio.size())));
    // Thrown to reach the handler below, which logs it and returns the same answer as for any
    // other failure.
    if (ranked.empty())
      throw std::runtime_error("the engine ranked no languages");
    std::string language = ranked.front().language;
    double probability = ranked.front().probability;
    // Relies on the engine's list being sorted best first. With uk 0.5, ru 0.3, en 0.1 and only ru
    // and en allowed, the answer is ru with its own 0.3, not rescaled. If no allowed language is
    // in the list, the top one is returned.
    if (allowed_languages) {
      const auto& allowed = *allowed_languages;
      if (std::find(allowed.begin(), allowed.end(), language) == allowed.end())
        for (const auto& candidate : ranked)
          if (std::find(allowed.begin(), allowed.end(), candidate.language) != allowed.end()) {
            language = candidate.language;
            probability = candidate.probability;
            break;
          }
    }
    if (probability < min_confidence)
      log()->info("Language detection confidence is low: {} ({:.2f})", language, probability);
    return {language, probability};
  } catch (const std::exception& e) {
    log()->error("detect_language failed: {}", e.what());
    return {"ru", 0.0};
  }
}

}  // namespace delvanook
