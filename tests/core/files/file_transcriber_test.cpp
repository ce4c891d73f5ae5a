// The file transcriber over fake decode, transcribe, diarize and embed functions: the single-turn
// result, gap closing, padding, dropped turns, the second pass, naming from a real voice-print
// store, the session artefacts and the pitch estimate.
#include "core/files/file_transcriber.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/text.h"
#include "common/wav_file.h"
#include "core/diarization/voiceprint_store.h"
#include "common/npz_file.h"
#include "common/turn_embeddings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

// Audio whose every sample tells its own position, so that a slice shows where it came from.
std::vector<float> numbered_audio(double seconds) {
  // 15.0 s gives 240000 samples, so the largest value is just under 0.24.
  std::vector<float> audio(static_cast<std::size_t>(seconds * FILE_SAMPLE_RATE));
  // Steps of 1e-6 lie far above the spacing of floats near 0.24 (about 1.5e-8), so each position
  // survives the conversion. Sample 0 is 0.0, the same value as padding.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i) / 1e6f;
  return audio;
}

// Undoes the scaling in numbered_audio. Rounding is needed because i / 1e6 is seldom exact in a
// float; truncation could land one position low.
std::size_t position_of(float sample) { return static_cast<std::size_t>(std::lround(sample * 1e6)); }

// Builds the fake functions and records what they are called with. The lambdas from functions()
// hold a pointer to this object, so it must outlive the transcriber and stay where it is.
struct Harness {
  test::TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  fs::path file = dir / "call.mp3";
  std::vector<float> audio = numbered_audio(15.0);
  // (first sample position after the padding, samples after the padding, padding was all zero)
  struct Call {
    std::size_t from;
    std::size_t count;
    bool padded;
  };
  std::vector<Call> calls;
  // Fill this before calling functions(), which installs the embedder only when it finds vectors
  // here.
  std::vector<std::vector<float>> embeddings;  // handed out in call order
  std::size_t embed_calls = 0;

  // The path must exist, since a missing one ends in not_found. Its content is irrelevant because
  // the fake decoder ignores it.
  Harness() { test::write_text(file, "stand-in for a media file"); }

  // nullopt leaves the diarizer unset, while an empty list installs one that finds nothing. The
  // two lead to different results: an unlabelled turn against one labelled Speaker 0.
  FileTranscriberFunctions functions(std::optional<std::vector<DiarizedSegment>> turns) {
    FileTranscriberFunctions f;
    f.decode = [this](const fs::path&, const std::function<void(double)>& progress) {
      // One report halfway, so that a test can see decode progress passed on as ("loading", 0.5).
      progress(0.5);
      return audio;
    };
    f.transcribe = [this](std::span<const float> a) {
      // Input shorter than the padding counts as unpadded, which also keeps the loop below inside
      // the span.
      bool zeros = a.size() >= PAD_SAMPLES;
      for (std::size_t i = 0; zeros && i < PAD_SAMPLES; ++i) zeros = a[i] == 0.0f;
      const std::size_t from = a.size() > PAD_SAMPLES ? position_of(a[PAD_SAMPLES]) : 0;
      // The min keeps the unsigned subtraction from wrapping when the input is shorter than the
      // padding; the count is then 0.
      calls.push_back({from, a.size() - std::min(a.size(), PAD_SAMPLES), zeros});
      // The spaces around the text are there to be trimmed: the tests expect "text at 0" without
      // them.
      return "  text at " + std::to_string(from) + "  ";
    };
    if (turns) f.diarize_full_audio = [turns](std::span<const float>) { return *turns; };
    if (!embeddings.empty())
      f.extract_embedding = [this](std::span<const float>) -> std::optional<std::vector<float>> {
        // at() throws if more embeddings are asked for than were supplied, so an extra call does
        // not pass as a valid vector.
        return embeddings.at(embed_calls++);
      };
    return f;
  }
};

