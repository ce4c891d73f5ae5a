#include "platform/linux/linux_locale.h"

namespace delvanook::linux_pack {
namespace {

// "ru_RU.UTF-8@euro" -> "ru"; empty for "C", "POSIX", "C.UTF-8" and anything without letters.
std::string primary_language(const std::string& locale) {
  std::string lang = locale.substr(0, locale.find_first_of("_.@-"));
  if (lang == "C" || lang == "POSIX") return "";
  for (char& c : lang) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c < 'a' || c > 'z') return "";
  }
  return lang;
}

}  // namespace

std::string ui_language_from_environment(const EnvReader& env) {
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env(name);
    if (value && !value->empty()) {
      locale = *value;
      break;
    }
  }
  const std::string from_locale = primary_language(locale);
  if (from_locale.empty()) return "";  // gettext ignores LANGUAGE under the C locale too
  if (auto list = env("LANGUAGE"); list && !list->empty()) {
    const std::string first = primary_language(list->substr(0, list->find(':')));
    if (!first.empty()) return first;
  }
  return from_locale;
}

}  // namespace delvanook::linux_pack
