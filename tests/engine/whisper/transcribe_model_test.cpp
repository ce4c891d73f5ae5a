// The transcription loop on the small trained model in tests/data/speech_model
// (5 s windows): the loop's text matches a direct generation, and word timings
// and the voice-activity filter stay inside the recording.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "engine/whisper/decoding.h"
#include "engine/whisper/transcribe.h"
#include "engine/whisper/whisper_model.h"

namespace delvanook {
namespace {

std::filesystem::path model_dir() {
  return std::filesystem::path(DELVANOOK_TEST_DATA_DIR) / "speech_model" / "tiny-float32";
}

// A voiced, syllable-like test signal.
std::vector<float> signal(double seconds) {
  // Samples are at 16 kHz, so 3.0 s gives 48000 of them, and a fraction of a sample is cut off.
  std::vector<float> a(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The envelope swings between 0 and 1 three times a second and the two tones add up to at most
    // 1.5, so samples stay within 0.3 x 1.5 = 0.45 and cannot clip.
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
    a[i] = static_cast<float>(0.3 * envelope * (std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 720 * t)));
  }
  return a;
}

// The model is loaded once and shared read-only by the tests of the suite. Without model.bin the
// pointer stays null, and SetUp skips each test before its body can dereference it.
class TranscribeModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::filesystem::exists(model_dir() / "model.bin"))
      model_ = WhisperModel::load(model_dir());
  }
  static void TearDownTestSuite() { model_.reset(); }
  void SetUp() override {
    if (!model_)
      GTEST_SKIP() << "no trained model in " << model_dir();
  }
  static std::shared_ptr<const WhisperModel> model_;
};
std::shared_ptr<const WhisperModel> TranscribeModel::model_;

TEST_F(TranscribeModel, OneWindowTextMatchesDirectGeneration) {
  const auto audio = signal(3.0);
  TranscribeOptions o;
  o.language = "en";
  o.beam_size = 1;
  // One temperature and no thresholds leave a single greedy pass without a second attempt, which
  // is what makes the output comparable with one generate call.
  o.temperature = {0.0f};
  o.without_timestamps = true;
  o.compression_ratio_threshold.reset();
  o.log_prob_threshold.reset();
  o.no_speech_threshold.reset();
  const auto out = transcribe(*model_, audio, o);

  const auto& pre = model_->preprocessor();
  const auto mel = log_mel_spectrogram(audio.data(), audio.size(), static_cast<std::size_t>(pre.n_samples),
                                       model_->mel_options());
  MelSpectrogram window = pad_or_trim(mel, pre.nb_max_frames);
  // Frames after the audio are zero in a window, as the loop pads them.
  const int content = static_cast<int>(audio.size() / static_cast<std::size_t>(pre.hop_length));
  // Values are stored band by band, so band m starts at m * window.frames. With a hop of 160, for
  // example, the 48000 samples fill 300 frames and clearing starts at frame 300.
  for (int m = 0; m < window.n_mels; ++m)
    for (int f = content; f < window.frames; ++f)
      window.data[static_cast<std::size_t>(m) * window.frames + f] = 0.0f;
  const auto& tok = model_->tokenizer();
  SearchOptions greedy;
  greedy.beam_size = 1;
  // The prompt has to be the one the loop uses for these options: start, language, task,
  // no-timestamps. Another prompt could lead to other text.
  const auto direct = generate(*model_, model_->encode_window(window),
                               {tok.sot(), *tok.language_token("en"), *tok.transcribe(), *tok.no_timestamps()}, greedy);
  const std::string expected = tok.decode(direct.hypotheses.at(0).ids);
  std::string text;
  for (const auto& s : out.segments)
    text += s.text;
  // A generation that is empty or holds only spaces must appear as no text in the loop's output,
  // so it is compared with an empty string.
  EXPECT_EQ(text, expected.find_first_not_of(' ') == std::string::npos ? "" : expected);
}

TEST_F(TranscribeModel, WordTimingsAndFilteredTimesStayInsideTheRecording) {
  const auto audio = signal(12.0);
  TranscribeOptions o;
  o.word_timestamps = true;
  o.hallucination_silence_threshold = 0.5f;
  o.no_speech_threshold.reset();
  o.log_prob_threshold.reset();
  o.compression_ratio_threshold.reset();
  o.temperature = {0.0f};
  std::size_t streamed = 0;
  const auto out = transcribe(*model_, audio, o, [&](const Segment&) { ++streamed; });
  EXPECT_EQ(streamed, out.segments.size());
  EXPECT_FALSE(out.info.language.empty());
  // Not reset between segments, so a word may not start before the previous one across a segment
  // border either.
  double last = 0.0;
  for (const auto& s : out.segments) {
    EXPECT_LE(s.start, s.end);
    EXPECT_LE(s.end, 12.0 + 1e-9);
    for (const auto& w : s.words) {
      EXPECT_LE(w.start, w.end);
      EXPECT_GE(w.start, last - 1e-9);
      EXPECT_LE(w.end, 12.0 + 1e-9);
      last = w.start;
    }
  }

  // Only 4 s - 8 s is speech: every time lands in that region (padding included).
  o.vad_filter = true;
  o.vad_parameters.speech_pad_ms = 0;
  o.vad_model = [](std::span<const float> a) {
    // One probability per step, rounded up so that a partial last step gets its own.
    std::vector<float> p((a.size() + VAD_STEP_SAMPLES - 1) / VAD_STEP_SAMPLES, 0.0f);
    for (std::size_t i = 0; i < p.size(); ++i) {
      const double t = static_cast<double>(i * VAD_STEP_SAMPLES) / 16000.0;
      p[i] = t >= 4.0 && t < 8.0 ? 0.9f : 0.0f;
    }
    return p;
  };
  const auto filtered = transcribe(*model_, audio, o);
  // The tolerance leaves room for region edges that fall on whole steps rather than exactly on 4 s
  // and 8 s.
  EXPECT_NEAR(filtered.info.duration_after_vad, 4.0, 0.05);
  // On the filtered audio the times would run from 0 to about 4 s; these bounds hold only once
  // they are mapped back to the recording.
  for (const auto& s : filtered.segments) {
    EXPECT_GE(s.start, 4.0 - 0.05);
    EXPECT_LE(s.end, 8.0 + 0.05);
    for (const auto& w : s.words) {
      EXPECT_GE(w.start, 4.0 - 0.05);
      EXPECT_LE(w.end, 8.0 + 0.05);
    }
  }
}

}  // namespace
}  // namespace delvanook
