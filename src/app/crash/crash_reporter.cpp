/*
 * Every event, whatever its source, goes through queue_event, which scrubs it, writes one JSON
 * file and only then puts the path into an in-memory queue. The files are the durable state and
 * the queue is just a work list, so what is not uploaded stays on disk for the next init. One
 * sender thread pops paths, uploads them and deletes the delivered files. mutex_ guards settings,
 * tags and the enabled flag; queue_mutex_ guards the queue and the set of scanned files. init must
 * run before events are accepted, and shutdown stops the thread before it unhooks the log sink.
 */
#include "app/crash/crash_reporter.h"

#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "app/crash/fault_log.h"
#include "app/crash/pre_init_capture.h"
#include "common/atomic_file.h"
#include "common/json_writer.h"
#include "common/logging.h"
#include "common/text.h"
#include "core/install_id/install_id.h"
#include "infra/net/http_client.h"
#include "ports/registry.h"

namespace delvanook {

namespace fs = std::filesystem;

// These constants have external linkage only because the header declares them extern; a const at
// namespace scope is otherwise private to its source file.
const char* const CONSENT_TITLE = "DelvaNook — отчёты об ошибках";
const char* const CONSENT_MESSAGE =
    "DelvaNook может отправлять анонимные отчёты об ошибках, чтобы помочь исправить проблемы.\n\n"
    "Что отправляется: тип ошибки, номер строки в коде, версия приложения, анонимный идентификатор "
    "установки.\n\n"
    "Что НЕ отправляется: аудио, текст распознавания, содержимое буфера обмена, ваше имя пользователя.\n\n"
    "Включить отправку отчётов?";

namespace {

// Counted in code points, not bytes, so cutting a fault dump cannot split a multi-byte character.
constexpr std::size_t NATIVE_MESSAGE_CHARS = 1500;

// The reporter's own log: warnings and above to standard error only, never into the log
// file and never into an event.
spdlog::logger& rlog() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("crash_reporter", sink);
    l->set_level(spdlog::level::warn);
    set_logger("crash_reporter", l);
    return l;
  }();
  return *logger;
}

// Registered before anything can ask get_logger() for that name.
[[maybe_unused]] const bool rlog_registered = (rlog(), true);

// Carries an exception from log_with_exception to CrashLogSink::log, since a log record has no
// field for one. It works only while sinks run on the thread that logs; a sink called from another
// thread would see null.
thread_local std::exception_ptr t_record_exception;

// The reporter that on_terminate uses, not owned. At most one reporter holds this slot, and
// shutdown empties it before the object goes away.
std::atomic<CrashReporter*> g_active{nullptr};
std::terminate_handler g_previous_terminate = nullptr;

// The first entry reports the exception; a second one, from another thread or from a failure
// inside the report, goes straight to the previous handler. The fault dump is suppressed only when
// the event was really queued, so a failed report still leaves the dump as evidence. The abort
// covers a missing previous handler or one that returns.
[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    try {
      if (CrashReporter* reporter = g_active.load()) {
        // The event says everything the fault dump would: one report per crash.
        if (reporter->report_uncaught(std::current_exception())) process_fault_log().suppress_next_dump();
      }
    } catch (...) {
    }
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// Gives the level names used in events, which differ from the library's own spelling. Anything not
// listed, such as trace, becomes "debug".
std::string level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical: return "critical";
    case spdlog::level::err: return "error";
    case spdlog::level::warn: return "warning";
    case spdlog::level::info: return "info";
    default: return "debug";
  }
}

