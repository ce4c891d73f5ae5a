// A three-minute recording of two held-out voices transcribed from the command line
// ("--transcribe", diarization on) with everything real: the MP3 decoder, the committed
// diarization stand-ins (segmentation and embedding), the small trained speech model and a
// voice-print store that knows one of the voices. The Markdown transcript must give the turns to
// the right speakers, carry their words, name the enrolled voice and enrol the other one.
#include <algorithm>
#include <cstdio>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/wav_file.h"
#include "core/diarization/diarization_error.h"
#include "core/diarization/diarization_layer.h"
#include "core/diarization/voiceprint_store.h"
#include "support/desktop_session.h"
#include "support/error_rates.h"
#include "support/heldout_speech.h"
#include "support/speaker_error.h"
#include "support/speech_synth.h"
#include "support/temp_dir.h"
#include "support/two_voices.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

const fs::path DATA = DELVANOOK_TEST_DATA_DIR;
const fs::path MODELS = DATA / "diarization" / "models";

constexpr double RECORDING_SEC = 180.0;
constexpr std::size_t GAP_SAMPLES = 11200;  // 0.7 s between turns
constexpr float NOISE_RMS = 0.001f;  // a quiet room, about -60 dBFS

// Bounds. The committed stand-ins measure speaker error 0.007, character error 0.18, and the
// enrolled voice named on 0.99 of its speech and on 0.003 of the other's. Voices mixed up by the
// diarizer or a second pass that moves turns to the wrong speaker (towards 0.5), turns
// transcribed cut or unpadded, and naming that misses the voice or names everyone land beyond.
constexpr double SPEAKER_ERROR_MAX = 0.10;
constexpr double CER_MAX = 0.35;
constexpr double NAMED_SHARE_MIN = 0.85;
constexpr double MISNAMED_SHARE_MAX = 0.05;

// The held-out English sentences in turn, the voices alternating, until three minutes are full.
std::vector<float> two_voice_recording(std::vector<test::SpokenTurn>& reference) {
  std::vector<std::string> texts;
  for (const auto& item : test::read_heldout(DATA / "speech_model" / "heldout.tsv"))
    if (item.kind == "en") texts.push_back(item.text);
  std::vector<float> audio(8000, 0.0f);
  for (std::size_t i = 0; static_cast<double>(audio.size()) / 16000.0 < RECORDING_SEC; ++i) {
    const int v = static_cast<int>(i % 2);
    const std::string& text = texts[i % texts.size()];
    const auto speech = test::say(text, v);
    const double start = static_cast<double>(audio.size()) / 16000.0;
    audio.insert(audio.end(), speech.begin(), speech.end());
    reference.push_back({start, static_cast<double>(audio.size()) / 16000.0, v, text});
    audio.insert(audio.end(), GAP_SAMPLES, 0.0f);
  }
  test::add_noise_floor(audio, NOISE_RMS);
  return audio;
}

