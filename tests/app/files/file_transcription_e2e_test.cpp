// The real program on a two-voice recording of held-out voices: "--transcribe" writes the
// transcript a script asked for, and the same file dropped into the request queue of a running
// program (or handed to it by a second start) gives the same transcript.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/wav_file.h"
#include "support/desktop_session.h"
#include "support/error_rates.h"
#include "support/heldout_speech.h"
#include "support/speech_synth.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::shell_quoted;

// Without a diarizer the whole recording is one decode. The small model's 5-second windows and
// weak timestamps cut words at window edges in such a long decode (about 0.65 here, against 0.22
// for these voices clip by clip), so this bound only catches audio lost or garbled on the way
// (a dropped half or noise lands near or above 1).
constexpr double RECORDING_CER_MAX = 0.8;

// Speakers taking turns: who spoke when and what, for scoring.
struct ReferenceTurn {
  double start_sec;
  double end_sec;
  int speaker;
  std::string text;
};

// Alternating sentences of two held-out voices, 0.7 s apart, as 16 kHz samples.
std::vector<float> two_voice_recording(std::size_t turns_per_voice, std::vector<ReferenceTurn>& reference) {
  const auto items = test::read_heldout(fs::path(DELVANOOK_TEST_DATA_DIR) / "speech_model" / "heldout.tsv");
  const char* voices[2] = {"en-gb-x-gbclan", "en-gb-x-gbcwmd"};
  std::vector<const test::HeldoutItem*> picked[2];
  for (const auto& item : items)
    for (int v = 0; v < 2; ++v)
      if (item.set == "unseen" && item.kind == "en" && item.voice.rfind(voices[v], 0) == 0 &&
          picked[v].size() < turns_per_voice)
        picked[v].push_back(&item);
  std::vector<float> audio(8000, 0.0f);
  for (std::size_t i = 0; i < turns_per_voice; ++i)
    for (int v = 0; v < 2; ++v) {
      if (i >= picked[v].size()) continue;
      const auto& item = *picked[v][i];
      const auto speech = test::speak(item.text, item.voice, item.speed, item.pitch);
      const double start = static_cast<double>(audio.size()) / 16000.0;
      audio.insert(audio.end(), speech.begin(), speech.end());
      reference.push_back({start, static_cast<double>(audio.size()) / 16000.0, v, item.text});
      audio.insert(audio.end(), 11200, 0.0f);
    }
  return audio;
}

std::string reference_text(const std::vector<ReferenceTurn>& turns) {
  std::string out;
  for (const auto& t : turns) out += (out.empty() ? "" : " ") + t.text;
  return out;
}

// The program's settings and the small model laid out as a downloaded copy of "tiny".
void install_program_data(const fs::path& data_home) {
  fs::create_directories(data_home / "data");
  test::write_text(data_home / "data" / "config.json",
                   R"({"version": 13, "mirror_base_url": "http://127.0.0.1:9", "asr_backend": "whisper", "model": "tiny",)"
                   R"( "device": "cpu", "compute_type": "int8", "first_run_done": true, "language_mode": "en",)"
                   R"( "notifications": false, "ui_language": "en"})");
  const fs::path repo = data_home / "cache" / "models" / "models--Systran--faster-whisper-tiny";
  fs::create_directories(repo / "refs");
  test::write_text(repo / "refs" / "main", "e2e");
  fs::create_directories(repo / "snapshots" / "e2e");
  for (const auto& entry : fs::directory_iterator(fs::path(DELVANOOK_TEST_DATA_DIR) / "speech_model" / "tiny-int8"))
    fs::copy_file(entry.path(), repo / "snapshots" / "e2e" / entry.path().filename());
}

class FileTranscriptionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::speech_tools_available() || !test::tool_available("ffmpeg"))
      GTEST_SKIP() << "needs espeak-ng, sox and ffmpeg";
    fs::create_directories(home);
    install_program_data(data_home);
    fs::create_directories(dir / "in");
    write_wav(dir / "rec.wav", two_voice_recording(4, reference), 16000);
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i " + shell_quoted((dir / "rec.wav").string()) +
                           " -c:a libmp3lame -b:a 64k " + shell_quoted(recording.string()))
                              .c_str()),
              0);
  }

  std::string environment() const {
    return "env -u DISPLAY HOME=" + shell_quoted(home.string()) + " DELVANOOK_HOME=" + shell_quoted(data_home.string()) +
           " HF_ENDPOINT=http://127.0.0.1:9 ASAN_OPTIONS=detect_leaks=0 ";
  }

  // Runs the program with `arguments`; its exit status, standard output into `out`.
  int run(const std::string& arguments, std::string& out) const {
    const fs::path out_file = dir / "stdout.txt", err_file = dir / "stderr.txt";
    const int raw = std::system((environment() + shell_quoted(DELVANOOK_APP_BINARY) + " " + arguments + " > " +
                                 shell_quoted(out_file.string()) + " 2> " + shell_quoted(err_file.string()) +
                                 " < /dev/null")
                                    .c_str());
    out = test::read_text(out_file);
    last_err = test::read_text(err_file);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  test::TempDir dir;
  fs::path home = dir / "home";
  fs::path data_home = dir / "delvanook";
  fs::path recording = dir / "in" / "rec.mp3";
  std::vector<ReferenceTurn> reference;
  mutable std::string last_err;
};