// With no diarizer the turn spans the whole file, carries no pitch and is exported without a
// speaker label.
TEST(FileTranscriber, WithoutDiarizationTheWholeFileIsOneUnlabelledTurn) {
  Harness h;
  std::vector<std::pair<std::string, double>> progress;
  FileTranscriber transcriber(h.functions(std::nullopt));
  auto result = transcriber.transcribe_file(h.file, [&](const std::string& s, double f) { progress.emplace_back(s, f); },
                                            h.dir / "session");
  ASSERT_TRUE(result.ok()) << result.message();
  ASSERT_EQ(result->turns.size(), 1u);
  const auto& turn = result->turns[0];
  EXPECT_EQ(turn.start_sec, 0.0);
  EXPECT_EQ(turn.end_sec, 15.0);
  EXPECT_EQ(turn.text, "text at 0");
  EXPECT_EQ(turn.omit_speaker_label, true);
  EXPECT_FALSE(turn.f0_hz.has_value());
  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_TRUE(h.calls[0].padded);
  // The count leaves out the leading padding, so equality also shows that nothing was appended at
  // the end.
  EXPECT_EQ(h.calls[0].count, h.audio.size());
  EXPECT_EQ(result->duration_sec, 15.0);
  EXPECT_TRUE(result->speaker_names.empty());
  // A session path was passed, yet this single-turn result writes no directory.
  EXPECT_FALSE(fs::exists(h.dir / "session"));
  EXPECT_EQ(progress.front(), (std::pair<std::string, double>{"loading", 0.0}));
  EXPECT_NE(std::find(progress.begin(), progress.end(), std::pair<std::string, double>{"loading", 0.5}), progress.end());
  // The diarising stage reports completion even though no diarizer is set.
  EXPECT_NE(std::find(progress.begin(), progress.end(), std::pair<std::string, double>{"diarising", 1.0}), progress.end());
  EXPECT_EQ(progress.back(), (std::pair<std::string, double>{"transcribing", 1.0}));
  EXPECT_EQ(export_markdown(result->turns), "# Transcript\n\ntext at 0\n\n");
  EXPECT_EQ(result->metadata()["duration_sec"], 15.0);
  EXPECT_EQ(result->metadata()["source_path"], h.file.string());
}

// Both cases fall back to the same labelled turn; the warning in the log is what tells them apart.
TEST(FileTranscriber, ADiarizerThatFindsNothingOrFailsGivesOneLabelledTurn) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "fails" : "empty");
    Harness h;
    auto functions = h.functions(std::vector<DiarizedSegment>{});
    if (fails) functions.diarize_full_audio = [](std::span<const float>) -> std::vector<DiarizedSegment> {
      throw std::runtime_error("model exploded");
    };
    test::LogCapture log("file_transcriber");
    auto result = FileTranscriber(functions).transcribe_file(h.file);
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result->turns.size(), 1u);
    EXPECT_EQ(result->turns[0].omit_speaker_label, false);
    EXPECT_EQ(export_markdown(result->turns), "# Transcript\n\n**[00:00:00] Speaker 0:** text at 0\n\n");
    // Compared with the flag rather than just expected, so the empty case must also stay free of
    // the warning.
    EXPECT_EQ(log.contains("diarisation failed (model exploded); falling back to single-speaker"), fails);
  }
}

TEST(FileTranscriber, SpeakerVectorsComeFromTheDiarizedStretchNotTheClosedGap) {
  Harness h;
  // The first turn is moved to 0, the second and the last take the gaps after them; the last is
  // too short on its own to embed, so it is embedded whole.
  const std::vector<DiarizedSegment> turns = {{1.0, 4.0, 0}, {4.3, 7.0, 1}, {9.0, 12.0, 0}, {13.0, 13.1, 1}};
  auto functions = h.functions(turns);
  // Embedder input is recorded from its very first sample, so padding in front would show up as a
  // wrong position.
  std::vector<std::pair<std::size_t, std::size_t>> embedded;  // (first sample position, count)
  functions.extract_embedding = [&](std::span<const float> a) -> std::optional<std::vector<float>> {
    embedded.emplace_back(position_of(a.front()), a.size());
    return std::vector<float>{1.0f, 0.0f};
  };
  auto result = FileTranscriber(functions).transcribe_file(h.file);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->turns.size(), 4u);
  // Start and length times 16000: 4.3 s gives 68800 and 2.7 s gives 43200. The last turn, 0.1 s as
  // diarized, is embedded as its closed stretch from 13.0 to 15.0 s, hence 32000.
  const std::vector<std::pair<std::size_t, std::size_t>> expected = {
      {16000, 48000}, {68800, 43200}, {144000, 48000}, {208000, 32000}};
  EXPECT_EQ(embedded, expected);
  // Transcription still hears the closed turns.
  ASSERT_EQ(h.calls.size(), 4u);
  EXPECT_EQ(h.calls[0].from, 0u);
  // The second turn now runs from 4.3 to 9.0 s, and 4.7 s is 75200 samples, against 43200 for the
  // embedder.
  EXPECT_EQ(h.calls[1].count, 75200u);
}

