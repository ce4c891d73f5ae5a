/*
 * Drives the transcription loop with a scripted network, so each test decides which token wins at
 * each step and then checks segments, seeking, prompts and fallback. A script receives the window,
 * the attempt and the tokens generated so far, and writes scores into the row for the next token.
 * The loop turns the chosen tokens into segments, while the network records the prompts and the
 * content frames of each window for later checks. Windows cover up to 30 s at 100 frames per
 * second, so the audio length given to a test decides how many windows it sees.
 */
#include "engine/whisper/transcribe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/whisper/model_file.h"
#include "scripted_network.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

using test::ScriptedNetwork;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Silence is enough here: the scripts pick tokens from the step alone, so only the length of the
// audio matters.
std::vector<float> seconds_of_audio(double seconds) {
  return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f);
}

// Follows `plan` token by token (then <|endoftext|>), each chosen with `log_prob`.
void follow(const ScriptedNetwork& net, const ScriptedNetwork::Step& step, std::vector<float>& row,
            const std::vector<int>& plan, double log_prob = 0.0) {
  // The number of tokens generated so far is the index into the plan, so a script keeps no state
  // that would need resetting between windows or attempts. For a plan of two tokens, counts 0 and
  // 1 give those tokens and count 2 gives the end token, at log-probability 0 so that it does not
  // lower the average.
  const std::size_t i = step.generated.size();
  ScriptedNetwork::choose(row, i < plan.size() ? plan[i] : net.tokenizer().eot(), i < plan.size() ? log_prob : 0.0);
}

TranscribeOptions english(TranscribeOptions o = {}) {
  o.language = "en";
  return o;
}

// Times are rounded to hundredths because the tests compare these tuples for exact equality, which
// tiny floating-point errors would break.
std::vector<std::tuple<double, double, std::string>> spans(const TranscribeOutput& out) {
  std::vector<std::tuple<double, double, std::string>> v;
  for (const auto& s : out.segments)
    v.emplace_back(std::round(s.start * 100) / 100, std::round(s.end * 100) / 100, s.text);
  return v;
}

TEST(Transcribe, CutsSegmentsAtTimestampPairsAndSeeksByTheLastTimestamp) {
  // Declared before it is built because the script needs the network's own vocabulary. The lambda
  // holds a reference to the pointer and uses it only while decoding, when the pointer is set.
  std::unique_ptr<ScriptedNetwork> net;
  // In window 0 the pair 5, 6 closes one segment and opens the next, and the closing pair 20, 20
  // makes the loop continue at 20 s. In window 1 times count from there, so 0 and 3 become 20 and
  // 23.
  net = std::make_unique<ScriptedNetwork>([&](const ScriptedNetwork::Step& step, std::vector<float>& row) {
    const auto& n = *net;
    if (step.window == 0)
      follow(n, step, row, {n.ts(0), n.word("hello"), n.ts(5), n.ts(6), n.word("world"), n.ts(20), n.ts(20)});
    else
      follow(n, step, row, {n.ts(0), n.word("foo"), n.ts(3)});
  });
  std::vector<Segment> streamed;
  const auto out = transcribe(*net, seconds_of_audio(50), english(), [&](const Segment& s) { streamed.push_back(s); });
  using T = std::tuple<double, double, std::string>;
  EXPECT_THAT(spans(out), ElementsAre(T{0.0, 5.0, " hello"}, T{6.0, 20.0, " world"}, T{20.0, 23.0, " foo"}));
  ASSERT_EQ(streamed.size(), 3u);
  EXPECT_EQ(streamed[2].id, 2);
  // Seek is counted in frames: 20 s at 100 frames per second is 2000. Ids run on across windows,
  // so the third segment has id 2.
  EXPECT_EQ(streamed[2].seek, 2000);
  // The second window starts at 20 s: 30 s of the remaining 30 s of audio.
  EXPECT_THAT(net->window_content_frames(), ElementsAre(3000, 3000));
  EXPECT_EQ(out.info.language, "en");
  EXPECT_EQ(out.info.duration, 50.0);
}

