/*
 * Checks how words get their times and how voice activity narrows the audio that is decoded. The
 * first tests take the steps one at a time: warping a cost matrix into a path, smoothing rows,
 * grouping tokens into words and merging punctuation. Later ones run the whole loop on a scripted
 * network whose attention is made up, so the expected times can be worked out by hand. The last
 * group turns speech probabilities into padded sample regions, decodes only those, and maps the
 * resulting times back to the recording.
 */
#include "engine/whisper/word_timing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "scripted_network.h"

namespace delvanook {
namespace {

using test::ScriptedNetwork;
using ::testing::ElementsAre;

TEST(DynamicTimeWarping, FollowsTheCheapDiagonalAndCoversEveryRow) {
  // 3 rows x 5 columns; cheap cells (0) along a staircase, others cost 1.
  const std::vector<float> cost = {0, 0, 1, 1, 1,  //
                                   1, 1, 0, 1, 1,  //
                                   1, 1, 1, 0, 0};
  // Each pair is (row, column). The path visits all 3 rows and 5 columns in order and touches only
  // zero-cost cells.
  const auto path = dynamic_time_warping(cost, 3, 5);
  EXPECT_THAT(path, ElementsAre(std::pair{0, 0}, std::pair{0, 1}, std::pair{1, 2}, std::pair{2, 3}, std::pair{2, 4}));
}

TEST(MedianFilter, RemovesSpikesAndKeepsPlateaus) {
  std::vector<float> x = {0, 0, 0, 9, 0, 0, 0, 0,  //
                          0, 0, 5, 5, 5, 5, 0, 0};
  // Works in place with a width of 3. Around the spike the median of 0, 9, 0 is 0; at the edge of
  // the plateau the median of 0, 5, 5 is 5, so the edge stays sharp.
  median_filter_rows(x, 2, 8, 3);
  EXPECT_THAT(x, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0,  //
                             0, 0, 5, 5, 5, 5, 0, 0));
}

// Shared network with an empty script, built on first use and needed only for its vocabulary.
ScriptedNetwork& quiet_network() {
  static ScriptedNetwork net([](const ScriptedNetwork::Step&, std::vector<float>&) {});
  return net;
}

// Byte-level vocabularies store each byte as a printable character, so the byte must be encoded
// before its id can be looked up.
int byte_token(char c) { return *quiet_network().tokenizer().token_to_id(byte_level_encode_byte(static_cast<uint8_t>(c))); }

TEST(SplitToWordTokens, StartsWordsAtSpacesPunctuationAndSpecialTokens) {
  const auto& net = quiet_network();
  const auto& tok = net.tokenizer();
  std::vector<std::string> words;
  std::vector<std::vector<int>> ids;
  // " hello" "x" " world" "," "<|endoftext|>"
  split_to_word_tokens(tok, {net.word("hello"), byte_token('x'), net.word("world"), byte_token(','), tok.eot()}, "en",
                       words, ids);
  // "x" has no leading space and joins " hello", while the comma and the special token each start
  // a word of their own.
  EXPECT_THAT(words, ElementsAre(" hellox", " world", ",", "<|endoftext|>"));
  EXPECT_EQ(ids[0].size(), 2u);
  // A character split over two byte tokens stays one subword.
  split_to_word_tokens(tok, {net.word("a"), 0xD0, 0x96, tok.eot()}, "en", words, ids);
  // The second call replaces the contents of both vectors instead of adding to them. 0xD0 0x96 is
  // one two-byte character, and it has no leading space, so it joins " a".
  EXPECT_THAT(words, ElementsAre(" a\xD0\x96", "<|endoftext|>"));
}

TEST(MergePunctuations, JoinsOpeningAndClosingMarks) {
  std::vector<WordTiming> a = {{" \"", {1}, 0, 0, 0}, {"Hi", {2}, 0, 0, 0}, {",", {3}, 0, 0, 0}, {" you", {4}, 0, 0, 0},
                               {".", {5}, 0, 0, 0}};
  // The quote moves forward into "Hi" and the comma moves back into it, so that word collects
  // tokens 1, 2 and 3 in reading order. Merged entries stay in the list with empty text, so
  // positions do not shift.
  merge_punctuations(a, "\"'([{-", "\"'.,!?:)]}");
  std::vector<std::string> words;
  for (const auto& w : a)
    words.push_back(w.word);
  EXPECT_THAT(words, ElementsAre("", " \"Hi,", "", " you.", ""));
  EXPECT_THAT(a[1].tokens, ElementsAre(1, 2, 3));
}

// The scripted attention puts row k (from the row before the first text
// token) on frames [25 (k + 1), 25 (k + 2)): text token k starts at 0.5 (k + 1) s.
AlignmentAttention staircase(const std::vector<int>& tokens, int frames, int first_text_row) {
  AlignmentAttention a;
  std::vector<float> w(tokens.size() * static_cast<std::size_t>(frames), 0.0f);
  // Starts one row early because a row's attention belongs to the token it predicts, which is the
  // next one. Rows before that stay zero.
  for (std::size_t r = static_cast<std::size_t>(first_text_row - 1); r < tokens.size(); ++r) {
    const int k = static_cast<int>(r) - (first_text_row - 1);
    for (int f = 25 * (k + 1); f < 25 * (k + 2) && f < frames; ++f)
      w[r * static_cast<std::size_t>(frames) + static_cast<std::size_t>(f)] = 1.0f;
  }
  a.weights.push_back(std::move(w));
  // One entry fewer than there are tokens, since nothing follows the last one.
  a.next_token_probs.assign(tokens.size() - 1, 0.9f);
  return a;
}

TEST(WordTimestamps, WordsFollowTheAlignmentAndPunctuationJoinsTheWord) {
  std::unique_ptr<ScriptedNetwork> net;
  net = std::make_unique<ScriptedNetwork>([&](const ScriptedNetwork::Step& step, std::vector<float>& row) {
    const auto& n = *net;
    // Counting from the row that predicts "hello", the tokens begin at 0.5, 1.0, 1.5 and 2.0 s.
    // The full stop at 1.5 s is merged into " world." without extending it, so that word still
    // ends at 1.5 s and a gap remains before " foo".
    const std::vector<int> plan{n.ts(0), n.word("hello"), n.word("world"), byte_token('.'), n.word("foo"), n.ts(3)};
    const std::size_t i = step.generated.size();
    ScriptedNetwork::choose(row, i < plan.size() ? plan[i] : n.tokenizer().eot());
  });
  // sot, language, task, notimestamps: text starts at row 4.
  net->alignment = [](const std::vector<int>& tokens, int frames) { return staircase(tokens, frames, 4); };
  TranscribeOptions o;
  o.language = "en";
  o.word_timestamps = true;
  const auto out = transcribe(*net, std::vector<float>(5 * 16000, 0.0f), o);
  ASSERT_EQ(out.segments.size(), 1u);
  const auto& s = out.segments[0];
  std::vector<std::tuple<std::string, double, double>> words;
  for (const auto& w : s.words)
    words.emplace_back(w.word, w.start, w.end);
  using W = std::tuple<std::string, double, double>;
  // The warping path starts at frame 0, so the first word starts at the window start.
  EXPECT_THAT(words, ElementsAre(W{" hello", 0.0, 1.0}, W{" world.", 1.0, 1.5}, W{" foo", 2.0, 2.5}));
  // Each scripted token has probability 0.9, and the word carries that value over.
  EXPECT_NEAR(s.words[0].probability, 0.9, 1e-6);
  EXPECT_DOUBLE_EQ(s.start, 0.0);
  // The segment's end follows its last word.
  EXPECT_DOUBLE_EQ(s.end, 2.5);
}

TEST(WordTimestamps, NetworksWithoutAttentionGiveNoWords) {
  std::unique_ptr<ScriptedNetwork> net;
  net = std::make_unique<ScriptedNetwork>([&](const ScriptedNetwork::Step& step, std::vector<float>& row) {
    const auto& n = *net;
    const std::vector<int> plan{n.ts(0), n.word("hello"), n.ts(1)};
    const std::size_t i = step.generated.size();
    ScriptedNetwork::choose(row, i < plan.size() ? plan[i] : n.tokenizer().eot());
  });
  // No alignment is set on this network, so asking for word times must leave the list empty and
  // the segment end at its timestamp, 1.0 s.
  TranscribeOptions o;
  o.language = "en";
  o.word_timestamps = true;
  const auto out = transcribe(*net, std::vector<float>(3 * 16000, 0.0f), o);
  ASSERT_EQ(out.segments.size(), 1u);
  EXPECT_TRUE(out.segments[0].words.empty());
  EXPECT_DOUBLE_EQ(out.segments[0].end, 1.0);
}

// Speech at steps [50, 100) and [200, 250) of a 10 s recording.
std::vector<float> two_speech_bursts() {
  // 160000 samples in steps of 512 make 312.5, rounded up to 313.
  std::vector<float> p(313, 0.05f);
  for (int i = 50; i < 100; ++i)
    p[static_cast<std::size_t>(i)] = 0.9f;
  for (int i = 200; i < 250; ++i)
    p[static_cast<std::size_t>(i)] = 0.9f;
  return p;
}

TEST(SpeechRegions, PadsRegionsAndClosesOnLongSilence) {
  const auto regions = speech_regions(two_speech_bursts(), 160000, VadParameters{});
  ASSERT_EQ(regions.size(), 2u);
  // Step 50 begins at sample 25600 and padding of 6400 samples (400 ms) moves that to 19200; the
  // end goes from 51200 to 57600 in the same way.
  EXPECT_EQ(regions[0].start, 19200u);
  EXPECT_EQ(regions[0].end, 57600u);
  EXPECT_EQ(regions[1].start, 96000u);
  // The 2 s of quiet after the second burst are not enough to close the region, so it runs to the
  // last sample instead of ending near step 250.
  EXPECT_EQ(regions[1].end, 160000u);
  VadParameters long_silence;
  // The bursts are 100 steps, 3.2 s, apart. A 4 s minimum silence does not split them, so they
  // form one region.
  long_silence.min_silence_duration_ms = 4000;
  EXPECT_EQ(speech_regions(two_speech_bursts(), 160000, long_silence).size(), 1u);
  VadParameters short_speech;
  short_speech.min_speech_duration_ms = 2000;
  short_speech.speech_pad_ms = 0;
  // The first burst (1.6 s) is too short; the second runs to the end (4.8 s).
  const auto kept = speech_regions(two_speech_bursts(), 160000, short_speech);
  ASSERT_EQ(kept.size(), 1u);
  // Without padding the region starts exactly at step 200: 200 x 512 = 102400.
  EXPECT_EQ(kept[0].start, 102400u);
  EXPECT_TRUE(speech_regions(std::vector<float>(313, 0.0f), 160000, {}).empty());
}

TEST(VadFilter, DecodesOnlySpeechAndMapsTimesBack) {
  std::unique_ptr<ScriptedNetwork> net;
  net = std::make_unique<ScriptedNetwork>([&](const ScriptedNetwork::Step& step, std::vector<float>& row) {
    const auto& n = *net;
    // Times here count speech only. The first region supplies 2.4 s, so the segment at 3.0 s falls
    // 0.6 s into the second region and maps to 6.0 + 0.6 = 6.6 s.
    const std::vector<int> plan{n.ts(0.5), n.word("hello"), n.ts(1.0), n.ts(3.0), n.word("world"), n.ts(3.5)};
    const std::size_t i = step.generated.size();
    ScriptedNetwork::choose(row, i < plan.size() ? plan[i] : n.tokenizer().eot());
  });
  std::size_t scored = 0;
  TranscribeOptions o;
  o.language = "en";
  o.vad_filter = true;
  o.vad_model = [&](std::span<const float> audio) {
    scored = audio.size();
    return two_speech_bursts();
  };
  const auto out = transcribe(*net, std::vector<float>(160000, 0.0f), o);
  // The voice-activity model receives the full recording, before any cutting.
  EXPECT_EQ(scored, 160000u);
  EXPECT_DOUBLE_EQ(out.info.duration, 10.0);
  // The regions hold 38400 and 64000 samples, 2.4 s and 4.0 s, which is also why the single window
  // has 640 content frames.
  EXPECT_DOUBLE_EQ(out.info.duration_after_vad, 6.4);
  EXPECT_THAT(net->window_content_frames(), ElementsAre(640));
  ASSERT_EQ(out.segments.size(), 2u);
  // Region 1 starts at 1.2 s; region 2 (from 2.4 s of speech) at 6.0 s.
  EXPECT_DOUBLE_EQ(out.segments[0].start, 1.7);
  EXPECT_DOUBLE_EQ(out.segments[0].end, 2.2);
  EXPECT_DOUBLE_EQ(out.segments[1].start, 6.6);
  EXPECT_DOUBLE_EQ(out.segments[1].end, 7.1);
}

TEST(SpeechTimestampMap, EndsOnABoundaryStayInTheEarlierRegion) {
  // The regions are 1 to 2 s and 4 to 5 s of the recording, joined into 2 s of speech. Time 1.0 is
  // both the end of the first and the start of the second: as a start it maps to 4.0, as an end to
  // 2.0.
  const SpeechTimestampMap map({{16000, 32000}, {64000, 80000}}, 16000);
  EXPECT_DOUBLE_EQ(map.original_time(0.5), 1.5);
  EXPECT_DOUBLE_EQ(map.original_time(1.0), 4.0);
  EXPECT_DOUBLE_EQ(map.original_time(1.0, true), 2.0);
  EXPECT_DOUBLE_EQ(map.original_time(1.5), 4.5);
  // Times past the speech are not clamped but continue from the last region: 4.0 + (5.0 - 1.0) =
  // 8.0.
  EXPECT_DOUBLE_EQ(map.original_time(5.0), 8.0);
}

}  // namespace
}  // namespace delvanook
