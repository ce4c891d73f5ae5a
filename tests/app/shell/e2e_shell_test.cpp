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

#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// A child process that is killed and reaped when the object goes away.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const Env& env, const fs::path& output, int keep_fd = -1) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keep_fd) ::close(fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ~Child() { kill_and_reap(); }
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept {
    kill_and_reap();
    pid_ = other.pid_;
    other.pid_ = -1;
    return *this;
  }

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    pid_ = -1;
    last_status_ = status;
    return false;
  }
  // The wait status once the child ended within `timeout`, else absent.
  std::optional<int> wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!running()) return last_status_;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  void kill_and_reap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_for(5000ms)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int last_status_ = 0;
};

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

template <typename Fn>
bool eventually(std::chrono::milliseconds timeout, Fn&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// Starts Xvfb on a free display; the display number, or a failure.
std::string start_xvfb(Child& xvfb, const fs::path& log) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  xvfb = Child({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
               {}, log, fds[1]);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[32];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  const auto end = number.find('\n');
  return end == std::string::npos ? "" : number.substr(0, end);
}

TEST(AppShellEndToEnd, TrayIconUnderXvfbAndCleanStopOnSigterm) {
  test::TempDir dir;
  const fs::path artifacts = DELVANOOK_ARTIFACT_DIR;
  fs::create_directories(artifacts);
  const fs::path runtime = dir / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

  Child xvfb;
  const std::string display_number = start_xvfb(xvfb, dir / "xvfb.log");
  ASSERT_FALSE(display_number.empty()) << "Xvfb could not be started: " << test::read_text(dir / "xvfb.log");
  const std::string display = ":" + display_number;
  const std::string x = "DISPLAY=" + display + " ";

  Child trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200", "--height",
                "32", "--SetDockType", "true"},
               {{"DISPLAY", display}}, dir / "trayer.log");
  ASSERT_TRUE(eventually(20s, [&] { return run_output(x + "xwininfo -root -tree 2>/dev/null").find("panel") != std::string::npos; }))
      << "the tray host did not come up: " << test::read_text(dir / "trayer.log");

  const fs::path home = dir / "home";
  const fs::path data_home = dir / "delvanook";
  const fs::path log_file = home / ".config" / "delvanook" / "delva_nook.log";
  const fs::path pid_file = data_home / "data" / "app.pid";
  // Start-up ensures the recognition models: point the mirror and the model hub at a closed
  // local port, so that the test never reaches the network and fails those downloads at once.
  fs::create_directories(log_file.parent_path());
  test::write_text(log_file.parent_path() / "config.json", R"({"mirror_base_url": "http://127.0.0.1:9"})");
  Child app({DELVANOOK_APP_BINARY},
            {{"DISPLAY", display},
             {"QT_QPA_PLATFORM", "xcb"},
             {"HOME", home.string()},
             {"XDG_RUNTIME_DIR", runtime.string()},
             {"DELVANOOK_HOME", data_home.string()},
             {"LANG", "en_US.UTF-8"},
             {"HF_ENDPOINT", "http://127.0.0.1:9"},
             // Leak checking belongs to the unit suites: the D-Bus and xcb plugins Qt unloads
             // at exit leave allocations without a symbolizable stack, which would turn the
             // exit status this test checks into the sanitizer's.
             {"ASAN_OPTIONS", "detect_leaks=0"}},
            dir / "app.out");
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

}  // namespace
}  // namespace delvanook
