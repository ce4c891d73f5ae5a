#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/win/win_system_api.h"
#include "ports/app_paths.h"
#include "ports/autostart_manager.h"
#include "ports/console_attacher.h"
#include "ports/hardware_id_provider.h"
#include "ports/locale_provider.h"
#include "ports/native_dialog.h"
#include "ports/power_hint.h"

// The small Windows adapters, each over one system service reached through WinSystemApi.
// Every one reports failure through its result and the log and never throws.
// Thread-safety: stateless apart from WinEcoQoSPower's counter (mutex); any thread.

namespace delvanook {

inline constexpr const char* WIN_RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* WIN_RUN_VALUE = "DelvaNook";
inline constexpr const char* WIN_CRYPTOGRAPHY_KEY = "SOFTWARE\\Microsoft\\Cryptography";
inline constexpr const char* WIN_MACHINE_GUID_VALUE = "MachineGuid";
inline constexpr std::uint16_t WIN_LANG_RUSSIAN = 0x19;
inline constexpr std::uint32_t WIN_POWER_THROTTLING_EXECUTION_SPEED = 0x1;
inline constexpr std::uint32_t WIN_CREATE_NO_WINDOW = 0x08000000;

// "ms-settings:..." page of a settings panel; absent for panels Windows does not have.
std::optional<std::string> win_settings_url(SettingsPanel panel);

// The per-user Run key value "DelvaNook" holding the quoted executable path.
class WinAutostartManager final : public AutostartManager {
 public:
  explicit WinAutostartManager(std::shared_ptr<WinSystemApi> api) : api_(std::move(api)) {}
  std::string adapter_name() const override { return "WinAutostartManager"; }
  bool is_enabled() const override;
  bool enable() override;
  bool disable() override;
  // "HKCU\Software\Microsoft\Windows\CurrentVersion\Run\DelvaNook".
  std::string describe() const override;

 private:
  std::shared_ptr<WinSystemApi> api_;
};

class WinConsoleAttacher final : public ConsoleAttacher {
 public:
  explicit WinConsoleAttacher(std::shared_ptr<WinSystemApi> api) : api_(std::move(api)) {}
  std::string adapter_name() const override { return "WinConsoleAttacher"; }
  void attach_parent_console() override;

 private:
  std::shared_ptr<WinSystemApi> api_;
};

class WinNativeDialog final : public NativeDialog {
 public:
  explicit WinNativeDialog(std::shared_ptr<WinSystemApi> api) : api_(std::move(api)) {}
  std::string adapter_name() const override { return "WinNativeDialog"; }
  std::optional<bool> ask_yes_no(const std::string& title, const std::string& message) override;
  bool open_system_settings_panel(SettingsPanel panel) override;

 private:
  std::shared_ptr<WinSystemApi> api_;
};

// MachineGuid from the 64-bit view of HKLM\SOFTWARE\Microsoft\Cryptography.
class WinHardwareIdProvider final : public HardwareIdProvider {
 public:
  explicit WinHardwareIdProvider(std::shared_ptr<WinSystemApi> api) : api_(std::move(api)) {}
  std::string adapter_name() const override { return "WinHardwareIdProvider"; }
  std::optional<std::string> read_machine_seed() const override;

 private:
  std::shared_ptr<WinSystemApi> api_;
};

// "ru" when the Windows display language is Russian, else "en".
class WinLocaleProvider final : public LocaleProvider {
 public:
  explicit WinLocaleProvider(std::shared_ptr<WinSystemApi> api) : api_(std::move(api)) {}
  std::string adapter_name() const override { return "WinLocaleProvider"; }
  std::string ui_language() const override;

 private:
  std::shared_ptr<WinSystemApi> api_;
};

// One root, "DelvaNook" under %APPDATA%, for data, cache and logs.
class WinAppPaths final : public AppPaths {
 public:
  explicit WinAppPaths(std::shared_ptr<WinSystemApi> api) : api_(std::move(api)) {}
  std::string adapter_name() const override { return "WinAppPaths"; }
  std::filesystem::path app_data_dir() const override;
  std::filesystem::path cache_dir() const override { return app_data_dir(); }
  std::filesystem::path logs_dir() const override { return app_data_dir(); }
  // "current.txt" in the install root (two levels above an executable in "versions/{version}/").
  std::filesystem::path installed_version_file() const override;

 private:
  std::shared_ptr<WinSystemApi> api_;
};

// Opts the process out of execution-speed throttling (EcoQoS) while at least one holder wants
// full speed.
class WinEcoQoSPower final : public PowerHint {
 public:
  explicit WinEcoQoSPower(std::shared_ptr<WinSystemApi> api) : api_(std::move(api)) {}
  std::string adapter_name() const override { return "WinEcoQoSPower"; }
  void acquire_high_perf() override;
  void release_high_perf() override;
  int depth() const;

 private:
  std::shared_ptr<WinSystemApi> api_;
  mutable std::mutex mutex_;
  int depth_ = 0;
};

// The version a downloaded Windows package carries: "DelvaNook-{CPU|CUDA|GPU}-v{version}-windows.zip"
// (any letter case) gives {version} (letters, digits, "_", "." and "-"); any other name gives
// itself without its extension and one leading "v" or "V", or "unknown" when nothing is left.
std::string win_update_version_from_file_name(const std::string& file_name);

// The application-data root: "DelvaNook" under %APPDATA%, or AppData\Roaming under the home
// directory when the variable is unset. Not created.
std::filesystem::path win_app_data_root(const WinSystemApi& api);

}  // namespace delvanook