// Hands ERROR and CRITICAL records of the root logger to the reporter.
class CrashLogSink final : public spdlog::sinks::sink {
 public:
  explicit CrashLogSink(CrashReporter* reporter) : reporter_(reporter) { set_level(spdlog::level::err); }
  void log(const spdlog::details::log_msg& msg) override {
    if (msg.level < spdlog::level::err) return;
    // Held for the whole report, so detach cannot return while a record is still being handled.
    // The mutex is not recursive: code reached from here must not log an error through the root
    // logger on the same thread, which is why the reporter complains through rlog.
    std::lock_guard lock(mutex_);
    if (!reporter_) return;
    try {
      reporter_->handle_log_record(std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                                   std::string(msg.payload.begin(), msg.payload.end()), t_record_exception);
    } catch (...) {
    }
  }
  // After this returns the sink no longer touches the reporter, even if some logger still holds
  // the sink.
  void detach() {
    std::lock_guard lock(mutex_);
    reporter_ = nullptr;
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::mutex mutex_;
  CrashReporter* reporter_;
};

// Compresses in a single call: deflateBound gives the largest possible output, so one deflate with
// Z_FINISH must reach the end of the stream. Adding 16 to the 15 window bits makes zlib write a
// gzip header and trailer instead of its own. Throws when zlib reports failure.
std::string gzip(const std::string& body) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: deflateInit2 failed");
  std::string out(deflateBound(&z, body.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  out.resize(z.total_out);
  return out;
}

// Zero padding keeps the order of names equal to the order of time: 2026-05-08T10:00:00Z gives
// "1778234400000", and 5 ms after the epoch would give "0000000000005". enqueue_existing relies on
// this when it sorts paths.
std::string millis13(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return fmt::format("{:013}", ms);
}

// A missing or unreadable folder gives an empty or partial list, not an error. Directory order is
// unspecified, so callers that need an order sort the result.
std::vector<fs::path> json_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json" && it->is_regular_file(ec)) files.push_back(it->path());
  }
  return files;
}

// A queue file the collector could take: one JSON object. An unreadable file passes, so
// that the upload drops it as delivered.
bool is_well_formed(const fs::path& file) {
  std::string body;
  try {
    body = read_file(file);
  } catch (...) {
    return true;
  }
  // Parsing is told not to throw and returns a discarded value for bad input. Valid JSON of
  // another kind, such as "[1]", is refused too.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  return !parsed.is_discarded() && parsed.is_object();
}

}  // namespace

fs::path default_crash_dir() { return install_id_data_dir() / CRASH_QUEUE_DIR_NAME; }

// The exception is visible to the sink only during the log call and is cleared even when logging
// throws, so a later plain record on this thread cannot pick it up.
void log_with_exception(spdlog::logger& logger, spdlog::level::level_enum level, std::exception_ptr error,
                        const std::string& message) {
  t_record_exception = error;
  try {
    logger.log(level, "{}", message);
  } catch (...) {
  }
  t_record_exception = nullptr;
}

// The scrubber is built from wiring_, which works because wiring_ is declared before scrubber_ and
// so is initialised first.
CrashReporter::CrashReporter(CrashReporterWiring wiring)
    : wiring_(std::move(wiring)), scrubber_(wiring_.scrubber.value_or(Scrubber::for_current_user())) {
  rlog();
}

CrashReporter::~CrashReporter() { shutdown(); }

Clock& CrashReporter::clock() const { return wiring_.clock ? *wiring_.clock : system_clock(); }

std::optional<bool> CrashReporter::ask_consent() {
  std::shared_ptr<NativeDialog> dialog;
  try {
    dialog = get_native_dialog();
  } catch (const PortNotBoundError&) {
    get_logger("app")->info("consent_dialog: NativeDialog port not registered, defaulting to disabled");
    return false;
  }
  try {
    return dialog->ask_yes_no(CONSENT_TITLE, CONSENT_MESSAGE);
  } catch (const std::exception& e) {
    get_logger("app")->warn("consent_dialog failed: {}", e.what());
    return std::nullopt;
  }
}

