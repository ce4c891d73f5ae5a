/*
 * Builds, installs, removes and checks a per-user Explorer menu entry that passes a file through
 * two generated scripts. The registry command names the launcher, the launcher embeds the
 * dispatcher's path, and the dispatcher embeds the executable's path, so moving any of them breaks
 * the chain until the next install. install() writes the scripts and then the keys, while
 * is_install_fresh() follows the same chain of paths and compares it with the current ones. The
 * free functions at the end run these operations on the real system API, or stand in for them
 * where there is no Windows registry.
 */
#include "platform/win/win_explorer_menu.h"

#include <exception>
#include <fstream>
#include <system_error>

#include "common/atomic_file.h"
#include "common/logging.h"
#include "common/text.h"
#include "platform/win/win_system_adapters.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("adapters.win"); }

constexpr const char* SHELL_KEY_PREFIX = "Software\\Classes\\SystemFileAssociations\\";
constexpr const char* SHELL_KEY_SUFFIX = "\\shell\\DelvaNook";

std::string crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\r\n";
  return out;
}

// VBScript string literal contents: quotes doubled.
std::string vbs_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

// PowerShell single-quoted string contents: single quotes doubled.
std::string ps_single_quoted(const std::string& text) {
  // The result carries its own enclosing quotes, unlike that of vbs_escaped: C:\it's\a.exe becomes
  // 'C:\it''s\a.exe'.
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Writes each 16-bit unit low byte first, after the mark FF FE. Code points from 0x10000 up need a
// surrogate pair: for U+1F600, v is 0xF600, which gives the units D83D and DE00, stored as 3D D8
// 00 DE.
std::string utf16le_with_bom(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  for (char32_t cp : text::decode(utf8)) {
    auto unit = [&out](std::uint32_t u) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>((u >> 8) & 0xFF);
    };
    if (cp >= 0x10000) {
      const std::uint32_t v = cp - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

// Reads a script written by install(): UTF-16 LE or UTF-8, with or without a byte-order mark.
std::optional<std::string> read_script(const fs::path& path) {
  std::string bytes;
  try {
    bytes = read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (bytes.rfind("\xFF\xFE", 0) == 0) {
    std::string utf8;
    // Starts after the two mark bytes; a single odd byte at the end is ignored.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      std::uint32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
      // A high surrogate is joined with the unit after it, reversing utf16le_with_bom: D83D and
      // DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of two skips the low half,
      // which would otherwise be decoded again by itself.
      if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
        const std::uint32_t low =
            static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
      text::append_utf8(utf8, static_cast<char32_t>(unit));
    }
    return utf8;
  }
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  return bytes;
}

bool contains_ignoring_case(const std::string& haystack, const std::string& needle) {
  return text::to_lower(haystack).find(text::to_lower(needle)) != std::string::npos;
}

}  // namespace

// Built once on first use and kept for the life of the program, so the returned reference stays
// valid. ".mp3" gives Software\Classes\SystemFileAssociations\.mp3\shell\DelvaNook. Install,
// uninstall and the freshness check all take their keys from here, and the last of them reads the
// first entry.
const std::vector<std::string>& explorer_menu_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const char* type : {"audio", "video", ".mp3", ".m4a", ".wav", ".flac", ".ogg", ".opus", ".mp4",
                             ".mkv", ".mov", ".webm", ".avi"})
      out.push_back(std::string(SHELL_KEY_PREFIX) + type + SHELL_KEY_SUFFIX);
    return out;
  }();
  return keys;
}

// Explorer replaces %1 with the chosen file. Both paths are quoted so that spaces do not split
// them into several arguments.
std::string explorer_menu_command(const fs::path& launcher) {
  return "wscript.exe \"" + utf8_of(launcher) + "\" \"%1\"";
}

