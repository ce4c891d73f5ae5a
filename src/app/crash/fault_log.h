#pragma once

#include <filesystem>

// The fatal-signal dump: when the process dies of a fatal signal (segmentation fault, abort,
// bus error, illegal instruction, floating-point exception), a short report with the crashing
// thread's backtrace is appended to the fault log, so that the next start can report it.

namespace delvanook {

// Thread-safety: enable, disable and suppress may be called from any thread; the dump itself
// runs in the signal handler and uses only async-signal-safe calls.
class FaultLogWriter {
 public:
  virtual ~FaultLogWriter() = default;
  // Opens `file` for appending (creating it) and installs the handlers; a later call moves
  // the dump to the new file. False when the file cannot be opened or a handler not set.
  virtual bool enable(const std::filesystem::path& file) = 0;
  // Restores the previous handlers and closes the file.
  virtual void disable() = 0;
  // The next fatal signal writes no dump: the failure was already reported another way
  // (an uncaught exception's event), so the next start must not report it twice.
  virtual void suppress_next_dump() = 0;
};

// The process's writer (signal handlers are process-wide). POSIX: sigaction handlers on an
// alternate stack. Never null.
FaultLogWriter& process_fault_log();

}  // namespace delvanook
