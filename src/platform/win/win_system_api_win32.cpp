/*
 * Carries out the WinSystemApi calls on the real Win32 API. Text arrives as UTF-8, is widened for
 * the wide-character functions and narrowed on the way back, and Win32 errors become a WinStatus
 * with code and system message. The object has no fields; what lasts is process-wide, such as the
 * attached console, added DLL directories and loaded modules. Order matters there: a console must
 * be attached before the streams are reopened on it, and DLL directories must be added before
 * loading a library that needs them.
 */
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <io.h>

#include "common/program_files.h"
#include "platform/win/win_system_api.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

std::wstring to_wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  // The first call measures and the second converts. Passing the exact size keeps the terminator
  // out of n, so the result has no trailing null. A failed measurement gives an empty string.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string to_utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n, nullptr, nullptr);
  return utf8;
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // The system allocates this buffer, so it has to go back through LocalFree. IGNORE_INSERTS
  // leaves placeholders such as %1 in the message as they are, since no arguments are supplied. A
  // code without a message gives empty text, and WinStatus::text() then shows the number alone.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return to_utf8(text);
}

WinStatus status_of(DWORD code, bool at_open = false) {
  if (code == ERROR_SUCCESS) return {};
  return WinStatus{static_cast<std::uint32_t>(code), error_text(code), at_open};
}

HKEY hive(RegistryRoot root) { return root == RegistryRoot::CURRENT_USER ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// Owns one registry key handle and closes it on every return path. Use out() for a single open per
// object: a second open would overwrite the first handle without closing it.
class Key {
 public:
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// PROCESS_POWER_THROTTLING_STATE, declared here because older MinGW headers lack it.
struct PowerThrottlingState {
  // Field order and types must match the Windows structure, because its address and size are
  // passed straight to SetProcessInformation.
  ULONG Version;
  ULONG ControlMask;
  ULONG StateMask;
};
constexpr int PROCESS_POWER_THROTTLING_CLASS = 4;
using SetProcessInformationFn = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
using AddDllDirectoryFn = void*(WINAPI*)(PCWSTR);

// Looks the function up at run time, so the program still starts on a Windows whose kernel32 lacks
// it; callers must handle null. Fn has to match the real signature, which the casts cannot check.
template <class Fn>
Fn kernel32_function(const char* name) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  return kernel32 ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel32, name))) : nullptr;
}

