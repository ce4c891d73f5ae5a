/*
 * Sets up a throwaway PulseAudio server through shell commands. The constructor prepares
 * directories and environment first, because the daemon and the tools inherit them through
 * std::system. start() then launches the daemon and polls until it answers, and stop() finds the
 * process again by the pid file in the runtime directory.
 */
#include "platform/linux/private_pulse.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace delvanook::test {

namespace fs = std::filesystem;

PrivatePulse::PrivatePulse() {
  for (const char* dir : {"runtime", "home", "config"}) fs::create_directories(root_.path() / dir);
  // XDG wants this directory open to its owner only; replace drops the bits the umask left for
  // others.
  fs::permissions(root_.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", (root_.path() / "runtime").c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("HOME", (root_.path() / "home").c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (root_.path() / "config").c_str()));
  // An inherited value of either variable would outrank XDG_RUNTIME_DIR and lead clients to
  // another server.
  env_.push_back(std::make_unique<ScopedEnv>("PULSE_SERVER", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("PULSE_RUNTIME_PATH", nullptr));
  // Neither the tools nor libpulse may start a daemon of their own when ours is not running.
  const fs::path client_conf = root_.path() / "client.conf";
  write_text(client_conf, "autospawn = no\n");
  env_.push_back(std::make_unique<ScopedEnv>("PULSE_CLIENTCONFIG", client_conf.c_str()));
}

PrivatePulse::~PrivatePulse() { stop(); }

int PrivatePulse::run(const std::string& command) const {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string PrivatePulse::start(const std::vector<std::string>& modules) {
  for (const char* tool : {"pulseaudio", "pactl", "paplay", "sox"})
    if (run(std::string("command -v ") + tool) != 0) return std::string("'") + tool + "' is not installed";
  std::string command =
      "pulseaudio -D -n --exit-idle-time=-1 --system=false --disable-shm=true "
      "--load=module-native-protocol-unix";
  // The quotes keep a module and its arguments one shell word, so m must hold no single quote.
  for (const auto& m : modules) command += " --load='" + m + "'";
  if (run(command) != 0) return "the private PulseAudio daemon did not start";
  // Set before the polling, so that a daemon that launched but does not answer is still killed by
  // stop().
  started_ = true;
  for (int i = 0; i < 50; ++i) {
    if (run("pactl info") == 0) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "the private PulseAudio daemon does not answer";
}

void PrivatePulse::stop() {
  if (!started_) return;
  started_ = false;
  std::ifstream pid_file(root_.path() / "runtime" / "pulse" / "pid");
  long pid = 0;
  if (pid_file >> pid && pid > 0) run("kill " + std::to_string(pid));
  for (int i = 0; i < 50 && run("pactl info") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace delvanook::test
