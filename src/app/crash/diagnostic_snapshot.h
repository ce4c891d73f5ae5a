#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/config.h"

// The diagnostic snapshot: a description of the user's environment for support (system,
// runtime, audio devices, bound adapters, a few settings), sent once per installation and on
// the tray's bug-report command through the crash reporter. No audio, text or user names.
// Thread-safety: the functions are thread-safe when the sources are.

namespace delvanook {

inline constexpr const char* SNAPSHOT_SCHEMA = "delvanook.diagnostic_snapshot.v1";
inline constexpr const char* SNAPSHOT_MARKER_NAME = ".diagnostic_snapshot_sent";
// Devices listed per direction.
inline constexpr std::size_t SNAPSHOT_MAX_DEVICES = 20;

struct SnapshotInput {
  std::string name;
  int max_input_channels = 0;
  double default_samplerate = 0.0;
};

struct SnapshotOutput {
  std::string name;
  int channels = 0;
  bool is_default = false;
  bool is_headphones = false;
};

// Where the snapshot's facts come from. Each function may throw; an empty one counts as a
// failure to reach that source.
struct SnapshotSources {
  // Microphones of the audio-device layer.
  std::function<std::vector<SnapshotInput>()> inputs;
  // Render endpoints.
  std::function<std::vector<SnapshotOutput>()> outputs;
  // A freshly loaded configuration.
  std::function<Config()> load_config;
  // (port, adapter) pairs; empty: installed_adapters() of the port registry.
  std::function<std::vector<std::pair<std::string, std::string>>()> adapters;
  // Folder of the marker file; empty: the application data directory.
  std::filesystem::path data_dir;
};

// Queues one explicit event: (message, level, tags).
using SnapshotCapture =
    std::function<void(const std::string&, const std::string&, const std::map<std::string, std::string>&)>;

// Builds the snapshot; reads only.
nlohmann::ordered_json collect_snapshot(const SnapshotSources& sources);

// Queues the snapshot unless the marker says it was sent (or `force`); true when queued.
// Never throws.
bool send_snapshot_once(const SnapshotSources& sources, const SnapshotCapture& capture, bool force = false);

}  // namespace delvanook
