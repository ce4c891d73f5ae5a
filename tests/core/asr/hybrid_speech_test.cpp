// The hybrid recogniser over the two committed stand-ins (the small Whisper model, which
// detects English and Russian, and the GigaAM-format Russian model) on espeak-ng speech.
#include "core/asr/hybrid_transcriber.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/text.h"
#include "core/asr/gigaam_transcriber.h"
#include "core/asr/transcriber.h"
#include "support/error_rates.h"
#include "support/speech_synth.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

// `seconds` of speech: the sentences one after another (again from the first when they run
// out) with short pauses, cut to length.
std::vector<float> speech(const std::vector<std::string>& sentences, const char* voice, double seconds) {
  std::vector<float> out;
  // The length is checked before each sentence, so the last one runs past the target and the
  // resize below cuts it, possibly inside a word. The modulo starts the list again, so the list
  // must not be empty when a positive length is asked for.
  for (std::size_t i = 0; out.size() < static_cast<std::size_t>(seconds * 16000); ++i) {
    auto part = test::speak(sentences[i % sentences.size()], voice, 165, 50);
    // Each sentence is trimmed to its audible part, so the gap between sentences is set by the
    // 2400 samples of silence added here, 0.15 s at 16 kHz, and not by the synthesiser.
    const auto [b, e] = test::audible_span(part);
    out.insert(out.end(), part.begin() + static_cast<std::ptrdiff_t>(b), part.begin() + static_cast<std::ptrdiff_t>(e));
    test::append_silence(out, 2400);
  }
  out.resize(static_cast<std::size_t>(seconds * 16000), 0.0f);
  return out;
}

// Forwards to a recogniser and counts the recognition calls that reach it.
class Counting final : public Recognizer {
 public:
  explicit Counting(std::shared_ptr<Recognizer> inner) : inner_(std::move(inner)) {}
  Status load_model() override { return inner_->load_model(); }
  Status load_fallback_model(const std::string& s) override { return inner_->load_fallback_model(s); }
  TranscriptionResult transcribe(std::span<const float> a, const std::optional<std::string>& l, Task t, bool v,
                                 QualityMode q, bool m) override {
    // Counted before forwarding, so a call that fails or throws still counts. Loading and state
    // queries leave the counter alone, which lets a test read zero as no recognition request at
    // all.
    ++calls;
    return inner_->transcribe(a, l, t, v, q, m);
  }
  TranscriptionResult transcribe_with_mode(std::span<const float> a, LanguageMode m,
                                           const std::optional<std::vector<std::string>>& c, bool v,
                                           QualityMode q) override {
    ++calls;
    return inner_->transcribe_with_mode(a, m, c, v, q);
  }
  TranscriptionResult transcribe_streaming_with_mode(std::span<const float> a, LanguageMode m,
                                                     const std::optional<std::vector<std::string>>& c,
                                                     const SegmentCallback& cb, bool v) override {
    ++calls;
    return inner_->transcribe_streaming_with_mode(a, m, c, cb, v);
  }
  TranscriptionResult transcribe_with_hints(const std::vector<HintedSegment>& s, const SegmentCallback& cb) override {
    ++calls;
    return inner_->transcribe_with_hints(s, cb);
  }
  bool is_loaded() const override { return inner_->is_loaded(); }
  bool is_using_gpu() const override { return inner_->is_using_gpu(); }
  // The wrapper keeps no prompt context: a value set on it is dropped and does not reach the inner
  // recogniser.
  std::string prompt_context() const override { return {}; }
  void set_prompt_context(std::string) override {}
  int calls = 0;

 private:
  std::shared_ptr<Recognizer> inner_;
};

