/*
 * Lets a test fill any port with an object that does nothing but carry a recognisable name. Each
 * struct inherits one port interface plus NamedAdapter and its constructor, so a single string
 * builds it and adapter_name() hands that string back. The other overrides ignore their arguments
 * and keep no state; they return fixed or empty answers, apart from swap_and_restart(), which
 * throws.
 */
#pragma once

// Minimal adapters for every port, each reporting a name chosen by the test.

#include <stdexcept>
#include <string>
#include <utility>

#include "ports/registry.h"

namespace delvanook::test {

// Holds the name only. It does not declare adapter_name(), so each stub overrides the port's own
// function and reads the protected name_.
class NamedAdapter {
 public:
  explicit NamedAdapter(std::string name) : name_(std::move(name)) {}

 protected:
  std::string name_;
};

struct StubInserter : TextInserter, NamedAdapter {
  using NamedAdapter::NamedAdapter;
  std::string adapter_name() const override { return name_; }
  bool insert(const std::string&) override { return true; }
  InserterCaps capabilities() const override { return {}; }
  PermissionStatus request_permission() override { return PermissionStatus::NOT_APPLICABLE; }
  bool restore_clipboard() const override { return true; }
  // The value is dropped: after set_restore_clipboard(false), restore_clipboard() still returns
  // true.
  void set_restore_clipboard(bool) override {}
};

struct StubAutostart : AutostartManager, NamedAdapter {
  using NamedAdapter::NamedAdapter;
  std::string adapter_name() const override { return name_; }
  bool is_enabled() const override { return false; }
  // Reports success without changing anything, so is_enabled() stays false afterwards.
  bool enable() override { return true; }
  bool disable() override { return true; }
  std::string describe() const override { return {}; }
};

struct StubLoopback : LoopbackCapture, NamedAdapter {
  using NamedAdapter::NamedAdapter;
  std::string adapter_name() const override { return name_; }
  std::vector<LoopbackDevice> list_devices() const override { return {}; }
  DeviceCheck check_device(const std::optional<OpaqueDeviceToken>&) const override { return {}; }
  // Capture is refused and the callback is discarded, so no audio ever arrives and stop() has
  // nothing to undo.
  bool start(const std::optional<OpaqueDeviceToken>&, AudioCallback) override { return false; }
  void stop() override {}
};

struct StubHotplug : AudioHotplugMonitor, NamedAdapter {
  using NamedAdapter::NamedAdapter;
  std::string adapter_name() const override { return name_; }
  // The callback is not kept, so a test using this stub sees no device changes.
  void start(ChangeCallback) override {}
  void stop() override {}
};

struct StubHardwareId : HardwareIdProvider, NamedAdapter {
  using NamedAdapter::NamedAdapter;
  std::string adapter_name() const override { return name_; }
  std::optional<std::string> read_machine_seed() const override { return std::nullopt; }
};

struct StubLocale : LocaleProvider, NamedAdapter {
  using NamedAdapter::NamedAdapter;
  std::string adapter_name() const override { return name_; }
  std::string ui_language() const override { return {}; }
};

struct StubPower : PowerHint, NamedAdapter {
  using NamedAdapter::NamedAdapter;
  std::string adapter_name() const override { return name_; }
  void acquire_high_perf() override {}
  void release_high_perf() override {}
};

struct StubDialog : NativeDialog, NamedAdapter {
  using NamedAdapter::NamedAdapter;
  std::string adapter_name() const override { return name_; }
  // Empty braces give an empty optional here, not false: the caller gets no answer rather than a
  // "no".
  std::optional<bool> ask_yes_no(const std::string&, const std::string&) override { return {}; }
  bool open_system_settings_panel(SettingsPanel) override { return false; }
};

struct StubPaths : AppPaths, NamedAdapter {
  using NamedAdapter::NamedAdapter;
  std::string adapter_name() const override { return name_; }
  // An empty path joined with a relative name stays relative: "" / "x" is "x", which resolves
  // against the current directory.
  std::filesystem::path app_data_dir() const override { return {}; }
  std::filesystem::path cache_dir() const override { return {}; }
  std::filesystem::path logs_dir() const override { return {}; }
  std::filesystem::path installed_version_file() const override { return {}; }
};

struct StubConsole : ConsoleAttacher, NamedAdapter {
  using NamedAdapter::NamedAdapter;
  std::string adapter_name() const override { return name_; }
  void attach_parent_console() override {}
};

struct StubUpdateApplier : UpdateApplier, NamedAdapter {
  using NamedAdapter::NamedAdapter;
  std::string adapter_name() const override { return name_; }
  StagedUpdate stage(const std::filesystem::path&) override { return {}; }
  [[noreturn]] void swap_and_restart(const StagedUpdate&) override {
    // A [[noreturn]] function may leave by an exception but must not fall off its end, so the
    // throw has to stay.
    throw std::runtime_error("stub");
  }
};

}  // namespace delvanook::test
