#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "app/crash/crash_event.h"
#include "app/crash/scrubber.h"
#include "common/clock.h"
#include "common/event.h"

// The crash reporter: turns uncaught exceptions, error log records, the previous run's fatal
// signal and explicit messages into scrubbed JSON events in an on-disk queue, and uploads the
// queue to the collector in the background once the user has agreed. Capturing and queueing
// happen with or without consent; only the upload is gated.

namespace delvanook {

// Queue limits.
inline constexpr std::size_t CRASH_QUEUE_MAX_FILES = 50;
inline constexpr std::uintmax_t CRASH_QUEUE_MAX_BYTES = 5'242'880;
// Upload body size above which it is gzip-compressed.
inline constexpr std::size_t CRASH_GZIP_THRESHOLD = 2048;
// Pause after a failed upload, seconds.
inline constexpr double CRASH_RETRY_INTERVAL_SEC = 1800.0;
// Name of the queue folder in the application data directory, and of the fault log.
inline constexpr const char* CRASH_QUEUE_DIR_NAME = "crashreports";
inline constexpr const char* FAULT_LOG_NAME = "faulthandler.log";
// Logger of uncaught exceptions.
inline constexpr const char* UNCAUGHT_LOGGER = "delvanook.uncaught";

// The consent question.
extern const char* const CONSENT_TITLE;
extern const char* const CONSENT_MESSAGE;

// The default queue folder: "crashreports" in the application data directory (the AppPaths
// port when bound, else the conventional folder).
std::filesystem::path default_crash_dir();

struct CrashReporterSettings {
  // Build identity.
  std::string version = "0.0.0";
  std::string variant = "cpu";
  std::string channel = "stable";
  // The main log file, whose tail events carry; absent for none.
  std::optional<std::filesystem::path> log_file;
  // Collector address ("https://host/v1/events"); empty disables upload.
  std::string endpoint;
  // Queue folder; absent: default_crash_dir().
  std::optional<std::filesystem::path> queue_dir;
  // Fault log; absent: "faulthandler.log" beside the queue folder.
  std::optional<std::filesystem::path> fault_log;
  // Where the pre-start capture wrote its files (moved into the queue at init) and, beside it,
  // its fault log; absent: pre_init_crash_dir().
  std::optional<std::filesystem::path> pre_init_dir;
};

// How a reporter is wired into the process. The defaults are the application's; tests turn
// the process-wide parts off.
struct CrashReporterWiring {
  // Install the terminate handler (uncaught exceptions on every thread, std::terminate).
  bool terminate_hook = true;
  // Enable the fatal-signal dump into the fault log.
  bool fault_dump = true;
  // Add the error-log sink to the root logger.
  bool log_sink = true;
  // Run the background sender thread; without it tests drive sender_step() themselves.
  bool sender_thread = true;
  // The install identifier; empty: get_install_id().
  std::function<std::string()> install_id;
  // Scrubbing rules; absent: the current user's.
  std::optional<Scrubber> scrubber;
  // Time source for event times and the pause between two upload attempts; null: the system clock.
  Clock* clock = nullptr;
  // Time allowed for one upload, seconds.
  double http_timeout_sec = 8.0;
};

// Thread-safety: every public member may be called from any thread; state is guarded by one
// lock held only for short copies. Events are written by the thread that fails or logs and
// uploaded by the one sender thread.
class CrashReporter final {
 public:
  explicit CrashReporter(CrashReporterWiring wiring = {});
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // Installs everything; a second call logs a warning and changes nothing.
  void init(const CrashReporterSettings& settings);
  // Asks the user through the NativeDialog port: true or false, absent when the question
  // was closed unanswered (or could not be shown). An unbound port answers false.
  static std::optional<bool> ask_consent();
  // Upload on (true) or off (false or absent).
  void set_enabled(std::optional<bool> enabled);
  bool enabled() const;
  // A tag every later event carries (value scrubbed, 200-character cap).
  void add_tag(const std::string& key, const std::string& value);
  // Queues an explicit event (type "Message", no stack). Does nothing before init.
  void capture_message(const std::string& message, const std::string& level = "error",
                       const std::map<std::string, std::string>& tags = {});
  // The queue folder (before init: the default one).
  std::filesystem::path crash_dir() const;
  // Waits until the sender has taken every queued file, polling every 50 ms, at most
  // `timeout_sec`. Does nothing before init.
  void flush_pending(double timeout_sec = 3.0);
  // The settings window's test button: queues an "info" message tagged kind=test and waits
  // for the sender; true when no "*.json" file is left in the queue folder.
  bool send_test_report(double timeout_sec = 3.0);

  // An event from an exception (the uncaught-exception paths use this).
  void capture_exception(std::exception_ptr error, const std::string& level, const std::string& thread,
                         const std::map<std::string, std::string>& tags = {});
  // Turns one log record into an event, as the error-log sink does.
  void handle_log_record(const std::string& logger, spdlog::level::level_enum level, const std::string& message,
                         std::exception_ptr error);
  // The uncaught-exception path: the log record, then the event (level "fatal" on the main
  // thread, "error" elsewhere). Returns whether the event was queued.
  bool report_uncaught(std::exception_ptr error);

  // One turn of the sender loop; returns how long it wants to wait (seconds) before the
  // next turn. The sender thread runs this; tests call it directly.
  double sender_step();
  // Stops and joins the sender after flush_pending(2.0); removes the hooks. Idempotent.
  void shutdown();

  bool initialized() const;
  std::size_t pending() const;

 private:
  struct State {
    bool initialized = false;
    std::optional<bool> enabled;
    CrashReporterSettings settings;
    std::map<std::string, std::string> tags;
  };
  // Builds, writes and enqueues an event; false when dropped.
  bool queue_event(const std::string& level, const std::string& type, const std::string& message,
                   const std::vector<CrashFrame>& stack, const std::string& thread,
                   const std::map<std::string, std::string>& tags, const std::vector<std::string>& args);
  std::optional<std::filesystem::path> write_event(const nlohmann::ordered_json& event, const std::string& event_id,
                                                   std::chrono::system_clock::time_point when);
  void enforce_caps(const std::filesystem::path& dir);
  void take_previous_fault_log(const std::filesystem::path& fault_log);
  void adopt_pre_init_files(const std::filesystem::path& from, const std::filesystem::path& queue_dir);
  void enqueue_existing(const std::filesystem::path& dir, bool remember);
  // Uploads one file: true when delivered (or never deliverable).
  bool upload(const std::filesystem::path& file, const std::string& endpoint, const std::string& user_agent);
  void sender_loop();
  void push(const std::filesystem::path& path);
  std::optional<std::filesystem::path> pop(double timeout_sec);
  Clock& clock() const;

  CrashReporterWiring wiring_;
  Scrubber scrubber_;
  mutable std::mutex mutex_;
  State state_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::filesystem::path> queue_;
  std::set<std::filesystem::path> scanned_;

  Event stop_;
  // Ends an upload in flight at shutdown.
  std::atomic<bool> stopping_{false};
  std::thread sender_;
  std::shared_ptr<void> sink_registration_;
  bool hooks_installed_ = false;
  std::once_flag shutdown_once_;
};

// The process's reporter (created on first use). Thread-safe.
std::shared_ptr<CrashReporter> process_crash_reporter();

// Logs `message` at `level` with `error` attached, so that the error-log sink reports the
// exception (type, message, stack) rather than only the text.
void log_with_exception(spdlog::logger& logger, spdlog::level::level_enum level, std::exception_ptr error,
                        const std::string& message);

}  // namespace delvanook
