/*
 * Sends 16 kHz audio to one of two recognisers, chosen by the caller's mode or language or by
 * detection, and returns the answer as one TranscriptionResult. Single decisions go through
 * route(). In transcribe_with_mode(), requests with no fixed language outside the fast modes go
 * through language_regions() and, when that finds several regions, split_regions(). The detection
 * paths share last_language_, which is guarded by the mutex and stands in whenever audio is too
 * short or detection is unsure, so the outcome of one call can steer the next.
 */
#include "core/asr/hybrid_transcriber.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/logging.h"
#include "common/text.h"
#include "core/asr/gigaam_transcriber.h"
#include "core/asr/transcriber.h"

namespace delvanook {

namespace {

constexpr double SAMPLE_RATE = 16000.0;
// The detector lambda also passes this to detect_language(), where it only decides whether a
// low-confidence line is logged. The actual cut-off is applied in route().
constexpr double ROUTE_MIN_PROB = 0.5;
// 1600 samples are 0.1 s at 16 kHz. split_regions() does not decode anything shorter.
constexpr std::size_t MIN_REGION_SAMPLES = 1600;

std::shared_ptr<spdlog::logger> log() { return get_logger("hybrid_transcriber"); }

// Everything but "ru" becomes "en", even an empty code, so callers must test the probability
// before they trust the bucket of a failed detection.
std::string bucket_of(const std::string& language) { return language == "ru" ? "ru" : "en"; }

// GigaAM leaves the language fields empty; the pipeline's language gates need them.
TranscriptionResult completed(TranscriptionResult r) {
  if (r.detected_language.empty()) r.detected_language = "ru";
  // 0.0 is the field's default and means that no probability was given. Any other value from the
  // recogniser is kept.
  if (r.language_probability == 0.0) r.language_probability = 1.0;
  return r;
}

std::string join_spaces(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Whisper's mode for audio routed away from GigaAM.
LanguageMode whisper_mode(LanguageMode mode) { return mode == LanguageMode::ru_en ? LanguageMode::en : mode; }

}  // namespace

// Both recognisers are checked here once, so the other methods use the pointers without null
// tests.
HybridTranscriber::HybridTranscriber(std::shared_ptr<Recognizer> whisper, std::shared_ptr<Recognizer> gigaam,
                                     LanguageDetector detect)
    : whisper_(std::move(whisper)), gigaam_(std::move(gigaam)), detect_(std::move(detect)) {
  if (!whisper_ || !whisper_->is_loaded()) throw std::invalid_argument("HybridTranscriber: whisper not loaded");
  if (!gigaam_ || !gigaam_->is_loaded()) throw std::invalid_argument("HybridTranscriber: gigaam not loaded");
  if (!detect_) {
    // The lambda keeps a raw pointer, which stays valid because whisper_ holds the same object for
    // as long as detect_ exists. If the recogniser is not a Transcriber, detect_ stays empty and
    // detect() answers with probability 0.
    if (auto* t = dynamic_cast<Transcriber*>(whisper_.get())) {
      detect_ = [t](std::span<const float> audio, const std::optional<std::vector<std::string>>& allowed) {
        return t->detect_language(audio, 30.0, ROUTE_MIN_PROB, allowed);
      };
    }
  }
}

// Loads nothing: the models came loaded through the constructor, so this only reports whether both
// still are.
Status HybridTranscriber::load_model() {
  return is_loaded() ? Status::success() : Status::error(ErrorKind::failed, "HybridTranscriber: models not loaded");
}

Status HybridTranscriber::load_fallback_model(const std::string& size) { return whisper_->load_fallback_model(size); }

bool HybridTranscriber::is_loaded() const { return whisper_->is_loaded() && gigaam_->is_loaded(); }
bool HybridTranscriber::is_using_gpu() const { return whisper_->is_using_gpu(); }

std::string HybridTranscriber::prompt_context() const {
  std::lock_guard lock(mutex_);
  return prompt_context_;
}

void HybridTranscriber::set_prompt_context(std::string context) {
  std::lock_guard lock(mutex_);
  prompt_context_ = std::move(context);
}

std::string HybridTranscriber::model_size() const {
  std::string w = "whisper";
  std::string g = "gigaam";
  // The placeholder names remain when a recogniser is of another type, for example
  // "hybrid(whisper+gigaam)".
  if (const auto* t = dynamic_cast<const Transcriber*>(whisper_.get())) w = t->model_size();
  if (const auto* t = dynamic_cast<const GigaamTranscriber*>(gigaam_.get())) g = t->model_size();
  return "hybrid(" + w + "+" + g + ")";
}

std::string HybridTranscriber::last_language() const {
  std::lock_guard lock(mutex_);
  return last_language_;
}

void HybridTranscriber::set_last_language(const std::string& bucket) {
  std::lock_guard lock(mutex_);
  last_language_ = bucket;
}

// Turns a missing detector or an exception into probability 0.0. That lies below both
// ROUTE_MIN_PROB and LID_MIN_PROB, so callers fall back to the sticky language and need no error
// path of their own.
std::pair<std::string, double> HybridTranscriber::detect(std::span<const float> audio,
                                                         const std::optional<std::vector<std::string>>& allowed) const {
  if (!detect_) return {"", 0.0};
  try {
    return detect_(audio, allowed);
  } catch (const std::exception& e) {
    log()->error("hybrid: language detection failed: {}", e.what());
    return {"", 0.0};
  }
}

std::string HybridTranscriber::route(std::span<const float> audio, LanguageMode mode) {
  // The limit is 1.0 * 16000 = 16000 samples. A piece of 15999 samples returns the last language
  // without running the detector, and the sticky value stays as it was.
  if (audio.size() < static_cast<std::size_t>(MIN_DETECT_DURATION_SEC * SAMPLE_RATE)) return last_language();
  std::optional<std::vector<std::string>> allowed;
  // In ru_en mode the detector may only answer "ru" or "en". In other modes any language can come
  // back, and bucket_of() folds it into the two buckets.
  if (mode == LanguageMode::ru_en) allowed = std::vector<std::string>{"ru", "en"};
  const auto [language, probability] = detect(audio, allowed);
  // An unsure answer must not overwrite the sticky language. With "en" at 0.45 and a last language
  // of "ru", the route stays "ru"; at exactly 0.5 the new answer is taken.
  if (probability < ROUTE_MIN_PROB) {
    const std::string kept = last_language();
    log()->info("hybrid: detect_language={} (prob={:.2f}) below {:.2f}, keeping route={}", language, probability,
                ROUTE_MIN_PROB, kept);
    return kept;
  }
  const std::string bucket = bucket_of(language);
  set_last_language(bucket);
  log()->info("hybrid: detect_language={} (prob={:.2f}) -> route={}", language, probability,
              bucket == "ru" ? "GigaAM" : "Whisper");
  return bucket;
}

// Classifies overlapping windows, smooths the labels, joins equal neighbours and absorbs regions
// that are too short. It reads last_language_ but does not write it: the caller stores the
// outcome. 5 s of audio is 80000 samples, and windows of 16000 with a hop of 8000 start at 0,
// 8000, ... 64000, which makes 9 windows.
std::vector<LanguageRegion> HybridTranscriber::language_regions(std::span<const float> audio) {
  const double duration = static_cast<double>(audio.size()) / SAMPLE_RATE;
  const auto window = static_cast<std::size_t>(LID_WIN_SEC * SAMPLE_RATE);
  const auto hop = static_cast<std::size_t>(LID_HOP_SEC * SAMPLE_RATE);
  if (duration < MULTI_REGION_MIN_DURATION_SEC || audio.size() < window) {
    const auto [language, probability] = detect(audio, std::nullopt);
    // The bar here is LID_MIN_PROB, 0.4, and not the 0.5 of route(). "en" at 0.45 therefore counts
    // here, while route() would keep the old language.
    const std::string bucket = probability >= LID_MIN_PROB ? bucket_of(language) : last_language();
    return {{0.0, duration, bucket}};
  }

  std::vector<double> starts;
  std::vector<std::string> raw;
  // Seeds the chain, so an unsure first window takes the language of the previous request.
  std::string previous = last_language();
  // Only full windows are classified. A tail shorter than one hop gets no window of its own and is
  // covered below, where the last region is stretched to the full duration.
  for (std::size_t s = 0; s + window <= audio.size(); s += hop) {
    const auto [language, probability] = detect(audio.subspan(s, window), std::nullopt);
    const std::string bucket = probability >= LID_MIN_PROB ? bucket_of(language) : previous;
    starts.push_back(static_cast<double>(s) / SAMPLE_RATE);
    raw.push_back(bucket);
    previous = bucket;
  }
  if (raw.empty()) return {{0.0, duration, last_language()}};

  // The votes read raw and write smooth, so a corrected label does not influence the next vote.
  // "ru en ru" becomes "ru ru ru". The first and last windows have only one neighbour and keep
  // their label.
  std::vector<std::string> smooth = raw;
  if (raw.size() >= 3) {
    for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
      const int ru = (raw[i - 1] == "ru") + (raw[i] == "ru") + (raw[i + 1] == "ru");
      smooth[i] = ru >= 2 ? "ru" : "en";
    }
  }

