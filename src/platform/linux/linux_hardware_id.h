#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ports/hardware_id_provider.h"

namespace delvanook::linux_pack {

// Where the system keeps its machine identifier, in lookup order.
inline const std::vector<std::filesystem::path>& default_machine_id_files() {
  static const std::vector<std::filesystem::path> files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return files;
}

// HardwareIdProvider over the machine identifier written at installation (32 hex digits).
// The value is returned to the install-identifier module only, which hashes it; it is never
// logged here. A file that is missing, unreadable or not a machine identifier ("uninitialized"
// during first boot, an empty file) is skipped. Thread-safe: stateless apart from the paths.
class LinuxHardwareIdProvider final : public HardwareIdProvider {
 public:
  explicit LinuxHardwareIdProvider(std::vector<std::filesystem::path> files = default_machine_id_files())
      : files_(std::move(files)) {}

  std::string adapter_name() const override { return "LinuxHardwareIdProvider"; }
  // The first valid identifier, lower-cased; absent when no file holds one.
  std::optional<std::string> read_machine_seed() const override;

 private:
  std::vector<std::filesystem::path> files_;
};

}  // namespace delvanook::linux_pack
