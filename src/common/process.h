#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Running other programs: wait for one with a time limit and collect what it printed, or start
// one and leave it running. Arguments go to the program as they are (no shell).
// Thread-safety: the functions may be called from any thread.

namespace delvanook {

struct ProcessOutput {
  // Exit code; absent when the program was killed by a signal or by the time limit.
  std::optional<int> exit_code;
  // True when the time limit ended it.
  bool timed_out = false;
  // What it wrote to standard output and standard error.
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] searched on PATH) with standard input from /dev/null, waits at most
// `timeout` (then kills it) and returns its output. Throws std::runtime_error when it cannot be
// started at all (no such program).
ProcessOutput run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// Starts `argv` with its input and output on /dev/null and does not wait for it. With `detached`
// it runs in a session of its own, so it outlives this process and no signal of ours reaches it.
// False when it could not be started.
bool launch_process(const std::vector<std::string>& argv, bool detached = false);
// Opens a pipe whose ends close on exec (and, with `nonblocking`, never block); false on failure.
bool cloexec_pipe(int fds[2], bool nonblocking = false);

// As launch_process, and returns the started program's process id; absent when it could not be
// started (no such program included).
std::optional<long> start_process(const std::vector<std::string>& argv, bool detached = false);

}  // namespace delvanook
