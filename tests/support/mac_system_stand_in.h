/*
 * Replaces the operating system for code written against MacSystemApi, so that its flow can be
 * tested on Linux. Commands and launches are written down as joined lines, and a command then gets
 * a scripted answer, a real run or a plain success. Permission answers, process lists and failures
 * are public fields that a test sets beforehand and reads afterwards. Hooks fire around commands,
 * path exchanges and sleeps; one that throws interrupts the code under test there.
 */
#pragma once

// A recording stand-in for the macOS system calls: scripted answers for the system's tools (or
// the real tool run here, for the file work of cp, unzip and rsync), recorded launches, settable
// permission states, and a hook at each step so that a test can stop a process at that point.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.h"
#include "platform/mac/mac_system_api.h"

namespace delvanook::test {

struct ScriptedRun {
  int exit_code = 0;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Thrown by exit_process, so a test sees the end of the process without it happening.
struct ProcessExit {
  // Not derived from std::exception, so a catch of that type in the code under test does not
  // swallow the exit.
  int code;
};

class MacSystemStandIn : public MacSystemApi {
 public:
  explicit MacSystemStandIn(const std::filesystem::path& root) : home(root / "home") {
    std::filesystem::create_directories(home);
  }

  // Answers for commands whose words start with `prefix` ("launchctl bootstrap").
  void script(const std::string& prefix, ScriptedRun answer) { scripted[prefix] = std::move(answer); }

  ProcessOutput run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override {
    const std::string line = joined(argv);
    {
      std::lock_guard lock(mutex);
      calls.push_back(line);
      argvs.push_back(argv);
    }
    // The mutex is already released, so the hook may lock it to read calls. An empty argv throws
    // from at(0), after it has been recorded.
    step("before:" + argv.at(0));
    for (const auto& [prefix, answer] : scripted) {
      // Compares characters, not whole words, and the first match in the map's sorted order wins:
      // with both "cp" and "cp -R" scripted, "cp -R a b" gets the answer for "cp".
      if (line.rfind(prefix, 0) == 0) {
        ProcessOutput out;
        // On a timeout the scripted exit_code is ignored and the field keeps its default.
        if (!answer.timed_out) out.exit_code = answer.exit_code;
        out.timed_out = answer.timed_out;
        out.out = answer.out;
        out.err = answer.err;
        // Returns without the "after:" step, which fires only for unscripted commands.
        return out;
      }
    }
    ProcessOutput out;
    if (run_real_tools) {
      out = run_process(argv, timeout);
    } else {
      // Unscripted commands succeed with no output unless real tools are enabled.
      out.exit_code = 0;
    }
    step("after:" + argv.at(0));
    return out;
  }

  bool launch(const std::vector<std::string>& argv, bool detached) override {
    std::lock_guard lock(mutex);
    // Recorded even when launch_fails makes the call report failure.
    launched.push_back(joined(argv));
    launched_detached.push_back(detached);
    return !launch_fails;
  }

  std::filesystem::path home_dir() const override { return home; }
  std::uint32_t user_id() const override { return 501; }
  int process_id() const override { return 4242; }
  std::filesystem::path executable_path() const override { return executable; }
  std::int64_t unix_time() const override { return 1767225600; }
  bool process_exists(int pid) const override { return alive.count(pid) > 0; }
  void kill_process(int pid) override {
    // Noted even for a pid that was not alive; later process_exists calls return false for it.
    killed.push_back(pid);
    alive.erase(pid);
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    // No real time passes. on_sleep can change alive, for example, so that a loop waiting for a
    // process to end makes progress.
    slept += duration;
    if (on_sleep) on_sleep();
  }
  [[noreturn]] void exit_process(int code) override { throw ProcessExit{code}; }
  void exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) override {
    step("before:exchange");
    // Swaps the two paths in one atomic step, so both must exist; otherwise it fails and the
    // "after:exchange" step is not reached.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
      throw std::runtime_error(std::string("renameat2: ") + std::strerror(errno));
    step("after:exchange");
  }

  std::vector<std::string> preferred_languages() const override { return languages; }
  std::string process_locale_language() const override { return process_language; }
  bool prime_keyboard_layout() override { return true; }
  MacMicAuthorization microphone_authorization() override { return mic; }
  void request_microphone_access(std::function<void(bool)> done) override {
    ++mic_requests;
    // Answers before this call returns, on the caller's thread, and leaves mic as it was.
    done(mic_answer);
  }
  bool preflight_listen_event_access() override { return listen; }
  void request_listen_event_access() override { ++listen_requests; }
  bool accessibility_trusted_with_prompt() override {
    if (accessibility_throws) throw std::runtime_error("AXIsProcessTrustedWithOptions failed");
    return trusted;
  }

  static std::string joined(const std::vector<std::string>& argv) {
    std::string line;
    // Words are not quoted, so {"cp", "a b"} and {"cp", "a", "b"} give the same line; argvs keeps
    // the word boundaries.
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return line;
  }

  void step(const std::string& name) {
    if (on_step) on_step(name);
  }

  std::filesystem::path home;
  std::filesystem::path executable = "/Applications/DelvaNook.app/Contents/MacOS/DelvaNook & Co";
  std::map<std::string, ScriptedRun> scripted;
  bool run_real_tools = false;
  bool launch_fails = false;
  // Taken by run and launch for the four recording lists below; the other fields are used without
  // it, so set them before other threads start.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> argvs;
  std::vector<std::string> launched;
  std::vector<bool> launched_detached;
  // Pids that process_exists reports as running; empty by default, so no process exists until a
  // test adds one.
  std::set<int> alive;
  std::vector<int> killed;
  std::chrono::milliseconds slept{0};
  std::function<void()> on_sleep;
  std::function<void(const std::string&)> on_step;
  std::vector<std::string> languages;
  std::string process_language;
  MacMicAuthorization mic = MacMicAuthorization::AUTHORIZED;
  bool mic_answer = false;
  int mic_requests = 0;
  bool listen = true;
  int listen_requests = 0;
  bool trusted = true;
  bool accessibility_throws = false;
};

}  // namespace delvanook::test