void CrashReporter::init(const CrashReporterSettings& settings) {
  fs::path queue_dir, fault_log;
  {
    // Only the settings are fixed under the lock. It must be released before the steps below,
    // because queue_event locks the same non-recursive mutex. Setting the flag here also makes a
    // second, concurrent init return early.
    std::lock_guard lock(mutex_);
    if (state_.initialized) {
      rlog().warn("crash_reporter.init() called twice — ignored");
      return;
    }
    state_.settings = settings;
    // Defaults are stored back into the state, so later readers see final paths. A queue folder
    // /data/crashreports gives the fault log /data/faulthandler.log.
    if (!state_.settings.queue_dir) state_.settings.queue_dir = default_crash_dir();
    if (!state_.settings.fault_log) state_.settings.fault_log = state_.settings.queue_dir->parent_path() / FAULT_LOG_NAME;
    queue_dir = *state_.settings.queue_dir;
    fault_log = *state_.settings.fault_log;
    std::error_code ec;
    fs::create_directories(queue_dir, ec);
    if (ec) rlog().warn("crash queue directory {} could not be created: {}", queue_dir.string(), ec.message());
    state_.initialized = true;
  }
  mark_main_thread();
  const fs::path pre_init_dir = settings.pre_init_dir.value_or(pre_init_crash_dir());
  // The pre-start capture may have used another folder with its own fault log. It is added only
  // when the path differs, so that one dump is not taken twice.
  std::vector<fs::path> fault_logs{fault_log};
  if (pre_init_dir.parent_path() / FAULT_LOG_NAME != fault_log) fault_logs.push_back(pre_init_dir.parent_path() / FAULT_LOG_NAME);
  for (const auto& log : fault_logs) {
    try {
      take_previous_fault_log(log);
    } catch (const std::exception& e) {
      rlog().warn("previous fault log could not be read: {}", e.what());
    }
  }
  // Must come before enqueue_existing, which then finds the moved files in the queue folder. The
  // old fault logs are likewise taken before the dump is enabled on the same path, so two runs do
  // not mix.
  if (pre_init_dir != queue_dir) adopt_pre_init_files(pre_init_dir, queue_dir);
  if (wiring_.fault_dump && !process_fault_log().enable(fault_log))
    rlog().warn("fatal-signal dump could not be enabled in {}", fault_log.string());
  if (wiring_.terminate_hook) {
    CrashReporter* expected = nullptr;
    // A second reporter in the process fails this exchange and leaves the hook alone.
    if (g_active.compare_exchange_strong(expected, this)) {
      std::terminate_handler previous = std::set_terminate(on_terminate);
      // After an earlier reporter has shut down, on_terminate is still installed. Saving it as its
      // own predecessor would make it call itself forever.
      if (previous != on_terminate) g_previous_terminate = unwrap_pre_init_handler(previous);
      hooks_installed_ = true;
    }
  }
  if (wiring_.log_sink) {
    auto sink = std::make_shared<CrashLogSink>(this);
    add_root_sink(sink);
    sink_registration_ = sink;
  }
  // May queue a path that is already there, such as the event just made from the fault log.
  // sender_step skips paths whose file is gone, so the second entry does no harm.
  enqueue_existing(queue_dir, false);
  if (wiring_.sender_thread && !sender_.joinable()) {
    sender_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "crash_reporter");  // the system allows 15 characters
      sender_loop();
    });
  }
}

bool CrashReporter::initialized() const {
  std::lock_guard lock(mutex_);
  return state_.initialized;
}

// The wake-up lets a sender idling in sender_loop notice the new value without finishing its wait.
void CrashReporter::set_enabled(std::optional<bool> enabled) {
  {
    std::lock_guard lock(mutex_);
    state_.enabled = enabled.value_or(false);
  }
  queue_cv_.notify_all();
}

bool CrashReporter::enabled() const {
  std::lock_guard lock(mutex_);
  return state_.enabled.value_or(false);
}

void CrashReporter::add_tag(const std::string& key, const std::string& value) {
  const std::string clean = scrubber_.arg(value);
  std::lock_guard lock(mutex_);
  state_.tags[key] = clean;
}

fs::path CrashReporter::crash_dir() const {
  std::lock_guard lock(mutex_);
  return state_.settings.queue_dir.value_or(default_crash_dir());
}

std::size_t CrashReporter::pending() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

void CrashReporter::capture_message(const std::string& message, const std::string& level,
                                    const std::map<std::string, std::string>& tags) {
  if (!initialized()) return;
  try {
    queue_event(level, "Message", message, {}, current_thread_name(), tags, {});
  } catch (const std::exception& e) {
    rlog().warn("capture_message failed: {}", e.what());
  }
}

