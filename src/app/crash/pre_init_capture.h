#pragma once

#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// Capture of failures before the crash reporter is up: installed first thing in main, it
// writes each uncaught exception as "preinit-{event_id}.json" into the crash folder, where the
// reporter later finds and uploads it, and starts the fatal-signal dump into the fault log.
// Thread-safety: install_pre_init_hook and mark_init_started may be called from any thread;
// the hook runs on the failing thread.

namespace delvanook {

inline constexpr const char* PRE_INIT_SCHEMA = "delvanook.crash.pre_init.v1";

// The folder pre-start files go to, resolved without the ports: "%APPDATA%\DelvaNook\crashreports"
// on Windows, "~/Library/Application Support/DelvaNook/crashreports" on macOS,
// "~/.config/delvanook/crashreports" elsewhere. Not created.
std::filesystem::path pre_init_crash_dir();

// Installs the hook once; the crash folder (created), or absent when none could be made
// (standard error is then the only sink). Later calls return the first result. `argc`/`argv`
// are recorded for the event's extras.
std::optional<std::filesystem::path> install_pre_init_hook(int argc = 0, char** argv = nullptr);

// main proper has begun: events say "init" instead of "import" from now on.
void mark_init_started();

// Writes a pre-start file for an exception the caller caught; false without a crash folder or
// on failure.
bool report_explicit(std::exception_ptr error, const std::string& phase = "init",
                     const std::map<std::string, std::string>& extras = {});

// `handler`, or what it hands over to when it is the pre-start hook (a later hook replaces the
// pre-start one instead of chaining to it, so nothing is written twice).
std::terminate_handler unwrap_pre_init_handler(std::terminate_handler handler);

// The event for `error` in `phase` with `extras` (scrubbed). Exposed for tests.
nlohmann::ordered_json build_pre_init_event(std::exception_ptr error, const std::string& phase,
                                            const nlohmann::ordered_json& extras);

// Writes `event` into `dir` as "preinit-{event_id}.json" (through a ".tmp" file); throws on failure.
std::filesystem::path write_pre_init_event(const std::filesystem::path& dir, const nlohmann::ordered_json& event);

}  // namespace delvanook
