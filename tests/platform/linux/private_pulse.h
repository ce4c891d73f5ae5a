#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace delvanook::test {

// A private user-level PulseAudio daemon for one test: its own runtime, home and config
// directories (set in this process's environment while the object lives, so that libpulse
// and the pactl/paplay tools reach this daemon only), killed on destruction.
// Not thread-safe.
class PrivatePulse {
 public:
  // Does not start anything; call start().
  PrivatePulse();
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // Starts the daemon with the native protocol plus `modules` ("module-null-sink sink_name=v").
  // Returns an empty string on success, else why it could not start (a tool missing, the
  // daemon refused), which callers turn into a skip.
  std::string start(const std::vector<std::string>& modules);
  // Kills the daemon and waits until it no longer answers.
  void stop();
  // Runs a shell command in this environment; its exit status.
  int run(const std::string& command) const;

  const std::filesystem::path& work_dir() const { return work_.path(); }

 private:
  TempDir root_{"delvanook-pulse-"};
  TempDir work_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  bool started_ = false;
};

}  // namespace delvanook::test
