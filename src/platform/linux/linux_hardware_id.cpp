#include "platform/linux/linux_hardware_id.h"

#include <fstream>

#include "common/logging.h"

namespace delvanook::linux_pack {
namespace {

constexpr std::size_t MACHINE_ID_LENGTH = 32;

// The identifier of the file's first line, or absent when it is not 32 hex digits.
std::optional<std::string> read_machine_id(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  // A valid file is 33 bytes; reading more than one line's worth is never needed.
  if (!std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (line.size() != MACHINE_ID_LENGTH) return std::nullopt;
  for (char& c : line) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  if (line.find_first_not_of('0') == std::string::npos) return std::nullopt;
  return line;
}

}  // namespace

std::optional<std::string> LinuxHardwareIdProvider::read_machine_seed() const {
  for (const auto& file : files_) {
    if (auto id = read_machine_id(file)) return id;
    get_logger("platform.linux")->debug("LinuxHardwareIdProvider: no machine identifier in {}", file.string());
  }
  return std::nullopt;
}

}  // namespace delvanook::linux_pack
