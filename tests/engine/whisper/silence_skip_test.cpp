// Skipping silence around likely hallucinations (word timestamps with
// hallucination_silence_threshold). The rule:
// - a word scores 1 when its probability is below 0.15, (0.133 - d) x 15 when
//   its duration d is below 0.133 s and d - 2 when d is above 2 s; a segment is
//   an anomaly when the score of its first 8 non-punctuation words is >= 3 or
//   within 0.01 of their count;
// - a window whose first worded segment is an anomaly starting more than the
//   threshold after the window start is discarded and decoded again from that
//   segment's start;
// - an anomaly with silence before it (more than the threshold after the last
//   speech, or within the threshold of the recording start, or within 2 s of
//   the window start) and after it (more than the threshold before the next
//   word, or followed by another anomaly, or within 2 s of the window end) is
//   dropped with everything after it in its window; decoding resumes at its
//   start (at least 1 s into the window), or ends when the recording ends
//   within the threshold after it;
// - with word timestamps and no single timestamp ending, the next window starts
//   at the last word's end when more than the threshold is left in the window.
// Word timings below also follow the alignment's own rules: the first word of a
// window starts at the window start, the median word duration is capped at
// 0.7 s, and a first word ending more than 4 medians after the last speech is
// cut to 2 medians.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <sstream>

#include "engine/whisper/transcribe.h"
#include "engine/whisper/word_timing.h"
#include "scripted_network.h"