void CrashReporter::capture_exception(std::exception_ptr error, const std::string& level, const std::string& thread,
                                      const std::map<std::string, std::string>& tags) {
  if (!initialized()) return;
  ExceptionInfo info = describe_exception(error);
  // An exception without frames of its own gets the stack of the place that reports it.
  if (info.stack.empty()) info.stack = capture_stack(1);
  queue_event(level, info.type, info.message, info.stack, thread, tags, info.args);
}

// Records of the reporter's own logger are skipped, or a failing report could cause another. For a
// transcript-zone logger an exception keeps its type and stack, but the message is replaced and
// the arguments are dropped. A zone record without an exception is dropped whole, since its text
// is all it has. Nothing is thrown back to the code that logged.
void CrashReporter::handle_log_record(const std::string& logger, spdlog::level::level_enum level,
                                      const std::string& message, std::exception_ptr error) {
  try {
    if (!initialized() || level < spdlog::level::err) return;
    if (logger.rfind("crash_reporter", 0) == 0) return;
    const std::string lvl = level_text(level);
    const bool zone = is_transcript_zone(logger);
    if (error) {
      ExceptionInfo info = describe_exception(error);
      if (info.stack.empty()) info.stack = capture_stack(2);
      if (zone) {
        queue_event(lvl, info.type, "<redacted: transcript-zone logger>", info.stack, current_thread_name(),
                    {{"logger", logger}, {"redacted", "transcript_zone"}}, {});
      } else {
        queue_event(lvl, info.type, info.message, info.stack, current_thread_name(), {{"logger", logger}}, info.args);
      }
      return;
    }
    if (zone) return;
    queue_event(lvl, "LogRecord", message, {}, current_thread_name(), {{"logger", logger}}, {});
  } catch (...) {
  }
}

// The record is logged even before init; only the event needs an initialised reporter. If anything
// here throws, the description goes to standard error as a last resort.
bool CrashReporter::report_uncaught(std::exception_ptr error) {
  const bool main = on_main_thread();
  const std::string thread = current_thread_name();
  try {
    const std::string text =
        main ? std::string("Uncaught exception in MainThread") : "Uncaught exception in thread '" + thread + "'";
    log_with_exception(*get_logger(UNCAUGHT_LOGGER), spdlog::level::err, error, text);
    if (!initialized()) return false;
    ExceptionInfo info = describe_exception(error);
    if (info.stack.empty()) info.stack = capture_stack(1);
    return queue_event(main ? "fatal" : "error", info.type, info.message, info.stack, thread, {}, info.args);
  } catch (...) {
    const ExceptionInfo info = describe_exception(error);
    std::fprintf(stderr, "Uncaught exception in %s: %s: %s\n", thread.c_str(), info.type.c_str(), info.message.c_str());
    return false;
  }
}