TEST(FileTranscriber, TurnsAreGapClosedPaddedAndTooShortOnesDropped) {
  Harness h;
  // Out of order on purpose; the 0.1 s turn is followed within 0.5 s, so it stays that short.
  const std::vector<DiarizedSegment> turns = {{4.3, 7.0, 1}, {1.0, 4.0, 0}, {7.2, 7.3, 0}, {7.5, 12.0, 1}};
  auto result = FileTranscriber(h.functions(turns)).transcribe_file(h.file);
  ASSERT_TRUE(result.ok());
  // The 0.1 s turn is gone from the result, and the three calls checked below show it was not
  // transcribed either.
  ASSERT_EQ(result->turns.size(), 3u);
  // The 0.3 s gap after 4.0 stays open, while the first turn reaches back to 0 and the last runs
  // on to the end of the audio at 15.0.
  const double expected[3][2] = {{0.0, 4.0}, {4.3, 7.0}, {7.5, 15.0}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(result->turns[i].start_sec, expected[i][0]) << i;
    EXPECT_DOUBLE_EQ(*result->turns[i].end_sec, expected[i][1]) << i;
    EXPECT_TRUE(result->turns[i].f0_hz.has_value());
    // Diarized turns leave the flag unset, a third state beside the true and false of the
    // single-turn results.
    EXPECT_FALSE(result->turns[i].omit_speaker_label.has_value());
  }
  EXPECT_EQ(result->turns[2].speaker_id, 1);
  ASSERT_EQ(h.calls.size(), 3u);
  for (const auto& call : h.calls) EXPECT_TRUE(call.padded);
  EXPECT_EQ(h.calls[1].from, 68800u);
  EXPECT_EQ(h.calls[1].count, 112000u - 68800u);
  EXPECT_EQ(h.calls[2].count, 240000u - 120000u);
  EXPECT_EQ(result->turns[2].text, "text at 120000");
  // Gaps over 0.5 s go to the turn before: [1–4 A], [4.3–7 B], [9–12 A] in 15 s.
  const auto closed = close_turn_gaps({{1.0, 4.0, 0}, {4.3, 7.0, 1}, {9.0, 12.0, 0}}, 15.0);
  EXPECT_EQ(closed, (std::vector<DiarizedSegment>{{0.0, 4.0, 0}, {4.3, 9.0, 1}, {9.0, 15.0, 0}}));
}

// The reassignment has to come before naming: the third turn gets the name Alice only because it
// has moved to speaker 1.
TEST(FileTranscriber, SecondPassMovesAMisassignedTurnAndNamingFollowsIt) {
  Harness h;
  const std::vector<DiarizedSegment> turns = {{0.0, 3.0, 0}, {3.0, 6.0, 1}, {6.0, 9.0, 0}, {9.0, 12.0, 1}, {12.0, 15.0, 0}};
  // Speaker 0 sounds like (1, 0, 0, 0), speaker 1 like (0, 1, 0, 0); the third turn is really speaker 1.
  h.embeddings = {{2, 0.1f, 0, 0}, {0, 3, 0, 0.1f}, {0.05f, 1, 0, 0}, {0.1f, 2, 0, 0}, {1, 0, 0.1f, 0}};
  auto store = std::make_shared<VoicePrintStore>(h.dir / "voiceprints.db", 4);
  ASSERT_TRUE(store->enroll("Alice", {{0, 1, 0, 0}}).ok());
  auto functions = h.functions(turns);
  functions.voiceprint_store = store;
  test::LogCapture log("file_transcriber");
  auto result = FileTranscriber(functions).transcribe_file(h.file, {}, h.dir / "session");
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->turns.size(), 5u);
  std::vector<int> speakers;
  for (const auto& t : result->turns) speakers.push_back(t.speaker_id);
  EXPECT_EQ(speakers, (std::vector<int>{0, 1, 1, 1, 0}));
  // Moving a turn changes its speaker, not its audio: 6.0 s is still position 96000.
  EXPECT_EQ(result->turns[2].text, "text at 96000");
  EXPECT_TRUE(log.contains("pass-2 refinement reassigned 1/5 turns"));
  EXPECT_EQ(result->speaker_names, (std::map<int, std::string>{{1, "Alice"}}));
  for (const auto& t : result->turns)
    EXPECT_EQ(t.speaker_name, t.speaker_id == 1 ? std::optional<std::string>("Alice") : std::nullopt);
  // The 42 characters end inside the number 48000: 23 for the first line with its line feed, then
  // 19.
  EXPECT_EQ(export_with_speakers(result->turns).substr(0, 42), "[Speaker 0]: text at 0\n[Alice]: text at 48");

  // The session directory, shaped like a meeting's.
  const fs::path session = h.dir / "session";
  const std::string jsonl = read_file(session / "transcript.jsonl");
  const auto lines = text::split_lines(jsonl);
  ASSERT_EQ(lines.size(), 6u);  // five lines and the final line feed
  EXPECT_EQ(lines[2], R"({"start_sec": 6.0, "end_sec": 9.0, "speaker_id": 1, "speaker_name": "Alice", "text": "text at 96000"})");
  // Speaker 1 was matched to an enrolled voice, so just the unnamed speaker 0 is listed.
  EXPECT_EQ(read_file(session / "enrollment_candidates.json"), "{\n  \"candidates\": [\n    {\n      \"speaker_id\": 0\n    }\n  ]\n}");
  const auto archive = read_turn_embeddings(session / "seg000.embeddings.npz", 5);
  ASSERT_TRUE(archive.ok()) << archive.message();
  EXPECT_EQ(archive->indices, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  // The archive keeps the vectors as the embedder returned them, not scaled to unit length.
  EXPECT_EQ(archive->embeddings, h.embeddings);
  // File sessions store 64-bit turn numbers.
  EXPECT_EQ(read_npz(session / "seg000.embeddings.npz").at("indices").type, NpyType::int64);
  ASSERT_EQ(result->turn_samples.size(), 5u);
  const auto& [wav_path, text] = result->turn_samples.at(3);
  EXPECT_EQ(wav_path, (session / "samples" / "turn-0003.wav").string());
  EXPECT_EQ(text, "text at 144000");
  // The sample holds the turn alone, 9.0 to 12.0 s, without the padding given to the recogniser.
  EXPECT_EQ(read_wav(wav_path).samples.size(), 48000u);
}

