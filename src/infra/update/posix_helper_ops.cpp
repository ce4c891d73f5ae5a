/*
 * Watches, ends and starts processes through POSIX calls, with terminate reusing wait_for_exit to
 * see whether SIGTERM was enough.
 */
#include "infra/update/posix_helper_ops.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/process.h"

namespace delvanook {

namespace {

// Signal 0 sends nothing and only tests the process id. EPERM means that the process exists but
// may not be signalled, so it still counts as running.
bool running(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace

bool PosixHelperOps::wait_for_exit(std::int64_t pid, double timeout_sec) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  while (running(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void PosixHelperOps::terminate(std::int64_t pid) {
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  if (!wait_for_exit(pid, 2.0)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

Status PosixHelperOps::start(const std::filesystem::path& executable, const std::filesystem::path& working_dir) {
  std::error_code error;
  // Changes this process's own directory, which a child process inherits; it must therefore happen
  // before the launch.
  std::filesystem::current_path(working_dir, error);
  if (error) return Status::error(ErrorKind::io, "cannot enter " + working_dir.string() + ": " + error.message());
  if (!launch_process({executable.string()}, true))
    return Status::error(ErrorKind::failed, "could not start " + executable.string());
  return Status::success();
}

}  // namespace delvanook
