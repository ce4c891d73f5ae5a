// Windows counterpart of process.cpp: CreateProcessW with the argument vector quoted the way
// CommandLineToArgvW and the C runtime split it again.
#include "common/process.h"

#include <windows.h>

#include <stdexcept>
#include <thread>

namespace delvanook {

namespace {

// The first call only measures and the second fills. The length is passed explicitly, so no
// terminator is counted: the two bytes of "é" give one wide character.
std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

// Backslashes are literal except before a quote, where each one must be doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  // An argument without blanks or quotes goes in as it is. An empty one must still be quoted, or
  // it would vanish from the child's arguments.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // The run of backslashes is doubled and one more escapes the quote: one backslash and a quote
    // become three backslashes and a quote.
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // A trailing run meets the closing quote, so it is doubled too; otherwise its last backslash
  // could escape that quote and the argument would run on into the next.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += L' ';
    append_quoted(line, widen(arg));
  }
  return line;
}

// Owns one Windows handle and closes it on destruction. Copying is disabled, since two owners
// would close the same handle twice. Null and INVALID_HANDLE_VALUE both count as empty, as Windows
// calls report failure in either form.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { reset(); return &h_; }
  void reset() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

Handle open_null(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

void drain(HANDLE pipe, std::string& into) {
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) into.append(buffer, n);
}

}  // namespace

ProcessOutput run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) throw std::runtime_error("run_process: no program given");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle out_read, out_write, err_read, err_write;
  if (!CreatePipe(out_read.out(), out_write.out(), &sa, 0) || !CreatePipe(err_read.out(), err_write.out(), &sa, 0))
    throw std::runtime_error("pipe failed");
  // Only the child's ends are inherited.
  SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_in = open_null(GENERIC_READ);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in.get();
  si.hStdOutput = out_write.get();
  si.hStdError = err_write.get();
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets a modifiable buffer rather than a
  // constant string.
  std::wstring line = command_line(argv);
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    throw std::runtime_error("cannot start " + argv[0] + ": error " + std::to_string(GetLastError()));
  Handle process(pi.hProcess), thread(pi.hThread);
  // With our write ends still open, the readers would never reach the end of the pipes and the
  // joins below would hang.
  out_write.reset();
  err_write.reset();

  ProcessOutput result;
  // Both pipes are drained during the wait, because a child that filled an unread pipe would block
  // and run into the time limit.
  std::thread err_reader([&] { drain(err_read.get(), result.err); });
  std::thread out_reader([&] { drain(out_read.get(), result.out); });
  // Negative timeouts become 0, and the cap of INFINITE - 1 below keeps a huge one from turning
  // into an endless wait.
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  if (WaitForSingleObject(process.get(), static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1))) != WAIT_OBJECT_0) {
    result.timed_out = true;
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
  }
  // The readers end when every holder of the pipes' write ends (the child and anything it
  // started with inherited handles) has gone.
  out_reader.join();
  err_reader.join();
  DWORD code = 0;
  if (!result.timed_out && GetExitCodeProcess(process.get(), &code)) result.exit_code = static_cast<int>(code);
  return result;
}

bool launch_process(const std::vector<std::string>& argv, bool detached) {
  if (argv.empty()) return false;
  Handle null_in = open_null(GENERIC_READ);
  Handle null_out = open_null(GENERIC_WRITE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in.get();
  si.hStdOutput = null_out.get();
  si.hStdError = null_out.get();
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line(argv);
  const DWORD flags = detached ? (DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP) : CREATE_NO_WINDOW;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi))
    return false;
  // Closing the handles does not end the program; it only gives up our references to it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace delvanook