TEST(FileTranscriber, MissingAndUndecodableFilesFail) {
  Harness h;
  auto functions = h.functions(std::nullopt);
  // The fake decoder would accept this path, so the error has to come from the transcriber's own
  // handling of a missing file.
  auto missing = FileTranscriber(functions).transcribe_file(h.dir / "nope.wav");
  EXPECT_EQ(missing.kind(), ErrorKind::not_found);
  // A StatusError from the decoder comes back as a failed result with its kind and message kept.
  functions.decode = [](const fs::path& p, const std::function<void(double)>&) -> std::vector<float> {
    throw StatusError("No audio stream in " + p.string(), ErrorKind::invalid_argument);
  };
  auto broken = FileTranscriber(functions).transcribe_file(h.file);
  EXPECT_EQ(broken.kind(), ErrorKind::invalid_argument);
  EXPECT_THAT(broken.message(), ::testing::HasSubstr("No audio stream in"));
  // A recogniser that throws gives an empty text, not a failure.
  functions = h.functions(std::nullopt);
  functions.transcribe = [](std::span<const float>) -> std::string { throw std::runtime_error("decoder busy"); };
  test::LogCapture log("file_transcriber");
  auto quiet = FileTranscriber(functions).transcribe_file(h.file);
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(quiet->turns.at(0).text, "");
  EXPECT_TRUE(log.contains("file_transcriber: transcribe call failed: decoder busy"));
}

TEST(FileTranscriber, PitchOfAVoicedToneAndOfClipsTooShortOrSilent) {
  std::vector<float> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 200.0 * static_cast<double>(i) / 16000.0));
  // 200 Hz has a period of exactly 80 samples at 16 kHz.
  EXPECT_NEAR(estimate_f0_median(tone), 200.0, 1.0);
  std::vector<float> low(16000);
  for (std::size_t i = 0; i < low.size(); ++i)
    low[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 120.0 * static_cast<double>(i) / 16000.0));
  // The period here is 133.33 samples, between whole ones, so the tolerance is wider; a period of
  // 133 would read as 120.3 Hz.
  EXPECT_NEAR(estimate_f0_median(low), 120.0, 2.0);
  // 0.0 means that no pitch was found. The tone is the one measured above, so the length alone
  // makes the difference.
  EXPECT_EQ(estimate_f0_median(std::span<const float>(tone.data(), 1120)), 0.0);  // 70 ms
  EXPECT_EQ(estimate_f0_median(std::vector<float>(16000, 0.0f)), 0.0);
}

}  // namespace
}  // namespace delvanook