// "п" is 0xD0 0xBF and "р" 0xD1 0x80: a character whose bytes fall into two segments (or two
// windows) is given whole to the later segment, never as replacement characters; one the
// take never completes is dropped.
TEST(Transcribe, ACharacterSplitAcrossSegmentsIsJoined) {
  std::unique_ptr<ScriptedNetwork> net;
  // Window 0 leaves 0xD0 before the first timestamp pair and 0xD1 before its last timestamp, so
  // one character is split across segments and one across windows. In window 1, 0xE2 0x82 opens a
  // three-byte character whose last byte never comes.
  net = std::make_unique<ScriptedNetwork>([&](const ScriptedNetwork::Step& step, std::vector<float>& row) {
    const auto& n = *net;
    if (step.window == 0)
      follow(n, step, row, {n.ts(0), n.word("hello"), 0xD0, n.ts(5), n.ts(6), 0xBF, n.word("world"), 0xD1, n.ts(20)});
    else
      follow(n, step, row, {n.ts(0), 0x80, n.word("foo"), 0xE2, 0x82, n.ts(3)});
  });
  std::vector<std::string> streamed;
  const auto out = transcribe(*net, seconds_of_audio(40), english(),
                              [&](const Segment& s) { streamed.push_back(s.text); });
  // Checked on the streamed text as well as the final output: a callback cannot take text back, so
  // an unfinished byte must be held until its character is whole.
  EXPECT_THAT(streamed, ElementsAre(" hello", "\xD0\xBF world", "\xD1\x80 foo"));
  ASSERT_EQ(out.segments.size(), 3u);
  EXPECT_EQ(out.segments[2].text, "\xD1\x80 foo");
}

TEST(Transcribe, SingleTimestampEndingMovesToTheNextWindowAndLastWindowIsShort) {
  std::unique_ptr<ScriptedNetwork> net;
  net = std::make_unique<ScriptedNetwork>([&](const ScriptedNetwork::Step& step, std::vector<float>& row) {
    const auto& n = *net;
    // A lone closing timestamp does not set the next position: the loop skips the full 30 s
    // instead of resuming at 4 s. Of the 35 s, 5 s remain, hence 500 content frames in the second
    // window.
    follow(n, step, row, {n.ts(0), n.word(step.window == 0 ? "hello" : "bar"), n.ts(4)});
  });
  const auto out = transcribe(*net, seconds_of_audio(35), english());
  using T = std::tuple<double, double, std::string>;
  EXPECT_THAT(spans(out), ElementsAre(T{0.0, 4.0, " hello"}, T{30.0, 34.0, " bar"}));
  EXPECT_THAT(net->window_content_frames(), ElementsAre(3000, 500));
}

TEST(Transcribe, WithoutTimestampsGivesOneSegmentPerWindow) {
  std::unique_ptr<ScriptedNetwork> net;
  net = std::make_unique<ScriptedNetwork>([&](const ScriptedNetwork::Step& step, std::vector<float>& row) {
    const auto& n = *net;
    follow(n, step, row, {n.word("hello"), n.word("world")});
  });
  // With no timestamps to cut at, a segment spans its whole window, and the last one ends with the
  // audio at 40 s rather than at 60 s.
  TranscribeOptions o = english();
  o.without_timestamps = true;
  const auto out = transcribe(*net, seconds_of_audio(40), o);
  using T = std::tuple<double, double, std::string>;
  EXPECT_THAT(spans(out), ElementsAre(T{0.0, 30.0, " hello world"}, T{30.0, 40.0, " hello world"}));
  EXPECT_EQ(net->prompts().at(0).at(0).back(), *net->tokenizer().no_timestamps());
}

// Window 0: attempt 0 as the case says, every later attempt a good " foo".
struct FallbackCase {
  const char* name;
  double first_log_prob;
  bool first_repetitive;
  // Score of the no-speech token: 40 makes silence nearly certain, -40 all but rules it out.
  double no_speech_logit;
  int expected_attempts;
  std::vector<std::string> expected_texts;
  double expected_temperature;
};

class TemperatureFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(TemperatureFallback, DecodesAgainOnlyWhenAThresholdFails) {
  const auto& c = GetParam();
  std::unique_ptr<ScriptedNetwork> net;
  net = std::make_unique<ScriptedNetwork>([&](const ScriptedNetwork::Step& step, std::vector<float>& row) {
    const auto& n = *net;
    // The no-speech score is read from the step that follows the start token. The script answers
    // it separately and returns, so the plan below is used only for text steps.
    if (step.fed.back() == n.tokenizer().sot()) {
      row[static_cast<std::size_t>(*n.tokenizer().no_speech())] = static_cast<float>(c.no_speech_logit);
      return;
    }
    // Only attempt 0 can fail a threshold. Later attempts follow a plan with log-probability 0, so
    // a second attempt is accepted and 0.4 is not reached.
    if (step.attempt == 0) {
      std::vector<int> plan{n.ts(0)};
      if (c.first_repetitive)
        plan.insert(plan.end(), 30, n.word("hello"));
      else
        plan.insert(plan.end(), {n.word("hello"), n.word("world"), n.word("foo")});
      plan.push_back(n.ts(2));
      follow(n, step, row, plan, c.first_log_prob);
    } else {
      follow(n, step, row, {n.ts(0), n.word("foo"), n.ts(2)});
    }
  });
  TranscribeOptions o = english();
  o.temperature = {0.0f, 0.2f, 0.4f};
  o.best_of = 2;
  const auto out = transcribe(*net, seconds_of_audio(10), o);
  // One prompt is recorded per attempt, not per sample, so best_of = 2 does not raise the count.
  EXPECT_EQ(net->prompts()[0].size(), static_cast<std::size_t>(c.expected_attempts));
  std::vector<std::string> texts;
  for (const auto& s : out.segments)
    texts.push_back(s.text);
  EXPECT_EQ(texts, c.expected_texts);
  // The skipped window yields no segment, so there is no temperature to check in that case.
  if (!out.segments.empty()) {
    EXPECT_NEAR(out.segments[0].temperature, c.expected_temperature, 1e-6);
  }
}

// The same text as the repetitive plan above decodes to: 30 times " hello", 180 bytes, which
// compresses well enough to exceed the ratio limit.
const std::string REPEATED = [] {
  std::string s;
  for (int i = 0; i < 30; ++i)
    s += " hello";
  return s;
}();

