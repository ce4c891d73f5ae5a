// The real program on a virtual X display: with its recogniser loaded, choosing another
// recognition backend in the tray menu restarts it in place. A new process with a new pid
// comes up from the same executable, the old one is gone, and the configuration is kept.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/desktop_session.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;
using test::eventually;
using test::run_output;

bool alive(long pid) {
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // A zombie that nobody reaped has ended too.
  const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

long read_pid(const fs::path& file) {
  try {
    return std::stol(test::read_text(file));
  } catch (const std::exception&) {
    return 0;
  }
}

// Ends a process that is not our child (the replacement) when the test ends.
struct StrayProcess {
  long pid = 0;
  ~StrayProcess() {
    if (!alive(pid)) return;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    if (!eventually(10s, [&] { return !alive(pid); })) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
};

// The icon's absolute centre from the window tree: the "DelvaNook" window inside the panel.
std::optional<std::pair<int, int>> icon_centre(const std::string& tree) {
  const auto panel = tree.find("panel");
  if (panel == std::string::npos) return std::nullopt;
  std::istringstream lines(tree.substr(panel));
  std::string line;
  const std::regex geometry(R"re(\"DelvaNook\".*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, geometry)) {
      const int w = std::stoi(m[1]), h = std::stoi(m[2]), x = std::stoi(m[3]), y = std::stoi(m[4]);
      if (w > 1 && h > 1) return std::make_pair(x + w / 2, y + h / 2);
    }
  }
  return std::nullopt;
}

// The real program with the small model loaded, under Xvfb with a tray host.
class AppRestartEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    artifacts = DELVANOOK_ARTIFACT_DIR;
    fs::create_directories(artifacts);
    const fs::path runtime = dir / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    const std::string display_number = test::start_xvfb(xvfb, dir / "xvfb.log");
    ASSERT_FALSE(display_number.empty()) << test::read_text(dir / "xvfb.log");
    display = ":" + display_number;
    x = "DISPLAY=" + display + " ";
    ASSERT_TRUE(test::start_tray_host(trayer, display, dir / "trayer.log")) << test::read_text(dir / "trayer.log");

    const fs::path home = dir / "home";
    const fs::path data_home = dir / "delvanook";
    log_file = home / ".config" / "delvanook" / "delva_nook.log";
    const fs::path data = data_home / "data";
    pid_file = data / "app.pid";
    config_file = data / "config.json";
    // The small speech model of the source tree, as the hub cache holds a downloaded one, so
    // that a recogniser loads; the mirror and the hub are a closed local port.
    const fs::path repo = data_home / "cache" / "models" / "models--local--tiny";
    fs::create_directories(repo / "snapshots");
    fs::copy(fs::path(DELVANOOK_SOURCE_DIR) / "tests" / "data" / "speech_model" / "tiny-int8",
             repo / "snapshots" / "c0ffee", fs::copy_options::recursive);
    fs::create_directories(repo / "refs");
    test::write_text(repo / "refs" / "main", "c0ffee");
    fs::create_directories(data);
    fs::create_directories(log_file.parent_path());
    test::write_text(config_file, R"({"version": 13, "first_run_done": true, "asr_backend": "whisper",
      "device": "cpu", "compute_type": "int8", "model": "large-v3-turbo", "notifications": false,
      "crash_reports_enabled": false, "min_duration_ms": 777, "mirror_base_url": "http://127.0.0.1:9",
      "whisper_repo_map": {"large-v3-turbo": "local/tiny"}})");

    app = Child({DELVANOOK_APP_BINARY},
                {{"DISPLAY", display},
                 {"QT_QPA_PLATFORM", "xcb"},
                 {"HOME", home.string()},
                 {"XDG_RUNTIME_DIR", runtime.string()},
                 {"DELVANOOK_HOME", data_home.string()},
                 {"LANG", "en_US.UTF-8"},
                 {"HF_ENDPOINT", "http://127.0.0.1:9"},
                 {"ASAN_OPTIONS", "detect_leaks=0"}},
                dir / "app.out");
    first_pid = app.pid();
    ASSERT_GT(first_pid, 0);
    ASSERT_TRUE(eventually(120s, [&] {
      return test::read_text(log_file).find("Model loaded successfully") != std::string::npos;
    })) << log_and_output();
    ASSERT_TRUE(eventually(20s, [&] { return read_pid(pid_file) == first_pid; })) << log_and_output();
  }

  std::string log_and_output() {
    return "log:\n" + test::read_text(log_file) + "\noutput:\n" + test::read_text(dir / "app.out");
  }

  void open_tray_menu() {
    std::optional<std::pair<int, int>> centre;
    ASSERT_TRUE(eventually(20s, [&] {
      return (centre = icon_centre(run_output(x + "xwininfo -root -tree 2>/dev/null"))).has_value();
    })) << run_output(x + "xwininfo -root -tree");
    std::this_thread::sleep_for(1s);
    run_output(x + "xdotool mousemove " + std::to_string(centre->first) + " " + std::to_string(centre->second) +
               " click 3 2>&1");
    std::this_thread::sleep_for(1s);
  }

  void keys(std::initializer_list<const char*> names) {
    for (const char* key : names) {
      run_output(x + "xdotool key " + key + " 2>&1");
      std::this_thread::sleep_for(300ms);
    }
  }

  void screenshot(const std::string& name) {
    run_output(x + "import -window root '" + (artifacts / name).string() + "' 2>&1");
  }

  // The first process ends, a replacement from the same executable runs with its own pid,
  // and it comes up to its tray icon.
  void expect_restarted(StrayProcess& replacement) {
    const auto status = app.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "the first process did not end\n" << log_and_output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    ASSERT_TRUE(eventually(30s, [&] {
      replacement.pid = read_pid(pid_file);
      return replacement.pid > 0 && replacement.pid != first_pid && alive(replacement.pid);
    })) << log_and_output();
    EXPECT_FALSE(alive(first_pid));
    const std::string exe = fs::read_symlink("/proc/" + std::to_string(replacement.pid) + "/exe").string();
    EXPECT_EQ(fs::path(exe), fs::canonical(DELVANOOK_APP_BINARY));
    ASSERT_TRUE(eventually(60s, [&] {
      const std::string log = test::read_text(log_file);
      std::size_t starts = 0;
      for (auto at = log.find("Starting DelvaNook"); at != std::string::npos; at = log.find("Starting DelvaNook", at + 1))
        ++starts;
      return starts == 2 && log.find("tray icon shown", log.rfind("Starting DelvaNook")) != std::string::npos;
    })) << log_and_output();
    EXPECT_THAT(test::read_text(log_file), testing::HasSubstr("restart: replacement process spawned"));
  }

  // One instance: the replacement stops cleanly and takes its pid file with it.
  void expect_clean_stop(StrayProcess& replacement) {
    ASSERT_EQ(::kill(static_cast<pid_t>(replacement.pid), SIGTERM), 0);
    EXPECT_TRUE(eventually(60s, [&] { return !alive(replacement.pid); })) << log_and_output();
    EXPECT_TRUE(eventually(10s, [&] { return !fs::exists(pid_file); }));
  }

  test::TempDir dir;
  fs::path artifacts, log_file, pid_file, config_file;
  Child xvfb, trayer, app;
  std::string display, x;
  long first_pid = 0;
};