// Inside a VBScript literal a doubled quote stands for one quote, so the command that runs has
// both the dispatcher path and the chosen file in quotes. The final arguments 0 and False mean a
// hidden window and no waiting for PowerShell to end.
std::string explorer_launcher_script(const fs::path& dispatcher) {
  return crlf({
      "' DelvaNook: hands the chosen file to the dispatcher without showing a console window.",
      "If WScript.Arguments.Count = 0 Then WScript.Quit 1",
      "Set shell = CreateObject(\"WScript.Shell\")",
      "shell.Run \"powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"\"" + vbs_escaped(utf8_of(dispatcher)) +
          "\"\" \"\"\" & WScript.Arguments(0) & \"\"\"\", 0, False",
  });
}

// The request is written before the process check, so it is already in the queue when the program
// gets started. The time stamp in milliseconds plus a random number keeps apart the requests of
// several files chosen together. A missing, unreadable or non-numeric app.pid leaves $running
// false, which leads to a start if the executable exists.
std::string explorer_dispatcher_script(const fs::path& executable) {
  return crlf({
      "# DelvaNook: queues a file for transcription and starts the program when it is not running.",
      "param([Parameter(Mandatory = $true)][string]$Path)",
      "$ErrorActionPreference = 'Stop'",
      "$root = Join-Path $env:APPDATA 'DelvaNook'",
      "$queue = Join-Path $root 'file_queue'",
      "New-Item -ItemType Directory -Force -Path $queue | Out-Null",
      "$name = '{0}_{1}.req' -f (Get-Date -Format 'yyyyMMdd_HHmmssfff'), (Get-Random -Minimum 0 -Maximum 100000)",
      "[System.IO.File]::WriteAllText((Join-Path $queue $name), $Path, (New-Object System.Text.UTF8Encoding($false)))",
      "$running = $false",
      "try {",
      "  $pidFile = Join-Path $root 'app.pid'",
      "  if (Test-Path -LiteralPath $pidFile) {",
      "    $id = 0",
      "    if ([int]::TryParse((Get-Content -LiteralPath $pidFile -Raw).Trim(), [ref]$id)) {",
      "      $running = $null -ne (Get-Process -Id $id -ErrorAction SilentlyContinue)",
      "    }",
      "  }",
      "} catch {",
      "  $running = $false",
      "}",
      "$exe = " + ps_single_quoted(utf8_of(executable)),
      "if (-not $running -and (Test-Path -LiteralPath $exe)) {",
      "  Start-Process -FilePath $exe -WindowStyle Hidden",
      "}",
  });
}

std::string explorer_launcher_file_bytes(const fs::path& dispatcher) {
  return utf16le_with_bom(explorer_launcher_script(dispatcher));
}

std::string explorer_dispatcher_file_bytes(const fs::path& executable) {
  return "\xEF\xBB\xBF" + explorer_dispatcher_script(executable);
}

fs::path ExplorerContextMenu::launcher_path() const { return win_app_data_root(*api_) / EXPLORER_LAUNCHER_SCRIPT; }

fs::path ExplorerContextMenu::dispatcher_path() const {
  return win_app_data_root(*api_) / EXPLORER_DISPATCHER_SCRIPT;
}

// Looks at the disk on each call, so adding or removing the icon file later makes an existing
// registration stale in is_install_fresh(). A failing check counts as no icon file.
fs::path ExplorerContextMenu::icon_path() const {
  const fs::path exe = api_->executable_path();
  const fs::path icon = exe.parent_path() / "assets" / "icon.ico";
  std::error_code ec;
  return fs::is_regular_file(icon, ec) ? icon : exe;
}

