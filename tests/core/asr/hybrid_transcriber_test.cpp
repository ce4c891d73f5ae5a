/*
 * Checks how the hybrid recogniser splits audio by language and picks an engine for each piece,
 * without any model or real speech. Test audio carries its language in the sample values, and a
 * scripted detector reads it back by majority. The two fake engines answer with their name and the
 * number of samples they got, so the joined text and the call logs show exactly which piece went
 * where. Decisions stick between requests to one hybrid, so the order of calls inside a test
 * matters.
 */
#include "core/asr/hybrid_transcriber.h"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace delvanook {
namespace {

// Answers every request with "<name>:<samples>" and records (operation, mode or language, samples).
class EchoRecognizer final : public Recognizer {
 public:
  // The loaded flag is fixed here: load_model reports success but does not change it, so an engine
  // built as unloaded stays that way.
  explicit EchoRecognizer(std::string name, bool loaded = true) : name_(std::move(name)), loaded_(loaded) {}
  struct Call {
    std::string op;
    std::string arg;
    std::size_t samples;
  };
  Status load_model() override { return Status::success(); }
  Status load_fallback_model(const std::string&) override { return Status::success(); }
  TranscriptionResult transcribe(std::span<const float> audio, const std::optional<std::string>& language, Task,
                                 bool, QualityMode, bool) override {
    // The dash stands for an absent language and keeps it apart from an empty string in the log.
    return answer("transcribe", language.value_or("-"), audio.size());
  }
  TranscriptionResult transcribe_with_mode(std::span<const float> audio, LanguageMode mode,
                                           const std::optional<std::vector<std::string>>&, bool, QualityMode) override {
    return answer("mode", std::string(to_string(mode)), audio.size());
  }
  TranscriptionResult transcribe_streaming_with_mode(std::span<const float> audio, LanguageMode mode,
                                                     const std::optional<std::vector<std::string>>&,
                                                     const SegmentCallback&, bool) override {
    return answer("stream", std::string(to_string(mode)), audio.size());
  }
  TranscriptionResult transcribe_with_hints(const std::vector<HintedSegment>&, const SegmentCallback&) override {
    // A hinted request passed on whole would be logged with an empty argument and no samples, so
    // it cannot be mistaken for one that was split and routed hint by hint.
    return answer("hints", "", 0);
  }
  bool is_loaded() const override { return loaded_; }
  bool is_using_gpu() const override { return false; }
  std::string prompt_context() const override { return {}; }
  void set_prompt_context(std::string) override {}

  std::vector<Call> calls;
  double logprob = 0.0;
  // Empty by default, so a "ru" in the hybrid's result must have been filled in by the hybrid and
  // not by the engine.
  std::string language;  // reported detected_language

 private:
  TranscriptionResult answer(std::string op, std::string arg, std::size_t samples) {
    calls.push_back({op, arg, samples});
    TranscriptionResult r;
    r.success = true;
    r.text = name_ + ":" + std::to_string(samples);
    r.avg_logprob = logprob;
    r.detected_language = language;
    return r;
  }
  std::string name_;
  bool loaded_;
};

// Audio whose samples say their language: 0.1 Russian, 0.2 English, 0.3 unsure.
std::vector<float> spoken(const std::vector<std::pair<char, double>>& parts) {
  std::vector<float> a;
  // Lengths become samples at 16 kHz: {'r', 6}, {'e', 4} gives 96000 samples of 0.1 and then 64000
  // of 0.2. Any letter other than 'r' and 'e' produces unsure audio.
  for (const auto& [kind, seconds] : parts)
    a.insert(a.end(), static_cast<std::size_t>(seconds * 16000), kind == 'r' ? 0.1f : kind == 'e' ? 0.2f : 0.3f);
  return a;
}

// The detector captures this Rig by address, so a Rig must stay where it was built. The hybrid is
// declared last and is therefore destroyed first, while the state its detector uses still exists.
struct Rig {
  std::shared_ptr<EchoRecognizer> whisper = std::make_shared<EchoRecognizer>("whisper");
  std::shared_ptr<EchoRecognizer> gigaam = std::make_shared<EchoRecognizer>("gigaam");
  // Gets one entry for each detector call, so its size also tells how many detections ran; an
  // empty optional means no limit on the languages.
  std::vector<std::optional<std::vector<std::string>>> allowed_seen;
  // Read at the time of each detection, so a test can change it between requests.
  double unsure_prob = 0.2;
  std::unique_ptr<HybridTranscriber> hybrid;

