/*
 * Turns audio samples into timed text segments by moving a window over a log-mel spectrogram. A
 * run optionally cuts out non-speech, settles the language, then for each window encodes the
 * audio, builds a prompt from earlier tokens, decodes at one temperature after another and splits
 * the tokens at timestamp pairs. What was decoded decides where the next window starts and what
 * its prompt holds, so windows must be handled in order. With the speech filter on, times inside
 * the loop belong to the shortened audio and are mapped back to the original as each segment is
 * emitted.
 */
#include "engine/whisper/transcribe.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>
#include <zlib.h>

#include "common/text.h"
#include "engine/whisper/features.h"
#include "engine/whisper/model_file.h"
#include "engine/whisper/word_timing.h"

namespace delvanook {

namespace {

constexpr double TIME_PRECISION = 0.02;  // seconds per timestamp token


// Columns [from, from + count) of `mel`, zero-padded to `frames` columns.
MelSpectrogram slice_frames(const MelSpectrogram& mel, int from, int count, int frames) {
  MelSpectrogram out;
  out.n_mels = mel.n_mels;
  out.frames = frames;
  // Each mel band is one contiguous row, so changing the row length means copying band by band.
  out.data.assign(static_cast<std::size_t>(mel.n_mels) * frames, 0.0f);
  // Clamped to 0 when `from` lies past the end. With 3500 frames, from = 3000 and a count of 500,
  // 500 columns are copied and the rest of a 3000-column window stays zero.
  const int n = std::max(0, std::min({count, frames, mel.frames - from}));
  for (int m = 0; m < mel.n_mels; ++m)
    std::copy_n(mel.data.data() + static_cast<std::size_t>(m) * mel.frames + from, n,
                out.data.data() + static_cast<std::size_t>(m) * frames);
  return out;
}

// The outcome of decoding one window at one temperature. When the search returns no hypothesis,
// tokens stays empty and avg_logprob stays 0.
struct WindowResult {
  std::vector<int> tokens;
  double avg_logprob = 0.0;
  double no_speech_prob = 0.0;
  double compression_ratio = 0.0;
  double temperature = 0.0;
};

// State for one call of transcribe. It keeps references to the model and the options, so both must
// outlive it, and run must set language_ before sot_sequence reads it.
class Transcription {
 public:
  Transcription(const WhisperNetwork& model, const TranscribeOptions& options)
      : model_(model), options_(options), tok_(model.tokenizer()) {}

  TranscribeOutput run(std::span<const float> audio, const SegmentSink& on_segment);

 private:
  std::vector<int> sot_sequence() const;
  std::vector<int> build_prompt(const std::vector<int>& previous) const;
  WindowResult decode_with_fallback(std::shared_ptr<const CrossAttentionCache> cross, const std::vector<int>& prompt,
                                    int window_index) const;
  std::vector<int> encode_text(const std::string& text) const;
  // Language and task tokens are used when the model has language tokens.
  bool multilingual() const { return model_.is_multilingual() || !model_.config().lang_ids.empty(); }

