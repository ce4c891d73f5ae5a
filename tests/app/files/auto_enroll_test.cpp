// Automatic enrolment of the speakers a diarized file left unnamed: the gender guess from the
// turns' voice pitch, enrolment from a session directory with its
// recordings, texts and durations, and the file worker writing the new names into the transcript.
#include "app/files/auto_enroll.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "common/turn_embeddings.h"
#include "core/diarization/voiceprint_store.h"
#include "core/files/file_transcriber.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

std::size_t first(std::size_t) { return 0; }

TEST(AutoEnrollNames, GenderFromTheMedianPitchOfTheSpeakersVoicedTurns) {
  struct Case {
    std::vector<std::pair<int, std::optional<double>>> turns;  // (speaker, f0)
    VoiceGender expected;
  };
  const Case cases[] = {
      {{{0, 120.0}, {0, 130.0}, {0, 200.0}}, VoiceGender::male},  // median 130
      {{{0, 150.0}, {0, 180.0}}, VoiceGender::female},            // median 165: at the threshold
      {{{0, 160.0}, {0, 169.0}}, VoiceGender::male},              // median 164.5
      {{{0, 0.0}, {0, 300.0}, {0, std::nullopt}}, VoiceGender::female},
      {{{0, 0.0}, {0, std::nullopt}, {1, 120.0}}, VoiceGender::unknown},  // the other speaker's pitch does not count
      {{}, VoiceGender::unknown},
  };
  for (const auto& c : cases) {
    FileTranscriptionResult result;
    for (const auto& [speaker, f0] : c.turns)
      result.turns.push_back(TranscriptTurn{.speaker_id = speaker, .f0_hz = f0});
    EXPECT_EQ(guess_speaker_gender(result, 0), c.expected) << c.turns.size();
  }
  test::LogCapture log("app");
  FileTranscriptionResult result;
  for (const double f0 : {120.0, 130.0, 200.0}) result.turns.push_back(TranscriptTurn{.speaker_id = 3, .f0_hz = f0});
  guess_speaker_gender(result, 3);
  EXPECT_TRUE(log.contains("gender: spk=3 over 3 voiced turns -> male"));
}

// A session directory as a diarized file leaves it, written by hand.
class AutoEnrollSession : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<VoicePrintStore>(dir / "voiceprints.db", 3);
    fs::create_directories(session);
    // Turn 0: speaker 0 (named Olga), 1: speaker 1, 2: blank line, 3: not JSON, 4: speaker 1,
    // 5: speaker 2 (no sample recording), 6: a record without a speaker id.
    test::write_text(session / "transcript.jsonl",
                     R"({"start_sec": 0.0, "end_sec": 2.0, "speaker_id": 0, "speaker_name": "Olga", "text": "hi"})" "\n"
                     R"({"start_sec": 2.0, "end_sec": 4.5, "speaker_id": 1, "speaker_name": null, "text": "one"})" "\n"
                     "\n"
                     "{broken\n"
                     R"({"start_sec": 6.0, "end_sec": 5.0, "speaker_id": 1, "speaker_name": "", "text": "two"})" "\n"
                     R"({"start_sec": 7.0, "end_sec": 8.0, "speaker_id": 2, "speaker_name": null, "text": "three"})" "\n"
                     R"({"start_sec": 9.0, "end_sec": 9.5, "text": "four"})" "\n");
    TurnEmbeddings e;
    e.indices = {0, 1, 4, 5, 6};
    e.embeddings = {{1, 0, 0}, {0, 1, 0}, {0, 0.9f, 0.1f}, {0, 0, 1}, {0.6f, 0, -0.8f}};
    write_turn_embeddings(session / "seg000.embeddings.npz", e, true);
    result.turns = {{.start_sec = 0, .end_sec = 2, .speaker_id = 0, .text = "hi", .speaker_name = "Olga", .f0_hz = 210},
                    {.start_sec = 2, .end_sec = 4.5, .speaker_id = 1, .text = "one", .f0_hz = 110},
                    {.start_sec = 4.5, .end_sec = 5, .speaker_id = 1, .text = "", .f0_hz = 0},
                    {.start_sec = 5, .end_sec = 6, .speaker_id = 1, .text = "", .f0_hz = 0},
                    {.start_sec = 6, .end_sec = 7, .speaker_id = 1, .text = "two", .f0_hz = 120},
                    {.start_sec = 7, .end_sec = 8, .speaker_id = 2, .text = "three", .f0_hz = 230},
                    {.start_sec = 9, .end_sec = 9.5, .speaker_id = 6, .text = "four", .f0_hz = 0}};
    result.speaker_names = {{0, "Olga"}};
    result.turn_samples = {{1, {"/s/turn-0001.wav", "one (sample)"}}, {4, {"/s/turn-0004.wav", "two (sample)"}}};
  }

  AutoEnrollOptions options() {
    AutoEnrollOptions o;
    o.language = [] { return std::string("ru"); };
    o.pick = first;
    o.notify = [this](const std::string& text) { notices.push_back(text); };
    return o;
  }

  std::map<std::string, Speaker> enrolled() {
    std::map<std::string, Speaker> out;
    const auto speakers = store->list_speakers();
    for (const auto& s : *speakers) out[s.name] = s;
    return out;
  }

  test::TempDir dir;
  fs::path session = dir / "session";
  std::shared_ptr<VoicePrintStore> store;
  FileTranscriptionResult result;
  std::vector<std::string> notices;
};