class SystemWinApi final : public WinSystemApi {
 public:
  WinStatus reg_set_string(RegistryRoot root, const std::string& key, const std::string& name,
                           const std::string& data) override {
    Key k;
    // Opens the key if it exists and creates it otherwise, so the first write needs no
    // preparation.
    const LSTATUS opened = RegCreateKeyExW(hive(root), to_wide(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                           nullptr, k.out(), nullptr);
    if (opened != ERROR_SUCCESS) return status_of(static_cast<DWORD>(opened), true);
    const std::wstring wide = to_wide(data);
    // The size is in bytes and includes the terminator, as REG_SZ expects: "abc" gives (3 + 1) * 2
    // = 8.
    const auto bytes = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));
    return status_of(static_cast<DWORD>(RegSetValueExW(k.get(), to_wide(name).c_str(), 0, REG_SZ,
                                                       reinterpret_cast<const BYTE*>(wide.c_str()), bytes)));
  }

  WinStatus reg_get_string(RegistryRoot root, const std::string& key, const std::string& name, bool view_64,
                           std::string& out) override {
    Key k;
    // The 64-bit flag lets a 32-bit process read the native key instead of the redirected 32-bit
    // copy.
    const REGSAM access = KEY_READ | (view_64 ? KEY_WOW64_64KEY : 0);
    const LSTATUS opened = RegOpenKeyExW(hive(root), to_wide(key).c_str(), 0, access, k.out());
    if (opened != ERROR_SUCCESS) return status_of(static_cast<DWORD>(opened), true);
    const std::wstring value_name = to_wide(name);
    DWORD type = 0, bytes = 0;
    // Asks for type and size only. If the value grows before the second query, that query fails
    // and its error is returned.
    LSTATUS rc = RegQueryValueExW(k.get(), value_name.c_str(), nullptr, &type, nullptr, &bytes);
    if (rc != ERROR_SUCCESS) return status_of(static_cast<DWORD>(rc));
    if (type != REG_SZ && type != REG_EXPAND_SZ) return status_of(ERROR_INVALID_DATATYPE);
    // The extra element covers an odd byte count, which the division rounds down: 7 bytes give 3 +
    // 1 = 4 elements, room for 8 bytes.
    std::wstring buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    rc = RegQueryValueExW(k.get(), value_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
    if (rc != ERROR_SUCCESS) return status_of(static_cast<DWORD>(rc));
    // Stored strings may or may not end in a null, so the size is cut to what was read and
    // trailing nulls are then removed.
    buffer.resize(bytes / sizeof(wchar_t));
    while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
    out = to_utf8(buffer);
    return {};
  }

  WinStatus reg_delete_value(RegistryRoot root, const std::string& key, const std::string& name) override {
    Key k;
    const LSTATUS opened = RegOpenKeyExW(hive(root), to_wide(key).c_str(), 0, KEY_SET_VALUE, k.out());
    if (opened != ERROR_SUCCESS) return status_of(static_cast<DWORD>(opened), true);
    return status_of(static_cast<DWORD>(RegDeleteValueW(k.get(), to_wide(name).c_str())));
  }

  WinStatus reg_delete_key(RegistryRoot root, const std::string& key) override {
    return status_of(static_cast<DWORD>(RegDeleteKeyW(hive(root), to_wide(key).c_str())));
  }

  std::optional<std::string> environment(const std::string& name) const override {
    const std::wstring wide = to_wide(name);
    // With no buffer the returned size includes the terminator, while the second call returns the
    // length without it: "abcde" gives n = 6, then got = 5. A variable set to nothing gives n = 1
    // and so an empty string, not an absent value.
    const DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), n);
    value.resize(got);
    return to_utf8(value);
  }

  fs::path home_dir() const override {
    const auto profile = environment("USERPROFILE");
    // Without USERPROFILE the current directory is used, so the result may be relative.
    return profile ? path_from_utf8(*profile) : fs::path(L".");
  }

  fs::path executable_path() const override { return program_path(); }

  std::optional<std::uint16_t> user_default_ui_language() const override {
    const LANGID id = GetUserDefaultUILanguage();
    if (id == 0) return std::nullopt;
    return static_cast<std::uint16_t>(id);
  }

  std::string process_locale_name() const override {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) == 0) return {};
    return to_utf8(name);
  }

  WinStatus set_power_throttling(std::uint32_t control_mask, std::uint32_t state_mask) override {
    // The lookup runs once, on the first call, and its result, null included, is kept for the
    // process.
    static const auto fn = kernel32_function<SetProcessInformationFn>("SetProcessInformation");
    if (!fn) return status_of(ERROR_PROC_NOT_FOUND);
    PowerThrottlingState state{1, control_mask, state_mask};
    if (!fn(GetCurrentProcess(), PROCESS_POWER_THROTTLING_CLASS, &state, sizeof state))
      return status_of(GetLastError());
    return {};
  }

  int message_box(const std::string& text, const std::string& caption, std::uint32_t style,
                  WinStatus& error) override {
    const int answer = MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(caption).c_str(), style);
    // The caller's status is written only on failure, so it says nothing about a box that was
    // answered.
    if (answer == 0) error = status_of(GetLastError());
    return answer;
  }

  WinStatus shell_open(const std::string& target) override {
    const auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", to_wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values up to 32 are errors (documented as such for compatibility).
    if (rc > 32) return {};
    return WinStatus{static_cast<std::uint32_t>(rc), "ShellExecuteW failed"};
  }

  WinStatus run_hidden(const std::vector<std::string>& argv) override {
    // Joins the arguments with spaces and quotes those that are empty or contain blanks. {"cmd",
    // "/c", "start", "", "ms-settings:startupapps"} becomes: cmd /c start ""
    // ms-settings:startupapps. Without the quotes the empty argument would vanish.
    std::wstring line;
    for (const auto& arg : argv) {
      if (!line.empty()) line += L' ';
      const std::wstring wide = to_wide(arg);
      if (!wide.empty() && wide.find_first_of(L" \t\"") == std::wstring::npos) line += wide;
      else line += L"\"" + wide + L"\"";
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write to the command line, so it needs the string's own mutable buffer.
    // With no application name given, the program is taken from the first word of the line.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      return status_of(GetLastError());
    // Closing the handles does not end the program; it only gives up this process's references to
    // it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
  }

  bool has_stdout() const override {
    const int fd = _fileno(stdout);
    // In a process without a console or redirection, one of these two calls gives a negative
    // value.
    return fd >= 0 && _get_osfhandle(fd) >= 0;
  }

  WinStatus attach_parent_console() override {
    if (AttachConsole(ATTACH_PARENT_PROCESS)) return {};
    return status_of(GetLastError());
  }

  void reopen_std_streams_on_console() override {
    FILE* ignored = nullptr;
    _wfreopen_s(&ignored, L"CONOUT$", L"w", stdout);
    _wfreopen_s(&ignored, L"CONOUT$", L"w", stderr);
  }

  bool can_add_dll_directories() const override {
    return kernel32_function<AddDllDirectoryFn>("AddDllDirectory") != nullptr;
  }

  WinStatus add_dll_directory(const fs::path& dir) override {
    static const auto fn = kernel32_function<AddDllDirectoryFn>("AddDllDirectory");
    if (!fn) return status_of(ERROR_PROC_NOT_FOUND);
    // The returned cookie is tested but not kept, so the directory cannot be removed again and
    // stays for the life of the process.
    if (!fn(dir.c_str())) return status_of(GetLastError());
    return {};
  }

  WinStatus load_library(const fs::path& file) override {
    // Dependencies are searched in the registered directories too.
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
    if (!module) return status_of(GetLastError());
    return {};
  }
};

}  // namespace

std::shared_ptr<WinSystemApi> make_system_win_api() { return std::make_shared<SystemWinApi>(); }

}  // namespace delvanook
