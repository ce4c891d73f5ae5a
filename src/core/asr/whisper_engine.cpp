/*
 * Adapts the Whisper decoder and the Silero voice-activity model to the SpeechEngine interface.
 * The factory checks the folder, loads the model and wraps it in an engine; each decode converts
 * the named options, asks the provider for a probability function if the filter is on, and passes
 * everything to the free transcribe function. The default provider builds its function once and
 * hands out copies, which share one pool of loaded models.
 */
#include "core/asr/whisper_engine.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/logging.h"
#include "core/audio/silero_vad.h"
#include "engine/whisper/model_file.h"
#include "engine/whisper/whisper_model.h"

namespace delvanook {

namespace {

class WhisperEngine final : public SpeechEngine {
 public:
  WhisperEngine(std::shared_ptr<const WhisperModel> model, SpeechProbabilityProvider vad)
      : model_(std::move(model)), vad_(std::move(vad)) {}

  EngineOutput transcribe(std::span<const float> audio, const DecodingOptions& options,
                          const SegmentSink& on_segment) override {
    TranscribeOptions o = to_transcribe_options(options);
    if (o.vad_filter) {
      // Calling an empty std::function would throw bad_function_call, so a missing provider and a
      // provider that yields nothing both end in the WhisperError below.
      o.vad_model = vad_ ? vad_() : SpeechProbabilityFn{};
      if (!o.vad_model)
        throw WhisperError("vad_filter needs the Silero voice-activity model, which is not available");
    }
    // The qualified name is needed: a plain transcribe would find this member function and hide
    // the free one.
    auto out = delvanook::transcribe(*model_, audio, o, on_segment);
    return {std::move(out.segments), std::move(out.info)};
  }

  std::vector<LanguageProbability> detect_language(std::span<const float> audio) override {
    return delvanook::detect_language(*model_, audio);
  }

 private:
  std::shared_ptr<const WhisperModel> model_;
  SpeechProbabilityProvider vad_;
};

}  // namespace

// Starts from the engine's defaults and overwrites a guarded field only when the caller set it.
TranscribeOptions to_transcribe_options(const DecodingOptions& d) {
  TranscribeOptions o;
  if (d.beam_size)
    o.beam_size = *d.beam_size;
  if (d.best_of)
    o.best_of = *d.best_of;
  if (d.patience)
    o.patience = *d.patience;
  if (!d.temperature.empty())
    o.temperature = d.temperature;
  if (d.condition_on_previous_text)
    o.condition_on_previous_text = *d.condition_on_previous_text;
  // The optional itself is assigned here, not its value, so the guard keeps an absent setting from
  // clearing the engine's own threshold.
  if (d.no_speech_threshold)
    o.no_speech_threshold = d.no_speech_threshold;
  if (d.compression_ratio_threshold)
    o.compression_ratio_threshold = d.compression_ratio_threshold;
  if (d.log_prob_threshold)
    o.log_prob_threshold = d.log_prob_threshold;
  // Copied without a guard: an absent value is passed on as absent, whatever the default was.
  o.hallucination_silence_threshold = d.hallucination_silence_threshold;
  if (d.prompt_reset_on_temperature)
    o.prompt_reset_on_temperature = *d.prompt_reset_on_temperature;
  if (d.repetition_penalty)
    o.repetition_penalty = *d.repetition_penalty;
  if (d.no_repeat_ngram_size)
    o.no_repeat_ngram_size = *d.no_repeat_ngram_size;
  o.vad_filter = d.vad_filter;
  if (d.vad_min_silence_duration_ms)
    o.vad_parameters.min_silence_duration_ms = *d.vad_min_silence_duration_ms;
  if (d.vad_speech_pad_ms)
    o.vad_parameters.speech_pad_ms = *d.vad_speech_pad_ms;
  o.task = d.task;
  o.language = d.language;
  o.initial_prompt = d.initial_prompt;
  o.hotwords = d.hotwords;
  if (d.without_timestamps)
    o.without_timestamps = *d.without_timestamps;
  if (d.word_timestamps)
    o.word_timestamps = *d.word_timestamps;
  return o;
}

SpeechProbabilityFn silero_speech_probabilities(const std::filesystem::path& path) {
  // Loaded models are kept for later recordings (a session costs more to
  // create than a short recording costs to score); each call takes one of its
  // own, so that concurrent decodes never share recurrent state.
  struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<SileroModel>> idle;
  };
  // Shared ownership lets copies of the returned function use the same pool and keeps it alive
  // until the last copy is gone.
  auto pool = std::make_shared<Pool>();
  // Fail now rather than inside the first decode.
  pool->idle.push_back(std::make_unique<SileroModel>(path));
  return [path, pool](std::span<const float> audio) {
    std::unique_ptr<SileroModel> model;
    {
      // The lock covers only the hand-over, so loading and scoring in one call do not hold up
      // another.
      std::lock_guard lock(pool->mutex);
      if (!pool->idle.empty()) {
        model = std::move(pool->idle.back());
        pool->idle.pop_back();
      }
    }
    // A reused model still carries the state of its previous recording; a new one is loaded only
    // when all pooled models are in use.
    if (model)
      model->reset();
    else
      model = std::make_unique<SileroModel>(path);
    std::vector<float> probabilities;
    // Enough for the partial last window: with 512-sample frames, 1300 samples give 1300 / 512 + 1
    // = 3 windows.
    probabilities.reserve(audio.size() / SILERO_FRAME_SIZE + 1);
    std::vector<float> window(SILERO_FRAME_SIZE);
    for (std::size_t start = 0; start < audio.size(); start += SILERO_FRAME_SIZE) {
      const std::size_t n = std::min(SILERO_FRAME_SIZE, audio.size() - start);
      // copy_n returns the end of the copied part, and the rest is zeroed because the buffer still
      // holds the previous window's samples.
      std::fill(std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(start), n, window.begin()), window.end(), 0.0f);
      probabilities.push_back(model->step(window));
    }
    // Reached only after scoring succeeded; if step throws, the model is destroyed instead of
    // going back to the pool.
    std::lock_guard lock(pool->mutex);
    pool->idle.push_back(std::move(model));
    return probabilities;
  };
}

SpeechProbabilityProvider default_vad_provider() {
  return []() -> SpeechProbabilityFn {
    static std::once_flag once;
    static SpeechProbabilityFn fn;
    // The exception is caught inside the callback, so the once flag counts as done: a failed load
    // is not retried, and later calls return the empty function without another warning.
    std::call_once(once, [] {
      try {
        fn = silero_speech_probabilities(locate_silero_model({}));
      } catch (const std::exception& e) {
        get_logger("transcriber")->warn("Voice-activity filter unavailable: {}", e.what());
      }
    });
    return fn;
  };
}

SpeechEngineFactory whisper_engine_factory(SpeechProbabilityProvider vad) {
  return [vad](const EngineLoadOptions& options) -> std::shared_ptr<SpeechEngine> {
    const std::filesystem::path folder(options.source);
    // With an error code, a failing file-system query returns false instead of throwing, so it too
    // is reported as not_found.
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
      throw WhisperError(fmt::format("model folder {} not found (only local model folders can be loaded)",
                                     options.source),
                         ErrorKind::not_found);
    WhisperLoadOptions load;
    load.device = options.device;
    load.compute_type = options.compute_type;
    load.cpu_threads = options.cpu_threads;
    return std::make_shared<WhisperEngine>(WhisperModel::load(folder, load), vad);
  };
}

}  // namespace delvanook