bool ExplorerContextMenu::install() {
  const fs::path exe = api_->executable_path();
  const fs::path icon = icon_path();
  const fs::path launcher = launcher_path();
  const fs::path dispatcher = dispatcher_path();
  try {
    std::error_code ec;
    // The error code overload does not throw, so an old script that is absent or cannot be removed
    // does not stop the installation.
    fs::remove(win_app_data_root(*api_) / EXPLORER_LEGACY_SCRIPT, ec);
    // Both scripts are written before any key, so a menu entry is not registered when its scripts
    // could not be written.
    atomic_write_file(dispatcher, explorer_dispatcher_file_bytes(exe));
    atomic_write_file(launcher, explorer_launcher_file_bytes(dispatcher));
  } catch (const std::exception& e) {
    log()->warn("Explorer context menu: cannot write the scripts: {}", e.what());
    return false;
  }
  const std::string command = explorer_menu_command(launcher);
  for (const auto& key : explorer_menu_keys()) {
    const std::string command_key = key + "\\command";
    // An empty value name means the key's default value: on the menu key it is the visible label,
    // on its "command" subkey the command line to run.
    for (const auto& [k, name, data] : {std::tuple{key, std::string(), std::string(EXPLORER_MENU_LABEL)},
                                        std::tuple{key, std::string("Icon"), utf8_of(icon)},
                                        std::tuple{command_key, std::string(), command}}) {
      const WinStatus status = api_->reg_set_string(RegistryRoot::CURRENT_USER, k, name, data);
      if (!status.ok()) {
        log()->warn("Failed to install HKCU\\{}: {}", k, status.text());
        // Keys written before the failure stay in place; a repeated install() overwrites them.
        return false;
      }
    }
  }
  log()->info("Explorer context menu installed: '{}' -> {} (icon={}, exe={})", EXPLORER_MENU_LABEL,
              utf8_of(dispatcher), utf8_of(icon), utf8_of(exe));
  return true;
}

bool ExplorerContextMenu::uninstall() {
  bool removed = false;
  for (const auto& key : explorer_menu_keys()) {
    // The subkey goes first, because plain registry deletion on Windows refuses a key that still
    // has subkeys.
    for (const std::string& k : {key + "\\command", key}) {
      const WinStatus status = api_->reg_delete_key(RegistryRoot::CURRENT_USER, k);
      // A key that is already gone is normal and not logged; other failures are logged and the
      // loop carries on with the remaining keys.
      if (status.ok()) removed = true;
      else if (!status.not_found()) log()->warn("Failed to delete HKCU\\{}: {}", k, status.text());
    }
  }
  if (removed) log()->info("Explorer context menu uninstalled");
  return removed;
}

// Walks the chain from the registry to the executable and stops at the first mismatch or
// unreadable piece. Paths are compared without regard to case, as Windows file names normally are.
// If the program moved from C:\A to D:\B, the stored icon path still points into C:\A and the
// result is false.
bool ExplorerContextMenu::is_install_fresh() {
  const std::string& key = explorer_menu_keys().front();
  std::string icon, command;
  if (!api_->reg_get_string(RegistryRoot::CURRENT_USER, key, "Icon", false, icon).ok()) return false;
  if (!api_->reg_get_string(RegistryRoot::CURRENT_USER, key + "\\command", "", false, command).ok()) return false;
  if (!contains_ignoring_case(command, utf8_of(launcher_path()))) return false;
  if (text::to_lower(icon) != text::to_lower(utf8_of(icon_path()))) return false;
  const auto launcher = read_script(launcher_path());
  const auto dispatcher = read_script(dispatcher_path());
  if (!launcher || !dispatcher) return false;
  if (!contains_ignoring_case(*launcher, utf8_of(dispatcher_path()))) return false;
  return contains_ignoring_case(*dispatcher, utf8_of(api_->executable_path()));
}

#if defined(_WIN32)
bool install_explorer_context_menu() { return ExplorerContextMenu(make_system_win_api()).install(); }
bool uninstall_explorer_context_menu() { return ExplorerContextMenu(make_system_win_api()).uninstall(); }
bool is_install_fresh() { return ExplorerContextMenu(make_system_win_api()).is_install_fresh(); }
#else
bool install_explorer_context_menu() {
  log()->warn("Explorer context menu: no Windows registry on this system");
  return false;
}
bool uninstall_explorer_context_menu() {
  log()->warn("Explorer context menu: no Windows registry on this system");
  return false;
}
// Without a registry there is no registration that could become stale.
bool is_install_fresh() { return true; }
#endif

}  // namespace delvanook
