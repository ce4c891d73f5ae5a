/*
 * Turns an uncaught exception into a JSON file in the crash folder, using only what is available
 * at the very start of the process. install_pre_init_hook prepares the folder, records the
 * arguments, replaces the terminate handler and starts the fault log. When the exception arrives,
 * on_pre_init_terminate builds the event, writes it and passes control to the handler that was
 * there before. report_explicit takes the same build and write path for an exception the caller
 * has caught, but needs the hook installed first, since that is what sets the folder. The shared
 * state sits behind one non-recursive mutex, which is released before any event is built.
 */
#include "app/crash/pre_init_capture.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "app/crash/crash_event.h"
#include "app/crash/fault_log.h"
#include "app/crash/scrubber.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "core/install_id/install_id.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

// `previous` is the terminate handler that was replaced and is called after the event is written.
// An absent `crash_dir` means no file can be written.
struct PreInitState {
  std::mutex mutex;
  bool installed = false;
  std::optional<fs::path> crash_dir;
  std::terminate_handler previous = nullptr;
  std::vector<std::string> argv;
};

PreInitState& pre() {
  static PreInitState* s = new PreInitState();  // the hook may run during static teardown
  return *s;
}

std::atomic<bool> g_init_started{false};

std::string cap(const std::string& s, std::size_t n) { return cap_chars(text::valid_utf8(s), n); }

// Collects context already scrubbed and bounded: up to 8 arguments and 10 search-path entries of
// 200 characters each. It locks the state mutex itself, so a caller holding that mutex would
// deadlock.
nlohmann::ordered_json hook_extras() {
  const Scrubber scrubber = Scrubber::for_current_user();
  nlohmann::ordered_json extras;
  auto argv = nlohmann::ordered_json::array();
  {
    std::lock_guard lock(pre().mutex);
    for (std::size_t i = 0; i < pre().argv.size() && i < 8; ++i) argv.push_back(scrubber.text(pre().argv[i], 200));
  }
  extras["argv"] = argv;
  // The library search path: LD_LIBRARY_PATH (DYLD_LIBRARY_PATH, PATH on Windows) entries.
#if defined(_WIN32)
  const char* search = std::getenv("PATH");
  const char sep = ';';
#elif defined(__APPLE__)
  const char* search = std::getenv("DYLD_LIBRARY_PATH");
  const char sep = ':';
#else
  const char* search = std::getenv("LD_LIBRARY_PATH");
  const char sep = ':';
#endif
  auto paths = nlohmann::ordered_json::array();
  if (search) {
    std::string all(search);
    std::size_t from = 0;
    // For "/a::/b" the loop takes "/a", skips the empty entry between the two colons, takes "/b"
    // and stops when no separator is left. `from` may equal the size after a trailing separator;
    // substr then returns an empty string instead of throwing.
    while (paths.size() < 10 && from <= all.size()) {
      const std::size_t at = all.find(sep, from);
      const std::string entry = all.substr(from, at == std::string::npos ? std::string::npos : at - from);
      if (!entry.empty()) paths.push_back(scrubber.text(entry, 200));
      if (at == std::string::npos) break;
      from = at + 1;
    }
  }
  extras["sys_path"] = paths;
  std::error_code ec;
  // Where /proc does not exist this sets `ec`, and the field becomes an empty string.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  extras["executable"] = scrubber.text(ec ? std::string() : exe.string(), 300);
  return extras;
}

[[noreturn]] void on_pre_init_terminate() {
  // Only the first entry writes a file; a second failing thread, or a terminate raised while
  // handling the first, goes on to the previous handler.
  static std::atomic<bool> entered{false};
  // Null when std::terminate was called without an active exception, so the functions receiving it
  // have to cope with that.
  const std::exception_ptr error = std::current_exception();
  std::terminate_handler previous = nullptr;
  std::optional<fs::path> dir;
  {
    // Copies what is needed and lets go of the lock, because hook_extras below locks the same
    // mutex.
    std::lock_guard lock(pre().mutex);
    previous = pre().previous;
    dir = pre().crash_dir;
  }
  if (!entered.exchange(true) && dir) {
    ExceptionInfo info;
    nlohmann::ordered_json event;
    // Building and writing are guarded apart: `info` is needed for the message printed when the
    // write fails, and there is nothing to write when the build fails.
    bool built = false;
    try {
      info = describe_exception(error);
      event = build_pre_init_event(error, g_init_started.load() ? "init" : "import", hook_extras());
      built = true;
    } catch (...) {
    }
    if (built) {
      try {
        // The dump is suppressed only after the write has succeeded. If it throws, the abort's
        // fault dump stays enabled and remains as the record of the crash.
        write_pre_init_event(*dir, event);
        // The file tells everything the abort's fault dump would: one report per crash.
        process_fault_log().suppress_next_dump();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[pre-init crash sink failed: %s]\n[orig exc_type: %s]\n[orig exc_message: %s]\n", e.what(),
                     info.type.c_str(), info.message.c_str());
      }
    }
  }
  if (previous) previous();
  // Described again because `info` above is local to its block and is not filled when no folder
  // exists or another thread got there first.
  const ExceptionInfo info = describe_exception(error);
  std::fprintf(stderr, "Uncaught exception: %s: %s\n", info.type.c_str(), info.message.c_str());
  std::abort();
}

}  // namespace

