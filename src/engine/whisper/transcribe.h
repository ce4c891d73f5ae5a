#pragma once

#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/values/recognition_values.h"
#include "engine/whisper/decoding.h"
#include "engine/whisper/whisper_network.h"

namespace delvanook {

// Speech probability of each consecutive 512-sample step of a 16 kHz recording
// (the last, partial step zero-padded). Called once per transcription.
using SpeechProbabilityFn = std::function<std::vector<float>(std::span<const float> audio)>;

// Samples per step of a SpeechProbabilityFn.
inline constexpr std::size_t VAD_STEP_SAMPLES = 512;

// How speech regions are found for the voice-activity filter.
struct VadParameters {
  // Probability above which a step starts speech.
  float threshold = 0.5f;
  // Probability below which a step counts as silence inside speech; below 0 means threshold - 0.15.
  float neg_threshold = -1.0f;
  // Speech regions shorter than this are dropped, ms.
  int min_speech_duration_ms = 0;
  // Longer regions are cut (at the last long enough silence when there is one), seconds.
  float max_speech_duration_s = std::numeric_limits<float>::infinity();
  // Silence that ends a region, ms.
  int min_silence_duration_ms = 2000;
  // Audio kept on each side of a region, ms.
  int speech_pad_ms = 400;
};

// A speech region, in samples of the original recording.
struct SpeechRegion {
  std::size_t start = 0;
  std::size_t end = 0;
};

// Speech regions of a 16 kHz recording from per-step speech probabilities.
std::vector<SpeechRegion> speech_regions(const std::vector<float>& probabilities, std::size_t audio_samples,
                                         const VadParameters& parameters);

// Maps times of the concatenated speech regions back to the original recording.
class SpeechTimestampMap {
 public:
  SpeechTimestampMap(std::vector<SpeechRegion> regions, int sampling_rate);
  // Original time of `time` seconds into the concatenated speech; `is_end`
  // keeps a time that falls exactly on a region boundary in the earlier region.
  double original_time(double time, bool is_end = false) const;

 private:
  std::vector<SpeechRegion> regions_;
  std::vector<double> chunk_end_times_;  // cumulative, seconds
  int sampling_rate_;
};

// The named decoding options of a whole-recording transcription.
struct TranscribeOptions {
  // Language code; absent means detection on the first window.
  std::optional<std::string> language;
  // Text in the spoken language, or translated to English.
  Task task = Task::transcribe;
  // Beams at temperature 0; 1 is greedy.
  int beam_size = 5;
  // Samples drawn at temperatures above 0; the best is kept.
  int best_of = 5;
  // Beam search ends after round(beam_size x patience) finished hypotheses.
  float patience = 1.0f;
  // Exponent of the length normalisation of scores.
  float length_penalty = 1.0f;
  // Penalty on tokens already generated (1 disables).
  float repetition_penalty = 1.0f;
  // Size of n-grams that may not repeat (0 disables).
  int no_repeat_ngram_size = 0;
  // Temperatures tried in order until a window's result passes the thresholds.
  std::vector<float> temperature = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
  // A window with a larger zlib compression ratio is decoded again; absent disables.
  std::optional<float> compression_ratio_threshold = 2.4f;
  // A window with a lower average log-probability is decoded again; absent disables.
  std::optional<float> log_prob_threshold = -1.0f;
  // A window above this no-speech probability (and below log_prob_threshold) is skipped; absent disables.
  std::optional<float> no_speech_threshold = 0.6f;
  // Feed the previous windows' text as the prompt.
  bool condition_on_previous_text = true;
  // Above this temperature the previous text is no longer used as a prompt.
  float prompt_reset_on_temperature = 0.5f;
  // Text put before the first window's prompt.
  std::optional<std::string> initial_prompt;
  // Words put after <|startofprev|> of every window to favour their spelling.
  std::optional<std::string> hotwords;
  // Decode without timestamps: one segment per window.
  bool without_timestamps = false;
  // Latest allowed first timestamp, seconds.
  float max_initial_timestamp = 1.0f;
  // Add word timings from the alignment heads' cross-attention.
  bool word_timestamps = false;
  // Punctuation joined to the next word.
  std::string prepend_punctuations = "\"'\xE2\x80\x9C\xC2\xBF([{-";
  // Punctuation joined to the previous word.
  std::string append_punctuations = "\"'.\xE3\x80\x82,\xEF\xBC\x8C!\xEF\xBC\x81?\xEF\xBC\x9F:\xEF\xBC\x9A\xE2\x80\x9D)]}\xE3\x80\x81";
  // With word timings: silence around a likely hallucination that is skipped, seconds; absent disables.
  std::optional<float> hallucination_silence_threshold;
  // Token ids never generated; -1 stands for the model's suppress list.
  std::vector<int> suppress_tokens = {-1};
  // Suppress blank output at the first position.
  bool suppress_blank = true;
  // Decode only the speech regions found with `vad_model`.
  bool vad_filter = false;
  // Parameters of the voice-activity filter.
  VadParameters vad_parameters;
  // Speech probabilities for the filter; required when vad_filter is set.
  SpeechProbabilityFn vad_model;
  // Seed of the sampler at temperatures above 0.
  unsigned long long seed = 0;
};

// A word with its time in the original recording.
struct Word {
  // Text with its leading space and attached punctuation.
  std::string word;
  // Start and end, seconds.
  double start = 0.0;
  double end = 0.0;
  // Mean probability of its tokens.
  double probability = 0.0;
};

struct Segment {
  // Position in the recording's segment sequence, from 0.
  int id = 0;
  // Window start, in mel frames of the (filtered) audio.
  int seek = 0;
  // Start and end, seconds in the original recording.
  double start = 0.0;
  double end = 0.0;
  // Decoded text with its own leading space.
  std::string text;
  // Generated ids of the segment (timestamps included).
  std::vector<int> tokens;
  // Average log-probability of the window's decode.
  double avg_logprob = 0.0;
  // Compression ratio of the window's text.
  double compression_ratio = 0.0;
  // Probability of <|nospeech|> for the window.
  double no_speech_prob = 0.0;
  // Temperature the window was decoded at.
  double temperature = 0.0;
  // Word timings when word_timestamps was set.
  std::vector<Word> words;
};

struct TranscriptionInfo {
  // Language decoded ("en"), given or detected.
  std::string language;
  // Its probability (1 when given).
  double language_probability = 1.0;
  // All languages ranked, when detected.
  std::vector<LanguageProbability> all_language_probs;
  // Length of the recording and of the decoded audio, seconds.
  double duration = 0.0;
  double duration_after_vad = 0.0;
};

// Receives each segment as soon as its window is decoded.
using SegmentSink = std::function<void(const Segment&)>;

struct TranscribeOutput {
  std::vector<Segment> segments;
  TranscriptionInfo info;
};

// zlib compression ratio of the UTF-8 text (bytes / compressed bytes).
double compression_ratio(const std::string& text);

// Transcribes a whole 16 kHz mono recording window by window. Segments go to
// `on_segment` as they are produced and are returned as well. Throws
// WhisperError on bad options or engine faults. Thread-safe for concurrent
// calls on one network.
TranscribeOutput transcribe(const WhisperNetwork& model, std::span<const float> audio,
                            const TranscribeOptions& options = {}, const SegmentSink& on_segment = {});

// Ranked languages of the first window (up to 30 s) of a recording. Throws
// WhisperError for models without languages.
std::vector<LanguageProbability> detect_language(const WhisperNetwork& model, std::span<const float> audio);

}  // namespace delvanook