TEST_F(FileTranscriptionEndToEnd, TranscribeOptionWritesTheTranscriptAScriptAskedFor) {
  std::string out;
  ASSERT_EQ(run("--transcribe " + shell_quoted(recording.string()), out), 0) << last_err;
  const fs::path md = dir / "in" / "rec.transcript.md";
  EXPECT_EQ(out, md.string() + "\n");
  EXPECT_THAT(last_err, ::testing::HasSubstr("transcribing"));
  const std::string text = test::read_text(md);
  ASSERT_EQ(text.rfind("# rec\n\n", 0), 0u) << text;
  const double cer = test::char_error_rate(reference_text(reference), text.substr(7));
  EXPECT_LT(cer, RECORDING_CER_MAX) << text;

  // Subtitles into a folder of the script's choice, readable by a player's demuxer.
  fs::create_directories(dir / "subs");
  ASSERT_EQ(run("--transcribe " + shell_quoted(recording.string()) + " --format vtt --out " +
                    shell_quoted((dir / "subs").string()),
                out),
            0)
      << last_err;
  const fs::path vtt = dir / "subs" / "rec.transcript.vtt";
  EXPECT_EQ(test::read_text(vtt).rfind("WEBVTT\n\n00:00:00.000 --> ", 0), 0u);
  EXPECT_EQ(std::system(("ffprobe -v error " + shell_quoted(vtt.string()) + " > /dev/null 2>&1").c_str()), 0);

  // Nothing usable: exit status 1, the reason on the terminal, no transcript.
  test::write_text(dir / "in" / "notes.mp3", "meeting notes, not audio");
  EXPECT_EQ(run("--transcribe " + shell_quoted((dir / "in" / "notes.mp3").string()), out), 1);
  EXPECT_THAT(last_err, ::testing::HasSubstr("cannot read"));
  EXPECT_FALSE(fs::exists(dir / "in" / "notes.transcript.md"));
}

TEST_F(FileTranscriptionEndToEnd, ARequestInTheQueueOfARunningProgramGivesTheSameTranscript) {
  std::string out;
  ASSERT_EQ(run("--transcribe " + shell_quoted(recording.string()) + " --out " +
                    shell_quoted((dir / "cli.md").string()),
                out),
            0)
      << last_err;
  const fs::path log_file = home / ".config" / "delvanook" / "delva_nook.log";
  const auto log_has = [&](const std::string& text) { return test::read_text(log_file).find(text) != std::string::npos; };
  test::Child app({DELVANOOK_APP_BINARY},
                  {{"HOME", home.string()},
                   {"DELVANOOK_HOME", data_home.string()},
                   {"QT_QPA_PLATFORM", "offscreen"},
                   {"HF_ENDPOINT", "http://127.0.0.1:9"},
                   {"ASAN_OPTIONS", "detect_leaks=0"}},
                  dir / "app.out");
  ASSERT_TRUE(test::eventually(60s, [&] { return log_has("tray.set_state loading -> idle"); }))
      << test::read_text(log_file);
  // Written whole, then renamed into the queue, as a desktop integration drops it.
  const fs::path queue = data_home / "data" / "file_queue";
  test::write_text(queue / "20260101_000000000_1.tmp", recording.string());
  fs::rename(queue / "20260101_000000000_1.tmp", queue / "20260101_000000000_1.req");
  const fs::path md = dir / "in" / "rec.transcript.md";
  ASSERT_TRUE(test::eventually(120s, [&] { return log_has("file transcribe: wrote " + md.string()); }))
      << test::read_text(log_file);
  EXPECT_FALSE(fs::exists(queue / "20260101_000000000_1.req"));
  EXPECT_EQ(test::read_text(md), test::read_text(dir / "cli.md"));

  // A file manager starting the program with a file while it runs: the running instance
  // transcribes it, and the second start ends at once.
  fs::copy_file(recording, dir / "in" / "again.mp3");
  ASSERT_EQ(run(shell_quoted((dir / "in" / "again.mp3").string()), out), 0) << last_err;
  const fs::path again = dir / "in" / "again.transcript.md";
  ASSERT_TRUE(test::eventually(120s, [&] { return log_has("file transcribe: wrote " + again.string()); }))
      << test::read_text(log_file);
  EXPECT_TRUE(log_has("handed 1 file(s) to the running instance"));
  EXPECT_EQ(test::read_text(again), "# again" + test::read_text(dir / "cli.md").substr(5));
}

}  // namespace
}  // namespace delvanook
