// End to end: synthesised sentences played in real time through a scripted
// capture stream into the streaming pipeline, chunked by the real Silero model
// and recognised by the small trained speech model in tests/data/speech_model
// through the project's Whisper engine.
#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/error_rates.h"
#include "support/speech_synth.h"
#include "core/audio/streaming_pipeline.h"
#include "engine/whisper/decoding.h"
#include "engine/whisper/features.h"
#include "engine/whisper/whisper_model.h"
#include "core/audio/feed_source.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

// A recogniser on the engine: language detection, then greedy decoding without
// timestamps. Enough of the recogniser contract for the pipeline's chunk path.
class EngineRecognizer final : public Recognizer {
 public:
  explicit EngineRecognizer(const fs::path& folder) : model_(WhisperModel::load(folder)) {}

  Status load_model() override { return Status::success(); }
  Status load_fallback_model(const std::string&) override {
    return Status::error(ErrorKind::unavailable, "not offered");
  }
  TranscriptionResult transcribe(std::span<const float> audio, const std::optional<std::string>& language, Task, bool,
                                 QualityMode, bool) override {
    if (audio.empty())
      return TranscriptionResult::failure(TranscriptionError::EMPTY_RESULT);
    try {
      const auto& pre = model_->preprocessor();
      const auto mel = window_features(audio.data(), audio.size(), static_cast<std::size_t>(pre.n_samples),
                                       model_->mel_options());
      const auto cross = model_->prepare_cross(model_->encode(mel));
      const Tokenizer& tok = model_->tokenizer();
      TranscriptionResult r;
      const auto ranked = detect_language(*model_, cross);
      r.detected_language = language.value_or(ranked.front().language);
      r.language_probability = ranked.front().probability;
      SearchOptions greedy;
      greedy.beam_size = 1;
      greedy.max_length = 96;
      const auto out = generate(*model_, cross,
                                {tok.sot(), *tok.language_token(r.detected_language), *tok.transcribe(),
                                 *tok.no_timestamps()},
                                greedy);
      r.text = tok.decode(out.hypotheses.at(0).ids);
      r.avg_logprob = out.hypotheses.at(0).score;
      const auto b = r.text.find_first_not_of(' ');
      r.text = b == std::string::npos ? "" : r.text.substr(b);
      r.success = !r.text.empty();
      if (!r.success)
        r.error = TranscriptionError::EMPTY_RESULT;
      return r;
    } catch (const std::exception& e) {
      return TranscriptionResult::failure(TranscriptionError::TRANSCRIPTION_FAILED,
                                          std::string("Transcription failed: ") + e.what());
    }
  }
  TranscriptionResult transcribe_with_mode(std::span<const float> audio, LanguageMode mode,
                                           const std::optional<std::vector<std::string>>&, bool use_internal_vad,
                                           QualityMode quality) override {
    ++calls;
    const std::optional<std::string> language = mode == LanguageMode::ru || mode == LanguageMode::en
                                                    ? std::optional<std::string>(to_string(mode))
                                                    : std::nullopt;
    return transcribe(audio, language, Task::transcribe, use_internal_vad, quality, false);
  }
  TranscriptionResult transcribe_streaming_with_mode(std::span<const float> audio, LanguageMode mode,
                                                     const std::optional<std::vector<std::string>>& vocabulary,
                                                     const SegmentCallback&, bool vad) override {
    return transcribe_with_mode(audio, mode, vocabulary, vad, QualityMode::balanced);
  }
  TranscriptionResult transcribe_with_hints(const std::vector<HintedSegment>&, const SegmentCallback&) override {
    return TranscriptionResult::failure(TranscriptionError::TRANSCRIPTION_FAILED);
  }
  bool is_loaded() const override { return true; }
  bool is_using_gpu() const override { return false; }
  std::string prompt_context() const override { return {}; }
  void set_prompt_context(std::string) override {}

  std::atomic<int> calls{0};

 private:
  std::shared_ptr<const WhisperModel> model_;
};

// The committed model's English word error rate on held-out speech as PyTorch measured it,
// or absent when the figures are missing (text is then not compared).
std::optional<double> model_wer_en() {
  std::ifstream in(fs::path(DELVANOOK_TEST_DATA_DIR) / "speech_model" / "pytorch_figures.json");
  if (!in)
    return std::nullopt;
  const auto figures = nlohmann::json::parse(in, nullptr, false);
  if (figures.is_discarded())
    return std::nullopt;
  const auto seen = figures.value("tiny-float32", nlohmann::json::object())
                        .value("figures", nlohmann::json::object())
                        .value("seen", nlohmann::json::object());
  if (!seen.contains("wer_en"))
    return std::nullopt;
  return seen.at("wer_en").get<double>();
}