// The average divides by six tokens: two timestamps, three words and the end token. Only the words
// lower it, so -2.6 gives 3 x -2.6 / 6 = -1.3, which is rejected, and -0.1 gives -0.05, which
// passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, TemperatureFallback,
    // Three words at log-probability -2.6 average -1.3 over the window's tokens.
    ::testing::Values(FallbackCase{"good_first_try", -0.1, false, -40.0, 1, {" hello world foo"}, 0.0},
                      FallbackCase{"low_log_prob", -2.6, false, -40.0, 2, {" foo"}, 0.2},
                      FallbackCase{"high_compression_ratio", -0.01, true, -40.0, 2, {" foo"}, 0.2},
                      // Likely silence: not decoded again, and the window is skipped.
                      FallbackCase{"silence_skipped", -2.6, false, 40.0, 1, {}, 0.0},
                      // Probable no-speech with a good log-probability is kept.
                      FallbackCase{"no_speech_but_confident", -0.1, false, 40.0, 1, {" hello world foo"}, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Transcribe, WhenEveryTemperatureFailsKeepsTheBestBelowTheCompressionThreshold) {
  std::unique_ptr<ScriptedNetwork> net;
  net = std::make_unique<ScriptedNetwork>([&](const ScriptedNetwork::Step& step, std::vector<float>& row) {
    const auto& n = *net;
    // Averages -1.3, -1.1 and -1.5: all below the threshold.
    const double lp[] = {-2.6, -2.2, -3.0};
    // Only attempt 1 says "bar", so the text alone shows which attempt was kept. All three texts
    // are short and repeat little, which leaves the average as the deciding value.
    const int w = n.word(step.attempt == 1 ? "bar" : "baz");
    follow(n, step, row, {n.ts(0), w, w, n.word("foo"), n.ts(2)}, lp[step.attempt]);
  });
  TranscribeOptions o = english();
  o.temperature = {0.0f, 0.2f, 0.4f};
  o.best_of = 1;
  const auto out = transcribe(*net, seconds_of_audio(5), o);
  // All three temperatures are tried before the loop settles for a result below the threshold.
  // Attempt 1 wins with 3 x -2.2 / 6 = -1.1.
  EXPECT_EQ(net->prompts()[0].size(), 3u);
  ASSERT_EQ(out.segments.size(), 1u);
  EXPECT_EQ(out.segments[0].text, " bar bar foo");
  EXPECT_NEAR(out.segments[0].avg_logprob, -1.1, 0.01);
}

// The first attempt on window 0 is made to fail, so the window is accepted at
// fallback_temperature, and that is the value compared with the reset limit of 0.5.
struct PromptResetCase {
  float fallback_temperature;
  bool condition_on_previous_text;
  bool expect_previous_text;
};

class PromptReset : public ::testing::TestWithParam<PromptResetCase> {};

TEST_P(PromptReset, PreviousTextIsDroppedAboveTheResetTemperature) {
  const auto& c = GetParam();
  std::unique_ptr<ScriptedNetwork> net;
  net = std::make_unique<ScriptedNetwork>([&](const ScriptedNetwork::Step& step, std::vector<float>& row) {
    const auto& n = *net;
    // At -2.6 the first attempt averages -1.3 and is rejected; the second has log-probability 0
    // and is accepted. The lone closing timestamp then sends the loop to 30 s for window 1.
    if (step.window == 0)
      follow(n, step, row, {n.ts(0), n.word("hello"), n.word("hello"), n.word("hello"), n.ts(2)},
             step.attempt == 0 ? -2.6 : 0.0);
    else
      follow(n, step, row, {n.ts(0), n.word("world"), n.ts(2)});
  });
  TranscribeOptions o = english();
  o.temperature = {0.0f, c.fallback_temperature};
  o.prompt_reset_on_temperature = 0.5f;
  o.condition_on_previous_text = c.condition_on_previous_text;
  const auto out = transcribe(*net, seconds_of_audio(40), o);
  ASSERT_EQ(out.segments.size(), 2u);
  const auto prompts = net->prompts();
  const auto& tok = net->tokenizer();
  const std::vector<int> start{tok.sot(), *tok.language_token("en"), *tok.transcribe()};
  std::vector<int> expected = start;
  // Previous text goes in as the tokens of window 0, timestamps included, after the
  // start-of-previous token and ahead of the usual start sequence.
  if (c.expect_previous_text)
    expected = {*tok.sot_prev(), net->ts(0),  net->word("hello"), net->word("hello"), net->word("hello"),
                net->ts(2),      start[0],    start[1],           start[2]};
  ASSERT_EQ(prompts.at(1).size(), 1u);
  EXPECT_EQ(prompts.at(1)[0], expected);
}

// 0.4 and 0.6 lie on either side of the limit of 0.5. The third case stays below it but turns
// conditioning off, so the text must be left out all the same.
INSTANTIATE_TEST_SUITE_P(Cases, PromptReset,
                         ::testing::Values(PromptResetCase{0.4f, true, true}, PromptResetCase{0.6f, true, false},
                                           PromptResetCase{0.4f, false, false}));

class WithPromptText : public ::testing::Test {
 protected:
  void SetUp() override {
    // A tokenizer without merges encodes text one byte per token, so the expected prompt can be
    // written out character by character.
    test::write_text(dir_.path() / "tokenizer.json", R"({"model": {"merges": []}})");
  }
  test::TempDir dir_;
};

TEST_F(WithPromptText, InitialPromptAndHotwordsComeAfterStartOfPrevious) {
  std::unique_ptr<ScriptedNetwork> net;
  net = std::make_unique<ScriptedNetwork>([&](const ScriptedNetwork::Step& step, std::vector<float>& row) {
    const auto& n = *net;
    follow(n, step, row, {n.ts(0), n.word("hello"), n.ts(2)});
  });
  // Must run before transcribe, which needs the merges to encode the prompt text. The network
  // hands out its tokenizer as const, hence the cast.
  const_cast<Tokenizer&>(net->tokenizer()).load_bpe(dir_.path() / "tokenizer.json");
  const auto& tok = net->tokenizer();
  TranscribeOptions o = english();
  o.initial_prompt = "  ab ";
  o.hotwords = "cd";
  transcribe(*net, seconds_of_audio(5), o);
  // Hotwords come before the initial prompt. Both are trimmed and given one leading space, so "
  // ab " becomes " ab" and "cd" becomes " cd".
  const std::vector<int> expected{*tok.sot_prev(), ' ', 'c', 'd', ' ', 'a', 'b', tok.sot(), *tok.language_token("en"),
                                  *tok.transcribe()};
  std::vector<int> mapped;
  // Printable ASCII values stand for characters and are looked up as byte tokens; other values are
  // real token ids and pass unchanged. This relies on the special tokens having ids of 128 or
  // more.
  for (const int id : expected)
    mapped.push_back(id < 128 && id >= ' ' ? *tok.token_to_id(byte_level_encode_byte(static_cast<uint8_t>(id))) : id);
  EXPECT_EQ(net->prompts().at(0).at(0), mapped);
}

struct PenaltyCase {
  const char* name;
  int no_repeat_ngram_size;
  float repetition_penalty;
  std::string expected;
};

class Penalties : public ::testing::TestWithParam<PenaltyCase> {};

// The scores 3 and 2 are chosen so that "c" wins only when the stronger token is banned or its
// score is cut by the penalty.
TEST_P(Penalties, ChangeTheChosenToken) {
  const auto& c = GetParam();
  std::unique_ptr<ScriptedNetwork> net;
  // a -> b (strong) or c; b -> a (strong) or c; c -> end; at most 6 tokens.
  net = std::make_unique<ScriptedNetwork>([&](const ScriptedNetwork::Step& step, std::vector<float>& row) {
    const auto& n = *net;
    const auto& g = step.generated;
    if (g.empty()) {
      row[static_cast<std::size_t>(n.word("a"))] = 3.0f;
      return;
    }
    // The cap of six tokens ends the a-b loop when no penalty is active; "c" ends the text in the
    // other cases.
    if (g.size() >= 6 || g.back() == n.word("c")) {
      row[static_cast<std::size_t>(n.tokenizer().eot())] = 3.0f;
      return;
    }
    row[static_cast<std::size_t>(g.back() == n.word("a") ? n.word("b") : n.word("a"))] = 3.0f;
    row[static_cast<std::size_t>(n.word("c"))] = 2.0f;
  });
  TranscribeOptions o = english();
  o.without_timestamps = true;
  o.beam_size = 1;
  o.temperature = {0.0f};
  o.no_repeat_ngram_size = c.no_repeat_ngram_size;
  o.repetition_penalty = c.repetition_penalty;
  const auto out = transcribe(*net, seconds_of_audio(3), o);
  ASSERT_EQ(out.segments.size(), 1u);
  EXPECT_EQ(out.segments[0].text, c.expected);
}

// After "a b a" another "b" would repeat the pair "a b", so size 2 picks "c". Size 3 allows it and
// stops one token later, when "a" would repeat "a b a". A penalty of 2 halves the score of the
// used "a" to 1.5, below the 2.0 of "c".
INSTANTIATE_TEST_SUITE_P(Cases, Penalties,
                         ::testing::Values(PenaltyCase{"none", 0, 1.0f, " a b a b a b"},
                                           PenaltyCase{"no_repeat_bigram", 2, 1.0f, " a b a c"},
                                           PenaltyCase{"no_repeat_trigram", 3, 1.0f, " a b a b c"},
                                           PenaltyCase{"repetition_penalty", 0, 2.0f, " a b c"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Greedy takes "a" (0.55) then a spread continuation; the beam finds "b c"
// (0.45 x 0.95).
TEST(Transcribe, BeamSearchFindsTheLikelierSequence) {
  std::unique_ptr<ScriptedNetwork> net;
  net = std::make_unique<ScriptedNetwork>([&](const ScriptedNetwork::Step& step, std::vector<float>& row) {
    const auto& n = *net;
    const auto& g = step.generated;
    auto set = [&](const std::string& w, double p) { row[static_cast<std::size_t>(n.word(w))] = static_cast<float>(std::log(p)); };
    // Following "a" costs 0.55 x 0.2 = 0.11 in total, while "b c" reaches 0.45 x 0.95 = 0.4275. A
    // beam of 2 keeps "b" alive after the first step, which greedy search cannot do.
    if (g.empty()) {
      set("a", 0.55);
      set("b", 0.45);
    } else if (g.size() == 1 && g.back() == n.word("a")) {
      for (const char* w : {"foo", "bar", "baz", "hello", "world"})
        set(w, 0.2);
    } else if (g.size() == 1 && g.back() == n.word("b")) {
      set("c", 0.95);
      set("d", 0.05);
    } else {
      row[static_cast<std::size_t>(n.tokenizer().eot())] = 0.0f;
    }
  });
  TranscribeOptions o = english();
  o.without_timestamps = true;
  o.temperature = {0.0f};
  o.beam_size = 1;
  // Ties go to the lower id.
  EXPECT_EQ(transcribe(*net, seconds_of_audio(2), o).segments.at(0).text, " a hello");
  o.beam_size = 2;
  EXPECT_EQ(transcribe(*net, seconds_of_audio(2), o).segments.at(0).text, " b c");
}

// "a" and "b" end at once with fair scores; the best hypothesis, the long
// "b c d foo bar baz hello world" (log 0.04 / 8 tokens), ends later. Beam 2
// with patience 1 stops after two finished hypotheses; patience 2 waits for four.
TEST(Transcribe, PatienceWaitsForMoreFinishedHypotheses) {
  std::unique_ptr<ScriptedNetwork> net;
  net = std::make_unique<ScriptedNetwork>([&](const ScriptedNetwork::Step& step, std::vector<float>& row) {
    const auto& n = *net;
    const auto& g = step.generated;
    const int eot = n.tokenizer().eot();
    auto set = [&](int id, double p) { row[static_cast<std::size_t>(id)] = static_cast<float>(std::log(p)); };
    // The continuation of "b" after the first token. The script compares the generated tokens with
    // the start of this list, after a length check that keeps std::equal from reading past its
    // end.
    const std::vector<int> tail{n.word("c"),   n.word("d"),     n.word("foo"),  n.word("bar"),
                                n.word("baz"), n.word("hello"), n.word("world")};
    // Per token, "a" scores log(0.6 x 0.9) = -0.62 and the long sentence log(0.04) / 8 = -0.40, so
    // the long one wins if the search lasts. The four hypotheses that finish are "a", "b", "a d"
    // and the long one, just what patience 2 waits for.
    if (g.empty()) {
      set(n.word("a"), 0.6);
      set(n.word("b"), 0.4);
    } else if (g.size() == 1) {
      set(eot, 0.9);
      set(g[0] == n.word("a") ? n.word("d") : n.word("c"), 0.1);
    } else if (g[0] == n.word("b") && g.size() - 1 <= tail.size() && std::equal(g.begin() + 1, g.end(), tail.begin())) {
      set(g.size() - 1 < tail.size() ? tail[g.size() - 1] : eot, 1.0);
    } else if (g[0] == n.word("a") && g.size() == 2) {
      set(eot, 1.0);
    }
  });
  TranscribeOptions o = english();
  o.without_timestamps = true;
  o.temperature = {0.0f};
  o.beam_size = 2;
  o.patience = 1.0f;
  EXPECT_EQ(transcribe(*net, seconds_of_audio(2), o).segments.at(0).text, " a");
  o.patience = 2.0f;
  EXPECT_EQ(transcribe(*net, seconds_of_audio(2), o).segments.at(0).text, " b c d foo bar baz hello world");
}

TEST(Transcribe, DetectsTheLanguageOnTheFirstWindowWhenNoneIsGiven) {
  std::unique_ptr<ScriptedNetwork> net;
  net = std::make_unique<ScriptedNetwork>([&](const ScriptedNetwork::Step& step, std::vector<float>& row) {
    const auto& n = *net;
    const auto& tok = n.tokenizer();
    // With only the start token fed, the script offers language scores; longer inputs follow the
    // text plan.
    if (step.fed.size() == 1 && step.fed[0] == tok.sot()) {
      row[static_cast<std::size_t>(*tok.language_token("ru"))] = 2.0f;
      row[static_cast<std::size_t>(*tok.language_token("en"))] = 1.0f;
      row[static_cast<std::size_t>(*tok.language_token("fr"))] = 0.0f;
      return;
    }
    follow(n, step, row, {n.ts(0), n.word("hello"), n.ts(1)});
  });
  TranscribeOptions o;
  o.task = Task::translate;
  const auto out = transcribe(*net, seconds_of_audio(3), o);
  EXPECT_EQ(out.info.language, "ru");
  // The probability is a softmax over the three language tokens alone: 7.39 / (7.39 + 2.72 + 1) =
  // 0.665.
  const double expected = std::exp(2.0) / (std::exp(2.0) + std::exp(1.0) + 1.0);
  EXPECT_NEAR(out.info.language_probability, expected, 1e-5);
  ASSERT_EQ(out.info.all_language_probs.size(), 3u);
  // The list is ordered from most to least likely, so "fr", with the lowest score, comes last.
  EXPECT_EQ(out.info.all_language_probs[2].language, "fr");
  const auto& tok = net->tokenizer();
  // Window 0 was encoded for detection, window 1 for decoding.
  EXPECT_EQ(net->prompts().at(1).at(0), (std::vector<int>{tok.sot(), *tok.language_token("ru"), *tok.translate()}));
}

TEST(Transcribe, RejectsBadOptions) {
  ScriptedNetwork net([](const ScriptedNetwork::Step&, std::vector<float>&) {});
  TranscribeOptions o = english();
  o.temperature.clear();
  EXPECT_THROW(transcribe(net, seconds_of_audio(1), o), WhisperError);
  // Options are built afresh for each case, so a throw can come only from the one setting changed.
  // Here the filter is on but no voice-activity model is given.
  o = english();
  o.vad_filter = true;
  EXPECT_THROW(transcribe(net, seconds_of_audio(1), o), WhisperError);
  o = english();
  // "xx" has no language token in the vocabulary.
  o.language = "xx";
  EXPECT_THROW(transcribe(net, seconds_of_audio(1), o), WhisperError);
  // Nothing to decode is not an error.
  EXPECT_TRUE(transcribe(net, {}, english()).segments.empty());
}

TEST(CompressionRatio, MatchesZlibOnRepetitiveAndPlainText) {
  // Empty text has a defined ratio of 0, so it can never exceed a compression limit.
  EXPECT_EQ(compression_ratio(""), 0.0);
  EXPECT_GT(compression_ratio(REPEATED), 2.4);
  // A short plain sentence comes out below 1 because zlib's header and checksum outweigh what
  // little it saves.
  EXPECT_LT(compression_ratio(" The quick brown fox jumps."), 1.0);
}

}  // namespace
}  // namespace delvanook
