/*
 * Hosts the settings window in a process of its own, working on the configuration file, and starts
 * such a process from another one. The request is filled first and handed to open_settings, then
 * the Qt event loop runs until the window's close callback quits it. Each save loads the file
 * afresh, merges in the changed fields and writes it back.
 */
#include "app/settings_subprocess.h"

#include <exception>
#include <stdexcept>

#include <QApplication>

#include "app/build_info/build_info.h"
#include "app/settings/settings_commands.h"
#include "common/logging.h"
#include "common/process.h"
#include "common/text.h"
#include "ui/settings/settings_window.h"

namespace delvanook {

int run_settings_subprocess(const SettingsWindowServices& services) {
  auto log = get_logger("main");
  const auto path = get_config_path();
  SettingsWindowRequest request;
  request.record = Config::load(path);
  // An empty probe leaves the default environment. The two paths are set after it and so replace
  // whatever the probe put there.
  if (services.environment) request.environment = services.environment();
  request.environment.config_path = path;
  request.environment.config_dir = path.parent_path();
  request.callbacks.input_devices = services.input_devices;
  request.callbacks.output_devices = services.output_devices;
  request.callbacks.version = [] { return app_version(); };
  request.callbacks.save = [log](const std::vector<std::string>& changes) {
    log->info("Settings subprocess: saved fields=['{}']", text::join(changes, "', '"));
  };
  // The file as it is now, so that a change the tray process saved meanwhile survives.
  request.commit = [log, path](const Config& record, const std::vector<std::string>& changes) {
    Config fresh = Config::load(path);
    // With changes = {"language_mode"}, just that field comes from the window's record; a
    // microphone the tray saved meanwhile stays as loaded.
    merge_changed_fields(fresh, record, changes);
    const bool saved = fresh.save(path);
    if (!saved) log->error("Settings subprocess: save failed");
    return saved;
  };
  request.on_closed = [] { QCoreApplication::quit(); };
  try {
    open_settings(nullptr, std::move(request));
    return QApplication::exec();
  } catch (const std::exception& e) {
    log->critical("Settings subprocess: mainloop crashed: {}", e.what());
    return 1;
  }
}

long spawn_settings_subprocess(const std::filesystem::path& executable) {
  const auto pid = start_process({executable.string(), SETTINGS_SUBPROCESS_OPTION});
  if (!pid) throw std::runtime_error("cannot start " + executable.string());
  return *pid;
}

}  // namespace delvanook
