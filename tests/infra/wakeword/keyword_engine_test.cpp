/*
 * Runs the keyword engine on real ONNX models and checks names, window lengths, scores and
 * streaming behaviour. Speech made by a synthesizer goes through the same adaptive gain the
 * listener uses and then into the engine in chunks of 1280 samples, and the highest score decides.
 * The engine keeps state between chunks, so a recording has to start with a reset, and comparing
 * two ways of feeding takes two engines. Tests skip themselves when the models or the speech tools
 * are not installed. The second half checks the project's own word models, first against stored
 * outputs and then on synthetic voices.
 */
#include "infra/wakeword/keyword_engine.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/onnx/onnx_session.h"
#include "infra/wakeword/wakeword_signal.h"
#include "support/speech_synth.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

const fs::path KEYWORD_DIR = fs::path(DELVANOOK_THIRD_PARTY_DIR) / "models" / "keyword";

class KeywordEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One file stands for the whole model folder: if it is absent, each test of this fixture is
    // skipped rather than failed.
    if (!fs::exists(KEYWORD_DIR / "hey_jarvis_v0.1.onnx")) GTEST_SKIP() << "keyword models not fetched";
  }
  // Classifiers are given by file name within the model folder. The mel spectrogram and embedding
  // models are shared by all of them, so one engine can score several words.
  static std::unique_ptr<KeywordEngine> make(const std::vector<std::string>& classifiers) {
    std::vector<fs::path> paths;
    for (const auto& c : classifiers) paths.push_back(KEYWORD_DIR / c);
    return std::make_unique<KeywordEngine>(KEYWORD_DIR / "melspectrogram.onnx", KEYWORD_DIR / "embedding_model.onnx",
                                           paths);
  }
};

// Highest score of `word` over a recording fed in 1280-sample chunks at the listener's level.
double max_score(KeywordEngine& engine, std::vector<float> speech, const std::string& word) {
  // One second of silence at 16 kHz goes before and after the word. The score follows the audio
  // with a delay, so the trailing second gives it time to peak.
  std::vector<float> audio(16000, 0.0f);
  audio.insert(audio.end(), speech.begin(), speech.end());
  audio.insert(audio.end(), 16000, 0.0f);
  // The gain is new and the engine is reset for each recording, so a score does not depend on what
  // was played before.
  AdaptiveGain gain(15.0);
  engine.reset();
  double best = 0.0;
  // An incomplete last chunk is left out. It can only hold part of the trailing silence, so no
  // speech is lost.
  for (std::size_t i = 0; i + 1280 <= audio.size(); i += 1280) {
    const auto chunk = gain.convert(std::span<const float>(audio.data() + i, 1280));
    // The word must be the name of a loaded model; at() throws for an unknown one.
    best = std::max(best, engine.predict(chunk).at(word));
  }
  return best;
}

TEST_F(KeywordEngineTest, ReadsNamesAndWindowsFromTheModels) {
  auto engine = make({"hey_jarvis_v0.1.onnx", "weather_v0.1.onnx"});
  // A model's name is its file name without the extension, and the scores are looked up under it.
  EXPECT_EQ(engine->model_names(), (std::vector<std::string>{"hey_jarvis_v0.1", "weather_v0.1"}));
  // The window length comes from each model. The two differ, 16 and 22, so one engine has to serve
  // classifiers with unequal windows.
  EXPECT_EQ(engine->window_lengths(), (std::map<std::string, int>{{"hey_jarvis_v0.1", 16}, {"weather_v0.1", 22}}));
  const std::vector<std::int16_t> silence(1280, 0);
  const auto scores = engine->predict(silence);
  ASSERT_EQ(scores.size(), 2u);
  for (const auto& [name, s] : scores) EXPECT_TRUE(s >= 0.0 && s <= 1.0) << name;
}

