// The file transcriber on a two-voice recording of held-out voices with the small trained
// speech model: a diarizer that reports the true turns with one turn given to the wrong
// speaker, and an embedder that hears only voice pitch. The second pass puts the turn back,
// the enrolled voice is named, and each turn's text is the sentence spoken in it.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/asr/transcriber.h"
#include "core/diarization/voiceprint_store.h"
#include "core/files/file_transcriber.h"
#include "support/error_rates.h"
#include "support/heldout_speech.h"
#include "support/speaker_error.h"
#include "support/speech_synth.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

// These voices clip by clip reach about 0.22 with the committed model (see
// tests/data/speech_model/README.md), with single sentences up to 0.75; turns cut at the wrong
// place, unpadded or mixed up with their neighbours land far above.
constexpr double TURN_CER_MAX = 0.35;
constexpr double SPEAKER_ERROR_MAX = 0.02;

TEST(FileTranscriberOnSpeech, TwoVoicesComeOutAsTwoSpeakersWithTheirSentences) {
  const fs::path model = fs::path(DELVANOOK_TEST_DATA_DIR) / "speech_model" / "tiny-int8";
  if (!test::speech_tools_available()) GTEST_SKIP() << "needs espeak-ng and sox";
  TranscriberOptions o;
  o.model_size = model.string();
  o.device = Device::cpu;
  o.logical_processors = 2;
  auto whisper = std::make_shared<Transcriber>(o);
  ASSERT_TRUE(whisper->load_model().ok());

  // A man and a woman taking turns, 0.7 s apart.
  const auto items = test::read_heldout(fs::path(DELVANOOK_TEST_DATA_DIR) / "speech_model" / "heldout.tsv");
  std::vector<const test::HeldoutItem*> voices[2];
  for (const auto& item : items) {
    if (item.set != "unseen" || item.kind != "en") continue;
    if (item.voice == "en-gb-x-gbclan+m6" && voices[0].size() < 3) voices[0].push_back(&item);
    if (item.voice == "en-gb-x-gbcwmd+f5" && voices[1].size() < 3) voices[1].push_back(&item);
  }
  ASSERT_EQ(voices[1].size(), 3u);
  std::vector<float> audio(8000, 0.0f);
  std::vector<test::SpeakerSpan> reference;
  std::vector<std::string> sentences;
  for (std::size_t i = 0; i < 3; ++i)
    for (int v = 0; v < 2; ++v) {
      const auto speech = test::speak(voices[v][i]->text, voices[v][i]->voice, voices[v][i]->speed, voices[v][i]->pitch);
      const double start = static_cast<double>(audio.size()) / FILE_SAMPLE_RATE;
      audio.insert(audio.end(), speech.begin(), speech.end());
      reference.push_back({start, static_cast<double>(audio.size()) / FILE_SAMPLE_RATE, v});
      sentences.push_back(voices[v][i]->text);
      audio.insert(audio.end(), 11200, 0.0f);
    }

  test::TempDir dir;
  test::write_text(dir / "call.mp3", "decoded by the stand-in below");
  FileTranscriberFunctions f;
  f.decode = [&](const fs::path&, const std::function<void(double)>&) { return audio; };
  f.transcribe = [whisper](std::span<const float> a) {
    return whisper->transcribe_with_mode(a, LanguageMode::en, std::nullopt, false).text;
  };
  f.diarize_full_audio = [&](std::span<const float>) {
    std::vector<DiarizedSegment> turns;
    for (std::size_t i = 0; i < reference.size(); ++i)
      turns.push_back({reference[i].start_sec, reference[i].end_sec, i == 2 ? 1 : reference[i].speaker});
    return turns;
  };
  // Low voice → (1, 0), high voice → (0, 1), from the turn's own pitch.
  f.extract_embedding = [](std::span<const float> a) -> std::optional<std::vector<float>> {
    const double f0 = estimate_f0_median(a);
    if (f0 <= 0.0) return std::nullopt;
    return std::vector<float>{f0 < 165.0 ? 1.0f : 0.1f, f0 < 165.0 ? 0.1f : 1.0f};
  };
  auto store = std::make_shared<VoicePrintStore>(dir / "voiceprints.db", 2);
  ASSERT_TRUE(store->enroll("Olga", {{0.1f, 1.0f}}).ok());
  f.voiceprint_store = store;

  auto result = FileTranscriber(f).transcribe_file(dir / "call.mp3", {}, dir / "session");
  ASSERT_TRUE(result.ok()) << result.message();
  ASSERT_EQ(result->turns.size(), 6u);
  std::vector<test::SpeakerSpan> hypothesis;
  double edits = 0.0, chars = 0.0;
  std::string transcript;
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& turn = result->turns[i];
    hypothesis.push_back({turn.start_sec, *turn.end_sec, turn.speaker_id});
    const auto ref = test::plain_text(sentences[i]);
    edits += static_cast<double>(test::edit_distance(ref, test::plain_text(turn.text)));
    chars += static_cast<double>(ref.size());
    transcript += sentences[i] + " / " + turn.text + "\n";
    EXPECT_GT(*turn.f0_hz, 0.0);
    EXPECT_EQ(turn.speaker_name, turn.speaker_id == 1 ? std::optional<std::string>("Olga") : std::nullopt) << i;
  }
  EXPECT_LT(edits / chars, TURN_CER_MAX) << transcript;
  EXPECT_LT(test::speaker_error_rate(reference, hypothesis), SPEAKER_ERROR_MAX);
  EXPECT_EQ(result->speaker_names, (std::map<int, std::string>{{1, "Olga"}}));
  EXPECT_EQ(result->turn_samples.size(), 6u);
  EXPECT_TRUE(fs::exists(dir / "session" / "seg000.embeddings.npz"));
}

}  // namespace
}  // namespace delvanook
