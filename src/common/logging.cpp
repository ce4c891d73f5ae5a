/*
 * Routes the named loggers made here through one shared distributing sink, so that changing the
 * sinks behind it redirects loggers already handed out. setup_logging() fills it with the console
 * and file sinks, and shutdown_logging() empties it again. The state's mutex guards the logger map
 * and the file path, while the distributing sink does its own locking.
 */
#include "common/logging.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "common/rotating_file_sink.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

// Level names as the log has always spelled them.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: name = "NOTSET"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // A pattern formatter clones its custom flags whenever it is cloned itself.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be registered before set_pattern(), which compiles the pattern and looks up its
  // flags at that moment.
  f->add_flag<LevelNameFlag>('*');
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  return f;
}

struct State {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> root = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::optional<fs::path> file;
};

State& state() {
  static State* s = new State();  // never destroyed: loggers may be used during static teardown
  return *s;
}

bool stdout_exists() {
#if defined(_WIN32)
  // A process without a console has no valid descriptor or handle behind stdout, and both calls
  // then give a negative value.
  return _fileno(stdout) >= 0 && _get_osfhandle(_fileno(stdout)) >= 0;
#else
  // F_GETFL changes nothing and fails when the descriptor is closed.
  return ::fcntl(STDOUT_FILENO, F_GETFL) != -1;
#endif
}

}  // namespace

fs::path default_log_dir() {
#if defined(_WIN32)
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata)
    return fs::path(appdata) / "DelvaNook";
  const char* home = std::getenv("USERPROFILE");
  return fs::path(home ? home : ".") / "DelvaNook";
#else
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / ".config" / "delvanook";
#endif
}

fs::path setup_logging(const LoggingOptions& options) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  const fs::path dir = options.log_dir.empty() ? default_log_dir() : options.log_dir;
  fs::create_directories(dir);
  const fs::path file = dir / LOG_FILE_NAME;

  std::vector<spdlog::sink_ptr> sinks;
  if (options.console && stdout_exists()) {
    auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    console->set_level(spdlog::level::info);
    // Each sink takes ownership of its formatter, so each needs one of its own.
    console->set_formatter(make_formatter());
    sinks.push_back(console);
  }
  auto rotating = std::make_shared<RotatingFileSink>(file, options.max_bytes, options.backup_count);
  rotating->set_level(spdlog::level::debug);
  rotating->set_formatter(make_formatter());
  sinks.push_back(rotating);

  // Swapped in only after the directory and the new sinks exist; if creating them throws, the
  // earlier sinks stay in use.
  s.root->set_sinks(std::move(sinks));
  s.file = file;
  return file;
}

std::optional<fs::path> log_file_path() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.file;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.loggers.find(name);
  if (it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, s.root);
  // The logger lets DEBUG through, as spdlog's default would stop at INFO; the sinks then apply
  // their own levels.
  logger->set_level(spdlog::level::debug);
  // Warnings and worse are flushed at once, so they are not left in a buffer if the process dies
  // soon after.
  logger->flush_on(spdlog::level::warn);
  s.loggers.emplace(name, logger);
  return logger;
}

void set_logger(const std::string& name, std::shared_ptr<spdlog::logger> logger) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Callers that already hold the earlier logger of this name keep using it; only later
  // get_logger() calls see the new one.
  s.loggers[name] = std::move(logger);
}

void add_root_sink(spdlog::sink_ptr sink) { state().root->add_sink(std::move(sink)); }

void remove_root_sink(const spdlog::sink_ptr& sink) { state().root->remove_sink(sink); }

void shutdown_logging() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.root->flush();
  // Loggers held by callers stay valid and write nothing to the root until sinks are added again.
  s.root->set_sinks({});
  s.file.reset();
}

}  // namespace delvanook