  std::vector<LanguageRegion> regions;
  // A window with the same bucket as the open region moves that region's end to its own end: two
  // "ru" windows at 0.0 and 0.5 give one region from 0.0 to 1.5.
  for (std::size_t i = 0; i < smooth.size(); ++i) {
    const double end = starts[i] + LID_WIN_SEC;
    if (!regions.empty() && regions.back().bucket == smooth[i]) {
      regions.back().end = end;
    } else {
      regions.push_back({starts[i], end, smooth[i]});
    }
  }
  // Pins the outer edges to the recording. For 5.2 s of audio the last window ends at 5.0, and
  // this extends the last region to 5.2.
  regions.front().start = 0.0;
  regions.back().end = duration;

  // Each pass removes one region, so the loop ends at the latest when a single one is left. The
  // search restarts from the front because the neighbour's length has just changed. An inner
  // region goes to its longer neighbour, and to the left one on a tie.
  while (regions.size() > 1) {
    auto it = std::find_if(regions.begin(), regions.end(),
                           [](const LanguageRegion& r) { return r.end - r.start < LID_MIN_REGION_SEC; });
    if (it == regions.end()) break;
    const auto i = static_cast<std::size_t>(it - regions.begin());
    if (i == 0) {
      regions[1].start = regions[0].start;
    } else if (i + 1 == regions.size()) {
      regions[i - 1].end = regions[i].end;
    } else {
      const double left = regions[i - 1].end - regions[i - 1].start;
      const double right = regions[i + 1].end - regions[i + 1].start;
      if (left >= right)
        regions[i - 1].end = regions[i].end;
      else
        regions[i + 1].start = regions[i].start;
    }
    regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return regions;
}

// Decodes each region with the recogniser of its bucket and joins the texts in time order. A
// region that fails or yields no text is left out, and the whole succeeds if at least one region
// gave text.
TranscriptionResult HybridTranscriber::split_regions(std::span<const float> audio,
                                                     const std::vector<LanguageRegion>& regions,
                                                     bool use_internal_vad, QualityMode quality_mode) {
  std::vector<std::string> texts;
  double logprob_sum = 0.0;
  int logprob_count = 0;
  std::vector<std::pair<std::string, double>> durations;  // bucket -> total, in order of appearance
  for (const auto& region : regions) {
    // Durations are added before the length check below, so a region too short to decode still
    // counts towards detected_language.
    auto it = std::find_if(durations.begin(), durations.end(), [&](const auto& d) { return d.first == region.bucket; });
    if (it == durations.end()) durations.emplace_back(region.bucket, region.end - region.start);
    else it->second += region.end - region.start;

    // Clamping to the audio size keeps subspan() within bounds even if the conversion from seconds
    // rounds upwards.
    const auto from = std::min(audio.size(), static_cast<std::size_t>(std::floor(region.start * SAMPLE_RATE)));
    const auto to = std::min(audio.size(), static_cast<std::size_t>(std::floor(region.end * SAMPLE_RATE)));
    // The order of the tests matters: to - from is unsigned and would wrap to a huge number if to
    // were smaller.
    if (to <= from || to - from < MIN_REGION_SAMPLES) continue;
    const auto piece = audio.subspan(from, to - from);
    const TranscriptionResult r =
        region.bucket == "ru" ? gigaam_->transcribe_with_mode(piece, LanguageMode::ru, {}, use_internal_vad, quality_mode)
                              : whisper_->transcribe_with_mode(piece, LanguageMode::en, {}, use_internal_vad, quality_mode);
    const std::string text(text::trim(r.text));
    if (r.success && !text.empty()) texts.push_back(text);
    // 0.0 is the default and is read as "no score". Scores of -0.4, 0.0 and -0.6 average to -0.5,
    // not -0.33.
    if (r.avg_logprob != 0.0) {
      logprob_sum += r.avg_logprob;
      ++logprob_count;
    }
  }
  // Speech is likely to go on in the language it ended in, so the last region and not the longest
  // sets the sticky language.
  if (!regions.empty()) set_last_language(regions.back().bucket);

  TranscriptionResult out;
  out.text = join_spaces(texts);
  out.success = !out.text.empty();
  out.no_speech_prob = out.success ? 0.0 : 1.0;
  out.language_probability = 1.0;
  out.avg_logprob = logprob_count ? logprob_sum / logprob_count : 0.0;
  // Starting at -1.0 lets the first bucket win even with a total of 0. The strict comparison below
  // gives a tie to the bucket heard first.
  double longest = -1.0;
  for (const auto& [bucket, total] : durations) {
    if (total > longest) {
      longest = total;
      out.detected_language = bucket;
    }
  }
  return out;
}

// Fixed modes go straight to a recogniser and leave the sticky language alone. The fast modes make
// one detection for the whole audio, and the other quality modes pay for one detection per window
// to find language changes.
TranscriptionResult HybridTranscriber::transcribe_with_mode(std::span<const float> audio, LanguageMode mode,
                                                            const std::optional<std::vector<std::string>>& vocabulary,
                                                            bool use_internal_vad, QualityMode quality_mode) {
  auto to_gigaam = [&] {
    return completed(gigaam_->transcribe_with_mode(audio, LanguageMode::ru, vocabulary, use_internal_vad, quality_mode));
  };
  auto to_whisper = [&](LanguageMode m) {
    return whisper_->transcribe_with_mode(audio, m, vocabulary, use_internal_vad, quality_mode);
  };
  if (mode == LanguageMode::ru) return to_gigaam();
  if (mode == LanguageMode::en || mode == LanguageMode::translate) return to_whisper(mode);
  if (quality_mode == QualityMode::fast || quality_mode == QualityMode::cpu_fast) {
    return route(audio, mode) == "ru" ? to_gigaam() : to_whisper(whisper_mode(mode));
  }
  const auto regions = language_regions(audio);
  if (regions.size() <= 1) {
    const std::string bucket = regions.empty() ? "ru" : regions.front().bucket;
    // language_regions() does not store its finding, so the single-region case records it here, as
    // route() and split_regions() do for theirs.
    set_last_language(bucket);
    return bucket == "ru" ? to_gigaam() : to_whisper(whisper_mode(mode));
  }
  return split_regions(audio, regions, use_internal_vad, quality_mode);
}

TranscriptionResult HybridTranscriber::transcribe_streaming_with_mode(
    std::span<const float> audio, LanguageMode mode, const std::optional<std::vector<std::string>>& vocabulary,
    const SegmentCallback& on_segment, bool use_internal_vad) {
  auto to_gigaam = [&] {
    return completed(
        gigaam_->transcribe_streaming_with_mode(audio, LanguageMode::ru, vocabulary, on_segment, use_internal_vad));
  };
  auto to_whisper = [&](LanguageMode m) {
    return whisper_->transcribe_streaming_with_mode(audio, m, vocabulary, on_segment, use_internal_vad);
  };
  if (mode == LanguageMode::ru) return to_gigaam();
  if (mode == LanguageMode::en) return to_whisper(LanguageMode::en);
  // Translation reaches this call too: it always ends at Whisper, but the detection still updates
  // the sticky language.
  const std::string bucket = route(audio, mode);
  if (bucket == "ru" && mode != LanguageMode::translate) return to_gigaam();
  return to_whisper(whisper_mode(mode));
}

// Decodes the pieces one by one and in order. A named language picks the recogniser directly and
// leaves last_language_ unchanged; only "" and "auto" go through route().
TranscriptionResult HybridTranscriber::transcribe_with_hints(const std::vector<HintedSegment>& segments,
                                                             const SegmentCallback& on_segment) {
  std::vector<std::string> texts;
  double logprob_sum = 0.0;
  int logprob_count = 0;
  for (const auto& segment : segments) {
    if (segment.audio.empty()) continue;
    std::string language = segment.language;
    if (language.empty() || language == "auto") language = route(segment.audio, LanguageMode::auto_detect);
    const TranscriptionResult r = language == "ru"
                                      ? gigaam_->transcribe(segment.audio)
                                      : whisper_->transcribe(segment.audio, language, Task::transcribe);
    // Scores are collected before the text test, so a scored piece without usable text still
    // weighs in the mean.
    if (r.avg_logprob != 0.0) {
      logprob_sum += r.avg_logprob;
      ++logprob_count;
    }
    const std::string text(text::trim(r.text));
    if (!r.success || text.empty()) continue;
    texts.push_back(text);
    if (on_segment) {
      // An exception from the callback is logged and dropped, so the remaining segments are still
      // decoded.
      try {
        on_segment(text, join_spaces(texts));
      } catch (const std::exception& e) {
        log()->error("on_segment callback error: {}", e.what());
      }
    }
  }
  TranscriptionResult out;
  out.text = std::string(text::trim(join_spaces(texts)));
  out.success = !out.text.empty();
  out.no_speech_prob = out.success ? 0.0 : 1.0;
  out.avg_logprob = logprob_count ? logprob_sum / logprob_count : 0.0;
  return out;
}

TranscriptionResult HybridTranscriber::transcribe(std::span<const float> audio,
                                                  const std::optional<std::string>& language, Task task,
                                                  bool use_internal_vad, QualityMode quality_mode, bool multilingual) {
  auto to_whisper = [&] { return whisper_->transcribe(audio, language, task, use_internal_vad, quality_mode, multilingual); };
  // The call goes through a Recognizer pointer, so the omitted arguments take the defaults
  // declared in Recognizer and not those of this class.
  if (language && *language == "ru" && task == Task::transcribe) return gigaam_->transcribe(audio);
  if (language && !language->empty() && *language != "ru") return to_whisper();
  // Reached with no language, an empty one, or "ru" with a task other than transcribe. The last
  // case goes to Whisper whatever route() answers.
  if (route(audio, LanguageMode::auto_detect) == "ru" && task == Task::transcribe) return gigaam_->transcribe(audio);
  return to_whisper();
}

std::optional<std::vector<WordTiming>> HybridTranscriber::transcribe_with_word_timestamps(
    std::span<const float> audio, const std::optional<std::string>& language) {
  return whisper_->transcribe_with_word_timestamps(audio, language);
}

}  // namespace delvanook