// The small model sometimes says a padded window's sentence twice ("i fixed the
// server i fixed the server"). That is the model's doing, not the pipeline's, so a
// chunk whose second half repeats its first (one word may differ) counts once;
// doubling across chunks, which the overlap removal must prevent, still counts.
std::string without_self_repeat(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> w;
  for (std::string x; in >> x;)
    w.push_back(x);
  const std::size_t half = w.size() / 2;
  if (w.size() % 2 != 0 || half < 3)
    return text;
  const std::vector<std::string> first(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(half));
  const std::vector<std::string> second(w.begin() + static_cast<std::ptrdiff_t>(half), w.end());
  if (test::edit_distance(first, second) > 1)
    return text;
  std::string out;
  for (const auto& x : first)
    out += (out.empty() ? "" : " ") + x;
  return out;
}

class PipelineEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::speech_tools_available())
      GTEST_SKIP() << "espeak-ng and sox are needed";
    model_dir = fs::path(DELVANOOK_TEST_DATA_DIR) / "speech_model" / "tiny-float32";
    if (!fs::exists(model_dir / "model.bin"))
      GTEST_SKIP() << "the trained speech model is not in " << model_dir;
  }
  fs::path model_dir;
  std::shared_ptr<test::Feed> feed = std::make_shared<test::Feed>();
};

TEST_F(PipelineEndToEnd, LiveChunksSpellTheSpokenSentencesAndTheTakeIsKeptWhole) {
  const std::vector<std::string> sentences = {"i write code in java", "i fixed the server", "i broke the database"};
  std::vector<float> take(8000, 0.0f);
  for (const auto& s : sentences) {
    const auto speech = test::speak(s, "en-us-nyc", 142, 58);
    take.insert(take.end(), speech.begin(), speech.end());
    test::append_silence(take, 16000);
  }

  auto recognizer = std::make_shared<EngineRecognizer>(model_dir);
  StreamingPipelineOptions o;  // the dictation controller's settings
  o.make_source = test::feed_source_factory(feed);
  o.language_mode = LanguageMode::en;
  o.min_silence_ms = 500;
  o.min_chunk_ms = 1000;
  o.silero.model_path = fs::path(DELVANOOK_THIRD_PARTY_DIR) / "models" / "silero" / "silero_vad_v6.onnx";
  std::mutex mutex;
  std::vector<std::string> chunks;
  o.on_chunk_transcribed = [&](std::optional<int>, const std::string& text, const std::string&, double, double) {
    std::lock_guard lock(mutex);
    chunks.push_back(text);
  };
  StreamingPipeline p(recognizer, o);
  ASSERT_TRUE(p.using_neural_vad());
  ASSERT_TRUE(p.start());
  // Real time: one 30 ms buffer every 30 ms, as a microphone delivers them.
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t pos = 0, i = 0; pos < take.size(); pos += 480, ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(30 * i));
    feed->write(std::span<const float>(take).subspan(pos, std::min<std::size_t>(480, take.size() - pos)));
  }
  const auto live_before_stop = [&] {
    std::lock_guard lock(mutex);
    return chunks.size();
  }();
  const int calls_before_stop = recognizer->calls.load();
  const PipelineResult r = p.stop();

  EXPECT_EQ(r.audio, take);  // sample for sample
  EXPECT_EQ(recognizer->calls.load(), 3);  // one chunk per sentence
  EXPECT_GE(calls_before_stop, 2);  // recognised while the take was still being played
  const auto model_wer = model_wer_en();
  if (!model_wer || *model_wer > 0.4) {
    // A model that does not yet transcribe (see tests/data/speech_model/README.md) says
    // nothing about the pipeline's text.
    std::cout << "[ NOTE     ] speech model does not transcribe yet; live text not compared: " << r.partial_text << "\n";
    return;
  }
  EXPECT_GE(live_before_stop, 2u);
  std::string expected;
  for (const auto& s : sentences)
    expected += (expected.empty() ? "" : " ") + s;
  std::string chunk_texts, counted;
  {
    std::lock_guard lock(mutex);
    for (const auto& c : chunks) {
      chunk_texts += "[" + c + "] ";
      counted += (counted.empty() ? "" : " ") + without_self_repeat(c);
    }
  }
  const double wer = test::word_error_rate(expected, counted);
  RecordProperty("partial_text", r.partial_text);
  // The small model errs on about a tenth of held-out words and the 1.5 s overlap hands
  // it the end of the previous sentence again; a lost, doubled or garbled chunk lands
  // above this bound.
  EXPECT_LE(wer, 0.35) << "live text: " << r.partial_text << "\nchunks: " << chunk_texts;
  EXPECT_GE(chunks.size(), 2u);
}

}  // namespace
}  // namespace delvanook
