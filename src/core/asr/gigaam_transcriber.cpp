/*
 * Runs GigaAM speech recognition behind the Recognizer interface. load_model picks the execution
 * providers, obtains a runner from the configured loader or the built-in ONNX one, and publishes
 * it; the transcribe methods then all go through recognise_all. That method takes a shared copy of
 * the runner, cuts long audio with split_points and joins the texts of the pieces. The mutex
 * guards the runner pointer and the prompt context but is not held during recognition, so calls
 * can overlap.
 */
#include "core/asr/gigaam_transcriber.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/py_format.h"
#include "common/text.h"
#include "engine/gigaam/gigaam_model.h"
#include "engine/onnx/onnx_session.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t CUT_SEARCH_SAMPLES = 80000;  // the last 5 s of a piece
constexpr std::size_t CUT_MIN_OFFSET = 16000;      // never cut in the first second
constexpr std::size_t CUT_WINDOW = 400;            // 25 ms
constexpr std::size_t MIN_PIECE_SAMPLES = 4800;    // 0.3 s
constexpr double SAMPLE_RATE = 16000.0;

std::shared_ptr<spdlog::logger> log() { return get_logger("gigaam_transcriber"); }

// Adds no lock around the model, so GigaamModel::recognize has to tolerate the concurrent calls
// that GigaamRunner promises.
class OnnxGigaamRunner final : public GigaamRunner {
 public:
  explicit OnnxGigaamRunner(std::unique_ptr<gigaam::GigaamModel> model) : model_(std::move(model)) {}
  std::string recognize(std::span<const float> audio) override { return model_->recognize(audio); }

 private:
  std::unique_ptr<gigaam::GigaamModel> model_;
};

// Blank text counts as failure: success is false and no_speech_prob is 1, with no error message
// set. The zero scores are placeholders, as the runner returns text alone.
TranscriptionResult text_result(std::string text) {
  TranscriptionResult r;
  r.text = std::string(text::trim(text));
  r.success = !r.text.empty();
  r.avg_logprob = 0.0;
  r.no_speech_prob = r.success ? 0.0 : 1.0;
  r.language_probability = 0.0;
  return r;
}