  Rig() {
    hybrid = std::make_unique<HybridTranscriber>(
        whisper, gigaam, [this](std::span<const float> audio, const std::optional<std::vector<std::string>>& allowed) {
          allowed_seen.push_back(allowed);
          std::size_t ru = 0, en = 0;
          for (float s : audio) {
            ru += std::fabs(s - 0.1f) < 1e-4f;
            en += std::fabs(s - 0.2f) < 1e-4f;
          }
          // Russian needs more than half of the samples, while English wins with exactly half: 100
          // of each in 200 gives "en". The en > 0 test keeps empty audio from counting as English.
          if (ru * 2 > audio.size()) return std::pair<std::string, double>{"ru", 0.9};
          if (en * 2 >= audio.size() && en > 0) return std::pair<std::string, double>{"en", 0.9};
          return std::pair<std::string, double>{"fr", unsure_prob};
        });
  }
};

TEST(HybridRegions, SlidingWindowsTable) {
  struct Row {
    const char* what;
    std::vector<std::pair<char, double>> audio;
    std::vector<LanguageRegion> regions;
  };
  const std::vector<Row> rows = {
      {"6 s Russian then 4 s English overlap by half a second", {{'r', 6}, {'e', 4}},
       {{0.0, 6.0, "ru"}, {5.5, 10.0, "en"}}},
      {"a lone English window is outvoted", {{'r', 2.2}, {'e', 0.6}, {'r', 7.2}}, {{0.0, 10.0, "ru"}}},
      {"short audio is one region", {{'e', 3.5}}, {{0.0, 3.5, "en"}}},
      {"unsure windows keep the previous window's language", {{'e', 3}, {'u', 3}}, {{0.0, 6.0, "en"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new Rig for each row keeps a decision from one row out of the next.
    Rig rig;
    EXPECT_EQ(rig.hybrid->language_regions(spoken(r.audio)), r.regions);
  }
}

TEST(HybridRouting, StickyDecisionsAndAllowedLanguages) {
  Rig rig;
  // 0.8 s: no detection, the previous decision ("ru" at first).
  EXPECT_EQ(rig.hybrid->route(spoken({{'e', 0.8}})), "ru");
  // No detector call was logged, so "ru" came from the initial state although all the samples are
  // English.
  EXPECT_TRUE(rig.allowed_seen.empty());
  EXPECT_EQ(rig.hybrid->route(spoken({{'e', 1.5}}), LanguageMode::ru_en), "en");
  ASSERT_EQ(rig.allowed_seen.size(), 1u);
  EXPECT_EQ(rig.allowed_seen[0], (std::vector<std::string>{"ru", "en"}));
  // 0.45 is below the single-decision bar: the route stays "en".
  rig.unsure_prob = 0.45;
  // The detector answers "fr" at 0.45 here, and the "en" that stays is the decision made by the
  // previous route call.
  EXPECT_EQ(rig.hybrid->route(spoken({{'u', 1.5}})), "en");
  EXPECT_FALSE(rig.allowed_seen.back().has_value());
  // ... but a sliding window takes it ("fr" counts as English).
  EXPECT_EQ(rig.hybrid->language_regions(spoken({{'r', 3}, {'u', 3}})).size(), 2u);
}

TEST(HybridTranscriber, RussianThenEnglishGoesPieceByPiece) {
  Rig rig;
  // Only Whisper gets a non-zero value, so the check below tells how the pieces are combined: the
  // result is -0.3, where a plain mean of 0 and -0.3 would be -0.15.
  rig.whisper->logprob = -0.3;
  const auto r = rig.hybrid->transcribe_with_mode(spoken({{'r', 6}, {'e', 4}}), LanguageMode::auto_detect);
  ASSERT_EQ(rig.gigaam->calls.size(), 1u);
  EXPECT_EQ(rig.gigaam->calls[0].arg, "ru");
  EXPECT_EQ(rig.gigaam->calls[0].samples, 96000u);
  ASSERT_EQ(rig.whisper->calls.size(), 1u);
  EXPECT_EQ(rig.whisper->calls[0].arg, "en");
  // The English piece starts at 5.5 s, so it holds 4.5 s * 16000 = 72000 samples, the first 8000
  // of them Russian. The two pieces together are longer than the 160000 samples of the take.
  EXPECT_EQ(rig.whisper->calls[0].samples, 72000u);
  EXPECT_EQ(r.text, "gigaam:96000 whisper:72000");
  EXPECT_EQ(r.detected_language, "ru");
  EXPECT_EQ(r.language_probability, 1.0);
  EXPECT_DOUBLE_EQ(r.avg_logprob, -0.3);
  // The remembered language is that of the last piece, while the result above reports "ru".
  EXPECT_EQ(rig.hybrid->last_language(), "en");
}

TEST(HybridTranscriber, OutvotedWindowLeavesOneRussianRegionForGigaam) {
  Rig rig;
  const auto r = rig.hybrid->transcribe_with_mode(spoken({{'r', 2.2}, {'e', 0.6}, {'r', 7.2}}), LanguageMode::auto_detect);
  ASSERT_EQ(rig.gigaam->calls.size(), 1u);
  // All 10 s arrive in one call, including the 9600 English samples in the middle.
  EXPECT_EQ(rig.gigaam->calls[0].samples, 160000u);
  EXPECT_TRUE(rig.whisper->calls.empty());
  EXPECT_EQ(r.detected_language, "ru");
  EXPECT_EQ(r.language_probability, 1.0);
}

TEST(HybridTranscriber, EnglishOnlyNeverReachesGigaam) {
  Rig rig;
  for (QualityMode q : {QualityMode::balanced, QualityMode::cpu_fast}) {
    const auto r = rig.hybrid->transcribe_with_mode(spoken({{'e', 10}}), LanguageMode::ru_en, {}, false, q);
    EXPECT_EQ(r.text, "whisper:160000");
  }
  rig.hybrid->transcribe_streaming_with_mode(spoken({{'e', 2}}), LanguageMode::auto_detect);
  rig.hybrid->transcribe(spoken({{'e', 2}}));
  // The second hint pairs Russian samples with "en": the explicit hint decides, not the sound, so
  // GigaAM stays unused.
  rig.hybrid->transcribe_with_hints({{spoken({{'e', 2}}), "auto"}, {spoken({{'r', 2}}), "en"}});
  EXPECT_TRUE(rig.gigaam->calls.empty());
  // Two calls from the loop, one streaming, one plain and one for each hint make six, logged in
  // that order.
  ASSERT_EQ(rig.whisper->calls.size(), 6u);
  EXPECT_EQ(rig.whisper->calls[0].arg, "en");    // final recognition, "ru+en" -> English
  EXPECT_EQ(rig.whisper->calls[1].arg, "en");    // a streaming chunk, one decision
  EXPECT_EQ(rig.whisper->calls[2].arg, "auto");  // streaming keeps the caller's mode
  EXPECT_EQ(rig.whisper->calls[3].arg, "-");     // transcribe passes the caller's (absent) language
  EXPECT_EQ(rig.whisper->calls[4].arg, "en");  // the "auto" hint, routed
  EXPECT_EQ(rig.whisper->calls[5].arg, "en");  // the "en" hint
}

TEST(HybridTranscriber, GigaamResultsCarryRussianThroughModeOperations) {
  Rig rig;
  // The samples are English, but the fixed Russian mode sends them to GigaAM all the same.
  const auto ru = rig.hybrid->transcribe_with_mode(spoken({{'e', 2}}), LanguageMode::ru);
  EXPECT_EQ(ru.detected_language, "ru");
  EXPECT_EQ(ru.language_probability, 1.0);
  const auto streamed = rig.hybrid->transcribe_streaming_with_mode(spoken({{'r', 2}}), LanguageMode::auto_detect);
  EXPECT_EQ(streamed.text, "gigaam:32000");
  EXPECT_EQ(streamed.detected_language, "ru");
  // transcribe passes GigaAM's result on unchanged.
  const auto plain = rig.hybrid->transcribe(spoken({{'r', 2}}), std::string("ru"));
  EXPECT_EQ(plain.text, "gigaam:32000");
  EXPECT_EQ(plain.detected_language, "");
  // Translation always goes to Whisper.
  rig.hybrid->transcribe_with_mode(spoken({{'r', 2}}), LanguageMode::translate);
  EXPECT_EQ(rig.whisper->calls.back().arg, "ru-en");
  rig.hybrid->transcribe(spoken({{'r', 2}}), std::string("ru"), Task::translate);
  EXPECT_EQ(rig.whisper->calls.back().op, "transcribe");
  // The Russian mode, the streaming and the plain request make three; the two translations added
  // none.
  EXPECT_EQ(rig.gigaam->calls.size(), 3u);
}

TEST(HybridTranscriber, NeedsBothRecognisersLoaded) {
  auto loaded = std::make_shared<EchoRecognizer>("x");
  auto unloaded = std::make_shared<EchoRecognizer>("y", false);
  try {
    // The first argument takes the Whisper role, and the message names that role, not the name
    // given to the engine. FAIL is reached only if the constructor does not throw.
    HybridTranscriber h(unloaded, loaded);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "HybridTranscriber: whisper not loaded");
  }
  try {
    HybridTranscriber h(loaded, unloaded);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "HybridTranscriber: gigaam not loaded");
  }
  // One object may fill both roles, since the constructor accepts any two loaded recognisers.
  HybridTranscriber h(loaded, loaded);
  EXPECT_EQ(h.model_size(), "hybrid(whisper+gigaam)");
  EXPECT_TRUE(h.is_loaded());
}

}  // namespace
}  // namespace delvanook