TEST(FileDiarizationEndToEnd, ThreeMinutesOfTwoVoicesGiveTheirTurnsWordsAndNames) {
  if (!test::speech_tools_available() || !test::tool_available("ffmpeg")) GTEST_SKIP() << "needs espeak-ng, sox, ffmpeg";
  test::TempDir dir;
  std::vector<test::SpokenTurn> reference;
  write_wav(dir / "rec.wav", two_voice_recording(reference), 16000);
  const fs::path mp3 = dir / "in" / "standup.mp3";
  fs::create_directories(mp3.parent_path());
  ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + (dir / "rec.wav").string() + "' -c:a libmp3lame -b:a 64k '" +
                         mp3.string() + "'").c_str()),
            0);

  // The program's settings, the small speech model and the embedding stand-in laid out as
  // downloaded copies; the segmentation stand-in through its override variable.
  const fs::path home = dir / "home", data_home = dir / "delvanook";
  fs::create_directories(home);
  fs::create_directories(data_home / "data");
  test::write_text(data_home / "data" / "config.json",
                   R"({"version": 13, "mirror_base_url": "http://127.0.0.1:9", "asr_backend": "whisper", "model": "tiny",)"
                   R"( "device": "cpu", "compute_type": "int8", "first_run_done": true, "language_mode": "en",)"
                   R"( "notifications": false, "ui_language": "en", "diarization_enabled": true,)"
                   R"( "diarization_device": "cpu", "file_export_format": "md"})");
  const auto install = [](const fs::path& repo, const std::vector<fs::path>& files) {
    fs::create_directories(repo / "refs");
    test::write_text(repo / "refs" / "main", "e2e");
    fs::create_directories(repo / "snapshots" / "e2e");
    for (const auto& f : files) fs::copy_file(f, repo / "snapshots" / "e2e" / f.filename());
  };
  std::vector<fs::path> whisper_files;
  for (const auto& e : fs::directory_iterator(DATA / "speech_model" / "tiny-int8")) whisper_files.push_back(e.path());
  install(data_home / "cache" / "models" / "models--Systran--faster-whisper-tiny", whisper_files);
  install(data_home / "cache" / "models" / "hub" / "models--hbredin--wespeaker-voxceleb-resnet34-LM",
          {MODELS / "speaker-embedding.onnx"});

  // The first voice enrolled beforehand, from sentences it does not say in the recording, with
  // the same embedder.
  DiarizationLayerOptions lo;
  lo.device = "cpu";
  lo.segmentation_path = (MODELS / "segmentation-3.0.onnx").string();
  lo.embedder_paths["resnet34"] = (MODELS / "speaker-embedding.onnx").string();
  auto layer = std::make_shared<DiarizationLayer>(lo);
  ASSERT_TRUE(layer->is_loaded()) << layer->load_error();
  const ExtractEmbeddingFn embed = DiarizationLayer::embedding_function(layer);
  auto store = std::make_shared<VoicePrintStore>(data_home / "data" / "voiceprints.db");
  std::vector<std::vector<float>> enrolment;
  for (const char* text : {"we broke linux i write code in go", "my colleague need ten tasks please",
                           "the build failed on github period we have six minutes"}) {
    const auto e = embed(test::say(text, 0));
    ASSERT_TRUE(e);
    enrolment.push_back(*e);
  }
  ASSERT_TRUE(store->enroll("Oleg", enrolment).ok());
  store->close();

  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  const int raw = std::system(("env -u DISPLAY HOME=" + test::shell_quoted(home.string()) +
                               " DELVANOOK_HOME=" + test::shell_quoted(data_home.string()) +
                               " DELVANOOK_SEG_ONNX_PATH=" + test::shell_quoted((MODELS / "segmentation-3.0.onnx").string()) +
                               " HF_ENDPOINT=http://127.0.0.1:9 ASAN_OPTIONS=detect_leaks=0 " +
                               test::shell_quoted(DELVANOOK_APP_BINARY) + " --transcribe " +
                               test::shell_quoted(mp3.string()) + " > " + test::shell_quoted(out.string()) + " 2> " +
                               test::shell_quoted(err.string()) + " < /dev/null")
                                  .c_str());
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << test::read_text(err);
  EXPECT_EQ(test::read_text(out), (mp3.parent_path() / "standup.transcript.md").string() + "\n");
  EXPECT_EQ(test::read_text(err).find("diarization unavailable"), std::string::npos) << test::read_text(err);

  const std::string md = test::read_text(mp3.parent_path() / "standup.transcript.md");
  ASSERT_EQ(md.rfind("# standup\n\n", 0), 0u) << md;
  // Who spoke when, from the session the file left (the Markdown keeps whole seconds only).
  fs::path session;
  for (const auto& e : fs::directory_iterator(data_home / "data" / "file-sessions")) session = e.path();
  ASSERT_FALSE(session.empty());
  std::vector<test::SpeakerSpan> ref_spans, hyp_spans;
  std::vector<DiarizedSegment> ref_segments, hyp_segments;
  for (const auto& r : reference) {
    ref_spans.push_back({r.start_sec, r.end_sec, r.speaker});
    ref_segments.push_back({r.start_sec, r.end_sec, r.speaker});
  }
  std::vector<test::LabelledSpan> named_turns;
  std::ifstream jsonl(session / "transcript.jsonl");
  for (std::string line; std::getline(jsonl, line);) {
    const auto j = nlohmann::json::parse(line);
    const DiarizedSegment seg{j["start_sec"].get<double>(), j["end_sec"].get<double>(), j["speaker_id"].get<int>()};
    hyp_spans.push_back({seg.start_sec, seg.end_sec, seg.speaker_id});
    hyp_segments.push_back(seg);
    named_turns.push_back(
        {seg.start_sec, seg.end_sec, j["speaker_name"].is_string() ? j["speaker_name"].get<std::string>() : ""});
  }
  // The session holds the names the store gave (the enrolled voice); the transcript's labels
  // also carry the names of the speakers enrolled after it.
  const auto labelled = test::markdown_turns(md);

  std::string ref_text, hyp_text;
  for (const auto& r : reference) ref_text += r.text + " ";
  std::map<std::string, int> labels;
  for (const auto& [label, text] : labelled) {
    hyp_text += text + " ";
    ++labels[label];
  }
  const double speaker_error = test::speaker_error_rate(ref_spans, hyp_spans);
  const auto der = diarization_error_rate(ref_segments, hyp_segments, 0.25);
  const double cer = test::char_error_rate(ref_text, hyp_text);
  const double named = test::labelled_share(reference, 0, named_turns, "Oleg");
  const double misnamed = test::labelled_share(reference, 1, named_turns, "Oleg");
  std::printf("%.0f s, %zu reference turns, %zu transcript turns, %zu labels; speaker error %.3f; DER %.3f "
              "(miss %.3f, false alarm %.3f, confusion %.3f); CER %.3f; 'Oleg' on %.3f of the first voice and "
              "%.3f of the second\n",
              reference.back().end_sec, reference.size(), labelled.size(), labels.size(), speaker_error, der.rate(),
              der.missed / der.total, der.false_alarm / der.total, der.confusion / der.total, cer, named, misnamed);
  for (const auto& [label, n] : labels) std::printf("  %s: %d turns\n", label.c_str(), n);
  std::printf("the program said:\n%s", test::read_text(err).c_str());

  EXPECT_LT(speaker_error, SPEAKER_ERROR_MAX) << md;
  EXPECT_LT(cer, CER_MAX) << md;
  EXPECT_GE(named, NAMED_SHARE_MIN);
  EXPECT_LE(misnamed, MISNAMED_SHARE_MAX);
  // Every other voice the file held is enrolled under a made-up name, so no turn stays anonymous.
  EXPECT_TRUE(labels.count("Oleg")) << md;
  for (const auto& [label, n] : labels) EXPECT_FALSE(label.starts_with("Speaker ")) << label;
  VoicePrintStore after(data_home / "data" / "voiceprints.db");
  EXPECT_EQ(after.list_speakers()->size(), labels.size()) << md;
}

}  // namespace
}  // namespace delvanook
