/*
 * Checks how a finished take gets its speaker labels: merging turns, amplifying the audio,
 * rendering labelled lines, recognising each turn again, and choosing between these strategies. A
 * stub diarizer supplies fixed turns and a scripted recogniser supplies the texts, so the expected
 * strings follow from the test data alone. Both stubs keep state between calls, so a test that
 * changes `turns` or the script affects the calls after it.
 */
#include "core/audio/speaker_relabel.h"

#include <gtest/gtest.h>

#include "support/fake_recognizer.h"

namespace delvanook {
namespace {

using test::FakeRecognizer;
using test::recognised;

// Hands back whatever `turns` holds, regardless of the audio, and notes the peak it was given. The
// per-chunk methods return nothing because these tests work on whole takes.
class TurnDiarizer final : public ChunkDiarizer {
 public:
  void reset() override {}
  std::vector<DiarizedSegment> assign_speakers_to_chunk(std::span<const float>, double) override { return {}; }
  std::optional<std::vector<float>> embed_chunk(std::span<const float>) override { return std::nullopt; }
  std::vector<DiarizedSegment> diarize_full_audio(std::span<const float> audio) override {
    ++full_calls;
    // Cleared on each call, so the peak belongs to the latest audio only.
    seen_peak = 0;
    for (float x : audio)
      seen_peak = std::max(seen_peak, std::abs(x));
    return turns;
  }
  // Splits on the first component alone: above 0.5 is cluster 1, otherwise cluster 0. record()
  // puts its `voice` value there.
  std::vector<int> recluster(const std::vector<std::vector<float>>& e) override {
    std::vector<int> out;
    for (const auto& v : e)
      out.push_back(v[0] > 0.5f ? 1 : 0);
    return out;
  }
  std::vector<DiarizedSegment> turns;
  int full_calls = 0;
  float seen_peak = 0;
};

// Leaving out `voice` gives a record without an embedding, so it has nothing to contribute to
// re-clustering.
ChunkRecord record(std::string text, double start, double end, std::optional<float> voice = std::nullopt) {
  ChunkRecord r;
  r.text = std::move(text);
  r.start_ts = start;
  r.end_ts = end;
  r.duration_sec = end - start;
  if (voice)
    r.embedding = std::vector<float>{*voice, 1.0f - *voice};
  return r;
}

TEST(SpeakerRelabelTest, MergesAdjacentTurnsOfOneSpeaker) {
  // The turns come out of order on purpose. Once sorted, speaker 0 pauses from 2.0 to 2.3, and
  // that 0.3 s gap is bridged.
  const auto merged = merge_adjacent_turns({{4.1, 6.0, 1}, {0.0, 2.0, 0}, {2.3, 4.0, 0}});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], (DiarizedSegment{0.0, 4.0, 0}));
  EXPECT_EQ(merged[1], (DiarizedSegment{4.1, 6.0, 1}));
  EXPECT_EQ(merge_adjacent_turns({{0, 1, 0}, {1.5, 2, 0}}).size(), 2u);  // 0.5 s apart
  EXPECT_TRUE(merge_adjacent_turns({}).empty());
}

TEST(SpeakerRelabelTest, PreAmplifier) {
  struct Case {
    const char* name;
    std::vector<float> audio;
    float expected_gain;
  };
  // One spike over a quiet floor: the overall level asks for a large gain, but 0.9 may only grow
  // to 0.95, a gain of about 1.06.
  std::vector<float> spiky(1000, 0.05f);
  spiky[0] = 0.9f;
  std::vector<float> loud(1000, 0.8f);
  // Reaching 0.4 from 0.41 would take a gain of about 0.98, close enough to 1 that the audio is
  // left alone.
  std::vector<float> fitting(1000, 0.41f);
  const std::vector<Case> cases = {
      {"quiet: gain capped at 16", std::vector<float>(1000, 0.01f), 16.0f},
      {"loud peak limits the gain", spiky, 0.95f / 0.9f},
      {"loud take attenuated towards 0.4", loud, 0.5f},
      {"within the dead band", fitting, 1.0f},
      {"silence", std::vector<float>(1000, 0.0f), 1.0f},
  };
  for (const auto& c : cases) {
    const auto out = preamplify(c.audio);
    ASSERT_EQ(out.size(), c.audio.size());
    for (std::size_t i = 0; i < out.size(); ++i)
      ASSERT_NEAR(out[i], c.audio[i] * c.expected_gain, 1e-5) << c.name;
  }
  EXPECT_TRUE(preamplify({}).empty());
}

