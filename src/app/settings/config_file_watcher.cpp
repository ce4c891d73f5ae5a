/*
 * A background thread rereads the configuration file at a fixed period and moves edits made
 * elsewhere into the shared record. Each check weighs three states: the file as it is now, the
 * file as it was at the last look, and the record. mutex_ covers the reading and the baseline
 * (last_text_ and last_seen_), while the record update and the callback run after it is released.
 */
#include "app/settings/config_file_watcher.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>

#include <fmt/ranges.h>

#include "app/settings/settings_commands.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

// The record's fields with the two tokens under the names the change sets use.
nlohmann::ordered_json comparable(const Config& c) {
  // Device tokens are swapped for "audio_device" and "system_audio_device", the names that
  // merge_changed_fields maps back to tokens. A missing device becomes null, so going from a
  // device to none still counts as a difference.
  auto object = c.to_json();
  object.erase("audio_input_token");
  object.erase("system_audio_device_token");
  object["audio_device"] = c.audio_device() ? nlohmann::ordered_json(*c.audio_device()) : nlohmann::ordered_json();
  object["system_audio_device"] =
      c.system_audio_device() ? nlohmann::ordered_json(*c.system_audio_device()) : nlohmann::ordered_json();
  return object;
}

}  // namespace

ConfigFileWatcher::ConfigFileWatcher(ConfigStore& store, fs::path path,
                                     std::function<void(const std::vector<std::string>&)> on_changes,
                                     double period_sec)
    : store_(store),
      path_(std::move(path)),
      on_changes_(std::move(on_changes)),
      period_sec_(period_sec),
      log_(get_logger("config")) {}

ConfigFileWatcher::~ConfigFileWatcher() { stop(); }

std::optional<Config> ConfigFileWatcher::read_file(std::string* text) const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *text = buffer.str();
  // Parsing runs without exceptions: a half-written file comes back as discarded and gives
  // nullopt, which check_now treats as nothing to do until the next poll.
  auto parsed = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  migrate_config(parsed);
  Config config = Config::from_json(parsed);
  replace_values_outside_sets(config);
  return config;
}

void ConfigFileWatcher::start() {
  {
    std::lock_guard lock(mutex_);
    // The baseline is taken before the thread exists, so the first poll reports only what changed
    // after this point.
    last_seen_ = read_file(&last_text_);
  }
  stop_.clear();
  thread_ = std::thread([this] {
    while (!stop_.wait_for(std::chrono::duration<double>(period_sec_))) {
      try {
        check_now();
      } catch (const std::exception& e) {
        log_->warn("config watcher: {}", e.what());
      }
    }
  });
}

void ConfigFileWatcher::stop() {
  stop_.set();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ConfigFileWatcher::check_now(bool apply) {
  std::vector<std::string> changes;
  Config from_file;
  {
    std::lock_guard lock(mutex_);
    std::string text;
    std::optional<Config> now = read_file(&text);
    if (!now || text == last_text_) return {};
    // This program's own save: what the file holds is what the record held.
    if (text == store_.last_saved_text()) {
      last_text_ = std::move(text);
      last_seen_.reset();
      last_seen_.emplace(*now);
      return {};
    }
    const auto file = comparable(*now);
    // Without a baseline every field counts as changed in the file, and only the comparison with
    // the record filters the list.
    const auto before = last_seen_ ? comparable(*last_seen_) : nlohmann::ordered_json::object();
    const auto held = comparable(store_.snapshot());
    for (const auto& [key, value] : file.items()) {
      if (key == "version") continue;
      const bool changed_in_file = !before.contains(key) || before[key] != value;
      // With baseline A, file B and record A the field is taken. With baseline A, file A and
      // record C it is not, so a value changed only in memory survives.
      if (changed_in_file && held[key] != value) changes.push_back(key);
    }
    last_text_ = std::move(text);
    last_seen_.reset();
    last_seen_.emplace(*now);
    from_file = std::move(*now);
  }
  if (changes.empty()) return {};
  std::sort(changes.begin(), changes.end());
  log_->info("config: {} changed outside the program: {}", path_.string(), fmt::join(changes, ", "));
  // mutex_ is not recursive, so holding it here would deadlock an on_changes_ that calls
  // check_now.
  store_.update([&](Config& c) { merge_changed_fields(c, from_file, changes); });
  if (apply && on_changes_) {
    try {
      on_changes_(changes);
    } catch (const std::exception& e) {
      // The record and the baseline have already moved on, so a failed callback is not tried again
      // on the next poll.
      log_->error("config: applying the changed fields failed: {}", e.what());
    }
  }
  return changes;
}

}  // namespace delvanook
