#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/context/components.h"

// Stand-ins for components that are not part of this build yet. Each says so in the log and
// reports failure or "not loaded"; none pretends to work. The composition root hands them out
// until the real component exists.

namespace delvanook {

// Thread-safety: thread-safe (stateless).
class AbsentModelProvider final : public ModelProvider {
 public:
  void apply_config(const Config& config) override;
  Status ensure_models_downloaded(const std::string&, AsrBackend, LanguageMode) override;
};

// Reports "not loaded" with the reason that diarization is not part of this build.
// Thread-safety: thread-safe (stateless).
class AbsentDiarizationLayer final : public DiarizationLayerControl {
 public:
  bool is_loaded() const override { return false; }
  std::string load_error() const override;
  std::optional<int> lookup_speaker(double, double) override { return std::nullopt; }
  std::shared_ptr<ChunkDiarizer> chunk_diarizer() override { return nullptr; }
};


}  // namespace delvanook