TEST_F(KeywordEngineTest, RejectsWhatIsNotAKeywordClassifier) {
  // An empty string means the file can be used as a keyword classifier; otherwise the string holds
  // the problem.
  EXPECT_EQ(KeywordEngine::keyword_classifier_problem(KEYWORD_DIR / "hey_jarvis_v0.1.onnx"), "");
  EXPECT_NE(KeywordEngine::keyword_classifier_problem(KEYWORD_DIR / "silero_vad.onnx"), "");
  EXPECT_NE(KeywordEngine::keyword_classifier_problem(KEYWORD_DIR / "timer_v0.1.onnx"), "") << "7 classes";
  // The constructor refuses such a file too, so a caller with a mixed folder has to filter it
  // first.
  EXPECT_THROW(make({"silero_vad.onnx"}), std::runtime_error);
}

TEST_F(KeywordEngineTest, HeyJarvisScoresHighAndOtherSpeechNearZero) {
  if (!test::speech_tools_available()) GTEST_SKIP() << "espeak-ng or sox missing";
  auto engine = make({"hey_jarvis_v0.1.onnx"});
  for (const auto& [voice, speed] : std::vector<std::pair<std::string, int>>{{"en-us", 160}, {"en-gb", 140}, {"en-us+f2", 175}}) {
    SCOPED_TRACE(voice);
    // The limits lie far apart, at least 0.9 for the phrase and below 0.05 for other speech, so
    // small differences between synthesized voices do not upset the test.
    EXPECT_GE(max_score(*engine, test::speak("hey jarvis", voice, speed), "hey_jarvis_v0.1"), 0.9);
  }
  for (const char* text : {"the weather is nice today and we go out", "please open the window"})
    EXPECT_LT(max_score(*engine, test::speak(text, "en-us"), "hey_jarvis_v0.1"), 0.05) << text;
}

TEST_F(KeywordEngineTest, ResetMakesScoringRepeatable) {
  if (!test::speech_tools_available()) GTEST_SKIP() << "espeak-ng or sox missing";
  auto engine = make({"hey_jarvis_v0.1.onnx"});
  const auto speech = test::speak("hey jarvis", "en-us");
  const double first = max_score(*engine, speech, "hey_jarvis_v0.1");
  // The scores must be exactly equal, not just close: anything left over from the first pass would
  // change the second.
  EXPECT_DOUBLE_EQ(max_score(*engine, speech, "hey_jarvis_v0.1"), first);
}

TEST_F(KeywordEngineTest, ChunksOfAnySizeStreamLikeWholeChunks) {
  // Each engine holds the state of its own stream, so the two ways of cutting the audio need one
  // engine each.
  auto a = make({"hey_jarvis_v0.1.onnx"});
  auto b = make({"hey_jarvis_v0.1.onnx"});
  std::vector<std::int16_t> audio(1280 * 6);
  // A fixed formula gives noise-like samples from -2000 to 2000 that are the same on each run: i =
  // 0 gives -2000, and i = 1 gives 3918 - 2000 = 1918. The subtraction is unsigned and wraps for
  // small remainders; the cast to int16 turns the result back into the negative value.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::int16_t>((i * 7919) % 4001 - 2000);
  std::vector<float> whole, split;
  for (std::size_t i = 0; i < audio.size(); i += 1280)
    whole = a->push_features(std::span<const std::int16_t>(audio.data() + i, 1280), 16);
  // Half chunks make the engine hold 640 samples until the next call completes the 1280. Only the
  // features after the last call are compared, when both engines have received the same 7680
  // samples.
  for (std::size_t i = 0; i < audio.size(); i += 640)
    split = b->push_features(std::span<const std::int16_t>(audio.data() + i, 640), 16);
  EXPECT_EQ(whole, split);
}

