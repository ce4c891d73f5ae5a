// A meeting of two held-out voices through the real recorder with everything real behind it:
// the committed diarization stand-ins (segmentation and embedding) diarize each segment, the
// small trained speech model transcribes the turns, the recorder re-clusters the speakers of all
// segments at stop and a voice-print store that knows both voices names them. Audio goes in
// faster than real time through the pushing microphone. The final transcript must give the
// reference turns to the right speakers (DER), carry their words (CER) and name both voices.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/text.h"
#include "core/asr/transcriber.h"
#include "core/diarization/diarization_error.h"
#include "core/diarization/diarization_layer.h"
#include "core/diarization/voiceprint_store.h"
#include "core/i18n/i18n.h"
#include "core/meeting/meeting_harness.h"
#include "core/meeting/meeting_recorder.h"
#include "support/error_rates.h"
#include "support/heldout_speech.h"
#include "support/speaker_error.h"
#include "support/speech_synth.h"
#include "support/temp_dir.h"
#include "support/two_voices.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using test::RATE;

const fs::path DATA = DELVANOOK_TEST_DATA_DIR;
const fs::path MODELS = DATA / "diarization" / "models";

// Meeting length, minutes; the segments are always 1/2.5 of it, so every run cuts three
// segments (two rotations, the last one half as long) and re-clusters across them. The full
// meeting is 25 minutes of 10-minute segments (DELVANOOK_MEETING_E2E_MINUTES=25), which takes
// well over a minute and a half on two cores under the address sanitizer. The default of 8
// minutes (3.2-minute segments, about 180 turns) runs in about 35 s there and still crosses two
// segment cuts with turns cut by them.
constexpr double DEFAULT_MEETING_MINUTES = 8.0;

double meeting_minutes() {
  if (const char* v = std::getenv("DELVANOOK_MEETING_E2E_MINUTES")) {
    const double m = std::atof(v);
    if (m >= 1.0) return m;
  }
  return DEFAULT_MEETING_MINUTES;
}

// The names the two held-out voices are enrolled under.
constexpr const char* ENROLLED_AS[2] = {"Anna", "Boris"};
constexpr std::size_t GAP_SAMPLES = 11200;  // 0.7 s between turns
constexpr float NOISE_RMS = 0.001f;  // a quiet room, about -60 dBFS

// Bounds. With the committed stand-ins the default meeting measures DER 0.001, speaker error
// 0.007 and CER 0.20 (0.26 at 2.5 minutes), each enrolled voice named on 0.99 of its speech
// and on none of the other's, one stray turn of about a second left unnamed. Segments diarized
// with the voices mixed up, a re-clustering that splits a voice across segments or merges the
// two (towards 0.3-0.5), turns transcribed at the wrong offsets or cut, and naming that misses
// a voice or puts one name on both land far beyond.
constexpr double DER_MAX = 0.05;
constexpr double SPEAKER_ERROR_MAX = 0.05;
constexpr double CER_MAX = 0.30;
constexpr double NAMED_SHARE_MIN = 0.85;
constexpr double MISNAMED_SHARE_MAX = 0.05;
constexpr double UNNAMED_SHARE_MAX = 0.02;