// Loads both models anew for each test and gives the hybrid Whisper directly but GigaAM behind the
// counter, so a test can tell whether a request reached GigaAM. The fixture shares the counter
// with the hybrid and can read it after the calls.
class HybridSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox are needed";
    TranscriberOptions w;
    w.model_size = (fs::path(DELVANOOK_TEST_DATA_DIR) / "speech_model" / "tiny-int8").string();
    w.device = Device::cpu;
    whisper = std::make_shared<Transcriber>(w);
    // Loading has to come before the hybrid is built, because its constructor throws when a
    // recogniser is not loaded. A failed assertion leaves SetUp, and the test body does not run.
    ASSERT_TRUE(whisper->load_model().ok());
    GigaamTranscriberOptions g;
    g.model_size = "v3-e2e-rnnt";
    g.model_path = fs::path(DELVANOOK_TEST_DATA_DIR) / "gigaam_model" / "v3";
    gigaam = std::make_shared<GigaamTranscriber>(g);
    ASSERT_TRUE(gigaam->load_model().ok());
    counted = std::make_shared<Counting>(gigaam);
    hybrid = std::make_unique<HybridTranscriber>(whisper, counted);
  }
  std::shared_ptr<Transcriber> whisper;
  std::shared_ptr<GigaamTranscriber> gigaam;
  std::shared_ptr<Counting> counted;
  std::unique_ptr<HybridTranscriber> hybrid;
};

TEST_F(HybridSpeech, RussianThenEnglishIsRecognisedRegionByRegion) {
  const std::string ru = "проверь сервер сейчас собери докер потом у нас двадцать тестов";
  const std::string en = "push the commit to github tomorrow";
  auto audio = speech({"проверь сервер сейчас", "собери докер потом", "у нас двадцать тестов"}, "ru", 6.0);
  const auto english = speech({en}, "en-us", 4.0);
  audio.insert(audio.end(), english.begin(), english.end());

  const auto regions = hybrid->language_regions(audio);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].bucket, "ru");
  EXPECT_EQ(regions[1].bucket, "en");
  // The 6 s and 4 s parts make 96000 + 64000 samples, so the outer edges must be exactly 0 and 10
  // s. Only the inner border depends on what the model hears.
  EXPECT_EQ(regions[0].start, 0.0);
  EXPECT_EQ(regions[1].end, 10.0);
  // The regions overlap by half a second around the change, near the 6 s mark.
  EXPECT_DOUBLE_EQ(regions[0].end - regions[1].start, 0.5);
  EXPECT_NEAR(regions[1].start, 5.5, 1.0);

  const auto result = hybrid->transcribe_with_mode(audio, LanguageMode::auto_detect);
  ASSERT_TRUE(result.success);
  // The take as a whole reports "ru" with full probability even though its second region is
  // English.
  EXPECT_EQ(result.detected_language, "ru");
  EXPECT_EQ(result.language_probability, 1.0);
  RecordProperty("text", result.text);
  // Russian first (from GigaAM), then the English words (from Whisper).
  const auto latin = result.text.find_first_of("abcdefghijklmnopqrstuvwxyz");
  // Without a Latin letter the substr from this position would throw std::out_of_range, so the
  // test stops here and shows the text.
  ASSERT_NE(latin, std::string::npos) << result.text;
  // Each piece starts with its first sentences (the small Whisper model rambles on at the end
  // of its piece, which begins half a second inside the Russian).
  auto first_words = [](const std::string& text, std::size_t n) {
    std::string out;
    std::size_t count = 0;
    for (const auto& w : text::split_ascii_whitespace(text)) {
      // The old value of count is compared, so n = 6 lets six words through and stops at the
      // seventh; a shorter text comes back with all its words.
      if (count++ == n) break;
      out += (out.empty() ? "" : " ") + std::string(w);
    }
    return out;
  };
  EXPECT_LE(test::char_error_rate(ru, first_words(result.text.substr(0, latin), 9)), 0.25) << result.text;
  EXPECT_LE(test::char_error_rate(en, first_words(result.text.substr(latin), 6)), 0.35) << result.text;
}

TEST_F(HybridSpeech, EnglishTakeIsLeftToWhisper) {
  const auto audio = speech({"push the commit to github tomorrow", "check the kernel now"}, "en-us", 6.0);
  const auto regions = hybrid->language_regions(audio);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].bucket, "en");
  const auto result = hybrid->transcribe_with_mode(audio, LanguageMode::auto_detect);
  EXPECT_TRUE(result.success);
  // The same audio also takes the fast and the streaming paths, because the choice of recogniser
  // must hold there too. Their texts are ignored; only the count below matters.
  hybrid->transcribe_with_mode(audio, LanguageMode::ru_en, {}, false, QualityMode::cpu_fast);
  hybrid->transcribe_streaming_with_mode(audio, LanguageMode::auto_detect);
  EXPECT_EQ(counted->calls, 0);
  EXPECT_EQ(hybrid->last_language(), "en");
}

}  // namespace
}  // namespace delvanook
