/*
 * Collects the parts of a crash event: the exception's type and message, a symbolised stack, the
 * end of the log, UTC times, facts about the system and a short fingerprint. Each function stands
 * alone and returns plain values; the shared state is the main thread's id, which
 * mark_main_thread() stores and the thread-name functions read. Stacks leave here outermost frame
 * first, the form event_fingerprint() accepts. Log lines of transcript loggers are dropped and the
 * rest pass through the scrubber before they are returned.
 */
#include "app/crash/crash_event.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "common/program_files.h"
#include "common/sha256.h"
#include "common/text.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

// The demangler allocates its result with malloc, hence std::free as the deleter. A name it cannot
// decode is returned unchanged, and null gives an empty string.
std::string demangle(const char* name) {
  if (!name) return {};
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// A default id matches no running thread, so on_main_thread() is false everywhere until
// mark_main_thread() has run.
std::atomic<std::thread::id>& main_thread_id() {
  static std::atomic<std::thread::id> id{};
  return id;
}

// Frames of the capture itself, the logging and terminate machinery and the runtime
// libraries: skipped while they are innermost. `own` is the module of the capture.
bool is_machinery(const CrashFrame& frame, const std::string& own) {
  static constexpr std::string_view prefixes[] = {
      "__cxa_",      "__gxx_",       "_Unwind_",       "__cxxabiv1::",   "std::terminate", "spdlog::",
      "void spdlog::", "__interceptor_", "___interceptor_", "delvanook::capture_stack", "delvanook::CrashReporter::",
      "delvanook::log_with_exception", "__gnu_cxx::__verbose_terminate"};
  for (auto p : prefixes)
    if (frame.func.rfind(p, 0) == 0) return true;
  // A prefix test, so versioned names such as "libstdc++.so.6" match too.
  for (std::string_view lib : {"libstdc++", "libgcc_s", "libasan", "libubsan", "libspdlog"})
    if (frame.file.rfind(lib, 0) == 0) return true;
  // Our own unnamed helpers (the terminate handler, the log sink).
  return frame.func == "??" && frame.file == own;
}

bool is_throw(const std::string& func) {
  // The substring search accepts a sanitizer's wrapper whatever underscores precede its name.
  return func == "__cxa_throw" || func == "__cxa_rethrow" || func.find("interceptor___cxa_throw") != std::string::npos;
}

}  // namespace

bool is_transcript_zone(std::string_view name) {
  for (std::string_view zone : TRANSCRIPT_ZONE_LOGGERS) {
    if (name == zone) return true;
    // The dot check keeps siblings out: for a zone "a.b", "a.b.c" matches but "a.bc" does not.
    if (name.size() > zone.size() && name.substr(0, zone.size()) == zone && name[zone.size()] == '.') return true;
  }
  return false;
}

std::string utf8_with_replacement(std::string_view bytes) { return text::valid_utf8(bytes); }

ExceptionInfo describe_exception(std::exception_ptr error) {
  ExceptionInfo info;
  // A null argument falls back to the exception being handled, if there is one.
  if (!error) error = std::current_exception();
  if (!error) {
    info.type = "Unknown";
    info.message = "std::terminate called without an active exception";
    return info;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    info.type = demangle(typeid(e).name());
    info.message = e.what();
    info.args = {std::to_string(e.code().value()), e.code().category().name()};
  } catch (const std::exception& e) {
    info.type = demangle(typeid(e).name());
    try {
      info.message = e.what();
    } catch (...) {
      info.message = "<unrepr>";
    }
  } catch (...) {
    // Something thrown that is not a std::exception still has a type name: throw 42 is reported as
    // "int" with the message "<unrepr>".
    const std::type_info* type = abi::__cxa_current_exception_type();
    info.type = type ? demangle(type->name()) : "Unknown";
    info.message = "<unrepr>";
  }
  return info;
}

std::vector<CrashFrame> capture_stack(int skip) {
  void* addresses[128];
  const int n = ::backtrace(addresses, 128);
  std::vector<CrashFrame> frames;  // innermost first
  // Index 0 is this function itself; `skip` leaves out that many callers as well.
  for (int i = 1 + skip; i < n; ++i) {
    Dl_info dl{};
    CrashFrame frame;
    frame.func = "??";
    if (::dladdr(addresses[i], &dl) != 0) {
      frame.file = dl.dli_fname ? fs::path(dl.dli_fname).filename().string() : "";
      if (dl.dli_sname) frame.func = demangle(dl.dli_sname);
    }
    frames.push_back(std::move(frame));
  }
  // Inside an uncaught exception's terminate the throw site is still on the stack: start
  // right after the throw.
  std::size_t first = 0;
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (is_throw(frames[i].func)) first = i + 1;
  // Zero means that no throw was found, since a match at index i gives at least 1. Only then are
  // the innermost machinery frames peeled off, up to the first frame that is not machinery.
  if (first == 0 && !frames.empty()) {
    const std::string own = frames.front().file;
    while (first < frames.size() && is_machinery(frames[first], own)) ++first;
  }
  std::vector<CrashFrame> kept;
  // The limit is applied before the reversal, so the frames nearest the failure survive and a deep
  // stack loses its outermost ones.
  for (std::size_t i = first; i < frames.size() && kept.size() < MAX_STACK_FRAMES; ++i) kept.push_back(frames[i]);
  return {kept.rbegin(), kept.rend()};
}