TEST_F(AutoEnrollSession, EveryUnnamedSpeakerIsEnrolledWithItsRecordingsTextsAndDurations) {
  // A voice unlike every session speaker, only so that its name is taken.
  ASSERT_TRUE(store->enroll("Алексей", {{0.6f, -0.8f, 0.0f}}).ok());
  test::LogCapture log("voiceprints");
  EXPECT_EQ(auto_enroll_unknowns(store.get(), session, &result, options()), 3);

  // Speaker 1: low voice → first free Russian male name; speaker 2: high voice → first female;
  // the record without an id stands for a speaker of its own (its turn number), with no pitch
  // guess → the male list first, its first two names taken by now.
  const auto voices = enrolled();
  ASSERT_EQ(voices.size(), 4u);
  ASSERT_TRUE(voices.count("Артём") && voices.count("Анна") && voices.count("Виктор"));
  EXPECT_FALSE(voices.count("Olga")) << "a named speaker is not enrolled again";

  const auto male = *store->get_samples(voices.at("Артём").id);
  ASSERT_EQ(male.size(), 2u);
  std::map<std::string, std::pair<double, std::string>> by_path;
  for (const auto& s : male) by_path[s.audio_path.value_or("")] = {s.duration_sec, s.text.value_or("")};
  EXPECT_EQ(by_path.at("/s/turn-0001.wav"), (std::pair<double, std::string>{2.5, "one (sample)"}));
  EXPECT_EQ(by_path.at("/s/turn-0004.wav"), (std::pair<double, std::string>{0.0, "two (sample)"}))
      << "an end before the start gives no negative duration";
  const auto female = *store->get_samples(voices.at("Анна").id);
  ASSERT_EQ(female.size(), 1u);
  EXPECT_FALSE(female[0].audio_path);
  EXPECT_EQ(female[0].text, "three");
  EXPECT_DOUBLE_EQ(female[0].duration_sec, 1.0);

  // The result carries the names before it is written out.
  EXPECT_EQ(result.speaker_names, (std::map<int, std::string>{{0, "Olga"}, {1, "Артём"}, {2, "Анна"}, {6, "Виктор"}}));
  for (const auto& turn : result.turns)
    EXPECT_EQ(turn.speaker_name, result.speaker_names.at(turn.speaker_id)) << turn.speaker_id;
  EXPECT_EQ(notices, (std::vector<std::string>{"Добавлено 3 новых голосов (переименуйте через «Управление голосами»)"}));
  EXPECT_TRUE(log.contains("auto-enrolled unknown speaker 1 as 'Артём' (gender=male, 2 embeddings, 2 w/ audio)"));
  EXPECT_TRUE(log.contains("auto-enrolled unknown speaker 6 as 'Виктор' (gender=unknown, 1 embeddings, 0 w/ audio)"));
}

TEST_F(AutoEnrollSession, NothingToDoGivesZeroAndTouchesNothing) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    bool with_store;
  };
  const Case cases[] = {
      {"no store", [] {}, false},
      {"no transcript", [this] { fs::remove(session / "transcript.jsonl"); }, true},
      {"no embeddings", [this] { fs::remove(session / "seg000.embeddings.npz"); }, true},
      {"a broken archive only", [this] { test::write_text(session / "seg000.embeddings.npz", "PK?"); }, true},
      {"no such directory", [this] { fs::remove_all(session); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.prepare();
    const auto before = result;
    EXPECT_EQ(auto_enroll_unknowns(c.with_store ? store.get() : nullptr, session, &result, options()), 0);
    EXPECT_TRUE(store->list_speakers()->empty());
    EXPECT_EQ(result.turns, before.turns);
    EXPECT_EQ(result.speaker_names, before.speaker_names);
    EXPECT_TRUE(notices.empty());
  }
}

TEST_F(AutoEnrollSession, OneRefusedSpeakerDoesNotStopTheOthers) {
  // Speaker 2's vector has the wrong length for this store, so its enrolment fails. Rows of one
  // archive share a width: the odd one comes in an archive of its own.
  write_turn_embeddings(session / "seg000.embeddings.npz", TurnEmbeddings{{1}, {{0, 1, 0}}}, true);
  write_turn_embeddings(session / "seg001.embeddings.npz", TurnEmbeddings{{5}, {{0, 0, 1, 0}}}, true);
  test::LogCapture log("voiceprints");
  EXPECT_EQ(auto_enroll_unknowns(store.get(), session, &result, options()), 1);
  EXPECT_TRUE(log.contains("auto-enroll failed for spk=2: "));
  EXPECT_EQ(result.speaker_names.count(2), 0u);
  EXPECT_EQ(result.speaker_names.at(1), "Алексей");
  EXPECT_EQ(store->list_speakers()->size(), 1u);
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(AutoEnrollSession, WithoutAResultTheTextsComeFromTheTranscriptAndNoGenderIsGuessed) {
  AutoEnrollOptions o = options();
  o.language = [] { return std::string("en"); };
  EXPECT_EQ(auto_enroll_unknowns(store.get(), session, nullptr, o), 3);
  const auto voices = enrolled();
  // Male list then female, in order of first appearance: speakers 1, 2, 6.
  ASSERT_TRUE(voices.count("Alex") && voices.count("Andrew") && voices.count("Ben"));
  const auto samples = *store->get_samples(voices.at("Alex").id);
  ASSERT_EQ(samples.size(), 2u);
  std::set<std::string> texts;
  for (const auto& s : samples) {
    EXPECT_FALSE(s.audio_path);
    texts.insert(s.text.value_or(""));
  }
  EXPECT_EQ(texts, (std::set<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace delvanook