TEST_F(KeywordEngineTest, ConcurrentCallersDoNotCorruptTheStream) {
  // The listener's audio thread and the stop watcher may both reach the engine.
  auto engine = make({"hey_jarvis_v0.1.onnx"});
  std::vector<std::int16_t> noise(1280);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::int16_t>((i * 104729) % 2001 - 1000);
  // Both threads predict and reset on one engine, with resets at i = 0, 7 and 14. The order
  // between threads is open, so only the number of scores is checked, not their values. A failed
  // ASSERT leaves the lambda and ends that thread's loop.
  auto work = [&] {
    for (int i = 0; i < 20; ++i) {
      const auto scores = engine->predict(noise);
      ASSERT_EQ(scores.size(), 1u);
      if (i % 7 == 0) engine->reset();
    }
  };
  std::thread t1(work), t2(work);
  // Both threads use the engine and the noise by reference, so they must finish before the test
  // returns.
  t1.join();
  t2.join();
}

}  // namespace
}  // namespace delvanook

namespace delvanook {
namespace {

const fs::path WORDS_DIR = fs::path(DELVANOOK_SOURCE_DIR) / "data" / "wakeword";
const fs::path GOLDEN_DIR = fs::path(DELVANOOK_TEST_DATA_DIR) / "wakeword";

// Reads raw floats in the machine's own byte order. A missing file gives an empty vector and an
// incomplete last value is dropped, so callers check the size.
std::vector<float> read_floats(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> out;
  float x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) out.push_back(x);
  return out;
}

TEST_F(KeywordEngineTest, TrainedWordsMatchTheirExportGoldens) {
  for (const char* word : {"zapis", "stop"}) {
    SCOPED_TRACE(word);
    // The classifier is run directly on stored features, without the audio steps in front of it,
    // so a mismatch points to the model file or its execution.
    onnx::OnnxSession session(WORDS_DIR / (std::string(word) + ".onnx"));
    EXPECT_EQ(KeywordEngine::keyword_classifier_problem(session.path()), "");
    auto input = read_floats(GOLDEN_DIR / (std::string(word) + "_golden_in.f32"));
    const auto expected = read_floats(GOLDEN_DIR / (std::string(word) + "_golden_out.f32"));
    // One window is 16 frames of 96 values, 1536 floats, which has to match the shape {1, 16, 96}
    // passed below.
    ASSERT_EQ(input.size(), 16u * 96u);
    ASSERT_EQ(expected.size(), 1u);
    std::vector<Ort::Value> in;
    in.push_back(onnx::tensor_view(input.data(), input.size(), {1, 16, 96}));
    auto out = session.run(session.input_names(), in, {session.outputs()[0].name});
    // The tolerance leaves room for small floating-point differences between the export and this
    // run.
    EXPECT_NEAR(out[0].GetTensorData<float>()[0], expected[0], 1e-4);
  }
}

TEST_F(KeywordEngineTest, TrainedWordsTellStartFromStopInUnheardVoices) {
  if (!test::speech_tools_available()) GTEST_SKIP() << "espeak-ng or sox missing";
  // Both words sit in one engine, so each recording can be scored for the word it contains and for
  // the other one.
  KeywordEngine engine(KEYWORD_DIR / "melspectrogram.onnx", KEYWORD_DIR / "embedding_model.onnx",
                       {WORDS_DIR / "stop.onnx", WORDS_DIR / "zapis.onnx"});
  EXPECT_EQ(engine.model_names(), (std::vector<std::string>{"stop", "zapis"}));
  // Voices and a speed never used in training.
  for (const char* voice : {"ru+f5", "ru-lv+m6"}) {
    SCOPED_TRACE(voice);
    const auto zapis = test::speak("запись", voice, 142, 42);
    const auto stop = test::speak("стоп", voice, 142, 42);
    // The right word must reach 0.6 and the wrong one stay below 0.3, so there is a clear gap
    // between starting and stopping.
    EXPECT_GE(max_score(engine, zapis, "zapis"), 0.6);
    EXPECT_GE(max_score(engine, stop, "stop"), 0.6);
    EXPECT_LT(max_score(engine, zapis, "stop"), 0.3);
    EXPECT_LT(max_score(engine, stop, "zapis"), 0.3);
    // An ordinary sentence containing neither word must not look like the start word.
    EXPECT_LT(max_score(engine, test::speak("у нас двадцать тестов и сто файлов", voice, 142, 42), "zapis"), 0.3);
  }
}

}  // namespace
}  // namespace delvanook
