/*
 * Runs programs on a private X display and cleans up after them. Child owns one forked process
 * through pid_, where -1 means nothing to signal or reap. TrayDesktop starts Xvfb first, because
 * the tray host needs the display number it reports, and program_env() then points further
 * programs at that display.
 */
#include "support/desktop_session.h"

#include "support/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace delvanook::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The parent returns straight after fork(); a failed fork leaves pid_ at -1. The child never
// returns from here: it becomes the program or exits with 127.
Child::Child(const std::vector<std::string>& argv, const Env& env, const fs::path& output, int keep_fd) {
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
  // Keeps the test's other descriptors, such as a pipe's read end, out of the program. It also
  // closes the spare copies of out and devnull, whose duplicates on 0 to 2 remain.
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keep_fd) ::close(fd);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

Child& Child::operator=(Child&& other) noexcept {
  kill_and_reap();
  pid_ = other.pid_;
  last_status_ = other.last_status_;
  other.pid_ = -1;
  return *this;
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // The process is now reaped and the system may reuse its id, so it must not be signalled again.
  pid_ = -1;
  last_status_ = status;
  return false;
}

// The result is the raw wait status, to be read with WIFEXITED and its kin: exit code 127 arrives
// as 32512. A zero timeout returns absent without checking.
std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return last_status_;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

void Child::kill_and_reap() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!wait_for(5000ms)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so it closes them, adds an escaped
  // quote and reopens: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string start_xvfb(Child& xvfb, const fs::path& log) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  // Xvfb picks the display itself and writes its number to the pipe. The parent then closes its
  // own write end, so that read() sees end of file if Xvfb dies.
  xvfb = Child({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
               {}, log, fds[1]);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[32];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  const auto end = number.find('\n');
  // Only a number ended by a newline counts: "99\n" gives "99", while a bare "9" may be cut short
  // and gives empty.
  return end == std::string::npos ? "" : number.substr(0, end);
}

bool start_tray_host(Child& trayer, const std::string& display, const fs::path& log) {
  trayer = Child({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200", "--height",
                  "32", "--SetDockType", "true"},
                 {{"DISPLAY", display}}, log);
  return eventually(60s, [&] {
    return run_output("DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null").find("panel") != std::string::npos;
  });
}

// trayer_ is declared after xvfb_, so on destruction the tray host is stopped before its display.
TrayDesktop::TrayDesktop(const fs::path& dir) : runtime_(dir / "run") {
  fs::create_directories(runtime_);
  fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  const std::string number = start_xvfb(xvfb_, dir / "xvfb.log");
  if (number.empty()) {
    error_ = "Xvfb could not be started: " + read_text(dir / "xvfb.log");
    return;
  }
  display_ = ":" + number;
  if (!start_tray_host(trayer_, display_, dir / "trayer.log")) {
    error_ = "the tray host did not come up: " + read_text(dir / "trayer.log");
  }
}

Env TrayDesktop::program_env(const fs::path& home, const fs::path& data_home) const {
  // Child lays these over the inherited environment, so variables not listed, such as PATH, pass
  // through.
  return {{"DISPLAY", display_},
          {"QT_QPA_PLATFORM", "xcb"},
          {"HOME", home.string()},
          {"XDG_RUNTIME_DIR", runtime_.string()},
          {"DELVANOOK_HOME", data_home.string()},
          {"LANG", "en_US.UTF-8"},
          {"HF_ENDPOINT", "http://127.0.0.1:9"},
          {"ASAN_OPTIONS", "detect_leaks=0"}};
}

}  // namespace delvanook::test