TEST_F(AppRestartEndToEnd, BackendChangeFromTheTrayRestartsTheProgramInPlace) {
  // Language, Microphone, Backend; into the backend list: auto, hybrid, cascade.
  open_tray_menu();
  keys({"Down", "Down", "Down", "Right", "Down", "Down"});
  screenshot("restart_backend_menu.png");
  keys({"Return"});

  StrayProcess replacement;
  expect_restarted(replacement);
  EXPECT_THAT(test::read_text(log_file), testing::HasSubstr("ASR backend change: respawning process for clean reload"));
  // The choice and the rest of the configuration survived the restart.
  const auto config = nlohmann::json::parse(test::read_text(config_file));
  EXPECT_EQ(config["asr_backend"], "cascade");
  EXPECT_EQ(config["min_duration_ms"], 777);
  EXPECT_EQ(config["whisper_repo_map"]["large-v3-turbo"], "local/tiny");
  expect_clean_stop(replacement);
}

TEST_F(AppRestartEndToEnd, BackendChosenInTheSettingsWindowIsSavedAndRestartsTheProgram) {
  // Exit is the last item, Settings the one above it.
  open_tray_menu();
  keys({"Up", "Up", "Return"});
  ASSERT_TRUE(eventually(20s, [&] {
    return run_output(x + "xwininfo -root -tree 2>/dev/null").find("Настройки") != std::string::npos;
  })) << log_and_output();
  std::this_thread::sleep_for(1s);
  screenshot("settings_window_xvfb.png");
  // The window is centred on the 1024 x 768 screen: its backend list (Whisper) sits at the
  // top of the first page; the entry after Whisper is GigaAM. Enter then is Save.
  run_output(x + "xdotool mousemove 600 177 click 1 2>&1");
  std::this_thread::sleep_for(700ms);
  keys({"Down", "Return"});
  screenshot("settings_window_backend_changed.png");
  keys({"Return"});

  StrayProcess replacement;
  expect_restarted(replacement);
  const std::string log = test::read_text(log_file);
  EXPECT_THAT(log, testing::HasSubstr("settings: changed fields = ['asr_backend']"));
  EXPECT_THAT(log, testing::HasSubstr("on_settings_save: GPU-heavy field(s) changed (asr_backend) — respawning process"));
  const auto config = nlohmann::json::parse(test::read_text(config_file));
  EXPECT_EQ(config["asr_backend"], "gigaam");
  EXPECT_EQ(config["min_duration_ms"], 777);
  expect_clean_stop(replacement);
}