bool CrashReporter::queue_event(const std::string& level, const std::string& type, const std::string& message,
                                const std::vector<CrashFrame>& stack, const std::string& thread,
                                const std::map<std::string, std::string>& event_tags,
                                const std::vector<std::string>& args) {
  CrashReporterSettings settings;
  std::map<std::string, std::string> tags;
  {
    // Copies are taken so that scrubbing, reading the log and writing the file run without the
    // lock, and other threads are not held up by disk work.
    std::lock_guard lock(mutex_);
    settings = state_.settings;
    tags = state_.tags;
  }
  std::vector<CrashFrame> frames;
  for (std::size_t i = 0; i < stack.size() && i < MAX_STACK_FRAMES; ++i) frames.push_back(scrubber_.frame(stack[i]));
  // A tag of the event replaces a general tag with the same key. "snapshot" has its own scrubbing
  // rule; other values go through the rule for short arguments.
  for (const auto& [key, value] : event_tags)
    tags[key] = key == "snapshot" ? scrubber_.machine_text(value) : scrubber_.arg(value);

  // One reading of the clock serves both the timestamp and the file name, so the two agree.
  const auto when = clock().now();
  const std::string event_id = random_uuid_hex();
  nlohmann::ordered_json event;
  event["event_id"] = event_id;
  event["timestamp"] = iso_utc_seconds(when);
  event["install_id"] = wiring_.install_id ? wiring_.install_id() : get_install_id();
  event["app"] = {{"version", settings.version}, {"variant", settings.variant}, {"channel", settings.channel}};
  event["runtime"] = runtime_info();
  event["level"] = level;
  event["type"] = utf8_with_replacement(type.empty() ? "Unknown" : type);
  event["message"] = scrubber_.text(message, SCRUB_MAX_CHARS);
  auto stack_json = nlohmann::ordered_json::array();
  for (const auto& f : frames)
    stack_json.push_back({{"file", f.file}, {"line", f.line}, {"func", f.func}, {"code", f.code}});
  event["stack"] = stack_json;
  event["thread"] = utf8_with_replacement(thread);
  nlohmann::ordered_json tag_json = nlohmann::ordered_json::object();
  for (const auto& [key, value] : tags) tag_json[utf8_with_replacement(key)] = value;
  event["tags"] = tag_json;
  // Computed from the cleaned type and scrubbed frames, so details the scrubber removes do not
  // change the fingerprint.
  event["fingerprint"] = event_fingerprint(event["type"].get<std::string>(), frames);
  if (!args.empty()) {
    auto a = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < args.size() && i < 5; ++i) a.push_back(scrubber_.arg(args[i]));
    event["exc_args"] = a;
  }
  const auto tail = read_log_tail(settings.log_file, scrubber_);
  if (!tail.empty()) event["log_tail"] = tail;

  // The path is queued only once its file exists. A false result tells on_terminate to let the
  // fault dump go ahead.
  const auto path = write_event(event, event_id, when);
  if (!path) return false;
  push(*path);
  return true;
}

std::optional<fs::path> CrashReporter::write_event(const nlohmann::ordered_json& event, const std::string& event_id,
                                                   std::chrono::system_clock::time_point when) {
  const fs::path dir = crash_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
  // Runs before the write to make room for the new file.
  enforce_caps(dir);
  const fs::path target = dir / (millis13(when) + "-" + event_id + ".json");
  try {
    atomic_write_file(target, dump_json(event, JsonStyle{std::nullopt, ",", ":", false}));
  } catch (const std::exception& e) {
    rlog().warn("crash event could not be written: {}", e.what());
    fs::remove(temp_path_for(target), ec);
    return std::nullopt;
  }
  return target;
}

// Deletes the oldest files until both the count and the size are below their limits. With 50 files
// one goes, leaving 49, and the coming event makes it 50 again. The size of the coming event is
// not counted. Deleted paths may still be in the queue, where sender_step skips them.
void CrashReporter::enforce_caps(const fs::path& dir) {
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
    std::uintmax_t size;
  };
  std::vector<Entry> entries;
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& p : json_files(dir)) {
    const auto mtime = fs::last_write_time(p, ec);
    // A file the sender deletes between listing and reading is left out of the totals.
    if (ec) continue;
    const auto size = fs::file_size(p, ec);
    if (ec) continue;
    entries.push_back({p, mtime, size});
    total += size;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path;
  });
  std::size_t count = entries.size();
  for (const auto& e : entries) {
    if (count < CRASH_QUEUE_MAX_FILES && total < CRASH_QUEUE_MAX_BYTES) break;
    // Stops at the first file that cannot be removed, so the totals fall only for files really
    // deleted.
    if (!fs::remove(e.path, ec) || ec) break;
    --count;
    total -= e.size;
  }
}

void CrashReporter::take_previous_fault_log(const fs::path& fault_log) {
  std::error_code ec;
  if (!fs::exists(fault_log, ec)) return;
  const std::string content = utf8_with_replacement(read_file(fault_log));
  if (text::is_blank(content)) return;
  // Text without either marker phrase is not a dump: no event is made and the file stays where it
  // is.
  if (content.find(FAULT_DUMP_HEADING) == std::string::npos &&
      content.find(FAULT_DUMP_THREAD_HEADER) == std::string::npos)
    return;
  queue_event("native", "NativeCrash", text::truncate_codepoints(content, NATIVE_MESSAGE_CHARS), {}, "<previous-run>",
              {{"source", FAULT_LOG_NAME}}, {});
  // Moving the log aside keeps the next start from reporting the same crash again.
  fs::rename(fault_log, fs::path(fault_log.string() + ".prev"), ec);
}