// Expects non-empty parts. An empty one in the middle would leave two spaces in a row, so the
// callers drop blanks first.
std::string join_spaces(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

// A name that already has the prefix is not in the list and passes through, so "gigaam-v3-ctc"
// does not get it twice.
std::string gigaam_runner_name(const std::string& variant) {
  static const std::vector<std::string> known = {"v2-ctc", "v2-rnnt", "v3-ctc", "v3-rnnt", "v3-e2e-ctc", "v3-e2e-rnnt"};
  if (std::find(known.begin(), known.end(), variant) != known.end()) return "gigaam-" + variant;
  return variant;
}

std::vector<ExecutionProvider> gigaam_execution_providers(const std::vector<std::string>& available) {
  std::vector<ExecutionProvider> out;
  bool coreml = false;
  for (const auto& name : available) {
    if (name.find("Tensorrt") != std::string::npos) continue;
    if (name == "CoreMLExecutionProvider") {
      coreml = true;
      // Held back here and put in again below only when the environment asks for it, so it cannot
      // slip in at its listed position.
      continue;
    }
    out.push_back({name, {}});
  }
#if defined(__APPLE__)
  const char* flag = std::getenv("DELVANOOK_GIGAAM_USE_COREML");
  // Only the exact value "1" enables CoreML. With it, an offered list of CoreML and CPU stays
  // CoreML, CPU; without it, only CPU is left.
  if (coreml && flag && std::string(flag) == "1") {
    out.insert(out.begin(), ExecutionProvider{"CoreMLExecutionProvider",
                                              {{"ModelFormat", "MLProgram"},
                                               {"MLComputeUnits", "ALL"},
                                               {"RequireStaticInputShapes", "0"},
                                               {"EnableOnSubgraphs", "0"}}});
  }
#else
  (void)coreml;
#endif
  return out;
}

std::shared_ptr<GigaamRunner> load_onnx_gigaam_runner(const std::string& name, const std::optional<fs::path>& folder,
                                                      const std::vector<ExecutionProvider>& providers, int threads) {
  if (!folder) throw std::runtime_error(fmt::format("no local model folder for {}; download the model first", name));
  gigaam::GigaamOptions options;
  options.threads = threads;
  for (const auto& p : providers) {
    options.providers.push_back(p.name);
    // Options are keyed by provider name and added only where there are some, so provider_options
    // can be shorter than providers.
    if (!p.options.empty()) options.provider_options.emplace_back(p.name, p.options);
  }
  return std::make_shared<OnnxGigaamRunner>(gigaam::GigaamModel::load(*folder, name, options));
}

GigaamTranscriber::GigaamTranscriber(GigaamTranscriberOptions options) : options_(std::move(options)) {}

Status GigaamTranscriber::load_model() {
  // Held for the whole load, so a second caller waits and then returns early instead of loading
  // the model again.
  std::lock_guard lock(mutex_);
  if (loaded_.load()) return Status::success();
  const std::string name = gigaam_runner_name(options_.model_size);
  try {
    const std::vector<std::string> available =
        options_.available_providers ? options_.available_providers() : onnx::available_providers();
    const std::vector<ExecutionProvider> providers = gigaam_execution_providers(available);
    std::shared_ptr<GigaamRunner> runner;
    if (options_.loader) {
      runner = options_.loader(name, options_.model_path, providers);
    } else {
      runner = load_onnx_gigaam_runner(name, options_.model_path, providers, options_.threads);
    }
    if (!runner) throw std::runtime_error("the runner returned no model");
    std::vector<std::string> names;
    bool gpu = false;
    for (const auto& p : providers) {
      names.push_back(p.name);
      // Judged from the providers handed to the runner, not from where the model really runs.
      if (p.name == "CUDAExecutionProvider" || p.name == "CoreMLExecutionProvider" || p.name == "ROCMExecutionProvider")
        gpu = true;
    }
    runner_ = std::move(runner);
    gpu_.store(gpu);
    // Set after the runner and the GPU flag, so whoever sees loaded_ as true finds both in place.
    // A failed load stores nothing, and a later call tries again.
    loaded_.store(true);
    log()->info("GigaAM {} loaded successfully (providers={}, is_using_gpu={})", name, py_list(names), py_bool(gpu));
    return Status::success();
  } catch (const std::exception& e) {
    const std::string message = fmt::format("Failed to load GigaAM model: {}", e.what());
    log()->error("{}", message);
    return Status::error(ErrorKind::failed, message);
  }
}

// Leaves a model that is already loaded in place and usable.
Status GigaamTranscriber::load_fallback_model(const std::string&) {
  return Status::error(ErrorKind::failed, "GigaAM does not support adaptive fallback");
}

std::shared_ptr<GigaamRunner> GigaamTranscriber::runner() const {
  std::lock_guard lock(mutex_);
  return runner_;
}

// Returns contiguous pieces that cover the audio without gaps or overlap; empty audio gives none.
// Every piece but the last ends where the quietest 25 ms window in its final 5 s begins.
std::vector<std::pair<std::size_t, std::size_t>> GigaamTranscriber::split_points(std::span<const float> audio) {
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  const std::size_t n = audio.size();
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = std::min(start + GIGAAM_MAX_CALL_SAMPLES, n);
    if (end < n) {
      // The subtraction is unsigned and relies on CUT_SEARCH_SAMPLES being no larger than
      // GIGAAM_MAX_CALL_SAMPLES. With the present constants the search starts 560000 samples into
      // the piece, so the one-second minimum would matter only for a much shorter call limit.
      // Since the cut lies beyond `start`, the loop always advances.
      const std::size_t from = std::max(end - CUT_SEARCH_SAMPLES, start + CUT_MIN_OFFSET);
      double best = -1.0;
      std::size_t cut = end;
      for (std::size_t pos = from; pos + CUT_WINDOW <= end; pos += CUT_WINDOW) {
        double energy = 0.0;
        for (std::size_t i = pos; i < pos + CUT_WINDOW; ++i) energy += double(audio[i]) * audio[i];
        energy /= CUT_WINDOW;
        // The negative start value makes the first window count. Strict comparison keeps the
        // earliest of equal windows: 1000000 samples of pure silence are cut at 560000, giving [0,
        // 560000) and [560000, 1000000).
        if (best < 0.0 || energy < best) {
          best = energy;
          cut = pos;
        }
      }
      end = cut;
    }
    pieces.emplace_back(start, end);
    start = end;
  }
  return pieces;
}

