#pragma once

// Helpers for tests that run real programs on a virtual X display: child processes that are
// always reaped, Xvfb on a free display, a tray host, and waiting for a condition.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace delvanook::test {

using Env = std::map<std::string, std::string>;

// A child process that is terminated and reaped when the object goes away.
class Child {
 public:
  Child() = default;
  // Runs `argv` with `env` added to this process's environment, standard output and error
  // appended to `output`, standard input from /dev/null; `keep_fd` stays open in the child.
  Child(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& output,
        int keep_fd = -1);
  ~Child() { kill_and_reap(); }
  Child(Child&& other) noexcept : pid_(other.pid_), last_status_(other.last_status_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool running();
  // The wait status once the child ended within `timeout`, else absent.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after 5 s.
  void kill_and_reap();

 private:
  pid_t pid_ = -1;
  int last_status_ = 0;
};

// Standard output of a shell command.
std::string run_output(const std::string& command);

// The text in single quotes for a POSIX shell.
std::string shell_quoted(const std::string& text);

// Polls `condition` every 100 ms until it holds or `timeout` passes; its last value.
template <typename Fn>
bool eventually(std::chrono::milliseconds timeout, Fn&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// Starts Xvfb (1024x768x24) on a free display, logging to `log`; the display number, or
// empty when it did not come up within 60 s.
std::string start_xvfb(Child& xvfb, const std::filesystem::path& log);

// Starts a tray host on `display` and waits (at most 60 s: desktop tests run side by side on a
// loaded machine) until its panel exists; false when it did not.
bool start_tray_host(Child& trayer, const std::string& display, const std::filesystem::path& log);

// One test's desktop: Xvfb, a tray host and a private runtime directory (mode 0700) under `dir`.
// `error()` says what did not come up; the rest is meaningful only when it is empty.
class TrayDesktop {
 public:
  explicit TrayDesktop(const std::filesystem::path& dir);

  const std::string& error() const { return error_; }
  // ":N".
  const std::string& display() const { return display_; }
  // "DISPLAY=:N ", to put before a shell command.
  std::string x() const { return "DISPLAY=" + display_ + " "; }
  const std::filesystem::path& runtime_dir() const { return runtime_; }
  // The environment the program runs with here: this display through xcb, `home` as HOME,
  // `data_home` as DELVANOOK_HOME, English locale, the model hub on a closed local port and no
  // leak check (Qt's plugins unloaded at exit leave allocations without symbolizable stacks).
  Env program_env(const std::filesystem::path& home, const std::filesystem::path& data_home) const;

 private:
  std::filesystem::path runtime_;
  Child xvfb_;
  Child trayer_;
  std::string display_;
  std::string error_;
};

}  // namespace delvanook::test
