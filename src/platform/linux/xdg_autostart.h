#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/linux/linux_env.h"
#include "ports/autostart_manager.h"

namespace delvanook::linux_pack {

// File name of the entry in the autostart directory.
inline constexpr const char* AUTOSTART_ENTRY_NAME = "delvanook.desktop";

// One argument of a desktop entry's Exec key, as the desktop-entry rules require: quoted when it
// holds a reserved character (space, quotes, shell metacharacters), with `"`, `` ` ``, `$` and
// `\` escaped inside the quotes, `%` doubled, and then the string-value escapes applied (so a
// literal backslash becomes four backslashes in the file).
std::string desktop_exec_quote(std::string_view argument);

// The executable of this process (/proc/self/exe); empty when unreadable.
std::filesystem::path running_executable();

// AutostartManager over an XDG autostart entry: "<config home>/autostart/delvanook.desktop",
// with the config home from $XDG_CONFIG_HOME or ~/.config read on every call. The entry starts
// `executable` at login. is_enabled reads the file itself: an entry that another tool marked
// Hidden=true or X-GNOME-Autostart-enabled=false counts as disabled, and enable() rewrites it.
// Thread-safe: no state besides the constructor arguments.
class LinuxAutostartManager final : public AutostartManager {
 public:
  explicit LinuxAutostartManager(std::filesystem::path executable = running_executable(),
                                 EnvReader env = process_environment())
      : executable_(std::move(executable)), env_(std::move(env)) {}

  std::string adapter_name() const override { return "LinuxAutostartManager"; }

  bool is_enabled() const override;
  bool enable() override;
  bool disable() override;
  // The entry's path.
  std::string describe() const override { return entry_path().string(); }

  std::filesystem::path entry_path() const;
  // The whole text enable() writes.
  std::string entry_text() const;

 private:
  std::filesystem::path executable_;
  EnvReader env_;
};

}  // namespace delvanook::linux_pack
