/*
 * Stands in for the Windows system calls with maps and plain fields, so code written against
 * WinSystemApi can be tested without changing a real machine. A test first sets the public fields
 * and calls put(), then runs the code under test, and afterwards reads calls() and registry().
 * Operations take one mutex, append a line of text and then answer from the fields, so a call that
 * fails is recorded as well. Simple queries such as the home directory or the locale name just
 * return a field and leave no line.
 */
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/win/win_system_api.h"

namespace delvanook::test {

// An in-memory registry, environment and process standing in for Windows. Every call is
// recorded as one line of text; failures are injected per call kind.
class RecordingWinSystemApi final : public WinSystemApi {
 public:
  using Values = std::map<std::string, std::string>;

  // A refused write is recorded but leaves the registry as it was. A successful one creates the
  // key if needed and overwrites an existing value.
  WinStatus reg_set_string(RegistryRoot root, const std::string& key, const std::string& name,
                           const std::string& data) override {
    std::lock_guard lock(mutex_);
    record("set " + full(root, key) + " [" + name + "] = " + data);
    // Calls are counted only while fail_set_at is not negative. With fail_set_at = 1 the first
    // call sees 0 and succeeds, the second sees 1 and fails, and later ones succeed again.
    if (fail_set_at >= 0 && set_calls_++ == fail_set_at) return {5, "Access is denied.", false};
    registry_[full(root, key)][name] = data;
    return {};
  }
  // The view_64 flag changes only the recorded text; both views read the same map. The output
  // string is written only on success.
  WinStatus reg_get_string(RegistryRoot root, const std::string& key, const std::string& name, bool view_64,
                           std::string& out) override {
    std::lock_guard lock(mutex_);
    record("get " + full(root, key) + " [" + name + "]" + (view_64 ? " view64" : ""));
    const auto k = registry_.find(full(root, key));
    // A missing key and a missing value give the same code; the last member is true only for the
    // key, so a caller can tell them apart.
    if (k == registry_.end()) return {WIN_ERROR_FILE_NOT_FOUND, "not found", true};
    const auto v = k->second.find(name);
    if (v == k->second.end()) return {WIN_ERROR_FILE_NOT_FOUND, "not found", false};
    // Checked after the lookup, so a name listed as non-string also needs an entry in the registry
    // to give this error.
    if (non_string_values.count(full(root, key) + "|" + name)) return {WIN_ERROR_INVALID_DATATYPE, "bad type"};
    out = v->second;
    return {};
  }
  WinStatus reg_delete_value(RegistryRoot root, const std::string& key, const std::string& name) override {
    std::lock_guard lock(mutex_);
    record("delete value " + full(root, key) + " [" + name + "]");
    const auto k = registry_.find(full(root, key));
    // The injected failure wins even when the key exists, and it affects this method only.
    if (k == registry_.end() || fail_open) return {fail_open ? 5u : WIN_ERROR_FILE_NOT_FOUND, "cannot open", true};
    // Removing the last value leaves the key in place, empty.
    if (k->second.erase(name) == 0) return {WIN_ERROR_FILE_NOT_FOUND, "not found"};
    return {};
  }
  WinStatus reg_delete_key(RegistryRoot root, const std::string& key) override {
    std::lock_guard lock(mutex_);
    record("delete key " + full(root, key));
    if (fail_delete_key) return {5, "Access is denied."};
    // Keys are stored flat by their full path, so this removes the key with its values while
    // entries for longer paths stay.
    if (registry_.erase(full(root, key)) == 0) return {WIN_ERROR_FILE_NOT_FOUND, "not found"};
    return {};
  }

  std::optional<std::string> environment(const std::string& name) const override {
    std::lock_guard lock(mutex_);
    const auto it = env.find(name);
    // A variable set to an empty string is returned as such and stays distinct from one that is
    // not set.
    return it == env.end() ? std::nullopt : std::optional(it->second);
  }
  std::filesystem::path home_dir() const override { return home; }
  std::filesystem::path executable_path() const override { return executable; }

