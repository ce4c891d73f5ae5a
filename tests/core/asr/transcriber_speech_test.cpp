// The Whisper transcriber on real speech: the small trained model in
// tests/data/speech_model hears held-out espeak-ng sentences through the
// language modes, word timings and the voice-activity filter, exactly as the
// application calls them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/asr/transcriber.h"
#include "core/asr/whisper_engine.h"
#include "support/error_rates.h"
#include "support/heldout_speech.h"
#include "support/speech_synth.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

fs::path data_dir() { return fs::path(DELVANOOK_TEST_DATA_DIR) / "speech_model"; }
fs::path model_dir() { return data_dir() / "tiny-int8"; }
fs::path silero_model() { return fs::path(DELVANOOK_THIRD_PARTY_DIR) / "models" / "silero" / "silero_vad_v5.onnx"; }

// What the committed model reaches here (printed by the tests), with room for
// the spread of a few clips: see tests/data/speech_model/README.md. It reaches
// about 0.16 in "en", 0.16 in "ru" and 0.15 in "auto"; an engine that garbles
// features, prompts or the window padding lands far above.
constexpr double MODE_CER_MAX = 0.35;
constexpr double AUTO_LANGUAGE_ACCURACY_MIN = 0.9;
// No head of the committed model follows the audio closely (see
// tools/speech_model/README.md), so its word times reach about 0.9 s outside
// the spoken words; this bound only catches times that leave the words
// altogether (wrong units, offsets or window mapping).
constexpr double WORD_TIME_ERROR_MAX_S = 1.3;
constexpr double VAD_TEXT_CER_MAX = 0.15;
// The model's own segment times err by about 0.35 s on average and up to 0.6 s
// on these clips; a time mapped back wrongly is off by the removed silence
// (seconds).
constexpr double VAD_TIME_SLACK_S = 0.7;

// Clips per language for the language-mode checks.
constexpr std::size_t CLIPS_PER_LANGUAGE = 12;

class TranscriberOnSpeech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(model_dir() / "model.bin") || !fs::exists(silero_model()) || !test::speech_tools_available())
      return;
    TranscriberOptions o;
    o.model_size = model_dir().string();
    o.device = Device::cpu;
    o.logical_processors = 2;
    o.engine_factory = whisper_engine_factory([] { return silero_speech_probabilities(silero_model()); });
    transcriber_ = std::make_unique<Transcriber>(o);
    const Status loaded = transcriber_->load_model();
    if (!loaded.ok()) {
      load_error_ = loaded.message();
      transcriber_.reset();
    }
  }
  static void TearDownTestSuite() { transcriber_.reset(); }
  void SetUp() override {
    if (!load_error_.empty())
      FAIL() << load_error_;
    if (!transcriber_)
      GTEST_SKIP() << "needs the trained model, the Silero model in third_party/, espeak-ng and sox";
  }

  // The first `count` held-out clips of training voices in `kind` ("en" or "ru").
  static std::vector<test::HeldoutItem> clips(const std::string& kind, std::size_t count) {
    std::vector<test::HeldoutItem> out;
    for (const auto& item : test::read_heldout(data_dir() / "heldout.tsv"))
      if (item.set == "seen" && item.kind == kind && out.size() < count)
        out.push_back(item);
    return out;
  }

  static test::HeldoutItem clip(const std::string& id) {
    for (const auto& item : test::read_heldout(data_dir() / "heldout.tsv"))
      if (item.id == id)
        return item;
    throw std::runtime_error("no held-out clip " + id);
  }

  static std::unique_ptr<Transcriber> transcriber_;
  static std::string load_error_;
};
std::unique_ptr<Transcriber> TranscriberOnSpeech::transcriber_;
std::string TranscriberOnSpeech::load_error_;

// Character edits over the clips per reference character.
struct ErrorCount {
  double edits = 0.0;
  double total = 0.0;
  void add(const std::string& reference, const std::string& hypothesis) {
    const auto r = test::plain_text(reference);
    edits += static_cast<double>(test::edit_distance(r, test::plain_text(hypothesis)));
    total += static_cast<double>(r.size());
  }
  double rate() const { return total > 0 ? edits / total : 1.0; }
};

