#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/crash/scrubber.h"

// What crash events are made of: exception descriptions, stacks, thread names, the log tail,
// runtime facts and the event record. All functions are thread-safe.

namespace delvanook {

// Loggers whose records may carry recognised text; a dotted child belongs to the zone too.
inline constexpr const char* TRANSCRIPT_ZONE_LOGGERS[] = {"inserter",        "clipboard",       "transcriber",
                                                          "term_replacer",   "text_normalizer", "gigaam_transcriber"};

// Frames kept per event.
inline constexpr std::size_t MAX_STACK_FRAMES = 30;
// Lines and characters of the log tail.
inline constexpr std::size_t LOG_TAIL_LINES = 50;
inline constexpr std::size_t LOG_TAIL_BUDGET = 8192;

// True for a transcript-zone logger name.
bool is_transcript_zone(std::string_view logger_name);

// One exception as events describe it (unscrubbed).
struct ExceptionInfo {
  // Type name ("Unknown" when there is none).
  std::string type = "Unknown";
  // Its text ("<unrepr>" when it cannot be rendered).
  std::string message;
  // Frames, outermost first.
  std::vector<CrashFrame> stack;
  // Arguments the exception carries, as text (std::system_error: code and category).
  std::vector<std::string> args;
};

// Describes `error` (the exception in flight when null is passed and one is being handled).
ExceptionInfo describe_exception(std::exception_ptr error);

// The calling thread's stack, outermost first, without the innermost `skip` frames and
// without the frames of the exception machinery; at most MAX_STACK_FRAMES frames nearest to
// the failure. Module file names only (no install paths), function names demangled.
std::vector<CrashFrame> capture_stack(int skip = 0);

// Records the calling thread as the main thread (done by the reporter's init).
void mark_main_thread();
// "MainThread" for the main thread, else the thread's system name, else "<unknown>".
std::string current_thread_name();
bool on_main_thread();

// Scrubbed lines from the end of the log file (or its ".1" copy), without transcript-zone
// lines, within LOG_TAIL_LINES and LOG_TAIL_BUDGET.
std::vector<std::string> read_log_tail(const std::optional<std::filesystem::path>& log_file, const Scrubber& scrubber);

// "2026-05-08T10:00:00+00:00".
std::string iso_utc_seconds(std::chrono::system_clock::time_point t);
// "2026-05-08T10:00:00.123456+00:00".
std::string iso_utc_micros(std::chrono::system_clock::time_point t);

// "linux", "darwin", "win32".
std::string platform_id();
// The "runtime" object of an event.
nlohmann::ordered_json runtime_info();

// 16 hex digits over the type and the outer three (scrubbed) frames.
std::string event_fingerprint(const std::string& type, const std::vector<CrashFrame>& scrubbed_stack);

// A UTF-8 text with invalid bytes replaced.
std::string utf8_with_replacement(std::string_view bytes);

// Marker phrases every fatal-signal dump of the fault log contains.
inline constexpr const char* FAULT_DUMP_HEADING = "DelvaNook fatal error";
inline constexpr const char* FAULT_DUMP_THREAD_HEADER = "(most recent call first)";

}  // namespace delvanook
