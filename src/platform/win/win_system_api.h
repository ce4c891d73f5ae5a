#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace delvanook {

// Win32 error codes the adapters tell apart.
inline constexpr std::uint32_t WIN_ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t WIN_ERROR_INVALID_DATATYPE = 13;
inline constexpr std::uint32_t WIN_ERROR_PROC_NOT_FOUND = 127;

// The outcome of one system call: code 0 is success, otherwise the Win32 error code and its text.
// `at_open` marks a registry call that failed opening its key, before the operation itself.
struct WinStatus {
  std::uint32_t code = 0;
  std::string message;
  bool at_open = false;

  bool ok() const { return code == 0; }
  bool not_found() const { return code == WIN_ERROR_FILE_NOT_FOUND; }
  // "{message} (error {code})".
  std::string text() const;
};

// Paths as UTF-8 text and back, whatever the platform's native path encoding (UTF-16 on Windows,
// where std::filesystem's narrow strings would use the ANSI code page).
std::string utf8_of(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(const std::string& utf8);

enum class RegistryRoot { CURRENT_USER, LOCAL_MACHINE };
// "HKCU" or "HKLM".
std::string_view to_text(RegistryRoot root);

// MessageBoxW styles and answers.
inline constexpr std::uint32_t WIN_MB_YESNO = 0x4;
inline constexpr std::uint32_t WIN_MB_ICONQUESTION = 0x20;
inline constexpr std::uint32_t WIN_MB_DEFBUTTON1 = 0x0;
inline constexpr int WIN_IDYES = 6;
inline constexpr int WIN_IDNO = 7;

// The Win32 calls of the Windows system adapters, the Explorer integration and the GPU library
// preloading. Registry keys are paths below the root with backslashes; an empty value name is
// the key's default value. Texts are UTF-8 (converted to UTF-16 at the call). Files are reached
// through std::filesystem.
// The real implementation is Windows-only; tests use a recording stand-in.
// Thread-safety: implementations accept calls from any thread.
class WinSystemApi {
 public:
  virtual ~WinSystemApi() = default;

  // RegCreateKeyExW (KEY_SET_VALUE) then RegSetValueExW as REG_SZ.
  virtual WinStatus reg_set_string(RegistryRoot root, const std::string& key, const std::string& name,
                                   const std::string& data) = 0;
  // RegOpenKeyExW (KEY_READ, plus KEY_WOW64_64KEY with `view_64`) then RegQueryValueExW; a value
  // that is not REG_SZ gives WIN_ERROR_INVALID_DATATYPE.
  virtual WinStatus reg_get_string(RegistryRoot root, const std::string& key, const std::string& name,
                                   bool view_64, std::string& out) = 0;
  // RegOpenKeyExW (KEY_SET_VALUE) then RegDeleteValueW.
  virtual WinStatus reg_delete_value(RegistryRoot root, const std::string& key, const std::string& name) = 0;
  // RegDeleteKeyW of a key without subkeys.
  virtual WinStatus reg_delete_key(RegistryRoot root, const std::string& key) = 0;

  virtual std::optional<std::string> environment(const std::string& name) const = 0;
  // The user's profile directory (USERPROFILE).
  virtual std::filesystem::path home_dir() const = 0;
  virtual std::filesystem::path executable_path() const = 0;

  // GetUserDefaultUILanguage; absent when the call fails.
  virtual std::optional<std::uint16_t> user_default_ui_language() const = 0;
  // The user's locale name (e.g. "ru-RU"), or empty.
  virtual std::string process_locale_name() const = 0;

  // SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, {1, control, state});
  // WIN_ERROR_PROC_NOT_FOUND when kernel32 has no such function.
  virtual WinStatus set_power_throttling(std::uint32_t control_mask, std::uint32_t state_mask) = 0;

  // MessageBoxW without an owner window; 0 (and `error`) on failure.
  virtual int message_box(const std::string& text, const std::string& caption, std::uint32_t style,
                          WinStatus& error) = 0;
  // ShellExecuteW "open" of a URL or file through its default handler.
  virtual WinStatus shell_open(const std::string& target) = 0;
  // Starts a program without a console window (CREATE_NO_WINDOW) and does not wait.
  virtual WinStatus run_hidden(const std::vector<std::string>& argv) = 0;

  // Whether standard output leads somewhere (a console or a redirection).
  virtual bool has_stdout() const = 0;
  // AttachConsole(ATTACH_PARENT_PROCESS).
  virtual WinStatus attach_parent_console() = 0;
  // Reopens standard output and standard error on "CONOUT$".
  virtual void reopen_std_streams_on_console() = 0;

  // Whether AddDllDirectory exists (Windows 8 and later, or 7 with KB2533623).
  virtual bool can_add_dll_directories() const = 0;
  virtual WinStatus add_dll_directory(const std::filesystem::path& dir) = 0;
  // LoadLibraryW; the module stays loaded for the life of the process.
  virtual WinStatus load_library(const std::filesystem::path& file) = 0;
};

// The real implementation; defined only in Windows builds.
std::shared_ptr<WinSystemApi> make_system_win_api();

}  // namespace delvanook