TranscriptionResult GigaamTranscriber::recognise_all(std::span<const float> audio) {
  // this-> is needed because the new local already hides the method of the same name. The shared
  // copy keeps the model alive for the whole call.
  const auto runner = this->runner();
  if (!loaded_.load() || !runner) {
    TranscriptionResult r;
    r.error_message = "Model not loaded. Call load_model() first.";
    return r;
  }
  try {
    std::string text;
    if (audio.size() <= GIGAAM_MAX_CALL_SAMPLES) {
      text = runner->recognize(audio);
    } else {
      std::vector<std::string> parts;
      for (const auto& [start, end] : split_points(audio)) {
        // Only the last piece can be this short. For 640001 samples with the quietest window at
        // 639600, the remaining 401 samples are dropped.
        if (end - start < MIN_PIECE_SAMPLES) continue;
        try {
          std::string piece(text::trim(runner->recognize(audio.subspan(start, end - start))));
          if (!piece.empty()) parts.push_back(std::move(piece));
        } catch (const std::exception& e) {
          log()->error("GigaAM chunk [{:.1f}-{:.1f}s] failed: {}", start / SAMPLE_RATE, end / SAMPLE_RATE, e.what());
        }
      }
      text = join_spaces(parts);
    }
    return text_result(std::move(text));
  } catch (const std::exception& e) {
    TranscriptionResult r;
    r.error_message = fmt::format("GigaAM transcription error: {}", e.what());
    r.error = TranscriptionError::TRANSCRIPTION_FAILED;
    log()->error("{}", r.error_message);
    return r;
  }
}

TranscriptionResult GigaamTranscriber::transcribe(std::span<const float> audio, const std::optional<std::string>&,
                                                  Task, bool, QualityMode, bool) {
  return recognise_all(audio);
}

TranscriptionResult GigaamTranscriber::transcribe_with_mode(std::span<const float> audio, LanguageMode,
                                                            const std::optional<std::vector<std::string>>&, bool,
                                                            QualityMode) {
  return recognise_all(audio);
}

// Nothing is streamed: the callback runs once, after all the audio is recognised, with the full
// text as both arguments. If it throws a standard exception, that is logged and the result is
// still returned.
TranscriptionResult GigaamTranscriber::transcribe_streaming_with_mode(std::span<const float> audio, LanguageMode,
                                                                      const std::optional<std::vector<std::string>>&,
                                                                      const SegmentCallback& on_segment, bool) {
  TranscriptionResult r = recognise_all(audio);
  if (r.success && on_segment) {
    try {
      on_segment(r.text, r.text);
    } catch (const std::exception& e) {
      log()->error("on_segment callback error: {}", e.what());
    }
  }
  return r;
}

// Segments are recognised in order using only their audio. Failed or blank ones are skipped
// without a callback and their error messages are not passed on, so the result is unsuccessful
// only when no segment gave text.
TranscriptionResult GigaamTranscriber::transcribe_with_hints(const std::vector<HintedSegment>& segments,
                                                             const SegmentCallback& on_segment) {
  std::vector<std::string> texts;
  for (const auto& segment : segments) {
    const TranscriptionResult r = recognise_all(segment.audio);
    if (!r.success || r.text.empty()) continue;
    texts.push_back(r.text);
    if (on_segment) {
      try {
        // Passes the text of this segment, then everything recognised so far.
        on_segment(r.text, join_spaces(texts));
      } catch (const std::exception& e) {
        log()->error("on_segment callback error: {}", e.what());
      }
    }
  }
  return text_result(join_spaces(texts));
}

std::string GigaamTranscriber::prompt_context() const {
  std::lock_guard lock(mutex_);
  return prompt_context_;
}

// Stored for prompt_context() to return; recognise_all does not read it, so it has no effect on
// the text.
void GigaamTranscriber::set_prompt_context(std::string context) {
  std::lock_guard lock(mutex_);
  prompt_context_ = std::move(context);
}

}  // namespace delvanook