// Each mode as the application calls it: "en" and "ru" with their prompts, and
// "auto", which detects the language of English and Russian sentences alike.
TEST_F(TranscriberOnSpeech, HeldOutSentencesComeOutRightInEveryLanguageMode) {
  struct Mode {
    const char* language_mode;
    std::vector<const char*> kinds;
  };
  const Mode modes[] = {{"en", {"en"}}, {"ru", {"ru"}}, {"auto", {"en", "ru"}}};
  for (const auto& mode : modes) {
    ErrorCount errors;
    int language_right = 0;
    int decodes = 0;
    for (const char* kind : mode.kinds) {
      for (const auto& item : clips(kind, CLIPS_PER_LANGUAGE)) {
        const auto audio = test::synthesize(item);
        const auto r = transcriber_->transcribe_with_mode(audio, parse_language_mode(mode.language_mode).value());
        ASSERT_TRUE(r.success) << mode.language_mode << " " << item.id << ": " << r.error_message;
        errors.add(item.text, r.text);
        language_right += r.detected_language == item.lang;
        ++decodes;
        std::printf("[%s] %s: \"%s\" -> \"%s\" (%s)\n", mode.language_mode, item.id.c_str(), item.text.c_str(),
                    r.text.c_str(), r.detected_language.c_str());
      }
    }
    std::printf("[%s] CER %.3f, language right %d of %d\n", mode.language_mode, errors.rate(), language_right,
                decodes);
    EXPECT_LE(errors.rate(), MODE_CER_MAX) << mode.language_mode;
    if (std::string(mode.language_mode) == "auto")
      EXPECT_GE(static_cast<double>(language_right) / decodes, AUTO_LANGUAGE_ACCURACY_MIN);
    else
      EXPECT_EQ(language_right, decodes) << "a fixed mode reports its own language";
  }
}

// Word-by-word recording: every word spoken on its own and joined with short
// pauses, so that each word's true span is known.
struct SpokenWords {
  std::vector<float> audio;
  std::vector<std::string> words;
  std::vector<std::pair<double, double>> spans;  // seconds
};

SpokenWords speak_words(const test::HeldoutItem& item) {
  SpokenWords out;
  out.audio.assign(8000, 0.0f);
  std::istringstream in(item.text);
  std::string word;
  while (in >> word) {
    const auto speech = test::speak(word, item.voice, item.speed, item.pitch);
    const auto [begin, end] = test::audible_span(speech, 0.005f);
    const double start = static_cast<double>(out.audio.size()) / 16000.0;
    out.audio.insert(out.audio.end(), speech.begin() + static_cast<std::ptrdiff_t>(begin),
                     speech.begin() + static_cast<std::ptrdiff_t>(end));
    out.words.push_back(word);
    out.spans.emplace_back(start, static_cast<double>(out.audio.size()) / 16000.0);
    test::append_silence(out.audio, 0.12 * 16000);
  }
  test::append_silence(out.audio, 8000);
  return out;
}

