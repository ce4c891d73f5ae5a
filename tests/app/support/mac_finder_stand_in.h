#pragma once

#include <pthread.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/mac/mac_finder.h"

namespace delvanook::test {

// The calling thread's name as the system shows it (at most 15 bytes).
inline std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Records each Finder call as "call@thread" and keeps the handlers it was given, so that a test
// can play the system's events. Each call can be told to fail (false) or to throw.
class MacFinderStandIn final : public MacFinderApi {
 public:
  enum class Outcome { ok, refuse, fail };

  bool register_open_files_handler(FilesHandler on_files) override {
    std::lock_guard lock(mutex);
    open_files = std::move(on_files);
    return answer("register_open_files_handler", open_files_outcome);
  }
  bool keep_alive_after_last_window() override {
    std::lock_guard lock(mutex);
    return answer("keep_alive_after_last_window", keep_alive_outcome);
  }
  bool register_finder_service(FilesHandler on_files) override {
    std::lock_guard lock(mutex);
    service = std::move(on_files);
    return answer("register_finder_service", service_outcome);
  }
  bool application_exists() override {
    std::lock_guard lock(mutex);
    record("application_exists");
    return ++application_looks > application_missing_for;
  }
  bool uninstall_quick_action() override {
    std::lock_guard lock(mutex);
    return answer("uninstall_quick_action", sweep_outcome);
  }

  std::vector<std::string> journal() {
    std::lock_guard lock(mutex);
    return calls;
  }
  bool has(const std::string& call) {
    std::lock_guard lock(mutex);
    for (const auto& c : calls)
      if (c.rfind(call + "@", 0) == 0) return true;
    return false;
  }
  FilesHandler open_files_handler() {
    std::lock_guard lock(mutex);
    return open_files;
  }
  FilesHandler service_handler() {
    std::lock_guard lock(mutex);
    return service;
  }

  Outcome open_files_outcome = Outcome::ok;
  Outcome keep_alive_outcome = Outcome::ok;
  Outcome service_outcome = Outcome::ok;
  Outcome sweep_outcome = Outcome::ok;
  // How many looks find no application object before one exists.
  int application_missing_for = 0;

 private:
  void record(const std::string& call) { calls.push_back(call + "@" + current_thread_name()); }
  bool answer(const std::string& call, Outcome outcome) {
    record(call);
    if (outcome == Outcome::fail) throw std::runtime_error(call + " exploded");
    return outcome == Outcome::ok;
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  FilesHandler open_files;
  FilesHandler service;
  int application_looks = 0;
};

}  // namespace delvanook::test
