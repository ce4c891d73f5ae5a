// Dictation from end to end, as a user meets it: the program starts with the reference pack,
// loads the small trained speech model, the push-to-talk keys go down, a sentence spoken by
// espeak-ng reaches the capture path in real time, the keys come up, and the text inserter
// receives the recognised text after term replacement and normalisation.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/asr/filters/term_replacer.h"
#include "core/asr/filters/text_normalizer.h"
#include "support/error_rates.h"
#include "support/speech_synth.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Take {
  const char* name;
  // What is said, as the speech model spells it.
  const char* sentence;
  const char* voice;
  const char* language_mode;
  // The recogniser: "whisper", "gigaam" (the small GigaAM-format model) or "hybrid".
  const char* backend = "whisper";
};

class DictationEndToEnd : public ::testing::TestWithParam<Take> {};

TEST_P(DictationEndToEnd, SpokenSentenceReachesTheInserterThroughTheWholeProgram) {
  if (!test::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox are needed";
  const Take& take = GetParam();
  test::TempDir dir;
  const fs::path wav = dir.path() / "take.wav";
  // Half a second of silence before the speech and after it, as a user pauses around a phrase.
  const std::string synth = "espeak-ng -v " + quoted(take.voice) + " -s 150 -p 50 --stdout " + quoted(take.sentence) +
                            " 2>/dev/null | sox -D -t wav - -r 16000 -c 1 -b 16 " + quoted(wav.string()) +
                            " pad 0.5 0.5 2>/dev/null";
  ASSERT_EQ(std::system(synth.c_str()), 0);

  const fs::path report_path = dir.path() / "report.json";
  const fs::path output = dir.path() / "output.txt";
  // A private temporary folder shows what the run leaves there; strace, when present, every
  // connection it opens.
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  const fs::path trace = dir.path() / "connect.trace";
  const bool traced = std::system("command -v strace >/dev/null 2>&1") == 0;
  const std::string tracer = traced ? "strace -f -qq -e trace=connect -o " + quoted(trace.string()) + " " : "";
  const std::string command = "env HOME=" + quoted(dir.path().string()) + " TMPDIR=" + quoted(tmp.string()) +
                              " DELVANOOK_HOME=" + quoted((dir.path() / "data").string()) +
                              " QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 " + tracer +
                              quoted(DELVANOOK_APP_BINARY) + " --demo-dictation " + quoted(wav.string()) +
                              " --demo-language " + quoted(take.language_mode) + " --demo-backend " +
                              quoted(take.backend) + " --demo-report " +
                              quoted(report_path.string()) + " > " + quoted(output.string()) + " 2>&1";
  const int status = std::system(command.c_str());
  const std::string printed = test::read_text(output);
  ASSERT_TRUE(fs::exists(report_path)) << printed;
  const auto report = nlohmann::json::parse(test::read_text(report_path));
  EXPECT_EQ(status, 0) << printed;
  ASSERT_TRUE(report.at("ok").get<bool>()) << report.dump(2);

  // One insertion, of the recognised text after the filters the program applies.
  const auto inserted = report.at("inserted").get<std::vector<std::string>>();
  ASSERT_EQ(inserted.size(), 1u) << report.dump(2);
  const std::string expected = normalize_text(replace_terms(take.sentence));
  const double cer = test::char_error_rate(expected, inserted[0]);
  RecordProperty("inserted", inserted[0]);
  // The small model misreads about a fifth of held-out characters; a take that lost its audio,
  // skipped the filters or inserted something else lands far above this bound.
  EXPECT_LE(cer, 0.25) << "expected \"" << expected << "\", inserted \"" << inserted[0] << "\"";
  EXPECT_NE(printed.find("Inserted text: " + inserted[0]), std::string::npos) << printed;

  // The tray went through a whole take and came back to rest.
  const auto states = report.at("tray_states").get<std::vector<std::string>>();
  EXPECT_EQ(states, (std::vector<std::string>{"loading", "idle", "recording", "processing", "idle"}));
  // What the live preview showed (its confidence gates usually hold the small model back).
  RecordProperty("live_texts", report.at("live_texts").dump());

  // A local tool sends nothing: the inference library's usage telemetry is off, so it leaves
  // neither its session file nor its debug log, and the program connects to no one.
  for (const auto& entry : fs::directory_iterator(tmp)) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name, ".ses");
    EXPECT_NE(name.rfind("mat-debug", 0), 0u) << name;
  }
  if (traced) {
    const std::string calls = test::read_text(trace);
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < calls.size();) {
      const std::size_t end = std::min(calls.find('\n', pos), calls.size());
      const std::string line = calls.substr(pos, end - pos);
      pos = end + 1;
      if (line.find("connect(") == std::string::npos) continue;
      ++lines;
      EXPECT_NE(line.find("AF_UNIX"), std::string::npos) << line;
    }
    RecordProperty("connect_calls", static_cast<int>(lines));
  }
}