fs::path pre_init_crash_dir() {
#if defined(_WIN32)
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata)
    return fs::path(appdata) / "DelvaNook" / "crashreports";
  const char* home = std::getenv("USERPROFILE");
  return fs::path(home && *home ? home : ".") / "DelvaNook" / "crashreports";
#elif defined(__APPLE__)
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / "Library" / "Application Support" / "DelvaNook" / "crashreports";
#else
  // An unset or empty HOME falls back to the current directory, giving
  // "./.config/delvanook/crashreports".
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / ".config" / "delvanook" / "crashreports";
#endif
}

std::optional<fs::path> install_pre_init_hook(int argc, char** argv) {
  auto& s = pre();
  std::lock_guard lock(s.mutex);
  if (s.installed) return s.crash_dir;
  try {
    const fs::path dir = pre_init_crash_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The folder counts only if creating it raised no error and the path really is a directory.
    // Otherwise crash_dir stays absent and the hook is still installed.
    if (!ec && fs::is_directory(dir, ec)) s.crash_dir = dir;
  } catch (...) {
  }
  for (int i = 0; i < argc && argv; ++i) s.argv.emplace_back(argv[i] ? argv[i] : "");
  // Set after the folder and arguments are stored. A thread that fails right now waits in the hook
  // for the mutex held here and then sees the finished state.
  s.previous = std::set_terminate(on_pre_init_terminate);
  s.installed = true;
  if (s.crash_dir) {
    try {
      // The log sits beside the crash folder, not in it. The result is ignored, since the
      // exception hook works without the signal dump.
      process_fault_log().enable(s.crash_dir->parent_path() / "faulthandler.log");
    } catch (...) {
    }
  }
  return s.crash_dir;
}

std::terminate_handler unwrap_pre_init_handler(std::terminate_handler handler) {
  if (handler != on_pre_init_terminate) return handler;
  std::lock_guard lock(pre().mutex);
  return pre().previous;
}

void mark_init_started() { g_init_started.store(true); }

nlohmann::ordered_json build_pre_init_event(std::exception_ptr error, const std::string& phase,
                                            const nlohmann::ordered_json& extras) {
  // Kept off the disk and the wire like every report: no user names, addresses or text.
  const Scrubber scrubber = Scrubber::for_current_user();
  const ExceptionInfo info = describe_exception(error);
  // An exception that carries no stack of its own gets the stack of the current call instead.
  std::vector<CrashFrame> stack = info.stack.empty() ? capture_stack(1) : info.stack;
  nlohmann::ordered_json event;
  event["schema"] = PRE_INIT_SCHEMA;
  event["phase"] = phase;
  event["ts"] = iso_utc_micros(std::chrono::system_clock::now());
  event["platform"] = platform_id();
  event["exc_type"] = cap(info.type, 100);
  event["exc_message"] = scrubber.text(info.message, 1000);
  auto frames = nlohmann::ordered_json::array();
  for (const auto& f : stack) {
    const CrashFrame clean = scrubber.frame(f);
    frames.push_back(
        {{"file", cap(clean.file, 200)}, {"line", clean.line}, {"func", cap(clean.func, 100)}, {"src", cap(clean.code, 300)}});
  }
  event["stack"] = frames;
  // Extras are copied as given, not scrubbed here: hook_extras and report_explicit do that before
  // calling. Anything other than an object is replaced by an empty one.
  event["extras"] = extras.is_object() ? extras : nlohmann::ordered_json::object();
  event["event_id"] = random_uuid_hex();
  event["cxx_runtime"] = runtime_info()["cxx_runtime"];
  return event;
}

// Needs a string "event_id" in the event, otherwise the JSON library throws.
fs::path write_pre_init_event(const fs::path& dir, const nlohmann::ordered_json& event) {
  fs::create_directories(dir);
  const fs::path target = dir / ("preinit-" + event["event_id"].get<std::string>() + ".json");
  // The temporary name lies in the same folder, so the rename below stays within one file system
  // and anyone looking for ".json" files does not meet a half-written one.
  const fs::path tmp = fs::path(target.string() + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << dump_json(event, JsonStyle{2, std::nullopt, ": ", false});
    // Buffered data may reach the disk only now, so the stream is checked after the flush; earlier
    // it could still look good on a full disk.
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw std::runtime_error("cannot write " + tmp.string());
    }
  }
  // Runs after the inner block has closed the stream.
  fs::rename(tmp, target);
  return target;
}

bool report_explicit(std::exception_ptr error, const std::string& phase,
                     const std::map<std::string, std::string>& extras) {
  std::optional<fs::path> dir;
  {
    std::lock_guard lock(pre().mutex);
    dir = pre().crash_dir;
  }
  if (!dir) return false;
  try {
    const Scrubber scrubber = Scrubber::for_current_user();
    nlohmann::ordered_json ex = nlohmann::ordered_json::object();
    // Values go through the scrubber, while keys are written as given.
    for (const auto& [k, v] : extras) ex[k] = scrubber.arg(v);
    write_pre_init_event(*dir, build_pre_init_event(error, phase, ex));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace delvanook
