#pragma once

#include <string>

#include "platform/linux/linux_env.h"
#include "ports/locale_provider.h"

namespace delvanook::linux_pack {

// The UI language of a POSIX environment as a primary language subtag ("ru_RU.UTF-8" -> "ru").
// The effective message locale is the first non-empty of LC_ALL, LC_MESSAGES and LANG; when it
// is a real locale (not "C" or "POSIX"), the first entry of the GNU priority list LANGUAGE
// ("ru:en") wins over it, as for gettext. Empty when nothing names a language.
std::string ui_language_from_environment(const EnvReader& env);

// LocaleProvider from the environment. Thread-safe: reads the environment on every call.
class LinuxLocaleProvider final : public LocaleProvider {
 public:
  explicit LinuxLocaleProvider(EnvReader env = process_environment()) : env_(std::move(env)) {}

  std::string adapter_name() const override { return "LinuxLocaleProvider"; }
  std::string ui_language() const override { return ui_language_from_environment(env_); }

 private:
  EnvReader env_;
};

}  // namespace delvanook::linux_pack