// The bundled two-voice take (tools/diarization/make_demo_take.py) with diarization on: one
// insertion of one labelled line per turn, the voices alternating A, B, A, B, each line with its
// own turn's words. Four turns, because full-recording diarization chooses two speakers only
// from three embedded turns or more.
TEST(DiarizedDictationEndToEnd, TwoVoicesEndAsLabelledLinesPerTurn) {
  const fs::path models = fs::path(DELVANOOK_SOURCE_DIR) / "tests/data/diarization/models";
  if (!fs::exists(models / "segmentation-3.0.onnx")) GTEST_SKIP() << "no diarization models";
  struct Turn {
    const char* label;
    const char* sentence;
  };
  // As the recipe speaks them; labels are numbered by first appearance.
  const std::vector<Turn> turns = {{"[Speaker 1]: ", "push the commit to github tomorrow"},
                                   {"[Speaker 2]: ", "the build failed on linux period"},
                                   {"[Speaker 1]: ", "i write code in python"},
                                   {"[Speaker 2]: ", "we need twenty five tests tomorrow"}};
  test::TempDir dir;
  const fs::path report_path = dir.path() / "report.json";
  const fs::path output = dir.path() / "output.txt";
  const std::string command =
      "env HOME=" + quoted(dir.path().string()) + " DELVANOOK_HOME=" + quoted((dir.path() / "data").string()) +
      " QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 " + quoted(DELVANOOK_APP_BINARY) +
      " --demo-dictation " + quoted(std::string(DELVANOOK_SOURCE_DIR) + "/data/demo/two_speakers.wav") +
      " --demo-diarization --demo-language en --demo-report " + quoted(report_path.string()) + " > " +
      quoted(output.string()) + " 2>&1";
  const int status = std::system(command.c_str());
  const std::string printed = test::read_text(output);
  ASSERT_TRUE(fs::exists(report_path)) << printed;
  const auto report = nlohmann::json::parse(test::read_text(report_path));
  EXPECT_EQ(status, 0) << printed;
  const auto inserted = report.at("inserted").get<std::vector<std::string>>();
  ASSERT_EQ(inserted.size(), 1u) << report.dump(2);
  const std::string& text = inserted[0];
  RecordProperty("inserted", text);
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos <= text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  // Merged turns, a missed voice or a third speaker all change the lines or their labels.
  ASSERT_EQ(lines.size(), turns.size()) << text;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const std::string label = turns[i].label;
    ASSERT_EQ(lines[i].rfind(label, 0), 0u) << "line " << i << " of:\n" << text;
    // The small model reads these sentences back almost exactly in this take; a line holding a
    // neighbour's words, or words run on past its turn, lands far above the bound.
    EXPECT_LE(test::char_error_rate(normalize_text(replace_terms(turns[i].sentence)), lines[i].substr(label.size())),
              0.3)
        << "line " << i << " of:\n" << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Takes, DictationEndToEnd,
                         // Each language in its own mode (with that mode's prompt); the mixed
                         // sentence in "auto".
                         ::testing::Values(Take{"english", "push the commit to github tomorrow", "en-us", "en"},
                                           Take{"russian", "у нас двадцать тестов", "ru", "ru"},
                                           Take{"mixed", "сделай pull request сейчас", "ru", "auto"},
                                           // What a CPU-only first run chooses, and the router.
                                           Take{"russian_gigaam", "у нас двадцать тестов", "ru", "ru", "gigaam"},
                                           Take{"russian_hybrid", "проверь сервер сейчас", "ru", "auto", "hybrid"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace delvanook