// The stand-alone settings process next to the running program: it saves the file and ends
// when its window closes; the running program takes the saved values up from the file.
TEST_F(AppRestartEndToEnd, SettingsProcessSavesAndTheRunningProgramTakesTheValuesUp) {
  const fs::path home = dir / "home";
  Child settings({DELVANOOK_APP_BINARY, "--settings-subprocess"},
                 {{"DISPLAY", display},
                  {"QT_QPA_PLATFORM", "xcb"},
                  {"HOME", home.string()},
                  {"XDG_RUNTIME_DIR", (dir / "run").string()},
                  {"DELVANOOK_HOME", (dir / "delvanook").string()},
                  {"LANG", "en_US.UTF-8"},
                  {"ASAN_OPTIONS", "detect_leaks=0"}},
                 dir / "settings.out");
  ASSERT_TRUE(eventually(30s, [&] {
    return run_output(x + "xwininfo -root -tree 2>/dev/null").find("Настройки") != std::string::npos;
  })) << test::read_text(dir / "settings.out");
  std::this_thread::sleep_for(1s);
  // Whisper -> GigaAM in the backend list, then Save.
  run_output(x + "xdotool mousemove 600 177 click 1 2>&1");
  std::this_thread::sleep_for(700ms);
  keys({"Down", "Return", "Return"});
  const auto status = settings.wait_for(30s);
  ASSERT_TRUE(status.has_value()) << "the settings process did not end with its window";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(nlohmann::json::parse(test::read_text(config_file))["asr_backend"], "gigaam");
  EXPECT_THAT(test::read_text(log_file), testing::HasSubstr("Settings subprocess: saved fields=['asr_backend']"));

  // The running program applies it as the window's own Save would: the recogniser is
  // loaded, so the backend change restarts it.
  StrayProcess replacement;
  expect_restarted(replacement);
  EXPECT_THAT(test::read_text(log_file), testing::HasSubstr("changed outside the program: asr_backend"));
  const auto config = nlohmann::json::parse(test::read_text(config_file));
  EXPECT_EQ(config["asr_backend"], "gigaam");
  EXPECT_EQ(config["min_duration_ms"], 777);
  expect_clean_stop(replacement);
}

}  // namespace
}  // namespace delvanook
