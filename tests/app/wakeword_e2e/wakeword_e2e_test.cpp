// Hands-free dictation from end to end: the program starts in demo mode with the wake word on,
// the stand-in microphone says "запись" to the listener, then a sentence and "стоп" to the
// dictation; no key is pressed. The take must start on the word, stop on the spoken stop word
// and insert the sentence without it.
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

// Speaks `parts` (text, or "" for a pause of `pause` seconds) into one 16 kHz WAV.
void speak_to(const fs::path& wav, const std::vector<std::pair<std::string, double>>& parts, const fs::path& dir) {
  std::string inputs;
  int n = 0;
  for (const auto& [text, pause] : parts) {
    const fs::path part = dir / ("part" + std::to_string(n++) + ".wav");
    const std::string cmd =
        text.empty() ? "sox -n -r 16000 -c 1 -b 16 " + quoted(part.string()) + " trim 0 " + std::to_string(pause)
                     : "espeak-ng -v ru -s 150 -p 50 --stdout " + quoted(text) +
                           " 2>/dev/null | sox -D -t wav - -r 16000 -c 1 -b 16 " + quoted(part.string());
    ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd;
    inputs += " " + quoted(part.string());
  }
  ASSERT_EQ(std::system(("sox" + inputs + " " + quoted(wav.string()) + " 2>/dev/null").c_str()), 0);
}

TEST(WakeWordEndToEnd, SpokenStartAndStopWordsFrameADictation) {
  if (!test::speech_tools_available()) GTEST_SKIP() << "espeak-ng and sox are needed";
  test::TempDir dir;
  const fs::path wake = dir.path() / "wake.wav";
  const fs::path take = dir.path() / "take.wav";
  const std::string sentence = "у нас двадцать тестов";
  // The listener ignores the first second of its stream.
  speak_to(wake, {{"", 1.6}, {"запись", 0}, {"", 3.0}}, dir.path());
  speak_to(take, {{"", 0.5}, {sentence, 0}, {"", 0.7}, {"стоп", 0}, {"", 3.0}}, dir.path());

  const fs::path report_path = dir.path() / "report.json";
  const fs::path output = dir.path() / "output.txt";
  const fs::path home = dir.path() / "data";
  const std::string command = "env HOME=" + quoted(dir.path().string()) + " DELVANOOK_HOME=" + quoted(home.string()) +
                              " QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 " + quoted(DELVANOOK_APP_BINARY) +
                              " --demo-dictation " + quoted(take.string()) + " --demo-wakeword " +
                              quoted(wake.string()) + " --demo-language ru --demo-report " +
                              quoted(report_path.string()) + " > " + quoted(output.string()) + " 2>&1";
  const int status = std::system(command.c_str());
  const std::string printed = test::read_text(output);
  ASSERT_TRUE(fs::exists(report_path)) << printed;
  const auto report = nlohmann::json::parse(test::read_text(report_path));
  EXPECT_EQ(status, 0) << printed;
  ASSERT_TRUE(report.at("ok").get<bool>()) << report.dump(2) << printed;

  // The whole journey of a take, started without any key.
  const auto states = report.at("tray_states").get<std::vector<std::string>>();
  EXPECT_EQ(states, (std::vector<std::string>{"loading", "idle", "recording", "processing", "idle"}));
  const auto inserted = report.at("inserted").get<std::vector<std::string>>();
  ASSERT_EQ(inserted.size(), 1u) << report.dump(2);
  RecordProperty("inserted", inserted[0]);
  EXPECT_EQ(inserted[0].find("стоп"), std::string::npos) << inserted[0];
  const std::string expected = normalize_text(replace_terms(sentence));
  EXPECT_LE(test::char_error_rate(expected, inserted[0]), 0.25)
      << "expected \"" << expected << "\", inserted \"" << inserted[0] << "\"";

  // It was the words that started and ended the take (the log tells the triggers apart).
  std::string log;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    if (entry.is_regular_file() && entry.path().filename() == "delva_nook.log") log += test::read_text(entry.path());
  EXPECT_NE(log.find("Wake word detected: 'zapis'"), std::string::npos) << log;
  const bool stopped_by_word = log.find("OWW stop detected during recording") != std::string::npos ||
                               log.find("Stop-keyword detected") != std::string::npos ||
                               log.find("Keyword 'стоп/stop' detected") != std::string::npos;
  EXPECT_TRUE(stopped_by_word) << log;
  EXPECT_EQ(log.find("Max duration"), std::string::npos);
}

}  // namespace
}  // namespace delvanook
