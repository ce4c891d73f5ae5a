/*
 * Runs other programs on POSIX systems, either collecting their output under a time limit or
 * leaving them running. A collected run spawns the child with two pipes, polls both until end of
 * file or the deadline, then reaps the child. A launch forks twice and learns from two other pipes
 * which pid the program got and whether its exec worked. Both rely on the parent closing its own
 * write ends, since end of file is the signal they wait for.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace delvanook {

namespace {

// The pointers borrow the strings of `argv`, so that vector must outlive the result and stay
// unchanged. Exec needs the closing null pointer: two arguments give three entries.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads exactly `size` bytes unless the other end closes first; the number read.
ssize_t read_all(int fd, void* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, static_cast<char*>(data) + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

bool cloexec_pipe(int fds[2], bool nonblocking) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) == 0;
#else
  // No pipe2 here (macOS): the flags are set right after (a fork on another thread in that
  // moment would inherit the ends).
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    if (nonblocking) ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
  return true;
#endif
}

ProcessOutput run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) throw std::runtime_error("run_process: no program given");
  int out_pipe[2], err_pipe[2];
  if (!cloexec_pipe(out_pipe)) throw std::runtime_error("pipe failed");
  if (!cloexec_pipe(err_pipe)) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lack the close-on-exec flag, so descriptors 1 and 2 survive into the
  // program while the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  auto args = c_args(argv);
  pid_t pid = -1;
  // The error number comes back as the result, not through errno, so the message below is built
  // from `rc`.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }

  ProcessOutput result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_streams = 2;
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // Each wait is cut to 200 ms, so with 5000 ms left the deadline is looked at again after one
    // slice. The cut also keeps a long timeout within poll's int.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so a finished stream stays out of later rounds. The
        // real descriptor is closed after the loop through the pipe arrays.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal has no exit code, and a timed-out one gets none even if it
  // finished just before the kill.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::optional<long> start_process(const std::vector<std::string>& argv, bool detached) {
  if (argv.empty()) return std::nullopt;
  auto args = c_args(argv);
  // Two forks: the middle process exits at once and is reaped here, so the program becomes
  // init's child and never lingers as a zombie of ours, with no thread left waiting for it.
  // The middle process reports the program's pid on one pipe; a failed exec reports itself on
  // the other (a successful one closes it). The children call only async-signal-safe functions
  // (plus execvp) before the exec.
  int pid_pipe[2];
  int status_pipe[2];
  if (!cloexec_pipe(pid_pipe)) return std::nullopt;
  if (!cloexec_pipe(status_pipe)) {
    ::close(pid_pipe[0]);
    ::close(pid_pipe[1]);
    return std::nullopt;
  }
  const pid_t middle = ::fork();
  if (middle < 0) {
    for (int fd : {pid_pipe[0], pid_pipe[1], status_pipe[0], status_pipe[1]}) ::close(fd);
    return std::nullopt;
  }
  if (middle == 0) {
    // A freshly forked child leads no process group, so setsid can succeed here. The program
    // forked next belongs to the new session without leading it.
    if (detached) ::setsid();
    const pid_t program = ::fork();
    if (program != 0) {
      if (program > 0) (void)!::write(pid_pipe[1], &program, sizeof program);
      ::_exit(program < 0 ? 1 : 0);
    }
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    if (null_in >= 0) ::dup2(null_in, 0);
    if (null_out >= 0) {
      ::dup2(null_out, 1);
      ::dup2(null_out, 2);
    }
    ::execvp(args[0], args.data());
    const char failed = 1;
    (void)!::write(status_pipe[1], &failed, 1);
    ::_exit(127);
  }
  ::close(pid_pipe[1]);
  ::close(status_pipe[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t program = 0;
  const ssize_t got = read_all(pid_pipe[0], &program, sizeof program);
  char failed = 0;
  // Blocks until the program has either replaced itself, which closes the last write end and gives
  // 0 bytes, or written its failure byte, which gives 1.
  const ssize_t failure = read_all(status_pipe[0], &failed, 1);
  ::close(pid_pipe[0]);
  ::close(status_pipe[0]);
  // Success needs a middle process that exited with 0, a whole pid and no failure byte. If the
  // second fork fails, the middle process exits with 1 and writes no pid.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != static_cast<ssize_t>(sizeof program) || failure != 0)
    return std::nullopt;
  return static_cast<long>(program);
}

bool launch_process(const std::vector<std::string>& argv, bool detached) {
  return start_process(argv, detached).has_value();
}

}  // namespace delvanook
