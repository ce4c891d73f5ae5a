/*
 * Manages the login entry that starts the program on a Linux desktop. The entry's path is worked
 * out anew on every call, so nothing is cached between calls and the file itself is the only
 * record of the setting. Enabling writes the complete text, with the executable path passed
 * through the Exec quoting; reading the state back parses only the two keys that can switch an
 * entry off. Failures while enabling or disabling are logged and returned as false.
 */
#include "platform/linux/xdg_autostart.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/atomic_file.h"
#include "common/logging.h"

namespace delvanook::linux_pack {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";

std::shared_ptr<spdlog::logger> log() { return get_logger("platform.linux"); }

// Trimmed value of `key` in the [Desktop Entry] group, or empty.
std::string entry_value(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group || line.rfind(key, 0) != 0) continue;
    std::string_view rest(line);
    rest.remove_prefix(key.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // The prefix test also matches longer keys: looking for "Name", the line "Name[de]=x" leaves
    // "[de]=x", which has no '=' in front and is passed over.
    if (rest.empty() || rest.front() != '=') continue;
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    return std::string(rest);
  }
  return "";
}

}  // namespace

// Works in two passes, and their order matters because the second must also escape the backslashes
// added by the first. For example a$b becomes "a\$b" with its quotes, and then "a\\$b" in the
// file. An empty argument is quoted too, since it would otherwise vanish from the command line.
std::string desktop_exec_quote(std::string_view argument) {
  const bool quote = argument.empty() || argument.find_first_of(RESERVED) != std::string_view::npos;
  // Quoting rule first: the Exec value as a launcher would read it.
  std::string exec;
  if (quote) exec += '"';
  for (char c : argument) {
    if (c == '%') {
      exec += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    exec += c;
  }
  if (quote) exec += '"';
  // Then the escapes of every string value in a desktop file.
  std::string out;
  for (char c : exec) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// An unreadable link gives an empty path instead of an exception; enable() then refuses to write
// an entry.
fs::path running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

fs::path LinuxAutostartManager::entry_path() const {
  const fs::path config = xdg_config_home(env_);
  return (config.empty() ? fs::path(".config") : config) / "autostart" / AUTOSTART_ENTRY_NAME;
}

std::string LinuxAutostartManager::entry_text() const {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=DelvaNook\n"
         "Comment=Voice input: hold both Shift keys and speak\n"
         "Exec=" + desktop_exec_quote(executable_.string()) + "\n"
         "Icon=delvanook\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool LinuxAutostartManager::is_enabled() const {
  std::ifstream in(entry_path());
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A missing key reads as empty, which matches neither value, so an entry without these keys
  // counts as enabled.
  return entry_value(text, "Hidden") != "true" && entry_value(text, "X-GNOME-Autostart-enabled") != "false";
}

bool LinuxAutostartManager::enable() {
  const fs::path path = entry_path();
  try {
    // Thrown inside the try block so that it ends like a failed write: logged, with false
    // returned.
    if (executable_.empty()) throw std::runtime_error("the program's own path is unknown");
    fs::create_directories(path.parent_path());
    atomic_write_file(path, entry_text());
    log()->info("LinuxAutostartManager: enabled -> {}", path.string());
    return true;
  } catch (const std::exception& e) {
    log()->error("LinuxAutostartManager: enable failed: {}", e.what());
    return false;
  }
}

bool LinuxAutostartManager::disable() {
  const fs::path path = entry_path();
  std::error_code ec;
  if (fs::remove(path, ec)) {
    log()->info("LinuxAutostartManager: disabled");
    return true;
  }
  // remove() returns false without an error when there was no file, and an entry that is already
  // absent counts as disabled.
  if (!ec || ec == std::errc::no_such_file_or_directory) return true;
  log()->error("LinuxAutostartManager: disable failed: {}", ec.message());
  return false;
}

}  // namespace delvanook::linux_pack
