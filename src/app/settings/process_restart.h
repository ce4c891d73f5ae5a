#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/status.h"

// Restarting the program in place: the same executable with the same arguments, after an
// orderly shutdown of everything that holds the hotkey, the microphone or the models, with the
// pid file handed to the new process, and this process ending at once.

namespace delvanook {

// What to start again.
struct RestartCommand {
  // The executable.
  std::filesystem::path executable;
  // The arguments after the program name.
  std::vector<std::string> arguments;
};

// This process's executable (from /proc/self/exe where there is one, else argv[0] made
// absolute) and its arguments; absent when the executable cannot be found.
std::optional<RestartCommand> current_process_command(int argc, char** argv);

// Starts `command` in a session of its own, with standard input, output and error shared
// and every other descriptor closed. Returns its process id. POSIX only (an error elsewhere).
Result<long> spawn_detached(const RestartCommand& command);

// The steps of a restart, each supplied by the shell (tests pass fakes).
struct RestartSteps {
  // The command to start; absent = cannot restart.
  std::function<std::optional<RestartCommand>()> command;
  // Stops the hotkey, the listener, the dictation, the UI thread and saves the configuration.
  std::function<void()> shutdown_for_handoff;
  // Starts the replacement; its pid or why not.
  std::function<Result<long>(const RestartCommand&)> spawn = spawn_detached;
  // Writes the replacement's pid into the pid file (and stops this process removing it).
  std::function<void(long pid)> hand_over_pid_file;
  // Stops the tray loop.
  std::function<void()> stop_tray;
  // Flushes the logs and ends this process with the code, without exit hooks.
  std::function<void(int code)> hard_exit;
};

// Thread-safety: restart() may be called from any thread, once at a time.
class ProcessRestarter {
 public:
  explicit ProcessRestarter(RestartSteps steps);
  // Returns only when the restart could not be done (the reason); after a successful spawn
  // hard_exit ends the process (a fake hard_exit makes this return success).
  Status restart();

 private:
  RestartSteps steps_;
  std::shared_ptr<spdlog::logger> log_;
};

// Flushes every log sink and ends the process with `code` at once.
[[noreturn]] void hard_exit_process(int code);

}  // namespace delvanook
