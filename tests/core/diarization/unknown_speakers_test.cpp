// Automatic enrolment of unknown speakers: the pitch-based gender guess, the name pools and the
// enrolment into a temporary store.
#include "core/diarization/unknown_speakers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/diarization/voiceprint_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

constexpr int DIM = 8;

// Different axes are orthogonal, so their cosine is 0 and speakers built on them do not match one
// another. The index is not checked: i must lie in 0..dim-1.
std::vector<float> axis(int i, int dim = DIM) {
  std::vector<float> v(static_cast<std::size_t>(dim), 0.0f);
  v[static_cast<std::size_t>(i)] = 1.0f;
  return v;
}

// Returns a set for membership tests and for use as the taken names; a name listed twice in the
// pool would collapse into one entry.
std::set<std::string> pool_names(bool russian, VoiceGender g) {
  std::set<std::string> out;
  for (const char* n : unknown_speaker_name_pool(russian, g)) out.insert(n);
  return out;
}

TEST(UnknownSpeakerGender, MedianOfVoicedPitchAgainstTheThreshold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::vector<double> f0;
    VoiceGender expected;
  } cases[] = {
      {{}, VoiceGender::unknown},
      {{0.0, -5.0, nan}, VoiceGender::unknown},
      {{120.0, 130.0, 200.0}, VoiceGender::male},
      {{0.0, 0.0, 0.0, 200.0}, VoiceGender::female},  // unvoiced turns do not count
      {{165.0}, VoiceGender::female},                   // at the threshold: female
      {{164.9}, VoiceGender::male},
      {{150.0, 180.0}, VoiceGender::female},  // even count: mean of the middle two, 165
      {{150.0, 179.0}, VoiceGender::male},
  };
  for (const auto& c : cases) {
    // The pitches are joined into text only to show which case failed.
    std::string shown;
    for (double f : c.f0) shown += std::to_string(f) + " ";
    EXPECT_EQ(guess_gender(c.f0), c.expected) << shown;
  }
}

TEST(UnknownSpeakerNames, PoolsHoldTheirNamesAndUnknownGenderTakesBoth) {
  EXPECT_EQ(unknown_speaker_name_pool(true, VoiceGender::male).size(), 22u);
  EXPECT_EQ(unknown_speaker_name_pool(true, VoiceGender::female).size(), 13u);
  EXPECT_EQ(unknown_speaker_name_pool(false, VoiceGender::male).size(), 27u);
  EXPECT_EQ(unknown_speaker_name_pool(false, VoiceGender::female).size(), 19u);
  for (bool ru : {true, false}) {
    const auto both = unknown_speaker_name_pool(ru, VoiceGender::unknown);
    // The left side counts list entries and the right side distinct names, so a name repeated
    // within one gender's list would make the two differ.
    ASSERT_EQ(both.size(), pool_names(ru, VoiceGender::male).size() + pool_names(ru, VoiceGender::female).size());
    EXPECT_STREQ(both.front(), unknown_speaker_name_pool(ru, VoiceGender::male).front()) << "male list first";
  }
  EXPECT_TRUE(pool_names(true, VoiceGender::male).contains("Пётр"));
  EXPECT_TRUE(pool_names(false, VoiceGender::female).contains("Victoria"));
}

TEST(UnknownSpeakerNames, PicksAFreeNameThenTheSmallestFreeGuestNumber) {
  std::mt19937 rng(7);
  for (bool ru : {true, false}) {
    std::set<std::string> taken = pool_names(ru, VoiceGender::male);
    // With one name left free, the answer does not depend on the random generator, and five draws
    // must all return it.
    const std::string last = *taken.begin();
    taken.erase(last);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pick_unknown_speaker_name(taken, ru, VoiceGender::male, rng), last);
    taken.insert(last);
    const std::string guest = ru ? "Гость" : "Guest";
    EXPECT_EQ(pick_unknown_speaker_name(taken, ru, VoiceGender::male, rng), guest + " 1");
    taken.insert(guest + " 1");
    // Numbers 1 and 3 are taken and 2 is not, so the gap must be filled; counting on from the
    // highest number would give 4.
    taken.insert(guest + " 3");
    EXPECT_EQ(pick_unknown_speaker_name(taken, ru, VoiceGender::male, rng), guest + " 2");
    // Female names are still free for a female voice.
    EXPECT_TRUE(pool_names(ru, VoiceGender::female).contains(pick_unknown_speaker_name(taken, ru, VoiceGender::female, rng)));
  }
  // Uniform over the free names: a few hundred draws reach every one of them.
  std::set<std::string> seen;
  // With 19 names, the chance that 400 uniform draws miss a given one is (18/19)^400, about 4e-10.
  for (int i = 0; i < 400; ++i) seen.insert(pick_unknown_speaker_name({}, false, VoiceGender::female, rng));
  EXPECT_EQ(seen, pool_names(false, VoiceGender::female));
}

