#include <gtest/gtest.h>

#include <cstdio>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/text.h"
#include "core/diarization/voiceprint_store.h"
#include "core/i18n/i18n.h"
#include "core/meeting/meeting_harness.h"
#include "core/meeting/meeting_recorder.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

using test::RATE;

// A 25-minute two-voice meeting through the real recorder with real 10-minute segments, fed
// faster than real time. The speech functions come from the harness: synthetic today; the
// recogniser and the diarization stand-ins plug into the same struct.
TEST(MeetingE2eTest, TwentyFiveMinutesOfTwoVoicesGiveThreeSegmentsWithNamedSpeakers) {
  test::TempDir dir;
  set_language("en");
  const test::SpeechFunctions functions = test::synthetic_speech_functions();
  auto store = std::make_shared<VoicePrintStore>(dir / "vp.db", 8);
  ASSERT_TRUE(store->enroll("Anna", {test::voice_embedding(functions, 0)}).ok());
  ASSERT_TRUE(store->enroll("Boris", {test::voice_embedding(functions, 1)}).ok());
  auto mic = std::make_shared<test::PushSource::Channel>();
  MeetingRecorderOptions o;
  o.transcribe_fn = functions.transcribe;
  o.diarize_full_audio_fn = functions.diarize;
  o.extract_embedding_fn = functions.embed;
  o.voiceprint_store = store;
  o.sessions_dir = dir / "meetings";
  o.segment_minutes = 10.0;
  o.make_microphone = test::push_source_factory(mic);
  MeetingRecorder rec(o);
  ASSERT_TRUE(rec.start().ok());

  // Turns of 3–12 s, alternating, until 25 minutes; rendered and fed a minute at a time.
  std::vector<test::ReferenceTurn> reference;
  double at = 0.0;
  int voice = 0, n = 0;
  while (at < 25 * 60.0 - 15.0) {
    const double len = 3.0 + (n * 7 % 10);
    std::vector<test::ReferenceTurn> ref;
    const auto audio = test::render({{voice, len}}, &ref);
    reference.push_back({at + ref[0].start, at + ref[0].end, voice});
    ASSERT_TRUE(mic->push(audio));
    at += audio.size() / double(RATE);
    voice = 1 - voice;
    ++n;
  }
  const std::vector<float> tail(static_cast<std::size_t>((25 * 60.0 - at) * RATE), 0.0f);
  ASSERT_TRUE(mic->push(tail));
  const auto transcript = rec.stop();
  ASSERT_TRUE(transcript.has_value());

  const auto events = read_segment_events(*rec.session_dir());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_DOUBLE_EQ(events[1].seg_start_sec, 600.0);
  EXPECT_DOUBLE_EQ(events[2].seg_start_sec, 1200.0);
  EXPECT_NEAR(events[2].duration_sec, 300.0, 1.0) << events[0].duration_sec << " " << events[1].duration_sec;

  // Every transcript line against the reference turn at its time: speaker and text.
  int lines = 0, wrong_speaker = 0, wrong_text = 0;
  std::string wrong_lines;
  const std::string content = read_file(*transcript);
  for (const auto& l : text::split_lines(content)) {
    if (!l.starts_with("**[")) continue;
    int h = 0, m = 0, s = 0;
    ASSERT_EQ(std::sscanf(std::string(l).c_str(), "**[%d:%d:%d]", &h, &m, &s), 3);
    // A line starts a turn (or continues one after a segment cut): the reference turn that
    // holds its time, the one starting nearest when two are that close.
    const double t = h * 3600 + m * 60 + s;
    auto ref = reference.end();
    for (auto r = reference.begin(); r != reference.end(); ++r)
      if (r->start - 0.6 <= t && t <= r->end + 0.6 &&
          (ref == reference.end() || std::abs(r->start - t) < std::abs(ref->start - t)))
        ref = r;
    ASSERT_NE(ref, reference.end()) << l;
    ++lines;
    const std::string name = ref->voice == 0 ? "Anna" : "Boris";
    if (l.find("] " + name + ":** ") == std::string_view::npos) {
      ++wrong_speaker;
      wrong_lines += fmt::format("{} (reference {}-{})\n", l, ref->start, ref->end);
    }
    if (!l.ends_with(":** " + test::VOICE_WORD[ref->voice])) ++wrong_text;
  }
  EXPECT_GE(lines, static_cast<int>(reference.size()));
  EXPECT_LE(wrong_speaker, lines / 50) << "speaker errors over " << lines << " turns:\n" << wrong_lines;
  EXPECT_LE(wrong_text, lines / 50);
  EXPECT_NE(content.find("_Voice-print coverage: **100%**"), std::string::npos);
}

}  // namespace
}  // namespace delvanook
