#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace delvanook::linux_pack {

// Reads one environment variable; absent when unset. Adapters take one so that tests can
// hand them a table instead of changing the process environment.
using EnvReader = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvReader process_environment();

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; empty when neither is known.
std::filesystem::path xdg_config_home(const EnvReader& env);

}  // namespace delvanook::linux_pack