void CrashReporter::adopt_pre_init_files(const fs::path& from, const fs::path& queue_dir) {
  std::error_code ec;
  for (const auto& f : json_files(from)) {
    if (f.filename().string().rfind("preinit-", 0) != 0) continue;
    fs::rename(f, queue_dir / f.filename(), ec);
    if (ec) {
      // A rename fails between file systems, so the file is copied instead. The source is removed
      // only after a successful copy.
      fs::copy_file(f, queue_dir / f.filename(), fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::remove(f, ec);
    }
  }
}

// With `remember`, each path is queued by rescans at most once. Otherwise a delivered file that
// cannot be deleted would be sent again at every rescan.
void CrashReporter::enqueue_existing(const fs::path& dir, bool remember) {
  auto files = json_files(dir);
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    if (remember) {
      std::lock_guard lock(queue_mutex_);
      // The lock ends with this block, before push takes the same mutex.
      if (!scanned_.insert(f).second) continue;
    }
    push(f);
  }
}

void CrashReporter::push(const fs::path& path) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(path);
  }
  queue_cv_.notify_all();
}

// Returns nothing when the time runs out or a stop arrives with the queue empty; after a stop it
// still hands out a path that is waiting.
std::optional<fs::path> CrashReporter::pop(double timeout_sec) {
  std::unique_lock lock(queue_mutex_);
  queue_cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec),
                     [&] { return !queue_.empty() || stop_.is_set(); });
  if (queue_.empty()) return std::nullopt;
  fs::path p = queue_.front();
  queue_.pop_front();
  return p;
}

bool CrashReporter::upload(const fs::path& file, const std::string& endpoint, const std::string& user_agent) {
  std::string body;
  try {
    body = read_file(file);
  } catch (...) {
    return true;  // unreadable: dropped as delivered
  }
  HttpRequest request;
  request.url = endpoint;
  request.method = "POST";
  request.user_agent = user_agent;
  request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  // A body of exactly 2048 bytes goes out plain; 2049 bytes are compressed.
  if (body.size() > CRASH_GZIP_THRESHOLD) {
    body = gzip(body);
    request.headers.emplace_back("Content-Encoding", "gzip");
  }
  request.body = std::move(body);
  request.connect_timeout_sec = wiring_.http_timeout_sec;
  request.stall_timeout_sec = wiring_.http_timeout_sec;
  request.total_timeout_sec = wiring_.http_timeout_sec;
  request.max_redirects = 0;
  request.stop = &stopping_;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      // An injected clock does the sleeping, so a test need not really wait. Otherwise the pause
      // ends early at shutdown and the file stays on disk.
      if (wiring_.clock) {
        wiring_.clock->sleep(0.5);
      } else if (stop_.wait(0.5)) {
        return false;
      }
    }
    std::string response;
    const HttpResponse r = http_get_string(request, response);
    // For example, 204 is delivered and 400 is dropped, while 429, 503 or a redirect, which is not
    // followed, leads to the second attempt and then to false.
    if (r.status >= 200 && r.status < 300) return true;
    if (r.status >= 400 && r.status < 500 && r.status != 429) return true;  // never acceptable: drop
    rlog().warn("crash upload failed: {}", r.error.empty() ? fmt::format("HTTP {}", r.status) : r.error);
  }
  return false;
}