// Member order matters: the store opens its file inside dir, so dir is built first and destroyed
// after the store.
class UnknownSpeakerEnrolment : public testing::Test {
 protected:
  test::TempDir dir;
  VoicePrintStore store{dir / "vp.db", DIM};
  test::LogCapture log{"voiceprints"};
  std::mt19937 rng{3};
};

TEST_F(UnknownSpeakerEnrolment, EnrolsEachSpeakerUnderAFreshNameWithItsSamples) {
  ASSERT_TRUE(store.enroll("Анна", {axis(7)}).ok());
  // The lists run parallel to the embeddings: the first sample has 2.5 s and a text but no audio,
  // the second 3.0 s and an audio path but no text.
  UnknownSpeaker a{4, {axis(0), axis(0)}, {std::nullopt, "/tmp/a.wav"}, {2.5, 3.0}, {"привет", std::nullopt},
                   VoiceGender::female};
  // Without embeddings there is nothing to enrol, so id 5 is left out of the returned names and
  // only two remain.
  UnknownSpeaker empty{5, {}, {}, {}, {}, VoiceGender::male};
  UnknownSpeaker b{6, {axis(1)}, {}, {}, {}, VoiceGender::unknown};  // lists left empty: no metadata
  const auto names = enroll_unknown_speakers(store, {a, empty, b}, true, rng);
  ASSERT_EQ(names.size(), 2u);
  ASSERT_TRUE(names.contains(4) && names.contains(6));
  EXPECT_NE(names.at(4), "Анна") << "a name in the store is never given again";
  EXPECT_NE(names.at(4), names.at(6));
  EXPECT_TRUE(pool_names(true, VoiceGender::female).contains(names.at(4)));
  EXPECT_TRUE(pool_names(true, VoiceGender::unknown).contains(names.at(6)));

  const auto speakers = store.list_speakers();
  ASSERT_TRUE(speakers.ok());
  // Анна, enrolled above, plus the speakers for ids 4 and 6.
  ASSERT_EQ(speakers->size(), 3u);
  for (const auto& s : *speakers) {
    // The ids 4 and 6 belong to the diarization and not to the store, so the stored speaker is
    // found by name.
    if (s.name != names.at(4)) continue;
    const auto samples = store.get_samples(s.id);
    ASSERT_TRUE(samples.ok());
    ASSERT_EQ(samples->size(), 2u);
    double total = 0;
    int with_audio = 0, with_text = 0;
    for (const auto& x : *samples) {
      total += x.duration_sec;
      with_audio += x.audio_path.has_value();
      with_text += x.text.has_value();
      EXPECT_EQ(x.source, "enroll");
    }
    // Sums and counts are compared, so the check does not rely on the order in which the samples
    // come back.
    EXPECT_DOUBLE_EQ(total, 5.5);
    EXPECT_EQ(with_audio, 1);
    EXPECT_EQ(with_text, 1);
  }
  EXPECT_TRUE(log.contains("auto-enrolled unknown speaker 4 as"));
  EXPECT_TRUE(log.contains("(gender=female, 2 embeddings, 1 w/ audio)"));
}

TEST_F(UnknownSpeakerEnrolment, AVoiceTheStoreAlreadyNamesIsNotEnrolledAgain) {
  ASSERT_TRUE(store.enroll("Known", {axis(3)}).ok());
  std::vector<float> near = axis(3);
  near[4] = 0.2f;  // cosine about 0.98 to Known
  UnknownSpeaker same{0, {near, axis(3)}, {}, {}, {}, VoiceGender::male};
  // Axis 5 is orthogonal to Known, so this voice matches nobody and gets a name.
  UnknownSpeaker other{1, {axis(5)}, {}, {}, {}, VoiceGender::male};
  const auto names = enroll_unknown_speakers(store, {same, other}, true, rng);
  EXPECT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.contains(1));
  EXPECT_TRUE(log.contains("auto-enroll: spk=0 already matches 'Known'"));
  // Known and the one new speaker; the matched voice added no row.
  EXPECT_EQ(store.list_speakers()->size(), 2u);
}

TEST_F(UnknownSpeakerEnrolment, ARefusedSpeakerIsLoggedAndTheNextOneStillEnrolled) {
  // One component too many (9 against 8), which makes the store refuse the enrolment. It stands
  // first in the list so that the test shows the loop going on after a failure.
  UnknownSpeaker wrong_dim{1, {axis(0, DIM + 1)}, {}, {}, {}, VoiceGender::male};
  UnknownSpeaker good{2, {axis(2)}, {}, {}, {}, VoiceGender::male};
  const auto names = enroll_unknown_speakers(store, {wrong_dim, good}, false, rng);
  EXPECT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.contains(2));
  EXPECT_TRUE(log.contains("auto-enroll failed for spk=1: embedding dim 9 != store dim 8"));
  EXPECT_TRUE(pool_names(false, VoiceGender::male).contains(names.at(2)));
}

}  // namespace
}  // namespace delvanook
