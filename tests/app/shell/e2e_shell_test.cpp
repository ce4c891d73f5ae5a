// The real program on a virtual X display with a tray host: it starts, its tray icon is
// docked, and a terminate signal ends it cleanly.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/desktop_session.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;
using test::eventually;
using test::run_output;

TEST(AppShellEndToEnd, TrayIconUnderXvfbAndCleanStopOnSigterm) {
  test::TempDir dir;
  const fs::path artifacts = DELVANOOK_ARTIFACT_DIR;
  fs::create_directories(artifacts);
  const test::TrayDesktop desktop(dir.path());
  ASSERT_EQ(desktop.error(), "");
  const std::string x = desktop.x();

  const fs::path home = dir / "home";
  const fs::path data_home = dir / "delvanook";
  const fs::path log_file = home / ".config" / "delvanook" / "delva_nook.log";
  const fs::path pid_file = data_home / "data" / "app.pid";
  // Start-up ensures the recognition models: point the mirror and the model hub at a closed
  // local port, so that the test never reaches the network and fails those downloads at once.
  // The consent question has been answered already, so no dialog waits for a click.
  fs::create_directories(data_home / "data");
  test::write_text(data_home / "data" / "config.json",
                   R"({"mirror_base_url": "http://127.0.0.1:9", "crash_reports_enabled": false})");
  Child app({DELVANOOK_APP_BINARY}, desktop.program_env(home, data_home), dir / "app.out");
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(eventually(60s, [&] {
    return test::read_text(log_file).find("tray icon shown (system tray available: yes)") != std::string::npos;
  })) << "log:\n" << test::read_text(log_file) << "\noutput:\n" << test::read_text(dir / "app.out");
  EXPECT_TRUE(eventually(20s, [&] { return fs::exists(pid_file); }));
  EXPECT_EQ(test::read_text(pid_file), std::to_string(app.pid()));
  // The icon is docked inside the tray host's window.
  EXPECT_TRUE(eventually(20s, [&] {
    const std::string tree = run_output(x + "xwininfo -root -tree 2>/dev/null");
    const auto panel = tree.find("panel");
    return panel != std::string::npos && tree.find("DelvaNook", panel) != std::string::npos;
  })) << run_output(x + "xwininfo -root -tree");

  std::this_thread::sleep_for(1s);  // let the icon paint before the screenshot
  run_output(x + "import -window root '" + (artifacts / "tray_screen.png").string() + "' 2>&1");
  run_output(x + "import -window root -crop 200x32+824+0 '" + (artifacts / "tray.png").string() + "' 2>&1");
  EXPECT_TRUE(fs::exists(artifacts / "tray.png"));

  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  const auto status = app.wait_for(60s);
  ASSERT_TRUE(status.has_value()) << "the program did not end after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status << "\n" << test::read_text(dir / "app.out");
  EXPECT_EQ(WEXITSTATUS(*status), 0) << test::read_text(dir / "app.out");
  const std::string log = test::read_text(log_file);
  EXPECT_THAT(log, testing::HasSubstr("Signal 15 received, stopping..."));
  EXPECT_THAT(log, testing::HasSubstr("Cleaning up..."));
  EXPECT_THAT(log, testing::HasSubstr("DelvaNook stopped"));
  EXPECT_FALSE(fs::exists(pid_file));
}

// A first start on the desktop asks whether crash reports may be sent, in a real window, before
// the tray appears; the answer is kept, and the next start asks no more.
TEST(AppShellEndToEnd, FirstStartAsksForCrashReportConsentInAWindowAndKeepsTheAnswer) {
  test::TempDir dir;
  const test::TrayDesktop desktop(dir.path());
  ASSERT_EQ(desktop.error(), "");
  const std::string x = desktop.x();

  const fs::path home = dir / "home";
  const fs::path data_home = dir / "delvanook";
  const fs::path config = data_home / "data" / "config.json";
  const fs::path log_file = home / ".config" / "delvanook" / "delva_nook.log";
  fs::create_directories(config.parent_path());
  // Once consent is given the reporter sends what it queued: to a closed local port here.
  test::write_text(config, R"({"mirror_base_url": "http://127.0.0.1:9", "crash_reports_endpoint": "http://127.0.0.1:9/v1/events"})");
  const test::Env env = desktop.program_env(home, data_home);
  // The question's top-level window, by its title (xdotool's name search does not take Cyrillic).
  const auto consent_window = [&] {
    return run_output(x + "xwininfo -root -tree 2>/dev/null | grep 'отчёты об ошибках' | awk '{printf \"%s\", $1; exit}'");
  };
  const auto tray_shown = [&] {
    return test::read_text(log_file).find("tray icon shown") != std::string::npos;
  };
  {
    Child app({DELVANOOK_APP_BINARY}, env, dir / "app.out");
    // The question's window comes up; until it is answered the program waits for it.
    ASSERT_TRUE(eventually(60s, [&] { return !consent_window().empty(); }))
        << "no consent window\nlog:\n" << test::read_text(log_file) << "\noutput:\n" << test::read_text(dir / "app.out");
    EXPECT_FALSE(tray_shown());
    EXPECT_THAT(test::read_text(log_file), testing::HasSubstr("linux_pack.register_system_ports"));
    // Yes is the default button: Return answers it.
    run_output(x + "xdotool windowfocus --sync " + consent_window() + " key --clearmodifiers Return 2>&1");
    ASSERT_TRUE(eventually(60s, tray_shown)) << test::read_text(log_file);
    EXPECT_TRUE(eventually(10s, [&] {
      return test::read_text(config).find("\"crash_reports_enabled\": true") != std::string::npos;
    })) << test::read_text(config);
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    ASSERT_TRUE(app.wait_for(60s).has_value());
  }
  // The second start goes straight to the tray.
  fs::remove(log_file);
  Child again({DELVANOOK_APP_BINARY}, env, dir / "again.out");
  ASSERT_TRUE(eventually(60s, tray_shown)) << test::read_text(log_file);
  EXPECT_TRUE(consent_window().empty());
}

}  // namespace
}  // namespace delvanook
