/*
 * Replaces the running program with a fresh copy of itself through a fixed sequence of injected
 * steps. The restarter finds the command, checks it, shuts down, spawns the replacement, hands
 * over the pid file, stops the tray and exits. Failures up to the check return with nothing
 * stopped, and those after the spawn are only logged. The default spawn step forks and learns
 * through a pipe whether exec succeeded.
 */
#include "app/settings/process_restart.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "common/process.h"

namespace delvanook {

namespace fs = std::filesystem;

std::optional<RestartCommand> current_process_command(int argc, char** argv) {
  RestartCommand command;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.empty()) {
    command.executable = self;
  } else if (argc > 0 && argv[0] && *argv[0]) {
    // The path is resolved against the current directory, so a bare name that the shell found
    // through PATH is rejected unless such a file exists here.
    command.executable = fs::absolute(argv[0], ec);
    if (ec || !fs::exists(command.executable)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  for (int i = 1; i < argc; ++i) command.arguments.emplace_back(argv[i]);
  return command;
}

Result<long> spawn_detached(const RestartCommand& command) {
#if defined(_WIN32)
  (void)command;
  return Status::error(ErrorKind::unavailable, "restarting is not implemented on this system");
#else
  // Everything that allocates is done before fork, because the child of a threaded process may
  // only use async-signal-safe calls. argv points into these strings, so args must be complete
  // before the pointers are taken and must stay unchanged afterwards.
  std::vector<std::string> args;
  args.push_back(command.executable.string());
  args.insert(args.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A pipe that closes on exec tells the parent whether exec worked.
  int report[2];
  if (!cloexec_pipe(report))
    return Status::error(ErrorKind::failed, fmt::format("pipe: {}", std::strerror(errno)));
  const pid_t pid = ::fork();
  if (pid < 0) {
    // errno is kept first because the close calls may overwrite it.
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Status::error(ErrorKind::failed, fmt::format("fork: {}", std::strerror(err)));
  }
  if (pid == 0) {
    ::setsid();
    // Only standard input, output and error go to the new process.
    struct rlimit limit {};
    // A limit of 1024 closes descriptors 3 to 1023. A limit of 1048576 is cut to 65536 to bound
    // the loop, and an unlimited or unreadable one falls back to 4096.
    const int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536))
                        : 4096;
    for (int fd = 3; fd < top; ++fd)
      if (fd != report[1]) ::close(fd);
    // The signal mask survives exec, so signals blocked in the calling thread would stay blocked
    // in the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv failed, since a successful call does not return.
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t got;
  // Blocks until the child either execs, which closes the pipe and gives 0 bytes, or writes its
  // errno. The parent's own write end has to be closed by now, or the end of file would never
  // arrive.
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A full int means that exec failed and the child is exiting, so it is reaped here to leave no
  // zombie.
  if (got == static_cast<ssize_t>(sizeof err)) {
    ::waitpid(pid, nullptr, 0);
    return Status::error(ErrorKind::failed,
                         fmt::format("cannot start {}: {}", command.executable.string(), std::strerror(err)));
  }
  return static_cast<long>(pid);
#endif
}

ProcessRestarter::ProcessRestarter(RestartSteps steps) : steps_(std::move(steps)), log_(get_logger("app")) {}

Status ProcessRestarter::restart() {
  log_->info("restart: handler entered");
  std::optional<RestartCommand> command;
  try {
    if (steps_.command) command = steps_.command();
  } catch (const std::exception& e) {
    log_->error("restart: restart command failed: {}", e.what());
  }
  if (!command) {
    log_->error("restart: cannot determine respawn target — aborting");
    return Status::error(ErrorKind::unavailable, "cannot determine respawn target");
  }
#if !defined(_WIN32)
  // Checked before anything stops, so that the usual failure leaves the program running.
  if (::access(command->executable.c_str(), X_OK) != 0) {
    log_->error("restart: {} is not executable — aborting", command->executable.string());
    return Status::error(ErrorKind::not_found, command->executable.string() + " is not executable");
  }
#endif
  std::string shown = command->executable.string();
  for (const auto& a : command->arguments) shown += " " + a;
  log_->info("restart: respawn target = {}", shown);
  try {
    if (steps_.shutdown_for_handoff) steps_.shutdown_for_handoff();
  } catch (const std::exception& e) {
    log_->error("restart: hand-off shutdown failed: {}", e.what());
  }
  // Starts as an error so that a missing spawn step takes the same failure path as a failed one.
  Result<long> spawned = Status::error(ErrorKind::failed, "no spawn step");
  try {
    if (steps_.spawn) spawned = steps_.spawn(*command);
  } catch (const std::exception& e) {
    spawned = Status::error(ErrorKind::failed, e.what());
  }
  if (!spawned.ok()) {
    log_->error("restart: spawn raised — aborting before exit: {}", spawned.message());
    return spawned.status();
  }
  log_->info("restart: replacement process spawned (pid {})", *spawned);
  // The replacement is already running, so a failure from here on is logged and must not keep this
  // process from ending.
  try {
    if (steps_.hand_over_pid_file) steps_.hand_over_pid_file(*spawned);
  } catch (const std::exception& e) {
    log_->warn("restart: pid file hand-over failed: {}", e.what());
  }
  try {
    if (steps_.stop_tray) steps_.stop_tray();
    log_->info("restart: tray stopped");
  } catch (const std::exception& e) {
    log_->warn("restart: tray stop failed: {}", e.what());
  }
  if (steps_.hard_exit) steps_.hard_exit(0);
  return Status::success();
}

// Logging is shut down by hand because _Exit runs no destructors or atexit handlers, and buffered
// lines would be lost. An exception from it is swallowed so that the process still ends.
void hard_exit_process(int code) {
  get_logger("app")->warn("restart: process terminates here with code {}", code);
  try {
    shutdown_logging();
  } catch (...) {
  }
  std::_Exit(code);
}

}  // namespace delvanook