// The held-out English sentences in turn, the voices alternating, until `seconds` are full;
// each (sentence, voice) is spoken once and reused.
std::vector<float> two_voice_meeting(double seconds, std::vector<test::SpokenTurn>& reference) {
  std::vector<std::string> texts;
  for (const auto& item : test::read_heldout(DATA / "speech_model" / "heldout.tsv"))
    if (item.kind == "en") texts.push_back(item.text);
  std::map<std::pair<std::size_t, int>, std::vector<float>> spoken;
  std::vector<float> audio(8000, 0.0f);
  // Turns are whole: the last one starts before the end and the remainder is silence.
  const std::size_t end = static_cast<std::size_t>(seconds * RATE);
  for (std::size_t i = 0;; ++i) {
    const int v = static_cast<int>(i % 2);
    const std::size_t t = (i / 2 * 7 + i) % texts.size();  // both voices say every sentence
    auto it = spoken.find({t, v});
    if (it == spoken.end())
      it = spoken.emplace(std::pair{t, v}, test::say(texts[t], v)).first;
    if (audio.size() + it->second.size() + GAP_SAMPLES > end) break;
    const double start = static_cast<double>(audio.size()) / RATE;
    audio.insert(audio.end(), it->second.begin(), it->second.end());
    reference.push_back({start, static_cast<double>(audio.size()) / RATE, v, texts[t]});
    audio.insert(audio.end(), GAP_SAMPLES, 0.0f);
  }
  audio.resize(end, 0.0f);
  test::add_noise_floor(audio, NOISE_RMS);
  return audio;
}

