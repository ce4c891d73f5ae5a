/*
 * Connects the controller to the crash reporter and builds the callbacks a diagnostic snapshot
 * draws its data from. The callbacks do their work when called, so a snapshot sees the devices and
 * settings of that moment and not those at wiring time.
 */
#include "app/crash_reporting.h"

namespace delvanook {

void CrashReporterAdapter::init(const InitOptions& options) {
  CrashReporterSettings settings;
  settings.version = options.version;
  settings.variant = options.variant;
  settings.channel = options.channel;
  // An empty path leaves log_file as CrashReporterSettings initialises it.
  if (!options.log_file.empty()) settings.log_file = options.log_file;
  settings.endpoint = options.endpoint;
  reporter_->init(settings);
}

SnapshotSources snapshot_sources(std::shared_ptr<AudioDevices> audio) {
  SnapshotSources sources;
  // Without a device layer, inputs and outputs stay unset and only load_config is supplied. Each
  // callback holds its own shared reference, which keeps the layer alive.
  if (audio) {
    sources.inputs = [audio] {
      std::vector<SnapshotInput> out;
      for (const auto& d : audio->get_input_devices()) out.push_back({d.name, d.max_input_channels, d.default_samplerate});
      return out;
    };
    sources.outputs = [audio] {
      std::vector<SnapshotOutput> out;
      for (const auto& d : audio->get_output_devices()) out.push_back({d.name, d.channels, d.is_default, d.is_headphones});
      return out;
    };
  }
  sources.load_config = [] { return Config::load(); };
  return sources;
}

}  // namespace delvanook
