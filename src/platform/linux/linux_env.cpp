#include "platform/linux/linux_env.h"

#include <cstdlib>

namespace delvanook::linux_pack {

EnvReader process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::filesystem::path xdg_config_home(const EnvReader& env) {
  // The base-directory rules: a relative value is invalid and must be ignored.
  if (auto value = env("XDG_CONFIG_HOME"); value && !value->empty() && value->front() == '/')
    return std::filesystem::path(*value);
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".config";
  return {};
}

}  // namespace delvanook::linux_pack