TEST(SpeakerRelabelTest, RendersConsecutiveLabelsAsLines) {
  // Labels count from 0 and are shown from 1. Speaker 1 gets a second line on returning, because
  // only neighbouring entries are joined.
  EXPECT_EQ(render_speaker_lines({"one ", "two", "three", " four"}, {0, 0, 1, 0}),
            "[Speaker 1]: one two\n[Speaker 2]: three\n[Speaker 1]: four");
}

TEST(SpeakerRelabelTest, RetranscribesEveryTurn) {
  TurnDiarizer diarizer;
  diarizer.turns = {{0.0, 2.0, 0}, {2.3, 4.0, 0}, {4.1, 6.0, 1}, {6.1, 6.35, 0}};
  FakeRecognizer recognizer;
  recognizer.set_script({recognised("hello there", "en"), recognised("privet", "ru")}, false);
  const std::vector<float> audio(16000 * 7, 0.01f);
  const auto text = retranscribe_speaker_turns(audio, diarizer, recognizer, LanguageMode::ru_en);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[Speaker 1]: hello there\n[Speaker 2]: privet");
  // Two merged turns recognised; the 0.25 s turn is skipped; diarization saw the amplified take.
  EXPECT_EQ(recognizer.calls().size(), 2u);
  // The input peak of 0.01 times the maximum gain of 16 gives 0.16.
  EXPECT_NEAR(diarizer.seen_peak, 0.16f, 1e-5);

  // A turn in a language outside the allowed set, one with a poor log-probability and one the
  // hallucination filter empties are dropped.
  recognizer.set_script({recognised("bonjour", "fr"), recognised("words", "en", 0.9, -1.5),
                         recognised("thank you for watching", "en")},
                        false);
  // Three well separated turns, one for each scripted result in order; with all three dropped
  // there is no text to return.
  diarizer.turns = {{0, 1, 0}, {2, 3, 1}, {4, 5, 0}};
  EXPECT_FALSE(retranscribe_speaker_turns(audio, diarizer, recognizer, LanguageMode::ru_en));
  EXPECT_FALSE(retranscribe_speaker_turns(std::vector<float>(8000), diarizer, recognizer, LanguageMode::en));
}

TEST(SpeakerRelabelTest, StrategiesInOrder) {
  TurnDiarizer diarizer;
  FakeRecognizer recognizer;
  const std::vector<float> audio(16000 * 6, 0.01f);
  // The midpoints are 1.0, 2.25, 3.25 and 5.0, so with the turns below the last two texts fall to
  // the second speaker. The blank record adds nothing to the output.
  std::vector<ChunkRecord> records = {record("first part", 0.0, 2.0, 0.9f), record("  ", 2.0, 2.5),
                                      record("second part", 2.5, 4.0, 0.1f), record("third", 4.0, 6.0, 0.1f)};
  // Relabel by the turn holding each record's midpoint.
  diarizer.turns = {{0.0, 2.2, 0}, {2.2, 6.0, 1}};
  EXPECT_EQ(speaker_labelled_text(records, audio, diarizer, &recognizer, LanguageMode::en, false),
            "[Speaker 1]: first part\n[Speaker 2]: second part third");
  EXPECT_TRUE(recognizer.calls().empty());
  // One speaker throughout: the plain texts.
  diarizer.turns = {{0.0, 6.0, 0}};
  EXPECT_EQ(speaker_labelled_text(records, audio, diarizer, &recognizer, LanguageMode::en, false),
            "first part second part third");
  // No turns: the chunk embeddings are re-clustered.
  diarizer.turns = {};
  // Voice 0.9 lands in cluster 1 and 0.1 in cluster 0, so the first text now belongs to Speaker 2.
  EXPECT_EQ(speaker_labelled_text(records, audio, diarizer, &recognizer, LanguageMode::en, false),
            "[Speaker 2]: first part\n[Speaker 1]: second part third");
  // A single record without re-transcription: absent.
  EXPECT_FALSE(speaker_labelled_text({records[0]}, audio, diarizer, &recognizer, LanguageMode::en, false));
  // Re-transcription wins when it yields lines.
  diarizer.turns = {{0.0, 3.0, 0}, {3.0, 6.0, 1}};
  recognizer.set_script({recognised("alpha", "en"), recognised("beta", "en")}, false);
  // The record's own text, "first part", does not appear: the lines come wholly from the new
  // recognition, which also lifts the refusal of a single record.
  EXPECT_EQ(speaker_labelled_text({records[0]}, audio, diarizer, &recognizer, LanguageMode::en, true),
            "[Speaker 1]: alpha\n[Speaker 2]: beta");
}

}  // namespace
}  // namespace delvanook
