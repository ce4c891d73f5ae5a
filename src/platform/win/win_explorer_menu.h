#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/win_system_api.h"

// The Explorer context-menu entry for audio and video files: per-user shell keys whose command
// runs a windowless launcher script, which starts the dispatcher script; the dispatcher drops a
// request into the application's file queue and starts the program only when it is not running.
// Thread-safety: one call at a time per instance (they share the script files).

namespace delvanook {

inline constexpr const char* EXPLORER_MENU_LABEL = "Распознать речь";
inline constexpr const char* EXPLORER_LAUNCHER_SCRIPT = "dispatch.vbs";
inline constexpr const char* EXPLORER_DISPATCHER_SCRIPT = "dispatch.ps1";
inline constexpr const char* EXPLORER_LEGACY_SCRIPT = "dispatch.cmd";

// The thirteen parent keys below HKCU, in installation order.
const std::vector<std::string>& explorer_menu_keys();
// `wscript.exe "{launcher}" "%1"`.
std::string explorer_menu_command(const std::filesystem::path& launcher);
// Script texts (CRLF line endings) with the paths embedded.
std::string explorer_launcher_script(const std::filesystem::path& dispatcher);
std::string explorer_dispatcher_script(const std::filesystem::path& executable);
// The launcher's bytes on disk: UTF-16 LE with a byte-order mark, the one Unicode form the
// script host reads (a UTF-8 file is read in the ANSI code page, breaking Cyrillic paths).
std::string explorer_launcher_file_bytes(const std::filesystem::path& dispatcher);
// The dispatcher's bytes on disk: UTF-8 with a byte-order mark, without which Windows
// PowerShell 5.1 reads the file in the ANSI code page.
std::string explorer_dispatcher_file_bytes(const std::filesystem::path& executable);

class ExplorerContextMenu {
 public:
  explicit ExplorerContextMenu(std::shared_ptr<WinSystemApi> api) : api_(std::move(api)) {}

  // Writes both scripts and every key (overwriting); false at the first registry failure.
  bool install();
  // Deletes every key; true when at least one was removed. The scripts stay.
  bool uninstall();
  // Whether the registration and the scripts match what install() would write now.
  bool is_install_fresh();

  std::filesystem::path launcher_path() const;
  std::filesystem::path dispatcher_path() const;
  // "assets/icon.ico" beside the executable when it exists, else the executable itself.
  std::filesystem::path icon_path() const;

 private:
  std::shared_ptr<WinSystemApi> api_;
};

// The same on the running system; without the Windows registry install and uninstall log a
// warning and return false, and is_install_fresh returns true.
bool install_explorer_context_menu();
bool uninstall_explorer_context_menu();
bool is_install_fresh();

}  // namespace delvanook