TEST(MeetingSpeechE2eTest, TwoHeldOutVoicesComeOutAsTheirTurnsWordsAndNamesAcrossSegments) {
  if (!test::speech_tools_available()) GTEST_SKIP() << "needs espeak-ng and sox";
  const double minutes = meeting_minutes();
  const double segment_minutes = minutes / 2.5;
  test::TempDir dir;
  set_language("en");

  DiarizationLayerOptions lo;
  lo.device = "cpu";
  lo.segmentation_path = (MODELS / "segmentation-3.0.onnx").string();
  lo.embedder_paths["resnet34"] = (MODELS / "speaker-embedding.onnx").string();
  auto layer = std::make_shared<DiarizationLayer>(lo);
  ASSERT_TRUE(layer->is_loaded()) << layer->load_error();
  const ExtractEmbeddingFn embed = DiarizationLayer::embedding_function(layer);

  TranscriberOptions to;
  to.model_size = (DATA / "speech_model" / "tiny-int8").string();
  to.device = Device::cpu;
  to.logical_processors = 2;
  auto whisper = std::make_shared<Transcriber>(to);
  ASSERT_TRUE(whisper->load_model().ok());

  // Both voices enrolled beforehand, from sentences they do not say in the meeting.
  auto store = std::make_shared<VoicePrintStore>(dir / "vp.db");
  for (int v = 0; v < 2; ++v) {
    std::vector<std::vector<float>> enrolment;
    for (const char* text : {"we broke linux i write code in go", "my colleague need ten tasks please",
                             "the build failed on github period we have six minutes"}) {
      const auto e = embed(test::say(text, v));
      ASSERT_TRUE(e);
      enrolment.push_back(*e);
    }
    ASSERT_TRUE(store->enroll(ENROLLED_AS[v], enrolment).ok());
  }

  std::vector<test::SpokenTurn> reference;
  const auto audio = two_voice_meeting(minutes * 60.0, reference);

  auto mic = std::make_shared<test::PushSource::Channel>();
  MeetingRecorderOptions o;
  o.transcribe_fn = [whisper](std::span<const float> a) {
    return whisper->transcribe_with_mode(a, LanguageMode::en, std::nullopt, false).text;
  };
  o.diarize_full_audio_fn = DiarizationLayer::full_audio_function(layer);
  o.extract_embedding_fn = embed;
  o.voiceprint_store = store;
  o.sessions_dir = dir / "meetings";
  o.segment_minutes = segment_minutes;
  o.make_microphone = test::push_source_factory(mic);
  const auto t0 = std::chrono::steady_clock::now();
  MeetingRecorder rec(o);
  ASSERT_TRUE(rec.start().ok());
  ASSERT_TRUE(mic->push(audio));
  const auto transcript = rec.stop();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(transcript.has_value());

  const auto events = read_segment_events(*rec.session_dir());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_DOUBLE_EQ(events[1].seg_start_sec, segment_minutes * 60.0);
  EXPECT_DOUBLE_EQ(events[2].seg_start_sec, 2 * segment_minutes * 60.0);

  // The final transcript lists the non-empty turns of the segments in order, so its labels
  // pair up with the turns' times in transcript.jsonl.
  const std::string md = read_file(*transcript);
  const auto labelled = test::markdown_turns(md);
  std::vector<test::LabelledSpan> turns;
  for (const auto& ev : events)
    for (const auto& t : ev.turns)
      if (!text::trim(t.text).empty()) turns.push_back({ev.seg_start_sec + t.start_sec, ev.seg_start_sec + t.end_sec, ""});
  ASSERT_EQ(turns.size(), labelled.size()) << md;
  std::map<std::string, int> label_ids;
  std::vector<test::SpeakerSpan> ref_spans, hyp_spans;
  std::vector<DiarizedSegment> ref_segments, hyp_segments;
  std::string ref_text, hyp_text;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    turns[i].label = labelled[i].first;
    const int id = label_ids.emplace(turns[i].label, static_cast<int>(label_ids.size())).first->second;
    hyp_spans.push_back({turns[i].start_sec, turns[i].end_sec, id});
    hyp_segments.push_back({turns[i].start_sec, turns[i].end_sec, id});
    hyp_text += labelled[i].second + " ";
  }
  for (const auto& r : reference) {
    ref_spans.push_back({r.start_sec, r.end_sec, r.speaker});
    ref_segments.push_back({r.start_sec, r.end_sec, r.speaker});
    ref_text += r.text + " ";
  }
  const auto der = diarization_error_rate(ref_segments, hyp_segments, 0.25);
  const double speaker_error = test::speaker_error_rate(ref_spans, hyp_spans);
  const double cer = test::char_error_rate(ref_text, hyp_text);
  double named[2], misnamed[2];
  for (int v = 0; v < 2; ++v) {
    named[v] = test::labelled_share(reference, v, turns, ENROLLED_AS[v]);
    misnamed[v] = test::labelled_share(reference, 1 - v, turns, ENROLLED_AS[v]);
  }
  std::printf("%.1f min meeting, %.1f min segments, recorded and finalised in %.1f s; %zu reference turns, %zu "
              "transcript turns, %zu labels; DER %.3f (miss %.3f, false alarm %.3f, confusion %.3f); speaker error "
              "%.3f; CER %.3f; %s on %.3f of its voice and %.3f of the other; %s on %.3f and %.3f\n",
              minutes, segment_minutes, wall, reference.size(), turns.size(), label_ids.size(), der.rate(),
              der.missed / der.total, der.false_alarm / der.total, der.confusion / der.total, speaker_error, cer,
              ENROLLED_AS[0], named[0], misnamed[0], ENROLLED_AS[1], named[1], misnamed[1]);
  for (const auto& [label, id] : label_ids) {
    int n = 0;
    for (const auto& t : turns) n += t.label == label;
    std::printf("  %s: %d turns\n", label.c_str(), n);
  }

  EXPECT_LT(der.rate(), DER_MAX) << md;
  EXPECT_LT(speaker_error, SPEAKER_ERROR_MAX);
  EXPECT_LT(cer, CER_MAX) << md;
  for (int v = 0; v < 2; ++v) {
    EXPECT_GE(named[v], NAMED_SHARE_MIN) << ENROLLED_AS[v];
    EXPECT_LE(misnamed[v], MISNAMED_SHARE_MAX) << ENROLLED_AS[v];
  }
  // Both names in the transcript; time left to speakers it could not name (a stray short turn
  // the diarizer splits off at a boundary) stays a sliver.
  EXPECT_TRUE(label_ids.count(ENROLLED_AS[0]) && label_ids.count(ENROLLED_AS[1])) << md;
  double total = 0, unnamed = 0;
  for (const auto& t : turns) {
    total += t.end_sec - t.start_sec;
    if (t.label != ENROLLED_AS[0] && t.label != ENROLLED_AS[1]) unnamed += t.end_sec - t.start_sec;
  }
  EXPECT_LE(unnamed, UNNAMED_SHARE_MAX * total) << md;
}

}  // namespace
}  // namespace delvanook
