#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mac/mac_system_api.h"
#include "ports/app_paths.h"
#include "ports/autostart_manager.h"
#include "ports/console_attacher.h"
#include "ports/hardware_id_provider.h"
#include "ports/locale_provider.h"
#include "ports/native_dialog.h"
#include "ports/power_hint.h"

// The small macOS adapters, each over one system service reached through MacSystemApi.
// Every one reports failure through its result and the log and never throws.
// Thread-safety: stateless apart from MacNoopPower's depth counter (atomic); any thread.

namespace delvanook {

inline constexpr const char* MAC_LAUNCH_AGENT_LABEL = "ai.tamsine.delvanook";
inline constexpr const char* MAC_PRIVACY_URL_PREFIX = "x-apple.systempreferences:com.apple.preference.security?";

// "x-apple.systempreferences:…" link of a settings panel.
std::string mac_settings_url(SettingsPanel panel);

// Text inside an AppleScript string literal: backslashes and double quotes escaped, line breaks
// written as \n.
std::string applescript_quoted(std::string_view text);

// Text of the LaunchAgent property list that starts `executable` at login.
std::string mac_launch_agent_plist(const std::filesystem::path& executable);

class MacAutostartManager final : public AutostartManager {
 public:
  explicit MacAutostartManager(std::shared_ptr<MacSystemApi> api) : api_(std::move(api)) {}
  std::string adapter_name() const override { return "MacAutostartManager"; }
  bool is_enabled() const override;
  bool enable() override;
  bool disable() override;
  std::string describe() const override { return plist_path().string(); }
  std::filesystem::path plist_path() const;

 private:
  std::string domain() const;
  std::shared_ptr<MacSystemApi> api_;
};

class MacConsoleAttacher final : public ConsoleAttacher {
 public:
  std::string adapter_name() const override { return "MacConsoleAttacher"; }
  // A program started from a terminal already writes to it; one started from Finder has none.
  void attach_parent_console() override {}
};

class MacNativeDialog final : public NativeDialog {
 public:
  explicit MacNativeDialog(std::shared_ptr<MacSystemApi> api) : api_(std::move(api)) {}
  std::string adapter_name() const override { return "MacNativeDialog"; }
  // A dialog of its own process, so any thread may ask; blocks for up to three minutes.
  std::optional<bool> ask_yes_no(const std::string& title, const std::string& message) override;
  bool open_system_settings_panel(SettingsPanel panel) override;

 private:
  std::shared_ptr<MacSystemApi> api_;
};

class MacHardwareIdProvider final : public HardwareIdProvider {
 public:
  explicit MacHardwareIdProvider(std::shared_ptr<MacSystemApi> api) : api_(std::move(api)) {}
  std::string adapter_name() const override { return "MacHardwareIdProvider"; }
  std::optional<std::string> read_machine_seed() const override;

 private:
  std::shared_ptr<MacSystemApi> api_;
};

// The IOPlatformUUID value in ioreg's output, or absent.
std::optional<std::string> parse_platform_uuid(std::string_view ioreg_output);

class MacLocaleProvider final : public LocaleProvider {
 public:
  explicit MacLocaleProvider(std::shared_ptr<MacSystemApi> api) : api_(std::move(api)) {}
  std::string adapter_name() const override { return "MacLocaleProvider"; }
  std::string ui_language() const override;

 private:
  std::shared_ptr<MacSystemApi> api_;
};

class MacAppPaths final : public AppPaths {
 public:
  explicit MacAppPaths(std::shared_ptr<MacSystemApi> api) : api_(std::move(api)) {}
  std::string adapter_name() const override { return "MacAppPaths"; }
  // Each directory is created (with parents) on every call.
  std::filesystem::path app_data_dir() const override;
  std::filesystem::path cache_dir() const override;
  std::filesystem::path logs_dir() const override;
  std::filesystem::path installed_version_file() const override;

 private:
  std::filesystem::path made(const std::filesystem::path& dir) const;
  std::shared_ptr<MacSystemApi> api_;
};

// macOS schedules by quality-of-service classes and has no process-wide throttling opt-out, so
// only the depth is kept.
class MacNoopPower final : public PowerHint {
 public:
  std::string adapter_name() const override { return "MacNoopPower"; }
  void acquire_high_perf() override;
  void release_high_perf() override;
  int depth() const { return depth_.load(); }

 private:
  std::atomic<int> depth_{0};
};

}  // namespace delvanook
