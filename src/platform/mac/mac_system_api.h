#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/process.h"

namespace delvanook {

// Authorisation of audio capture as the system reports it.
enum class MacMicAuthorization { AUTHORIZED, NOT_DETERMINED, DENIED, RESTRICTED };

// The calls the macOS system adapters, the permission pass and the update applier make: running
// the system's command-line tools, the process's identity, the preferred languages and the three
// privacy permissions. Files are reached through std::filesystem under `home_dir()`.
// The real implementation is Apple-only; tests use a recording stand-in.
// Thread-safety: implementations accept calls from any thread.
class MacSystemApi {
 public:
  virtual ~MacSystemApi() = default;

  // Runs a program and waits for it (see run_process); throws std::runtime_error when it cannot
  // be started.
  virtual ProcessOutput run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) = 0;
  // Starts a program without waiting, output discarded; `detached` gives it a session of its own.
  virtual bool launch(const std::vector<std::string>& argv, bool detached) = 0;

  virtual std::filesystem::path home_dir() const = 0;
  virtual std::uint32_t user_id() const = 0;
  virtual int process_id() const = 0;
  virtual std::filesystem::path executable_path() const = 0;
  // Seconds since the Unix epoch.
  virtual std::int64_t unix_time() const = 0;
  virtual bool process_exists(int pid) const = 0;
  virtual void kill_process(int pid) = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  [[noreturn]] virtual void exit_process(int code) = 0;
  // Swaps two directory entries in one step (renamex_np with RENAME_SWAP): a reader sees one or
  // the other, never neither. Throws std::runtime_error on failure.
  virtual void exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) = 0;

  // NSLocale preferredLanguages, first entry first.
  virtual std::vector<std::string> preferred_languages() const = 0;
  // The language name of the process locale (e.g. "en"), or empty.
  virtual std::string process_locale_language() const = 0;

  // Queries the current keyboard input source once and releases it. False on failure.
  virtual bool prime_keyboard_layout() = 0;
  virtual MacMicAuthorization microphone_authorization() = 0;
  // Asks for microphone access; `done` gets the answer, possibly on another thread.
  virtual void request_microphone_access(std::function<void(bool granted)> done) = 0;
  // CGPreflightListenEventAccess / CGRequestListenEventAccess.
  virtual bool preflight_listen_event_access() = 0;
  virtual void request_listen_event_access() = 0;
  // AXIsProcessTrustedWithOptions with the prompt option set; throws when the call fails.
  virtual bool accessibility_trusted_with_prompt() = 0;
};

// The real implementation; defined only in macOS builds.
std::shared_ptr<MacSystemApi> make_system_mac_api();

}  // namespace delvanook