namespace delvanook {
namespace {

using test::ScriptedNetwork;
using ::testing::ElementsAreArray;

// A run of `count` equal words.
struct Run {
  int count;
  double probability;
  double duration;
  const char* text = " w";
};

struct AnomalyCase {
  const char* name;
  std::vector<Run> runs;
  bool anomaly;
};

void PrintTo(const AnomalyCase& c, std::ostream* os) {
  *os << c.name;
}

class SegmentAnomaly : public ::testing::TestWithParam<AnomalyCase> {};

TEST_P(SegmentAnomaly, ScoresTheFirstEightWords) {
  Segment s;
  double t = 0.0;
  for (const auto& run : GetParam().runs)
    for (int i = 0; i < run.count; ++i, t += run.duration)
      s.words.push_back({run.text, t, t + run.duration, run.probability});
  EXPECT_EQ(is_segment_anomaly(&s), GetParam().anomaly);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentAnomaly,
    ::testing::Values(AnomalyCase{"NoWords", {}, false},
                      // 1 >= 1 - 0.01.
                      AnomalyCase{"OneImprobableWord", {{1, 0.1, 0.5}}, true},
                      // 1 < 2 - 0.01 and < 3.
                      AnomalyCase{"OneImprobableOfTwo", {{1, 0.9, 0.5}, {1, 0.1, 0.5}}, false},
                      // 3 x (0.133 - 0.033) x 15 = 4.5.
                      AnomalyCase{"ThreeVeryShortWords", {{3, 0.9, 0.033}}, true},
                      // 4 x 0.033 x 15 = 1.98 < 3 and < 4 - 0.01.
                      AnomalyCase{"FourSlightlyShortWords", {{4, 0.9, 0.1}}, false},
                      // 3.5 - 2 = 1.5 >= 1 - 0.01.
                      AnomalyCase{"OneLongWord", {{1, 0.9, 3.5}}, true},
                      // 1.5 < 4 - 0.01.
                      AnomalyCase{"OneLongWordAmongFour", {{1, 0.9, 3.5}, {3, 0.9, 0.5}}, false},
                      // The comma does not count: 1 of 1 (it would be 1 of 2).
                      AnomalyCase{
                          "PunctuationIsNotAWord", {{1, 0.9, 0.5, ","}, {1, 0.05, 0.5}}, true},
                      // Words 9 to 13 are not looked at (they would score 5).
                      AnomalyCase{"OnlyTheFirstEightCount", {{8, 0.9, 0.5}, {5, 0.05, 0.5}}, false},
                      // 3 >= 3 although 3 < 8.
                      AnomalyCase{"ThreeImprobableOfEight", {{3, 0.05, 0.5}, {5, 0.9, 0.5}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// What one window decodes. "<t>" is a timestamp token, "w@t" a text token
// ("." for the full stop) whose alignment row starts t seconds into the window,
// "w@t:p" the same with probability p (0.9 otherwise), and "end@t" the start of
// the row that predicts <|endoftext|> (the end of the last word).
struct WindowPlan {
  std::vector<int> tokens;
  std::vector<double> starts;
  std::vector<double> probabilities;
  double end = 0.0;
};

WindowPlan parse_plan(const ScriptedNetwork& net, const std::string& text) {
  WindowPlan plan;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    if (item.front() == '<') {
      plan.tokens.push_back(net.ts(std::stod(item.substr(1))));
      continue;
    }
    const auto at = item.find('@');
    const std::string word = item.substr(0, at);
    const std::string rest = item.substr(at + 1);
    const auto colon = rest.find(':');
    const double start = std::stod(rest.substr(0, colon));
    if (word == "end") {
      plan.end = start;
      continue;
    }
    plan.tokens.push_back(word == "." ? *net.tokenizer().token_to_id(byte_level_encode_byte('.'))
                                      : net.word(word));
    plan.starts.push_back(start);
    plan.probabilities.push_back(colon == std::string::npos ? 0.9
                                                            : std::stod(rest.substr(colon + 1)));
  }
  return plan;
}

int frame_of(double seconds) {
  return static_cast<int>(std::lround(seconds * 50.0));
}

// Cross-attention that puts the row predicting text token k on
// [start k, start k+1) and the row predicting <|endoftext|> on [end, frames).
AlignmentAttention planned_attention(const Tokenizer& tok, const WindowPlan& plan,
                                     const std::vector<int>& fed, int frames) {
  const auto text_begin =
      static_cast<std::size_t>(std::find(fed.begin(), fed.end(), *tok.no_timestamps()) -
                               fed.begin()) +
      1;
  const std::size_t n = fed.size() - text_begin - 1;
  EXPECT_EQ(n, plan.starts.size()) << "alignment asked for other tokens than planned";
  AlignmentAttention a;
  std::vector<float> w(fed.size() * static_cast<std::size_t>(frames), 0.0f);
  a.next_token_probs.assign(fed.size() - 1, 0.9f);
  for (std::size_t k = 0; k <= n && k <= plan.starts.size(); ++k) {
    const std::size_t row = text_begin - 1 + k;
    const int from = frame_of(k < plan.starts.size() ? plan.starts[k] : plan.end);
    const int to = k + 1 < plan.starts.size() ? frame_of(plan.starts[k + 1])
                   : k < plan.starts.size()   ? frame_of(plan.end)
                                              : frames;
    for (int f = from; f < std::min(to, frames); ++f)
      w[row * static_cast<std::size_t>(frames) + static_cast<std::size_t>(f)] = 1.0f;
    if (k < plan.probabilities.size())
      a.next_token_probs[row] = static_cast<float>(plan.probabilities[k]);
  }
  a.weights.push_back(std::move(w));
  return a;
}

using Span = std::tuple<double, double, std::string>;

struct SkipCase {
  const char* name;
  std::optional<float> threshold;
  double audio_seconds;
  // Plan of each window (the last one repeats).
  std::vector<std::string> windows;
  std::vector<Span> segments;
  // Mel frames of audio in each window: a window starting at frame s of a
  // recording with F frames holds min(3000, F - s).
  std::vector<int> window_frames;
  // Previous text each window was prompted with.
  std::vector<std::string> contexts;
};

void PrintTo(const SkipCase& c, std::ostream* os) {
  *os << c.name;
}

class SilenceSkip : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SilenceSkip, DropsHallucinationsSurroundedBySilence) {
  const auto& c = GetParam();
  std::vector<WindowPlan> plans;
  std::unique_ptr<ScriptedNetwork> net;
  auto plan_of = [&](int window) -> const WindowPlan& {
    return plans[static_cast<std::size_t>(
        std::min<int>(window, static_cast<int>(plans.size()) - 1))];
  };
  net = std::make_unique<ScriptedNetwork>(
      [&](const ScriptedNetwork::Step& step, std::vector<float>& row) {
        const auto& tokens = plan_of(step.window).tokens;
        const std::size_t i = step.generated.size();
        ScriptedNetwork::choose(row, i < tokens.size() ? tokens[i] : net->tokenizer().eot());
      });
  for (const auto& w : c.windows) plans.push_back(parse_plan(*net, w));
  net->alignment = [&](const std::vector<int>& fed, int frames) {
    return planned_attention(net->tokenizer(), plan_of(net->windows() - 1), fed, frames);
  };

  TranscribeOptions o;
  o.language = "en";
  o.word_timestamps = true;
  o.hallucination_silence_threshold = c.threshold;
  // Lets a window open with up to 3 s of silence.
  o.max_initial_timestamp = 3.0f;
  const auto out = transcribe(
      *net, std::vector<float>(static_cast<std::size_t>(c.audio_seconds * 16000), 0.0f), o);

  std::vector<Span> spans;
  for (const auto& s : out.segments)
    spans.emplace_back(std::round(s.start * 100) / 100, std::round(s.end * 100) / 100, s.text);
  EXPECT_THAT(spans, ElementsAreArray(c.segments));
  EXPECT_THAT(net->window_content_frames(), ElementsAreArray(c.window_frames));
  std::vector<std::string> contexts;
  for (const auto& [window, attempts] : net->prompts()) {
    std::vector<int> text;
    for (const int id : attempts.at(0))
      if (id < net->tokenizer().eot()) text.push_back(id);
    contexts.push_back(net->tokenizer().decode(text));
  }
  EXPECT_THAT(contexts, ElementsAreArray(c.contexts));
}

// Words at 0-1.5 s, the full stop's row covering the silence up to 10 s, then
// an improbable " junk" at 10-10.3 s, a segment of its own.
const std::string SPEECH_SILENCE_JUNK =
    "<0> hello@0 world@0.5 foo@1 .@1.5 <1.5> <10> junk@10:0.05 <10.3> end@10.3";
const std::string LATER_SPEECH = "<0> bar@0 baz@0.5 <1> end@1";
// A window opening with 1 s of silence and then an improbable word; the
// window after it has a long first word.
const std::string SILENCE_JUNK = "<1> junk@1:0.05 <1.3> <1.3> end@1.3";
const std::string LONG_FIRST_WORD = "<0> hello@0 world@1.9 <2.3> end@2.3";

INSTANTIATE_TEST_SUITE_P(
    Cases, SilenceSkip,
    ::testing::Values(
        // " junk" scores 1 of 1 word; 10.0 - 1.5 > 0.5 before it and nothing
        // but 30 - 10.3 s of window after it: dropped. The next window starts
        // at max(0 + 1, 10.0) s = frame 1000 and holds 3500 - 1000 frames; the
        // dropped words are not part of its prompt. (Median word 0.5 s: no
        // first word ends 2 s after the last speech and lasts over 1 s.)
        SkipCase{"AnomalyAfterSilenceIsDroppedAndDecodedAgain",
                 0.5f,
                 35.0,
                 {SPEECH_SILENCE_JUNK, LATER_SPEECH},
                 {{0.0, 1.5, " hello world foo."}, {10.0, 11.0, " bar baz"}},
                 {3000, 2500},
                 {"", " hello world foo."}},
        // Same window, but the recording ends 10.6 - 10.3 < 0.5 s after the
        // anomaly: decoding stops there.
        SkipCase{"AnomalyAtTheEndFinishesTheRecording",
                 0.5f,
                 10.6,
                 {SPEECH_SILENCE_JUNK},
                 {{0.0, 1.5, " hello world foo."}},
                 {1060},
                 {""}},
        // An anomaly directly followed by another counts as followed by
        // silence: both are dropped.
        SkipCase{"AnomalyFollowedByAnomalyIsDroppedWithIt",
                 0.5f,
                 35.0,
                 {"<0> hello@0 world@0.5 foo@1 .@1.5 <1.5> <10> junk@10:0.05 <10.3> <10.3> "
                  "junk@10.3:0.05 <10.6> end@10.6",
                  LATER_SPEECH},
                 {{0.0, 1.5, " hello world foo."}, {10.0, 11.0, " bar baz"}},
                 {3000, 2500},
                 {"", " hello world foo."}},
        // " junk" starts 0 s after the last word, 3 s >= 0.5 s into the
        // recording and 3 s >= 2 s into the window: no silence before it.
        SkipCase{"AnomalyRightAfterSpeechIsKept",
                 0.5f,
                 10.0,
                 {"<0> hello@0 world@1 foo@2 <3> <3> junk@3:0.05 <3.3> end@3.3"},
                 {{0.0, 3.0, " hello world foo"}, {3.0, 3.3, " junk"}},
                 {1000},
                 {""}},
        // Silence before " junk", but " bar" starts right at its end (0 <= 0.5)
        // and is no anomaly, and 30 - 10.3 >= 2 s of window are left.
        SkipCase{"AnomalyFollowedBySpeechIsKept",
                 0.5f,
                 30.0,
                 {"<0> hello@0 world@0.5 foo@1 .@1.5 <1.5> <10> junk@10:0.05 <10.3> <10.3> "
                  "bar@10.3 baz@10.8 <11.3> end@11.3"},
                 {{0.0, 1.5, " hello world foo."}, {10.0, 10.3, " junk"}, {10.3, 11.3, " bar baz"}},
                 {3000},
                 {""}},
        // Window 0: " junk" aligns to 0-1.3 s; the median 0.7 s moves its start
        // to min(1.3 - 0.7, 1.0) = 0.6 s, and it scores 1 of 1. Its segment
        // starts 1.0 > 0.5 s into the window: the window is discarded and
        // decoded again from frame 100 (1900 frames left), without context.
        // Window 1 at 1.0 s: " hello" 1.0-2.9 s ends 2.9 s after the last
        // kept speech (0, the discarded window counts for nothing) > 4 x 0.7,
        // so it is cut to 2 x 0.7 s: 1.5-2.9 s, and the segment starts there.
        SkipCase{"LeadingSilenceBeforeAnAnomalySkipsTheWindow",
                 0.5f,
                 20.0,
                 {SILENCE_JUNK, LONG_FIRST_WORD},
                 {{1.5, 3.3, " hello world"}},
                 {2000, 1900},
                 {"", ""}},
        // Threshold 2.5 s. Window 1 (30-35 s): " junk" at 32.2-32.4 s starts
        // 2.2 <= 2.5 s into the window, so the window is kept, but it follows
        // the last speech (1.5 s) by 30.7 > 2.5 s and leaves 35 - 32.4 > 2.5 s:
        // dropped, and decoding resumes at 32.2 s (frame 3220, 280 frames left).
        SkipCase{"AnomalyAfterSilenceAcrossWindowsIsDropped",
                 2.5f,
                 35.0,
                 {"<0> hello@0 world@0.5 foo@1 <1.5> end@1.5",
                  "<2.2> junk@2.2:0.05 <2.4> <2.4> end@2.4", LATER_SPEECH},
                 {{0.0, 1.5, " hello world foo"}, {32.2, 33.2, " bar baz"}},
                 {3000, 500, 280},
                 {"", " hello world foo", " hello world foo"}},
        // Without a threshold the same windows keep every word: the single
        // timestamp ending moves on by a whole window (frame 3000).
        SkipCase{"WithoutThresholdAnomaliesAfterSilenceAreKept",
                 std::nullopt,
                 35.0,
                 {SPEECH_SILENCE_JUNK, LATER_SPEECH},
                 {{0.0, 1.5, " hello world foo."}, {10.0, 10.3, " junk"}, {30.0, 31.0, " bar baz"}},
                 {3000, 500},
                 {"", " hello world foo. junk"}},
        // ... and the next window starts at the last word's end (1.3 s, frame
        // 130); " hello" ends 3.2 - 1.3 < 4 x 0.7 s after it and is not cut.
        SkipCase{"WithoutThresholdLeadingSilenceIsKept",
                 std::nullopt,
                 20.0,
                 {SILENCE_JUNK, LONG_FIRST_WORD},
                 {{1.0, 1.3, " junk"}, {1.3, 3.6, " hello world"}},
                 {2000, 1870},
                 {"", " junk"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace delvanook
