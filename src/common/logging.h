#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

namespace delvanook {

// Name of the application log file inside the log directory.
inline constexpr const char* LOG_FILE_NAME = "delva_nook.log";
// Size at which the log file is rotated, in bytes.
inline constexpr std::size_t LOG_MAX_BYTES = 5'242'880;
// How many rotated copies (".1" .. ".3") are kept.
inline constexpr int LOG_BACKUP_COUNT = 3;

struct LoggingOptions {
  // Directory of the log file; empty means default_log_dir().
  std::filesystem::path log_dir;
  // Console sink at INFO; it is added only when standard output exists.
  bool console = true;
  // File size that triggers rotation, in bytes.
  std::size_t max_bytes = LOG_MAX_BYTES;
  // Rotated copies kept beside the log file.
  int backup_count = LOG_BACKUP_COUNT;
};

// "%APPDATA%\DelvaNook" on Windows (the home directory when APPDATA is unset),
// "~/.config/delvanook" elsewhere. Not created by this call.
std::filesystem::path default_log_dir();

// Sets up the root logger: DEBUG level, a console sink at INFO when standard
// output exists, and a size-rotating file sink at DEBUG. Lines read
// "2026-01-31 09:05:07,042 - name - LEVEL - message". Creates the directory.
// Returns the log file path. Calling it again replaces the sinks of every logger.
// Thread-safe, but meant to be called once at start-up.
std::filesystem::path setup_logging(const LoggingOptions& options = {});

// Path of the current log file, absent before setup_logging().
std::optional<std::filesystem::path> log_file_path();

// The named logger of one component ("transcriber", "platform", ...). Loggers
// share the root sinks; before setup_logging() they write nothing.
// Thread-safe; the returned logger may be used from any thread.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Makes get_logger(name) return `logger` (a logger with sinks of its own that bypasses the
// root sinks), replacing an earlier one of that name. Thread-safe.
void set_logger(const std::string& name, std::shared_ptr<spdlog::logger> logger);

// Adds a sink to (or removes it from) the root sinks that every named logger writes to; a
// later setup_logging() drops it. Thread-safe.
void add_root_sink(spdlog::sink_ptr sink);
void remove_root_sink(const spdlog::sink_ptr& sink);

// Flushes every sink and detaches them (used at shutdown and between tests).
void shutdown_logging();

}  // namespace delvanook
