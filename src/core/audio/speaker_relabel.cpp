/*
 * Builds speaker-labelled text by trying up to three strategies in turn until one yields a value.
 * speaker_labelled_text drives them: an absent result sends control to the next, which is why the
 * first two turn exceptions into absence. Both audio strategies start from the diarizer's turns;
 * the first writes a line for each re-recognised turn, while the other two reduce the chunks to
 * one label each and share the same grouping code. No state is kept here between calls.
 */
#include "core/audio/speaker_relabel.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/logging.h"
#include "common/text.h"
#include "core/asr/filters/hallucination_filter.h"
#include "core/asr/recognizer.h"

namespace delvanook {

namespace {

auto logger() { return get_logger("pipeline"); }

constexpr double RATE = 16000.0;

std::string lower(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Gain follows the 99th percentile instead of the maximum, so a few clicks cannot decide the level
// of the whole recording. It can also be below 1: a percentile of 0.8 gives 0.4 / 0.8 = 0.5.
std::vector<float> preamplify(std::span<const float> audio) {
  std::vector<float> out(audio.begin(), audio.end());
  if (out.empty())
    return out;
  std::vector<float> mags(out.size());
  float max_abs = 0.0f;
  for (std::size_t i = 0; i < out.size(); ++i) {
    mags[i] = std::abs(out[i]);
    max_abs = std::max(max_abs, mags[i]);
  }
  // 99th percentile with linear interpolation between order statistics.
  const double pos = 0.99 * static_cast<double>(mags.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  // After nth_element nothing behind position lo is smaller than mags[lo], so the minimum of that
  // tail is the next order statistic and no full sort is needed. With 51 samples pos is 49.5, and
  // peak lies halfway between sorted values 49 and 50.
  std::nth_element(mags.begin(), mags.begin() + static_cast<std::ptrdiff_t>(lo), mags.end());
  const double a = mags[lo];
  double b = a;
  if (lo + 1 < mags.size())
    b = *std::min_element(mags.begin() + static_cast<std::ptrdiff_t>(lo) + 1, mags.end());
  const double peak = a + (b - a) * (pos - static_cast<double>(lo));
  // Near-silence leaves here, which also keeps a zero out of the division below.
  if (peak <= 0.00001)
    return out;
  double gain = std::min(0.4 / peak, 16.0);
  // The loudest sample limits the gain. With peak 0.1 and max_abs 0.5 the gain starts at 4, would
  // lift the maximum to 2.0, and is cut to 0.95 / 0.5 = 1.9.
  if (max_abs * gain > 0.95)
    gain = 0.95 / max_abs;
  if (std::abs(gain - 1.0) < 0.05)
    return out;
  for (auto& x : out)
    x = static_cast<float>(x * gain);
  logger()->info("Stage N retranscribe: pre-amp gain={:.2f}x (99th-pct peak {:.3f} \u2192 {:.3f})", gain, peak,
                 peak * gain);
  return out;
}

std::vector<DiarizedSegment> merge_adjacent_turns(std::vector<DiarizedSegment> turns) {
  std::stable_sort(turns.begin(), turns.end(),
                   [](const DiarizedSegment& a, const DiarizedSegment& b) { return a.start_sec < b.start_sec; });
  std::vector<DiarizedSegment> out;
  for (const auto& t : turns) {
    // Only the last merged turn is compared, so another speaker's turn in between keeps two turns
    // apart however short the gap. Speaker 0 at 0–2 s and 2.3–4 s becomes one turn of 0–4 s.
    // Overlapping turns give a negative gap and merge too.
    if (!out.empty() && out.back().speaker_id == t.speaker_id && t.start_sec - out.back().end_sec <= TURN_MERGE_GAP_SEC)
      out.back().end_sec = t.end_sec;
    else
      out.push_back(t);
  }
  return out;
}

// Labels are read by the index of the text, so there must be at least as many labels as texts.
// Texts a, b, c with labels 0, 0, 1 give "[Speaker 1]: a b" and "[Speaker 2]: c".
std::string render_speaker_lines(const std::vector<std::string>& texts, const std::vector<int>& labels) {
  std::vector<std::string> lines;
  std::vector<std::string> current;
  int label = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!current.empty() && labels[i] != label) {
      lines.push_back("[Speaker " + std::to_string(label + 1) + "]: " + text::join(current, " "));
      current.clear();
    }
    label = labels[i];
    current.emplace_back(text::trim(texts[i]));
  }
  // The loop writes a line only when the label changes, so the last run is still waiting here.
  if (!current.empty())
    lines.push_back("[Speaker " + std::to_string(label + 1) + "]: " + text::join(current, " "));
  return text::join(lines, "\n");
}

namespace {

// With a single speaker the prefixes would tell nothing, so the texts are joined as plain text.
std::optional<std::string> plain_or_labelled(const std::vector<std::string>& texts, const std::vector<int>& labels) {
  if (std::set<int>(labels.begin(), labels.end()).size() <= 1) {
    std::vector<std::string> trimmed;
    for (const auto& t : texts)
      trimmed.emplace_back(text::trim(t));
    return text::join(trimmed, " ");
  }
  return render_speaker_lines(texts, labels);
}

}  // namespace

std::optional<std::string> retranscribe_speaker_turns(std::span<const float> audio, ChunkDiarizer& diarizer,
                                                      Recognizer& recognizer, LanguageMode mode) {
  try {
    if (audio.size() < static_cast<std::size_t>(RATE)) {
      logger()->info("Stage N retranscribe: audio too short, bail");
      return std::nullopt;
    }
    // The turns are found in the amplified copy and cut out of it again; the gain leaves the
    // sample count alone, so turn times still fit.
    const auto amplified = preamplify(audio);
    const auto turns = merge_adjacent_turns(diarizer.diarize_full_audio(amplified));
    if (turns.empty())
      return std::nullopt;
    // Other modes leave the hint absent, and the recogniser gets no language.
    std::optional<std::string> hint;
    if (mode == LanguageMode::ru)
      hint = "ru";
    else if (mode == LanguageMode::en)
      hint = "en";
    const auto allowed = allowed_languages(mode);
    std::unique_ptr<HallucinationFilter> filter;
    // The filter is optional: when it cannot be built, turns go through without that check.
    try {
      filter = std::make_unique<HallucinationFilter>();
    } catch (const std::exception& e) {
      logger()->debug("no hallucination filter: {}", e.what());
    }
    auto text_log = get_logger("transcriber.streaming_pipeline");
    std::vector<std::string> lines;
    for (const auto& t : turns) {
      // Clamping comes before the cast, as a negative double has no valid size_t value. A start of
      // 1.25 s becomes sample 20000.
      const auto a = static_cast<std::size_t>(std::max(0.0, std::floor(t.start_sec * RATE)));
      const auto b = std::min(amplified.size(), static_cast<std::size_t>(std::max(0.0, std::floor(t.end_sec * RATE))));
      // The order test comes first because b - a is unsigned and would wrap around. The minimum of
      // 0.3 s is 4800 samples.
      if (b <= a || b - a < static_cast<std::size_t>(MIN_TURN_SEC * RATE))
        continue;
      TranscriptionResult r;
      try {
        r = recognizer.transcribe(std::span<const float>(amplified).subspan(a, b - a), hint);
      } catch (const std::exception& e) {
        // An exception gives up the whole strategy, whereas a result without success or text only
        // costs its own turn.
        logger()->warn("Re-transcribe failed for turn [{:.1f},{:.1f}]: {}", t.start_sec, t.end_sec, e.what());
        return std::nullopt;
      }
      if (!r.success || text::trim(r.text).empty())
        continue;
      const std::string lang = lower(r.detected_language);
      // An empty allowed set switches this check off, and a turn without a detected language skips
      // both language checks.
      if (!lang.empty() && !allowed.empty() && !allowed.count(lang)) {
        logger()->info("Turn [{:.1f},{:.1f}] dropped: language '{}' not allowed", t.start_sec, t.end_sec, lang);
        continue;
      }
      if (!lang.empty() && r.language_probability < MIN_TURN_LANG_CONFIDENCE) {
        logger()->info("Turn [{:.1f},{:.1f}] dropped: language probability {:.2f}", t.start_sec, t.end_sec,
                       r.language_probability);
        continue;
      }
      // A value of exactly 0.0 passes untested; -1.2 is dropped.
      if (r.avg_logprob != 0.0 && r.avg_logprob < MIN_TURN_LOGPROB) {
        logger()->info("Turn [{:.1f},{:.1f}] dropped: log-probability {:.2f}", t.start_sec, t.end_sec, r.avg_logprob);
        continue;
      }
      std::string turn_text(text::trim(r.text));
      if (filter) {
        turn_text = filter->filter(turn_text).text;
        if (text::trim(turn_text).empty()) {
          logger()->info("Turn [{:.1f},{:.1f}] dropped: only hallucinated text", t.start_sec, t.end_sec);
          continue;
        }
      }
      // Speaker ids count from 0 and are shown from 1. Neighbouring lines may name the same
      // speaker when a turn between them was dropped.
      lines.push_back("[Speaker " + std::to_string(t.speaker_id + 1) + "]: " + std::string(text::trim(turn_text)));
      text_log->debug("turn [{:.1f},{:.1f}] speaker {}: {}", t.start_sec, t.end_sec, t.speaker_id, turn_text);
    }
    if (lines.empty())
      return std::nullopt;
    logger()->info("Stage N retranscribe: produced {} lines", lines.size());
    return text::join(lines, "\n");
  } catch (const std::exception& e) {
    logger()->warn("Stage N re-transcribe failed: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> relabel_chunk_records(const std::vector<ChunkRecord>& records, std::span<const float> audio,
                                                 ChunkDiarizer& diarizer) {
  try {
    if (audio.size() < static_cast<std::size_t>(RATE))
      return std::nullopt;
    const auto turns = diarizer.diarize_full_audio(audio);
    if (turns.empty())
      return std::nullopt;
    std::vector<std::string> texts;
    std::vector<int> labels;
    double cursor = 0.0;
    for (const auto& r : records) {
      double start = r.start_ts, end = r.end_ts;
      // A record without a usable time span is laid directly after the previous one. With the
      // cursor at 4.0 and a duration of 2.5 it covers 4.0–6.5, so its midpoint is 5.25.
      if (end <= start) {
        const double length = r.duration_sec > 0 ? r.duration_sec : 1.0;
        start = cursor;
        end = cursor + length;
      }
      cursor = end;
      const double mid = (start + end) / 2.0;
      // Label 0 stays when no turn holds the midpoint; where turns overlap, the first in the
      // diarizer's order wins.
      int label = 0;
      for (const auto& t : turns)
        if (t.start_sec <= mid && mid <= t.end_sec) {
          label = t.speaker_id;
          break;
        }
      texts.push_back(r.text);
      labels.push_back(label);
    }
    return plain_or_labelled(texts, labels);
  } catch (const std::exception& e) {
    logger()->warn("Stage N reclustering failed: {}", e.what());
    return std::nullopt;
  }
}

// Texts and embeddings grow together, so label i belongs to text i. Exceptions from the diarizer
// reach the caller here.
std::optional<std::string> recluster_chunk_records(const std::vector<ChunkRecord>& records, ChunkDiarizer& diarizer) {
  std::vector<std::string> texts;
  std::vector<std::vector<float>> embeddings;
  for (const auto& r : records)
    if (r.embedding) {
      texts.push_back(r.text);
      embeddings.push_back(*r.embedding);
    }
  if (embeddings.size() < 2)
    return std::nullopt;
  const auto labels = diarizer.recluster(embeddings);
  // A different count would break the pairing by index.
  if (labels.size() != embeddings.size())
    return std::nullopt;
  return plain_or_labelled(texts, labels);
}

std::optional<std::string> speaker_labelled_text(const std::vector<ChunkRecord>& records, std::span<const float> audio,
                                                 ChunkDiarizer& diarizer, Recognizer* recognizer, LanguageMode mode,
                                                 bool retranscribe) {
  std::vector<ChunkRecord> kept;
  for (const auto& r : records)
    if (!text::trim(r.text).empty())
      kept.push_back(r);
  // This strategy works from the audio alone, so it runs before the record count is looked at.
  if (retranscribe && recognizer)
    if (auto t = retranscribe_speaker_turns(audio, diarizer, *recognizer, mode))
      return t;
  // One record could carry just one label, so there would be nothing to tell apart.
  if (kept.size() < 2)
    return std::nullopt;
  if (auto t = relabel_chunk_records(kept, audio, diarizer))
    return t;
  return recluster_chunk_records(kept, diarizer);
}

}  // namespace delvanook
