/*
 * Formats statuses and registry roots as text and converts paths to and from UTF-8, without
 * calling Windows.
 */
#include "platform/win/win_system_api.h"

namespace delvanook {

std::string WinStatus::text() const {
  if (message.empty()) return "error " + std::to_string(code);
  return message + " (error " + std::to_string(code) + ")";
}

std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  // Copies char8_t to char byte for byte; the encoding does not change.
  return std::string(u8.begin(), u8.end());
}

std::filesystem::path path_from_utf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string_view to_text(RegistryRoot root) {
  return root == RegistryRoot::CURRENT_USER ? "HKCU" : "HKLM";
}

}  // namespace delvanook
