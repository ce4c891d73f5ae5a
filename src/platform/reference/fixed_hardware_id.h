#pragma once

#include <optional>
#include <string>
#include <utility>

#include "ports/hardware_id_provider.h"

namespace delvanook::reference {

// Seed of the reference pack: the same on every machine and every run.
inline constexpr const char* FAKE_MACHINE_SEED = "fake-machine-seed-0123456789abcdef";

// Returns the seed given at construction.
// Thread-safe: immutable after construction.
class FixedHardwareId final : public HardwareIdProvider {
 public:
  explicit FixedHardwareId(std::string seed = FAKE_MACHINE_SEED) : seed_(std::move(seed)) {}

  std::string adapter_name() const override { return "FixedHardwareId"; }

  std::optional<std::string> read_machine_seed() const override { return seed_; }

 private:
  const std::string seed_;
};

}  // namespace delvanook::reference
