/*
 * Writes a short text report with a backtrace to a file when the process receives one of five
 * fatal signals, then lets the signal end the process. enable opens the file, installs the handler
 * and publishes the descriptor in g_fd; on_fatal_signal reads only the atomics, because taking a
 * mutex in a signal handler could deadlock. The mutex in PosixFaultLog therefore orders enable and
 * disable against each other, not against the handler.
 */
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cstring>
#include <mutex>

#include "app/crash/crash_event.h"
#include "app/crash/fault_log.h"

namespace delvanook {

namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};
constexpr std::size_t SIGNAL_COUNT = sizeof FATAL_SIGNALS / sizeof FATAL_SIGNALS[0];

// -1 means no log is open, and the handler then goes straight to raising the signal again.
std::atomic<int> g_fd{-1};
std::atomic<bool> g_suppress{false};
// Claimed by the first handler to start a dump. A second thread crashing meanwhile, or a different
// fatal signal inside the dump, skips the writing.
std::atomic<bool> g_in_handler{false};

// Repeats after a partial write and gives up on any error, as the handler has nobody to report it
// to.
void write_all(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_text(int fd, const char* text) { write_all(fd, text, std::strlen(text)); }

// Formats by hand because printf is not async-signal-safe. Digits come out lowest first and are
// then reversed: 26 in base 16 yields 'a', then '1', written as "1a". The do-while makes zero
// print as "0".
void write_unsigned(int fd, unsigned long value, unsigned base) {
  char digits[32];
  int i = 0;
  do {
    const unsigned d = static_cast<unsigned>(value % base);
    digits[i++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    value /= base;
  } while (value != 0 && i < 32);
  char out[32];
  for (int j = 0; j < i; ++j) out[j] = digits[i - 1 - j];
  write_all(fd, out, static_cast<std::size_t>(i));
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "Segmentation fault";
    case SIGABRT: return "Aborted";
    case SIGBUS: return "Bus error";
    case SIGILL: return "Illegal instruction";
    case SIGFPE: return "Floating-point exception";
    default: return "Fatal signal";
  }
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  const int fd = g_fd.load();
  if (fd >= 0 && !g_suppress.load() && !g_in_handler.exchange(true)) {
    write_text(fd, FAULT_DUMP_HEADING);
    write_text(fd, ": ");
    write_text(fd, signal_name(sig));
    write_text(fd, " (signal ");
    write_unsigned(fd, static_cast<unsigned long>(sig), 10);
    write_text(fd, ") in process ");
    write_unsigned(fd, static_cast<unsigned long>(::getpid()), 10);
    write_text(fd, "\n\nCurrent thread 0x");
    write_unsigned(fd, static_cast<unsigned long>(::pthread_self()), 16);
    // Linux thread names take at most 16 bytes with their terminator. The zeroed buffer gives an
    // empty name on other systems.
    char name[17] = {0};
#if defined(__linux__)
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
#endif
    write_text(fd, " \"");
    write_text(fd, name);
    write_text(fd, "\" ");
    write_text(fd, FAULT_DUMP_THREAD_HEADER);
    write_text(fd, ":\n");
    void* frames[64];
    // Records at most 64 frames. backtrace_symbols_fd then writes straight to the descriptor,
    // whereas backtrace_symbols would call malloc, which may be locked or damaged at this point.
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, fd);
    write_text(fd, "\n");
  }
  // The handler was reset on entry (SA_RESETHAND): the signal now ends the process the
  // usual way, with its core dump and exit status.
  ::raise(sig);
}

class PosixFaultLog final : public FaultLogWriter {
 public:
  bool enable(const std::filesystem::path& file) override {
    std::lock_guard lock(mutex_);
    // The file is readable by its owner only, keeps earlier reports because of O_APPEND, and is
    // not inherited by programs the process executes.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (!installed_) {
      // backtrace() loads its unwinder on first use, which may allocate: do it here, not in
      // the handler.
      void* warm[2];
      ::backtrace(warm, 2);
      // A stack overflow leaves no room to run a handler on the normal stack, hence this separate
      // one. sigaltstack registers it for the calling thread, and the memory must stay allocated
      // as long as the handler may run, so a member owns it.
      stack_t alt{};
      alt.ss_size = 64 * 1024;
      alt_stack_.reset(new char[alt.ss_size]);
      alt.ss_sp = alt_stack_.get();
      ::sigaltstack(&alt, nullptr);
      struct sigaction action {};
      action.sa_sigaction = on_fatal_signal;
      // SA_ONSTACK selects the stack above. SA_RESETHAND puts the default action back on entry,
      // without which the raise at the end of the handler would call it again.
      action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
      sigemptyset(&action.sa_mask);
      for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) {
        if (::sigaction(FATAL_SIGNALS[i], &action, &previous_[i]) != 0) {
          ::close(fd);
          return false;
        }
      }
      installed_ = true;
    }
    // The new descriptor is published before the old one is closed, so a signal arriving after the
    // exchange finds an open file.
    const int old = g_fd.exchange(fd);
    if (old >= 0) ::close(old);
    return true;
  }

  void disable() override {
    std::lock_guard lock(mutex_);
    if (installed_) {
      // Handlers go back before the descriptor is withdrawn, so a later fatal signal meets
      // whatever was installed before enable.
      for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) ::sigaction(FATAL_SIGNALS[i], &previous_[i], nullptr);
      installed_ = false;
    }
    const int old = g_fd.exchange(-1);
    if (old >= 0) ::close(old);
  }

  // Takes no lock, so a failing thread can call it while another one is inside enable.
  void suppress_next_dump() override { g_suppress.store(true); }

 private:
  std::mutex mutex_;
  bool installed_ = false;
  struct sigaction previous_[SIGNAL_COUNT] {};
  std::unique_ptr<char[]> alt_stack_;
};

}  // namespace

FaultLogWriter& process_fault_log() {
  static PosixFaultLog* writer = new PosixFaultLog();  // lives until exit: handlers refer to it
  return *writer;
}

}  // namespace delvanook