// Has to be called on the main thread itself, since it records the caller's id.
void mark_main_thread() { main_thread_id().store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread_id().load() == std::this_thread::get_id(); }

std::string current_thread_name() {
  if (on_main_thread()) return "MainThread";
  char name[64] = {0};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 && name[0]) return name;
  return "<unknown>";
}

std::vector<std::string> read_log_tail(const std::optional<fs::path>& log_file, const Scrubber& scrubber) {
  std::vector<std::string> tail;
  if (!log_file || log_file->empty()) return tail;
  std::error_code ec;
  fs::path file = *log_file;
  if (!fs::exists(file, ec)) {
    // When the log is absent, the rotated file beside it is tried: "app.log" leads to "app.log.1".
    file = fs::path(log_file->string() + ".1");
    if (!fs::exists(file, ec)) return tail;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return tail;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A UTF-8 code point takes at most four bytes, so this window can hold a full budget of code
  // points without reading the whole log.
  const std::streamoff window = 4 * static_cast<std::streamoff>(LOG_TAIL_BUDGET);
  in.seekg(size > window ? size - window : 0);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string content = utf8_with_replacement(bytes);
  std::vector<std::string_view> lines = text::split_lines(content);
  // The lines are views into `content`, which must outlive them. The cut comes before the filter
  // below, so skipped lines count towards LOG_TAIL_LINES.
  if (lines.size() > LOG_TAIL_LINES) lines.erase(lines.begin(), lines.end() - LOG_TAIL_LINES);
  std::size_t used = 0;
  for (auto line : lines) {
    bool zone = false;
    for (std::string_view name : TRANSCRIPT_ZONE_LOGGERS)
      if (line.find(fmt::format(" - {} - ", name)) != std::string_view::npos) zone = true;
    // A dotted child of a zone logger sits between the same separators.
    for (std::string_view name : TRANSCRIPT_ZONE_LOGGERS)
      if (line.find(fmt::format(" - {}.", name)) != std::string_view::npos) zone = true;
    if (zone) continue;
    std::string clean = scrubber.log_line(line);
    // Measured after scrubbing, because replacements may change the length; the extra 1 below
    // stands for the line break.
    const std::size_t length = text::codepoint_length(clean);
    if (used + length > LOG_TAIL_BUDGET) break;
    used += length + 1;
    tail.push_back(std::move(clean));
  }
  return tail;
}

namespace {
std::tm utc_tm(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return tm;
}
}  // namespace

std::string iso_utc_seconds(std::chrono::system_clock::time_point t) {
  const std::tm tm = utc_tm(std::chrono::floor<std::chrono::seconds>(t));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string iso_utc_micros(std::chrono::system_clock::time_point t) {
  // Floor rather than truncation keeps the fraction non-negative before 1970: -0.25 s becomes
  // second -1 plus 750000 micros, printed as 23:59:59.750000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  const std::tm tm = utc_tm(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string platform_id() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

nlohmann::ordered_json runtime_info() {
  nlohmann::ordered_json r;
  const fs::path dir = program_dir();
  std::error_code ec;
  // True when the share folder lies next to the program's own folder, as in /opt/x/bin and
  // /opt/x/share. The error code keeps a failed lookup from throwing.
  r["frozen"] = !dir.empty() && fs::exists(dir.parent_path() / "share" / INSTALLED_SHARE_NAME, ec);
  struct utsname u {};
  if (::uname(&u) == 0) {
    // The JSON library throws by default when it serialises invalid UTF-8, so system strings are
    // repaired first.
    r["os"] = utf8_with_replacement(fmt::format("{}-{}-{}", u.sysname, u.release, u.version));
    r["arch"] = utf8_with_replacement(u.machine);
  } else {
    r["os"] = "unknown";
    r["arch"] = "unknown";
  }
  std::string locale = "unknown";
  // The first variable that is set and not empty decides, even when it names no language: LC_ALL=C
  // with LANG=de_DE.UTF-8 gives "unknown", while LANG alone gives "de_DE".
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(var);
    if (!value || !*value) continue;
    std::string tag(value);
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (!tag.empty() && tag != "C" && tag != "POSIX") locale = utf8_with_replacement(tag);
    break;
  }
  r["locale"] = locale;
#if defined(__clang__)
  r["cxx_runtime"] = std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  r["cxx_runtime"] = fmt::format("GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  r["cxx_runtime"] = "unknown";
#endif
  return r;
}

std::string event_fingerprint(const std::string& type, const std::vector<CrashFrame>& stack) {
  std::string material = type;
  // Uses only names, no addresses, so the value does not depend on where modules are loaded. Type
  // "E" with one frame f in "app" hashes "E|app:f"; a shorter stack simply adds fewer parts.
  for (std::size_t i = 0; i < stack.size() && i < 3; ++i) material += "|" + stack[i].file + ":" + stack[i].func;
  // Sixteen hex digits keep 64 bits of the hash.
  return sha256_hex(material).substr(0, 16);
}

}  // namespace delvanook