  const WhisperNetwork& model_;
  const TranscribeOptions& options_;
  const Tokenizer& tok_;
  std::string language_;
};

std::vector<int> Transcription::encode_text(const std::string& text) const {
  if (!tok_.has_bpe())
    throw WhisperError("prompt text needs tokenizer.json in the model folder");
  return tok_.encode(text);
}

std::vector<int> Transcription::sot_sequence() const {
  std::vector<int> seq{tok_.sot()};
  // A model without language tokens gets the start token alone; otherwise the order is start,
  // language, task.
  if (multilingual()) {
    const auto lang = tok_.language_token(language_);
    if (!lang)
      throw WhisperError(fmt::format("the model has no language token for \"{}\"", language_));
    seq.push_back(*lang);
    const auto task = options_.task == Task::translate ? tok_.translate() : tok_.transcribe();
    if (!task)
      throw WhisperError(fmt::format("the model has no token for task \"{}\"", to_string(options_.task)));
    seq.push_back(*task);
  }
  return seq;
}

std::vector<int> Transcription::build_prompt(const std::vector<int>& previous) const {
  // Whisper keeps at most half of the decoder positions for the prompt.
  const std::size_t half = static_cast<std::size_t>(std::max(2, model_.max_decoder_positions()) / 2 - 1);
  // With 448 positions, half is 448 / 2 - 1 = 223. The max(2, ...) above keeps the subtraction
  // from going below zero before the cast to an unsigned type.
  std::vector<int> prompt;
  const bool hotwords = options_.hotwords && !text::trim_ascii(*options_.hotwords).empty();
  // Without a <|startofprev|> token in the vocabulary, both the hot words and the earlier text are
  // left out.
  if ((!previous.empty() || hotwords) && tok_.sot_prev()) {
    prompt.push_back(*tok_.sot_prev());
    if (hotwords) {
      auto ids = encode_text(" " + std::string(text::trim_ascii(*options_.hotwords)));
      if (ids.size() > half)
        ids.resize(half);
      prompt.insert(prompt.end(), ids.begin(), ids.end());
    }
    // Earlier text loses its oldest tokens, keeping those nearest to this window, whereas hot
    // words lose their last ones.
    const std::size_t keep = std::min(previous.size(), half);
    prompt.insert(prompt.end(), previous.end() - static_cast<std::ptrdiff_t>(keep), previous.end());
  }
  const auto sot = sot_sequence();
  prompt.insert(prompt.end(), sot.begin(), sot.end());
  if (options_.without_timestamps) {
    if (!tok_.no_timestamps())
      throw WhisperError("the model has no <|notimestamps|> token");
    prompt.push_back(*tok_.no_timestamps());
  }
  return prompt;
}

// Tries the temperatures in the given order and returns the first result that passes the
// thresholds. If none does, the highest avg_logprob wins among the results whose compression ratio
// was acceptable, or among all results when none was.
WindowResult Transcription::decode_with_fallback(std::shared_ptr<const CrossAttentionCache> cross,
                                                 const std::vector<int>& prompt, int window_index) const {
  // An empty list would leave nothing for the max_element at the end to point to.
  if (options_.temperature.empty())
    throw WhisperError("temperature needs at least one value");
  std::vector<WindowResult> all;
  std::vector<WindowResult> below_cr;
  for (std::size_t t = 0; t < options_.temperature.size(); ++t) {
    const float temperature = options_.temperature[t];
    SearchOptions search;
    // The configured beam size applies at temperature 0 with a single candidate; above 0 the beam
    // is 1 and best_of sets the number of candidates.
    search.beam_size = temperature > 0.0f ? 1 : options_.beam_size;
    search.patience = options_.patience;
    search.length_penalty = options_.length_penalty;
    search.suppress_tokens = options_.suppress_tokens;
    search.suppress_blank = options_.suppress_blank;
    // A limit of 1.0 s becomes 1.0 / 0.02 = 50 timestamp steps. Rounding keeps a quotient just
    // below a whole number from losing a step.
    search.max_initial_timestamp_index = static_cast<int>(std::lround(options_.max_initial_timestamp / TIME_PRECISION));
    search.sampling_temperature = temperature;
    search.best_of = temperature > 0.0f ? options_.best_of : 1;
    search.repetition_penalty = options_.repetition_penalty;
    search.no_repeat_ngram_size = options_.no_repeat_ngram_size;
    // Windows and temperatures get different seeds, yet a run can be repeated: with seed 0, window
    // 2 and t = 1 the seed is 2000007.
    search.seed = options_.seed + static_cast<unsigned long long>(window_index) * 1000003ULL + t;
    const auto generated = generate(model_, cross, prompt, search);
    WindowResult r;
    r.temperature = temperature;
    r.no_speech_prob = generated.no_speech_prob;
    if (!generated.hypotheses.empty()) {
      const auto& hyp = generated.hypotheses.front();
      r.tokens = hyp.ids;
      const double total = std::accumulate(hyp.token_log_probs.begin(), hyp.token_log_probs.end(), 0.0);
      // The extra one avoids dividing by zero for an empty hypothesis. A total of -4.0 over 7 ids
      // gives -4.0 / 8 = -0.5.
      r.avg_logprob = total / static_cast<double>(hyp.ids.size() + 1);
    }
    // Text stuck in a loop compresses well, so a high ratio points to repetition. decode drops the
    // ids from <|endoftext|> up, so timestamps do not affect it.
    r.compression_ratio = compression_ratio(tok_.decode(r.tokens));

    bool needs_fallback = false;
    // A result that fails on log probability alone still enters below_cr and can be picked at the
    // end.
    if (options_.compression_ratio_threshold && r.compression_ratio > *options_.compression_ratio_threshold)
      needs_fallback = true;
    else
      below_cr.push_back(r);
    if (options_.log_prob_threshold && r.avg_logprob < *options_.log_prob_threshold)
      needs_fallback = true;
    // Silence is not retried: a likely no-speech window is skipped by the caller.
    if (options_.no_speech_threshold && r.no_speech_prob > *options_.no_speech_threshold &&
        options_.log_prob_threshold && r.avg_logprob < *options_.log_prob_threshold)
      needs_fallback = false;
    all.push_back(r);
    if (!needs_fallback)
      return r;
  }
  const auto& pool = below_cr.empty() ? all : below_cr;
  return *std::max_element(pool.begin(), pool.end(), [](const WindowResult& a, const WindowResult& b) {
    return a.avg_logprob < b.avg_logprob;
  });
}

TranscribeOutput Transcription::run(std::span<const float> full_audio, const SegmentSink& on_segment) {
  const auto& pre = model_.preprocessor();
  const int sr = pre.sampling_rate;
  TranscribeOutput out;
  out.info.duration = static_cast<double>(full_audio.size()) / sr;

  std::vector<float> filtered;
  std::span<const float> audio = full_audio;
  std::optional<SpeechTimestampMap> time_map;
  if (options_.vad_filter) {
    if (!options_.vad_model)
      throw WhisperError("vad_filter needs a speech probability model");
    const auto regions =
        speech_regions(options_.vad_model(full_audio), full_audio.size(), options_.vad_parameters);
    // The kept samples are joined without gaps, so from here on positions in `audio` differ from
    // those in the recording.
    for (const auto& r : regions)
      filtered.insert(filtered.end(), full_audio.begin() + static_cast<std::ptrdiff_t>(r.start),
                      full_audio.begin() + static_cast<std::ptrdiff_t>(r.end));
    // `audio` is a view into `filtered`, which must not be resized after this.
    audio = filtered;
    time_map.emplace(regions, sr);
  }
  out.info.duration_after_vad = static_cast<double>(audio.size()) / sr;

  const MelOptions mel_options = model_.mel_options();
  const int hop = mel_options.hop_length;
  const int window_frames = pre.nb_max_frames;
  // Counted from the samples rather than taken from mel.frames, this bounds the window loop. At
  // 16000 Hz with a hop of 160, a frame lasts 0.01 s and 35 s of audio give 3500 frames.
  const int content_frames = static_cast<int>(audio.size() / static_cast<std::size_t>(hop));
  const double frame_seconds = static_cast<double>(hop) / sr;
  const int input_stride = 2;  // mel frames per encoder position
  const MelSpectrogram mel =
      log_mel_spectrogram(audio.data(), audio.size(), static_cast<std::size_t>(pre.n_samples), mel_options);

  // The caller's language wins, then "en" for a model without language tokens, then detection on
  // the first window. Audio shorter than one frame falls back to "en" with probability 0.
  if (options_.language && !options_.language->empty()) {
    language_ = *options_.language;
    out.info.language_probability = 1.0;
  } else if (!multilingual()) {
    language_ = "en";
    out.info.language_probability = 1.0;
  } else if (content_frames > 0) {
    auto cross = model_.encode_window(slice_frames(mel, 0, window_frames, window_frames));
    out.info.all_language_probs = delvanook::detect_language(model_, cross);
    // Relies on the list being non-empty with the likeliest language first.
    language_ = out.info.all_language_probs.front().language;
    out.info.language_probability = out.info.all_language_probs.front().probability;
  } else {
    language_ = "en";
    out.info.language_probability = 0.0;
  }
  out.info.language = language_;

  const std::optional<int> ts_begin = tok_.timestamp_begin();
  const int eot = tok_.eot();
  std::vector<int> all_tokens;
  // Index into all_tokens: tokens before it no longer enter the prompt. Moving it forgets context
  // without erasing anything.
  std::size_t prompt_reset_since = 0;
  // The initial prompt is stored like earlier output, so it conditions the first window and later
  // ones until the reset index moves past it, but it is not emitted as a segment.
  if (options_.initial_prompt && !text::trim_ascii(*options_.initial_prompt).empty())
    all_tokens = encode_text(" " + std::string(text::trim_ascii(*options_.initial_prompt)));

  auto emit = [&](Segment s) {
    s.id = static_cast<int>(out.segments.size());
    if (time_map) {
      s.start = time_map->original_time(s.start);
      // Passing true keeps an end time that falls exactly on a cut with the region before the cut.
      s.end = time_map->original_time(s.end, true);
      for (auto& w : s.words) {
        w.start = time_map->original_time(w.start);
        w.end = time_map->original_time(w.end, true);
      }
    }
    out.segments.push_back(s);
    // A later push_back may move the stored segments, so the sink must not keep this one's
    // address.
    if (on_segment)
      on_segment(out.segments.back());
  };

  // Bytes of a character that the last emitted segment began and the next one completes:
  // a character split across segments is given whole to the later one.
  std::string split_character;
  // seek is in mel frames of the possibly shortened audio. Each path through the loop must raise
  // it by at least one frame, or the loop would not end.
  int seek = 0;
  int window_index = 0;
  double last_speech_end = 0.0;
  while (seek < content_frames) {
    const double time_offset = seek * frame_seconds;
    // The last window may be short: with 3500 frames and windows of 3000, the second one covers
    // 500 and slice_frames pads the rest.
    const int segment_size = std::min(window_frames, content_frames - seek);
    const double segment_duration = segment_size * frame_seconds;
    const auto cross = model_.encode_window(slice_frames(mel, seek, segment_size, window_frames));
    const std::vector<int> previous(all_tokens.begin() + static_cast<std::ptrdiff_t>(prompt_reset_since),
                                    all_tokens.end());
    const auto prompt = build_prompt(previous);
    const WindowResult result = decode_with_fallback(cross, prompt, window_index);
    ++window_index;

    // A high no-speech probability skips the window unless the decoded text scored well. When no
    // log probability threshold is set, the no-speech probability decides alone.
    if (options_.no_speech_threshold && result.no_speech_prob > *options_.no_speech_threshold &&
        (!options_.log_prob_threshold || result.avg_logprob < *options_.log_prob_threshold)) {
      seek += segment_size;
      continue;
    }

    const auto& tokens = result.tokens;
    auto is_ts = [&](int id) { return ts_begin && id >= *ts_begin; };
    std::vector<Segment> current;
    auto make_segment = [&](double start, double end, std::vector<int> ids) {
      Segment s;
      s.seek = seek;
      s.start = start;
      s.end = end;
      // The text is decoded before the ids are moved away. It serves the blank check later and is
      // rebuilt there from raw bytes.
      s.text = tok_.decode(ids);
      s.tokens = std::move(ids);
      s.avg_logprob = result.avg_logprob;
      s.compression_ratio = result.compression_ratio;
      s.no_speech_prob = result.no_speech_prob;
      s.temperature = result.temperature;
      current.push_back(std::move(s));
    };
    // True when the tokens end in exactly one timestamp after other tokens. The window is then
    // taken as fully used and seek passes over all of it.
    const bool single_timestamp_ending =
        tokens.size() >= 2 && !is_ts(tokens[tokens.size() - 2]) && is_ts(tokens.back());
    // Two timestamps in a row close one segment and open the next; the index of the second is
    // stored. For <0.00> a <2.00> <2.00> b <4.00> this holds 3, and the single ending adds 6,
    // giving segments at 0 to 2 s and 2 to 4 s.
    std::vector<std::size_t> consecutive;
    for (std::size_t i = 1; i < tokens.size(); ++i)
      if (is_ts(tokens[i]) && is_ts(tokens[i - 1]))
        consecutive.push_back(i);
    int next_seek = seek + segment_size;
    if (!consecutive.empty()) {
      std::vector<std::size_t> slices = consecutive;
      if (single_timestamp_ending)
        slices.push_back(tokens.size());
      std::size_t last_slice = 0;
      for (const std::size_t current_slice : slices) {
        std::vector<int> sliced(tokens.begin() + static_cast<std::ptrdiff_t>(last_slice),
                                tokens.begin() + static_cast<std::ptrdiff_t>(current_slice));
        const double start = time_offset + (sliced.front() - *ts_begin) * TIME_PRECISION;
        const double end = time_offset + (sliced.back() - *ts_begin) * TIME_PRECISION;
        make_segment(start, end, std::move(sliced));
        last_slice = current_slice;
      }
      if (!single_timestamp_ending) {
        // Tokens after the last pair are an unfinished segment and are dropped, to be decoded
        // again by the next window. If the last closed segment ended at 2.00 s, the position is
        // 100 and seek moves by 200 frames.
        const int last_position = tokens[last_slice - 1] - *ts_begin;
        next_seek = seek + last_position * input_stride;
      }
    } else {
      // With no pair, all tokens form one segment. It ends at the last timestamp, or at the end of
      // the window when there is none or that last one is <|0.00|>.
      double duration = segment_duration;
      for (auto it = tokens.rbegin(); it != tokens.rend(); ++it)
        if (is_ts(*it)) {
          if (*it != *ts_begin)
            duration = (*it - *ts_begin) * TIME_PRECISION;
          break;
        }
      make_segment(time_offset, time_offset + duration, tokens);
    }
    // A window that ends on its first timestamp would never advance.
    if (next_seek <= seek)
      next_seek = seek + segment_size;

    bool skip_window = false;
    if (options_.word_timestamps && !current.empty()) {
      WordTimingContext ctx{model_, tok_, cross, sot_sequence(), language_, segment_size, time_offset,
                            options_.prepend_punctuations, options_.append_punctuations};
      // The window may still be discarded: its words move the last speech time only when kept.
      double aligned_speech_end = last_speech_end;
      add_word_timestamps(ctx, current, aligned_speech_end);
      auto last_word_end = [&]() -> std::optional<double> {
        for (auto it = current.rbegin(); it != current.rend(); ++it)
          if (!it->words.empty())
            return it->words.back().end;
        return std::nullopt;
      };
      auto next_words_segment = [&](std::size_t from) -> const Segment* {
        for (std::size_t i = from; i < current.size(); ++i)
          if (!current[i].words.empty())
            return &current[i];
        return nullptr;
      };
      const double window_end = time_offset + segment_duration;
      // Word and segment times count from the start of the audio, so the result is an absolute
      // frame. A gap measured from the window's start needs seek added.
      const auto to_frames = [&](double t) { return static_cast<int>(std::lround(t / frame_seconds)); };
      if (!single_timestamp_ending) {
        // Continue from the end of the last word (the rest of the window may be silence).
        const auto end = last_word_end();
        if (end && *end > time_offset) {
          // With a threshold of 2 s and a window ending at 30 s, a last word ending at 25 s makes
          // the next window start there; one ending at 29 s leaves too little silence, so the
          // whole window is passed.
          if (!options_.hallucination_silence_threshold || window_end - *end > *options_.hallucination_silence_threshold)
            next_seek = std::max(seek + 1, to_frames(*end));
          else
            next_seek = seek + segment_size;
        }
      }
      if (options_.hallucination_silence_threshold) {
        const double threshold = *options_.hallucination_silence_threshold;
        const Segment* first = next_words_segment(0);
        if (first && is_segment_anomaly(first)) {
          // For a window at 60 s whose first words start at 64.5 s, the gap is 4.5 s, or 450
          // frames of 0.01 s.
          const double gap = first->start - time_offset;
          if (gap > threshold) {
            // Silence, then something unlikely: skip the silence and decode again from there.
            next_seek = std::max(seek + 1, seek + to_frames(gap));
            skip_window = true;
          }
        }
        // Follows the end of the preceding segment with words, starting from the last word kept in
        // earlier windows.
        double hal_last_end = last_speech_end;
        for (std::size_t si = 0; !skip_window && si < current.size(); ++si) {
          const Segment& segment = current[si];
          if (segment.words.empty())
            continue;
          if (is_segment_anomaly(&segment)) {
            const Segment* next = next_words_segment(si + 1);
            const double next_start = next ? next->words.front().start : time_offset + segment_duration;
            // Closeness to an edge counts as silence: a start near the beginning of the audio or
            // within 2 s of the window's start, and below, an end within 2 s of the window's end.
            // An unlikely neighbour counts as silence after it too.
            const bool silence_before = segment.start - hal_last_end > threshold || segment.start < threshold ||
                                        segment.start - time_offset < 2.0;
            const bool silence_after =
                next_start - segment.end > threshold || is_segment_anomaly(next) || window_end - segment.end < 2.0;
            if (silence_before && silence_after) {
              // Decoding resumes at the suspicious segment's start, but at least 1 s into this
              // window, so the same audio is not decoded from the same place again.
              next_seek = std::max(seek + 1, to_frames(std::max(time_offset + 1.0, segment.start)));
              if (content_frames * frame_seconds - segment.end < threshold)
                next_seek = content_frames;
              // `segment` refers into `current`, so next_seek has to be computed before the erase
              // and the loop left right after it.
              current.erase(current.begin() + static_cast<std::ptrdiff_t>(si), current.end());
              break;
            }
          }
          hal_last_end = segment.end;
        }
      }
      // Runs after the erase, so words of dropped segments do not count as speech.
      if (const auto end = last_word_end(); end && !skip_window)
        last_speech_end = *end;
    }
    // None of the window's segments or tokens are kept, so the next prompt is built from the same
    // history.
    if (skip_window) {
      seek = next_seek;
      continue;
    }

    for (auto& s : current) {
      // Segments of zero length or with blank text are not emitted, and their tokens stay out of
      // later prompts.
      if (s.start == s.end || text::trim_ascii(s.text).empty())
        continue;
      for (const int id : s.tokens)
        if (id != eot)
          all_tokens.push_back(id);
      // If one segment ends with byte C3 and the next begins with A9, the tail length is 1: C3 is
      // held back here and the later segment gets the whole "é".
      std::string bytes = split_character + tok_.decode_text_bytes(s.tokens);
      const std::size_t tail = text::incomplete_utf8_tail(bytes);
      split_character = bytes.substr(bytes.size() - tail);
      bytes.resize(bytes.size() - tail);
      s.text = text::valid_utf8(bytes);
      emit(std::move(s));
    }
    // Text decoded at a high temperature is less reliable, so it is kept from steering the next
    // window. The tokens just added are cut off along with the older ones.
    if (!options_.condition_on_previous_text || result.temperature > options_.prompt_reset_on_temperature)
      prompt_reset_since = all_tokens.size();
    seek = next_seek;
  }
  return out;
}

}  // namespace

double compression_ratio(const std::string& text) {
  if (text.empty())
    return 0.0;
  // compress2 reads size as the buffer's capacity and overwrites it with the compressed length.
  // 1000 bytes packed into 250 give a ratio of 4.0.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> buffer(size);
  if (compress2(buffer.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    throw WhisperError("zlib compression failed");
  return static_cast<double>(text.size()) / static_cast<double>(size);
}

TranscribeOutput transcribe(const WhisperNetwork& model, std::span<const float> audio,
                            const TranscribeOptions& options, const SegmentSink& on_segment) {
  if (options.beam_size < 1 || options.best_of < 1)
    throw WhisperError("beam_size and best_of must be positive");
  Transcription t(model, options);
  return t.run(audio, on_segment);
}

std::vector<LanguageProbability> detect_language(const WhisperNetwork& model, std::span<const float> audio) {
  const auto& pre = model.preprocessor();
  // One window from the start of the audio is examined; a language spoken later has no influence.
  const std::size_t n = std::min(audio.size(), static_cast<std::size_t>(pre.n_samples));
  const auto mel = window_features(audio.data(), n, static_cast<std::size_t>(pre.n_samples), model.mel_options());
  return detect_language(model, model.encode_window(mel));
}

// Turns one probability per VAD_STEP_SAMPLES samples into sample ranges of speech. A region opens
// at `threshold` and closes after probabilities below the lower `neg` have lasted long enough, so
// a brief dip does not split it. A second pass pads the regions without letting neighbours
// overlap.
std::vector<SpeechRegion> speech_regions(const std::vector<float>& probabilities, std::size_t audio_samples,
                                         const VadParameters& p) {
  constexpr double SR = 16000.0;
  const auto window = static_cast<long long>(VAD_STEP_SAMPLES);
  // A negative neg_threshold asks for a derived one: 0.5 gives 0.35, while 0.1 would give -0.05
  // and is raised to 0.01.
  const float neg = p.neg_threshold < 0.0f ? std::max(p.threshold - 0.15f, 0.01f) : p.neg_threshold;
  const auto n = static_cast<long long>(audio_samples);
  const auto min_speech = static_cast<long long>(SR * p.min_speech_duration_ms / 1000.0);
  const auto pad = static_cast<long long>(SR * p.speech_pad_ms / 1000.0);
  // Leaves room for one step and for the padding added on both sides later. For 30 s and 400 ms of
  // padding, this is 480000 - 12800 samples less one step.
  const double max_speech = std::isfinite(p.max_speech_duration_s)
                                ? SR * p.max_speech_duration_s - static_cast<double>(window) - 2.0 * static_cast<double>(pad)
                                : std::numeric_limits<double>::infinity();
  const auto min_silence = static_cast<long long>(SR * p.min_silence_duration_ms / 1000.0);
  // 98 ms are 1568 samples. A longer silence is remembered as a place to cut if the region grows
  // too long.
  const auto min_silence_at_max = static_cast<long long>(SR * 98 / 1000.0);

  struct Region {
    // A start of -1 marks that no region is open, which the check after the loop relies on.
    long long start = -1, end = -1;
  };
  std::vector<Region> speeches;
  Region current;
  bool triggered = false;
  // temp_end is where the present silence began, prev_end the start of the latest silence long
  // enough to cut at, next_start where speech resumed after it. Zero means unset, so the three are
  // cleared together when a region closes.
  long long temp_end = 0, prev_end = 0, next_start = 0;
  for (std::size_t idx = 0; idx < probabilities.size(); ++idx) {
    const float prob = probabilities[idx];
    const long long pos = window * static_cast<long long>(idx);
    // Speech came back before the silence closed the region. The silence is forgotten, and this
    // position becomes the restart point if none has been noted since prev_end.
    if (prob >= p.threshold && temp_end) {
      temp_end = 0;
      if (next_start < prev_end)
        next_start = pos;
    }
    if (prob >= p.threshold && !triggered) {
      triggered = true;
      current.start = pos;
      continue;
    }
    // An overlong region is cut at the remembered silence if there is one, otherwise right here.
    if (triggered && static_cast<double>(pos - current.start) > max_speech) {
      if (prev_end) {
        current.end = prev_end;
        speeches.push_back(current);
        current = {};
        // No speech since the cut means no region is open; otherwise the new one starts where
        // speech resumed.
        if (next_start < prev_end)
          triggered = false;
        else
          current.start = next_start;
        prev_end = next_start = temp_end = 0;
      } else {
        current.end = pos;
        speeches.push_back(current);
        current = {};
        prev_end = next_start = temp_end = 0;
        triggered = false;
        continue;
      }
    }
    // Probabilities between neg and threshold neither start a silence nor end one.
    if (prob < neg && triggered) {
      if (!temp_end)
        temp_end = pos;
      if (pos - temp_end > min_silence_at_max)
        prev_end = temp_end;
      // For 2000 ms the silence must reach 32000 samples. The region then ends where that silence
      // began, not where it was recognized.
      if (pos - temp_end < min_silence)
        continue;
      current.end = temp_end;
      if (current.end - current.start > min_speech)
        speeches.push_back(current);
      current = {};
      prev_end = next_start = temp_end = 0;
      triggered = false;
    }
  }
  // Speech still open when the probabilities run out lasts to the end of the audio.
  if (current.start >= 0 && n - current.start > min_speech) {
    current.end = n;
    speeches.push_back(current);
  }
  for (std::size_t i = 0; i < speeches.size(); ++i) {
    auto& s = speeches[i];
    if (i == 0)
      s.start = std::max(0LL, s.start - pad);
    if (i + 1 < speeches.size()) {
      auto& next = speeches[i + 1];
      const long long silence = next.start - s.end;
      // A gap too small for full padding is shared: with pad 6400, a gap of 5000 gives 2500 to
      // each side, while one of 20000 gives each side 6400. The next start is moved here, so on
      // later passes just the end remains to be set.
      if (silence < 2 * pad) {
        s.end += silence / 2;
        next.start = std::max(0LL, next.start - silence / 2);
      } else {
        s.end = std::min(n, s.end + pad);
        next.start = std::max(0LL, next.start - pad);
      }
    } else {
      s.end = std::min(n, s.end + pad);
    }
  }
  std::vector<SpeechRegion> out;
  for (const auto& s : speeches)
    if (s.end > s.start)
      out.push_back({static_cast<std::size_t>(s.start), static_cast<std::size_t>(std::min(s.end, n))});
  return out;
}

SpeechTimestampMap::SpeechTimestampMap(std::vector<SpeechRegion> regions, int sampling_rate)
    : regions_(std::move(regions)), sampling_rate_(sampling_rate) {
  std::size_t silent = 0, previous_end = 0, kept = 0;
  for (const auto& r : regions_) {
    silent += r.start - previous_end;
    previous_end = r.end;
    kept += r.end - r.start;
    // Despite the name these are sample counts, not seconds: the running total of kept samples at
    // the end of each region.
    chunk_end_times_.push_back(static_cast<double>(kept));
    (void)silent;
  }
}

// Finds the region holding a time of the shortened audio and adds the silence removed before it.
// At 16000 Hz with regions 16000 to 48000 and 80000 to 96000, the totals are 32000 and 48000. Time
// 2.0 is sample 32000, right on the cut: as an end it maps to 3.0 s, as a start to 5.0 s.
double SpeechTimestampMap::original_time(double time, bool is_end) const {
  if (regions_.empty())
    return time;
  // The small addition keeps a product such as 31999.9999999 from being floored to the sample
  // before.
  const double sample = std::floor(time * sampling_rate_ + 1e-6);
  std::size_t index;
  const auto exact = std::find(chunk_end_times_.begin(), chunk_end_times_.end(), sample);
  if (is_end && exact != chunk_end_times_.end())
    index = static_cast<std::size_t>(exact - chunk_end_times_.begin());
  else
    index = static_cast<std::size_t>(std::upper_bound(chunk_end_times_.begin(), chunk_end_times_.end(), sample) -
                                     chunk_end_times_.begin());
  // Times past the kept audio are placed in the last region, since upper_bound then returns one
  // past the end.
  index = std::min(index, regions_.size() - 1);
  const double kept_before = index == 0 ? 0.0 : chunk_end_times_[index - 1];
  const double silence_before = (static_cast<double>(regions_[index].start) - kept_before) / sampling_rate_;
  return std::round((silence_before + time) * 1000.0) / 1000.0;
}

}  // namespace delvanook
