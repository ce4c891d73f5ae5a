#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/event.h"
#include "common/logging.h"
#include "core/config/config.h"

// Takes up settings that another process (the stand-alone settings window, or a hand edit)
// wrote into the configuration file: the fields whose value in the file changed since it was
// last seen and differs from the shared record go into the record, and the change set is
// handed on to be applied. The program's own saves change nothing (the file then holds what
// the record holds).

namespace delvanook {

// Thread-safety: start, stop and check_now may be called from any thread; `on_changes` runs
// on the watcher's thread or on the caller of check_now.
class ConfigFileWatcher {
 public:
  ConfigFileWatcher(ConfigStore& store, std::filesystem::path path,
                    std::function<void(const std::vector<std::string>& changes)> on_changes,
                    double period_sec = 0.5);
  ~ConfigFileWatcher();
  ConfigFileWatcher(const ConfigFileWatcher&) = delete;
  ConfigFileWatcher& operator=(const ConfigFileWatcher&) = delete;

  // Remembers the file as it is now and polls it every period on the thread "ConfigWatcher".
  void start();
  // Ends and joins the thread. Idempotent.
  void stop();
  // One look at the file now; returns the fields taken up (sorted). Without `apply` they go
  // into the record only (at shutdown, so that the last save does not write over them).
  std::vector<std::string> check_now(bool apply = true);

 private:
  std::optional<Config> read_file(std::string* text) const;

  ConfigStore& store_;
  std::filesystem::path path_;
  std::function<void(const std::vector<std::string>&)> on_changes_;
  double period_sec_;
  std::shared_ptr<spdlog::logger> log_;
  std::mutex mutex_;  // one check at a time; guards the baseline
  std::string last_text_;
  std::optional<Config> last_seen_;
  Event stop_;
  std::thread thread_;
};

}  // namespace delvanook
