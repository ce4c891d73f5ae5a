// Dictation on a real desktop stack: Xvfb with a tray host, a private PulseAudio daemon whose
// virtual microphone hears an espeak-ng sentence, the real program with the Linux pack and
// the small trained speech model, and a window of our own holding the focus. Both Shift keys
// are held through XTest while the sentence plays; the window must end up holding the
// recognised text, and the clipboard what it held before.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/asr/filters/term_replacer.h"
#include "core/asr/filters/text_normalizer.h"
#include "support/desktop_session.h"
#include "support/error_rates.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;
using test::eventually;
using test::run_output;
using test::shell_quoted;

constexpr const char* CLIPBOARD_BEFORE = "copied before the dictation";

struct Take {
  const char* name;
  // What is said, as the speech model spells it.
  const char* sentence;
  const char* voice;
  const char* language_mode;
};

// The speech model's folder laid out as a downloaded hub snapshot of the Whisper model
// `model`, so that the program finds it without a network.
void install_model(const fs::path& cache, const std::string& model) {
  const fs::path repo = cache / "models" / ("models--Systran--faster-whisper-" + model);
  fs::create_directories(repo / "refs");
  test::write_text(repo / "refs" / "main", "e2e");
  fs::create_directories(repo / "snapshots" / "e2e");
  for (const auto& entry : fs::directory_iterator(DELVANOOK_SPEECH_MODEL_DIR))
    fs::copy_file(entry.path(), repo / "snapshots" / "e2e" / entry.path().filename());
}

class LinuxDesktopDictation : public ::testing::TestWithParam<Take> {};