// Pairs (reference index, hypothesis index) of a minimal word alignment
// (matches and substitutions).
std::vector<std::pair<std::size_t, std::size_t>> align(const std::vector<std::u32string>& ref,
                                                       const std::vector<std::u32string>& hyp) {
  const std::size_t n = ref.size(), m = hyp.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = n, j = m; i > 0 && j > 0;) {
    if (d[i][j] == d[i - 1][j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)) {
      pairs.emplace_back(--i, --j);
    } else if (d[i][j] == d[i - 1][j] + 1) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

TEST_F(TranscriberOnSpeech, WordTimesFallInsideTheSpokenWords) {
  double outside_sum = 0.0;
  int timed = 0;
  int reference_words = 0;
  for (const char* kind : {"en", "ru"}) {
    for (const auto& item : clips(kind, 4)) {
      const auto spoken = speak_words(item);
      const auto timings = transcriber_->transcribe_with_word_timestamps(spoken.audio, item.lang);
      ASSERT_TRUE(timings.has_value());
      std::vector<std::u32string> ref, hyp;
      for (const auto& w : spoken.words) ref.push_back(test::plain_text(w));
      std::vector<const WordTiming*> hyp_timing;
      for (const auto& t : *timings) {
        const auto w = test::plain_text(t.word);
        if (w.empty()) continue;
        hyp.push_back(w);
        hyp_timing.push_back(&t);
      }
      reference_words += static_cast<int>(ref.size());
      for (const auto& [i, j] : align(ref, hyp)) {
        const auto [s, e] = spoken.spans[i];
        const WordTiming& t = *hyp_timing[j];
        EXPECT_LE(t.start, t.end);
        EXPECT_GE(t.start, 0.0);
        EXPECT_LE(t.end, static_cast<double>(spoken.audio.size()) / 16000.0 + 0.02);
        // How far the word's time reaches outside the spoken word.
        const double outside = std::max(0.0, s - t.start) + std::max(0.0, t.end - e);
        outside_sum += outside;
        ++timed;
        std::printf("%s %-12s spoken %.2f-%.2f, timed %.2f-%.2f\n", item.id.c_str(), spoken.words[i].c_str(), s, e,
                    t.start, t.end);
      }
    }
  }
  ASSERT_GT(timed, reference_words / 2) << "too few words recognised to judge their times";
  const double mean = outside_sum / timed;
  std::printf("mean time outside the spoken word: %.3f s over %d words\n", mean, timed);
  EXPECT_LE(mean, WORD_TIME_ERROR_MAX_S);
}

TEST_F(TranscriberOnSpeech, VoiceActivityFilterKeepsTheTextAndMapsTimesBack) {
  auto engine = whisper_engine_factory([] { return silero_speech_probabilities(silero_model()); })(
      {model_dir().string(), Device::cpu, ComputeType::int8, 2, true});
  // Pairs of sentences short enough for the speech the filter keeps to fit one window.
  const std::pair<const char*, const char*> pairs[] = {{"seen-ru-041", "seen-ru-042"}};
  for (const auto& [a, b] : pairs) {
    const std::vector<test::HeldoutItem> items{clip(a), clip(b)};
    const std::string kind = items[0].lang;
    const auto first = test::speak(items[0].text, items[0].voice, items[0].speed, items[0].pitch);
    const auto second = test::speak(items[1].text, items[1].voice, items[1].speed, items[1].pitch);
    // Both sentences with a short pause (about what the filter leaves between
    // them), then the same sentences in a recording with long silences.
    DecodingOptions plain;
    plain.language = items[0].lang;
    plain.beam_size = 5;
    plain.condition_on_previous_text = false;
    std::vector<float> compact(first);
    test::append_silence(compact, 0.4 * 16000);
    compact.insert(compact.end(), second.begin(), second.end());
    std::string expected;
    for (const auto& s : engine->transcribe(compact, plain).segments) expected += s.text;

    std::vector<float> recording(2 * 16000, 0.0f);
    const double first_start = 2.0 + static_cast<double>(test::audible_span(first).first) / 16000.0;
    recording.insert(recording.end(), first.begin(), first.end());
    const double gap_start = static_cast<double>(recording.size()) / 16000.0;
    test::append_silence(recording, 6 * 16000);
    const double gap_end = static_cast<double>(recording.size()) / 16000.0;
    const double second_end = gap_end + static_cast<double>(test::audible_span(second).second) / 16000.0;
    recording.insert(recording.end(), second.begin(), second.end());
    test::append_silence(recording, 3 * 16000);

    DecodingOptions filtered = plain;
    filtered.vad_filter = true;
    filtered.vad_min_silence_duration_ms = 500;
    filtered.vad_speech_pad_ms = 200;
    const auto out = engine->transcribe(recording, filtered);
    ASSERT_FALSE(out.segments.empty()) << kind;
    std::string text;
    for (const auto& s : out.segments) {
      text += s.text;
      std::printf("[%s] %.2f-%.2f%s\n", kind.c_str(), s.start, s.end, s.text.c_str());
      EXPECT_LE(s.start, s.end);
      // Nothing is placed in the long silences.
      EXPECT_GE(s.start, first_start - VAD_TIME_SLACK_S) << s.text;
      EXPECT_LE(s.end, second_end + VAD_TIME_SLACK_S) << s.text;
      EXPECT_FALSE(s.start > gap_start + VAD_TIME_SLACK_S && s.end < gap_end - VAD_TIME_SLACK_S) << s.text;
    }
    EXPECT_NEAR(out.segments.front().start, first_start, VAD_TIME_SLACK_S);
    EXPECT_GT(out.segments.back().end, gap_end) << "the last words come from the second sentence";
    const double cer = test::char_error_rate(expected, text);
    std::printf("[%s] without silences \"%s\", filtered \"%s\", CER %.3f\n", kind.c_str(), expected.c_str(), text.c_str(), cer);
    EXPECT_LE(cer, VAD_TEXT_CER_MAX) << kind;
    EXPECT_NEAR(out.info.duration, static_cast<double>(recording.size()) / 16000.0, 0.01);
    EXPECT_LT(out.info.duration_after_vad, out.info.duration - 8.0) << "the silences were removed";
  }
}

}  // namespace
}  // namespace delvanook