double CrashReporter::sender_step() {
  try {
    bool enabled = false;
    std::string endpoint, user_agent;
    fs::path dir;
    {
      std::lock_guard lock(mutex_);
      enabled = state_.enabled.value_or(false);
      endpoint = state_.settings.endpoint;
      user_agent = fmt::format("DelvaNook/{} ({})", state_.settings.version, state_.settings.variant);
      dir = state_.settings.queue_dir.value_or(default_crash_dir());
    }
    // Returns before taking anything, so events pile up untouched while upload is off.
    if (!enabled || endpoint.empty()) return 5.0;
    const auto path = pop(1.0);
    if (!path) {
      // Finds files that reached the folder without push. If any are queued, the ten-second wait
      // in sender_loop ends at once.
      enqueue_existing(dir, true);
      return 10.0;
    }
    std::error_code ec;
    if (!fs::exists(*path, ec)) return 0.0;
    if (!is_well_formed(*path)) {
      rlog().warn("crash queue: removed corrupt file {}", path->filename().string());
      fs::remove(*path, ec);
      return 0.0;
    }
    if (upload(*path, endpoint, user_agent)) {
      fs::remove(*path, ec);
      return 0.0;
    }
    // The file goes to the back of the queue, and the long pause then holds back the whole queue,
    // not just this file.
    push(*path);
    return CRASH_RETRY_INTERVAL_SEC;
  } catch (const std::exception& e) {
    rlog().warn("sender loop iteration failed: {}", e.what());
    return 5.0;
  }
}

void CrashReporter::sender_loop() {
  while (!stop_.is_set()) {
    const double wait = sender_step();
    if (wait <= 0.0) continue;
    // After a failed upload only a stop ends the wait; new events do not shorten it.
    if (wait >= CRASH_RETRY_INTERVAL_SEC) {
      if (stop_.wait(wait)) break;
      continue;
    }
    // Short idle waits end early when upload is switched on or something is queued.
    std::unique_lock lock(queue_mutex_);
    queue_cv_.wait_for(lock, std::chrono::duration<double>(wait), [&] {
      if (stop_.is_set()) return true;
      // This takes mutex_ while queue_mutex_ is held. No code may lock them in the opposite order,
      // or the two threads could block each other forever.
      std::lock_guard state_lock(mutex_);
      return state_.enabled.value_or(false) && !queue_.empty();
    });
  }
}

// Counts queued paths only, so it can return while the last file is still being uploaded. The
// steady clock keeps the limit unaffected by changes of the system time.
void CrashReporter::flush_pending(double timeout_sec) {
  if (!initialized()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  while (pending() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Each of the two waits has its own limit, so the default of 3 seconds can take about 6. With
// upload off both run out and the result is false.
bool CrashReporter::send_test_report(double timeout_sec) {
  if (!initialized()) return false;
  capture_message("test report", "info", {{"kind", "test"}});
  flush_pending(timeout_sec);
  // The sender may still be uploading the last file it took.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  while (!json_files(crash_dir()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return json_files(crash_dir()).empty();
}

// The flush must come before the stop, which ends the sender loop. stopping_ then cuts short a
// request in flight so that the join does not wait for its timeout. Files not sent stay on disk
// and are queued by the next init.
void CrashReporter::shutdown() {
  std::call_once(shutdown_once_, [this] {
    // With upload off nothing could leave: do not hold up the exit.
    if (initialized() && sender_.joinable() && enabled()) flush_pending(2.0);
    stop_.set();
    stopping_.store(true);
    queue_cv_.notify_all();
    if (sender_.joinable()) sender_.join();
    if (sink_registration_) {
      // The registration is stored as a void pointer to keep the sink type out of the header. The
      // sink is first taken off the root logger, then detached, which waits for a record still
      // being handled.
      auto sink = std::static_pointer_cast<CrashLogSink>(sink_registration_);
      remove_root_sink(sink);
      sink->detach();
      sink_registration_.reset();
    }
    if (hooks_installed_) {
      CrashReporter* self = this;
      // Clears the slot only if it still holds this reporter. on_terminate stays installed but,
      // finding no reporter, just passes control to the previous handler.
      g_active.compare_exchange_strong(self, nullptr);
      hooks_installed_ = false;
    }
  });
}

// The static holds one reference, so the reporter is destroyed, and thereby shut down, at normal
// exit unless another holder keeps it alive longer.
std::shared_ptr<CrashReporter> process_crash_reporter() {
  static std::shared_ptr<CrashReporter> reporter = std::make_shared<CrashReporter>();
  return reporter;
}

}  // namespace delvanook