TEST_P(LinuxDesktopDictation, HeldShiftsAndASpokenSentenceEndInTheFocusedWindow) {
  const Take& take = GetParam();
  test::TempDir dir;
  const fs::path artifacts = DELVANOOK_ARTIFACT_DIR;
  fs::create_directories(artifacts);
  // The display and the tray host. These are part of the build machine's packages: a missing
  // one fails the test.
  const test::TrayDesktop desktop(dir.path());
  ASSERT_EQ(desktop.error(), "");
  const std::string display = desktop.display();
  const std::string x = desktop.x();
  const fs::path runtime = desktop.runtime_dir();
  const fs::path home = dir / "home";
  const fs::path data_home = dir / "delvanook";
  fs::create_directories(home);

  // The sentence, with half a second of silence around it.
  const fs::path wav = dir / "take.wav";
  const std::string synth = "espeak-ng -v " + shell_quoted(take.voice) + " -s 150 -p 50 --stdout " +
                            shell_quoted(take.sentence) + " 2>/dev/null | sox -D -t wav - -r 16000 -c 1 -b 16 " +
                            shell_quoted(wav.string()) + " pad 0.5 0.5 2>/dev/null";
  ASSERT_EQ(std::system(synth.c_str()), 0) << "espeak-ng and sox are part of the build machine's packages";

  // The microphone: a null sink whose monitor feeds a virtual source, the default input.
  const std::string pulse_env = "XDG_RUNTIME_DIR=" + shell_quoted(runtime.string()) + " HOME=" + shell_quoted(home.string()) + " ";
  Child pulse({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
               "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=v rate=16000 channels=1",
               "--load=module-virtual-source source_name=vmic master=v.monitor"},
              {{"XDG_RUNTIME_DIR", runtime.string()}, {"HOME", home.string()}}, dir / "pulse.log");
  ASSERT_TRUE(eventually(20s, [&] { return std::system((pulse_env + "pactl info >/dev/null 2>&1").c_str()) == 0; }))
      << "PulseAudio did not start: " << test::read_text(dir / "pulse.log");
  ASSERT_EQ(std::system((pulse_env + "pactl set-default-source vmic").c_str()), 0);

  // The window to dictate into, with the focus.
  const fs::path field = dir / "field.txt";
  Child target({DELVANOOK_PASTE_TARGET, field.string()}, {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}},
               dir / "target.log");
  ASSERT_TRUE(eventually(20s, [&] { return fs::exists(field); })) << test::read_text(dir / "target.log");
  const std::string focus = x + "xdotool search --sync --onlyvisible --name 'DelvaNook paste target' windowfocus --sync 2>&1";
  run_output(focus);

  // What the user had copied before.
  ASSERT_EQ(std::system(("printf %s " + shell_quoted(CLIPBOARD_BEFORE) + " | " + x + "xclip -selection clipboard -i").c_str()), 0);

  // The program, with its settings (of the current version, so nothing is migrated), the
  // small model and no network.
  const fs::path log_file = home / ".config" / "delvanook" / "delva_nook.log";
  fs::create_directories(data_home / "data");
  test::write_text(data_home / "data" / "config.json",
                   std::string(R"({"version": 13, "mirror_base_url": "http://127.0.0.1:9", "asr_backend": "whisper", "model": "tiny",)") +
                       R"( "device": "cpu", "compute_type": "int8", "notifications": false, "first_run_done": true,)" +
                       R"( "crash_reports_enabled": false,)" +
                       R"( "audio_preprocessing": false, "restore_clipboard": true, "language_mode": ")" +
                       take.language_mode + "\"}");
  install_model(data_home / "cache", "tiny");
  Child app({DELVANOOK_APP_BINARY}, desktop.program_env(home, data_home), dir / "app.out");
  const auto log_has = [&](const std::string& text) { return test::read_text(log_file).find(text) != std::string::npos; };
  const auto diagnostics = [&] {
    return "log:\n" + test::read_text(log_file) + "\noutput:\n" + test::read_text(dir / "app.out");
  };
  ASSERT_TRUE(eventually(60s, [&] {
    // The tray leaves "loading" once the model is loaded and warmed up.
    return log_has("Hotkey listener started (LShift+RShift) via XInput2") && log_has("tray.set_state loading -> idle");
  })) << diagnostics();
  EXPECT_TRUE(log_has("Platform pack: linux")) << diagnostics();
  // Start-up probing of the audio library stays off the terminal.
  EXPECT_EQ(test::read_text(dir / "app.out").find("ALSA lib"), std::string::npos) << test::read_text(dir / "app.out");

  // Hold both Shift keys, speak, let go.
  run_output(focus);
  run_output(x + "xdotool keydown Shift_L Shift_R");
  // Speak once the microphone stream is open, as a user who waits for the tray to turn red.
  ASSERT_TRUE(eventually(20s, [&] { return log_has("Streaming pipeline started"); })) << diagnostics();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(std::system((pulse_env + "paplay -d v " + shell_quoted(wav.string())).c_str()), 0);
  std::this_thread::sleep_for(700ms);
  run_output(x + "xdotool keyup Shift_R Shift_L");

  const std::string expected = normalize_text(replace_terms(take.sentence));
  std::string typed;
  EXPECT_TRUE(eventually(60s, [&] {
    typed = test::read_text(field);
    return !typed.empty();
  })) << diagnostics();
  RecordProperty("typed", typed);
  // The small model misreads about a fifth of held-out characters (as in the demo test).
  EXPECT_LE(test::char_error_rate(expected, typed), 0.25) << "expected \"" << expected << "\", the field holds \"" << typed << "\"";
  EXPECT_TRUE(eventually(10s, [&] { return run_output(x + "xclip -o -selection clipboard 2>/dev/null") == CLIPBOARD_BEFORE; }))
      << "the clipboard holds \"" << run_output(x + "xclip -o -selection clipboard 2>/dev/null") << "\"\n" << diagnostics();

  run_output(x + "import -window root " + shell_quoted((artifacts / ("linux_dictation_" + std::string(take.name) + ".png")).string()) + " 2>&1");
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_TRUE(app.wait_for(60s).has_value()) << "the program did not end after SIGTERM";
}

INSTANTIATE_TEST_SUITE_P(Takes, LinuxDesktopDictation,
                         ::testing::Values(Take{"english", "push the commit to github tomorrow", "en-us", "en"},
                                           Take{"russian", "у нас двадцать тестов", "ru", "ru"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace delvanook