  std::optional<std::uint16_t> user_default_ui_language() const override { return ui_language; }
  std::string process_locale_name() const override { return locale_name; }

  WinStatus set_power_throttling(std::uint32_t control_mask, std::uint32_t state_mask) override {
    std::lock_guard lock(mutex_);
    record("power control=" + std::to_string(control_mask) + " state=" + std::to_string(state_mask));
    return power_status;
  }

  int message_box(const std::string& text, const std::string& caption, std::uint32_t style,
                  WinStatus& error) override {
    std::lock_guard lock(mutex_);
    record("message_box '" + caption + "' '" + text + "' style=" + std::to_string(style));
    // Zero stands for a box that could not be shown. With any other answer the error argument is
    // left untouched.
    if (box_answer == 0) error = {1400, "Invalid window handle."};
    return box_answer;
  }
  WinStatus shell_open(const std::string& target) override {
    std::lock_guard lock(mutex_);
    record("shell_open " + target);
    return shell_status;
  }
  WinStatus run_hidden(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    std::string line = "run_hidden";
    // Brackets keep the arguments apart: {"a b", "c"} becomes "run_hidden [a b] [c]".
    for (const auto& a : argv) line += " [" + a + "]";
    record(line);
    return run_status;
  }

  bool has_stdout() const override { return stdout_present; }
  // Attaching does not change stdout_present; a test that needs another answer from has_stdout()
  // sets the field itself.
  WinStatus attach_parent_console() override {
    std::lock_guard lock(mutex_);
    record("attach_console");
    return attach_status;
  }
  void reopen_std_streams_on_console() override {
    std::lock_guard lock(mutex_);
    record("reopen_console_streams");
  }

  bool can_add_dll_directories() const override { return dll_directories; }
  WinStatus add_dll_directory(const std::filesystem::path& dir) override {
    std::lock_guard lock(mutex_);
    record("add_dll_directory " + utf8_of(dir));
    return {};
  }
  WinStatus load_library(const std::filesystem::path& file) override {
    std::lock_guard lock(mutex_);
    record("load_library " + utf8_of(file));
    // Matched by file name without the directory, so "a.dll" in the set breaks that library
    // wherever it is loaded from.
    if (broken_libraries.count(utf8_of(file.filename()))) return {193, "%1 is not a valid Win32 application."};
    return {};
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Drops the recorded lines only; the registry and the count of writes are kept.
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  std::map<std::string, Values> registry() const {
    std::lock_guard lock(mutex_);
    return registry_;
  }
  // Prepares a value without recording a line or using up a call counted for fail_set_at.
  void put(RegistryRoot root, const std::string& key, const std::string& name, const std::string& data) {
    std::lock_guard lock(mutex_);
    registry_[full(root, key)][name] = data;
  }

  // The scene; set before use.
  std::map<std::string, std::string> env;
  std::filesystem::path home = "C:\\Users\\user";
  std::filesystem::path executable = "C:\\Program Files\\DelvaNook\\DelvaNook.exe";
  std::optional<std::uint16_t> ui_language = 0x0409;
  std::string locale_name = "en-US";
  WinStatus power_status;
  int box_answer = 6;
  WinStatus shell_status;
  WinStatus run_status;
  bool stdout_present = false;
  WinStatus attach_status;
  bool dll_directories = true;
  std::set<std::string> broken_libraries;
  std::set<std::string> non_string_values;  // "{root}\{key}|{name}"
  // The zero-based reg_set_string call that fails; negative never.
  int fail_set_at = -1;
  bool fail_open = false;
  bool fail_delete_key = false;

 private:
  static std::string full(RegistryRoot root, const std::string& key) { return std::string(to_text(root)) + "\\" + key; }
  // The caller must already hold mutex_, which is not recursive and so cannot be locked again
  // here.
  void record(std::string line) { calls_.push_back(std::move(line)); }

  mutable std::mutex mutex_;
  std::map<std::string, Values> registry_;
  std::vector<std::string> calls_;
  int set_calls_ = 0;
};

}  // namespace delvanook::test
