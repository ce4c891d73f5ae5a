/*
 * Turns requests about autostart, the console, dialogs, the machine id, the UI language, folders
 * and power into calls on a shared WinSystemApi, and turns what comes back into a bool, an
 * optional or a fallback value. Where the reason for a failure is kept, it goes to the log and not
 * to the caller. The adapters do not depend on each other. The power adapter alone needs an order
 * of calls: its acquires and releases must pair up, because a counter under a mutex decides when
 * Windows is told.
 */
#include "platform/win/win_system_adapters.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>

#include "common/logging.h"
#include "common/text.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("adapters.win"); }

// The quotes keep a path with spaces together as one program name when Windows runs the command.
std::string quoted(const fs::path& path) { return "\"" + utf8_of(path) + "\""; }

}  // namespace

std::optional<std::string> win_settings_url(SettingsPanel panel) {
  switch (panel) {
    case SettingsPanel::MICROPHONE: return "ms-settings:privacy-microphone";
    case SettingsPanel::AUTOSTART: return "ms-settings:startupapps";
    case SettingsPanel::ACCESSIBILITY:
    case SettingsPanel::SCREEN_RECORDING: break;
  }
  return std::nullopt;
}

fs::path win_app_data_root(const WinSystemApi& api) {
  // An APPDATA that is set but empty counts as unset; otherwise the root would be the relative
  // path "DelvaNook".
  if (const auto appdata = api.environment("APPDATA"); appdata && !appdata->empty())
    return path_from_utf8(*appdata) / "DelvaNook";
  return api.home_dir() / "AppData" / "Roaming" / "DelvaNook";
}

std::string win_update_version_from_file_name(const std::string& file_name) {
  const std::string lower = text::to_lower_ascii(file_name);
  constexpr std::string_view suffix = "-windows.zip";
  for (const std::string_view variant : {"delvanook-cpu-v", "delvanook-cuda-v", "delvanook-gpu-v"}) {
    // The length test comes first: it guarantees at least one version character and keeps the size
    // subtractions below from wrapping around.
    if (lower.size() <= variant.size() + suffix.size() || lower.rfind(variant, 0) != 0 ||
        lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    // ASCII lowering keeps the length, so offsets from the lowered copy fit file_name and the
    // version keeps its letter case. "DelvaNook-CPU-v1.2.3-windows.zip" (32 bytes) gives
    // substr(15, 32 - 15 - 12), which is "1.2.3".
    const std::string version = file_name.substr(variant.size(), file_name.size() - variant.size() - suffix.size());
    const bool word = std::all_of(version.begin(), version.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u >= 0x80 || std::isalnum(u) || c == '_' || c == '.' || c == '-';
    });
    if (word) return version;
  }
  // For other names, "v2.0.zip" has the stem "v2.0" and gives "2.0", while "v.zip" leaves nothing
  // and gives "unknown".
  std::string stem = utf8_of(path_from_utf8(file_name).stem());
  if (!stem.empty() && (stem.front() == 'v' || stem.front() == 'V')) stem.erase(0, 1);
  return stem.empty() ? "unknown" : stem;
}

// ---- autostart

bool WinAutostartManager::is_enabled() const {
  // The data is read but not compared: a readable string value counts as enabled even if it names
  // another executable.
  std::string data;
  return api_->reg_get_string(RegistryRoot::CURRENT_USER, WIN_RUN_KEY, WIN_RUN_VALUE, false, data).ok();
}

bool WinAutostartManager::enable() {
  const std::string data = quoted(api_->executable_path());
  const WinStatus status = api_->reg_set_string(RegistryRoot::CURRENT_USER, WIN_RUN_KEY, WIN_RUN_VALUE, data);
  if (!status.ok()) {
    log()->error("WinAutostartManager: enable failed: {}", status.text());
    return false;
  }
  log()->info("WinAutostartManager: enabled → {}", data);
  return true;
}

bool WinAutostartManager::disable() {
  const WinStatus status = api_->reg_delete_value(RegistryRoot::CURRENT_USER, WIN_RUN_KEY, WIN_RUN_VALUE);
  if (status.ok()) {
    log()->info("WinAutostartManager: disabled");
    return true;
  }
  // A value that is already absent is what disabling wants; a key that cannot be opened, or a
  // value that cannot be deleted, is not.
  if (status.not_found() && !status.at_open) return true;
  log()->error("WinAutostartManager: disable failed: {}", status.text());
  return false;
}

std::string WinAutostartManager::describe() const {
  return std::string("HKCU\\") + WIN_RUN_KEY + "\\" + WIN_RUN_VALUE;
}

// ---- console

void WinConsoleAttacher::attach_parent_console() {
  try {
    // Output that already leads somewhere, such as a file, is kept; reopening the streams would
    // cut it off.
    if (api_->has_stdout()) return;
    const WinStatus status = api_->attach_parent_console();
    if (!status.ok()) {
      log()->debug("ConsoleAttacher: AttachConsole failed: {}", status.text());
      return;
    }
    api_->reopen_std_streams_on_console();
  } catch (const std::exception& e) {
    log()->debug("ConsoleAttacher: AttachConsole failed: {}", e.what());
  }
}

// ---- dialogs

std::optional<bool> WinNativeDialog::ask_yes_no(const std::string& title, const std::string& message) {
  WinStatus error;
  const int answer = api_->message_box(message, title, WIN_MB_YESNO | WIN_MB_ICONQUESTION | WIN_MB_DEFBUTTON1, error);
  if (answer == WIN_IDYES) return true;
  if (answer == WIN_IDNO) return false;
  if (answer == 0) log()->warn("WinNativeDialog.ask_yes_no failed: {}", error.text());
  return std::nullopt;
}

bool WinNativeDialog::open_system_settings_panel(SettingsPanel panel) {
  const auto url = win_settings_url(panel);
  if (!url) {
    log()->warn("WinNativeDialog: no Windows analog for '{}'", to_text(panel));
    return false;
  }
  const WinStatus opened = api_->shell_open(*url);
  if (opened.ok()) return true;
  log()->warn("WinNativeDialog: could not open '{}': {}; falling back to subprocess", *url, opened.text());
  // The start command takes a first quoted argument as a window title, so the empty one fills that
  // place and the URL is read as the target. Success means that cmd was started, not that the page
  // opened.
  const WinStatus started = api_->run_hidden({"cmd", "/c", "start", "", *url});
  if (started.ok()) return true;
  log()->warn("WinNativeDialog: fallback also failed: {}", started.text());
  return false;
}

// ---- machine id

std::optional<std::string> WinHardwareIdProvider::read_machine_seed() const {
  std::string value;
  const WinStatus status =
      api_->reg_get_string(RegistryRoot::LOCAL_MACHINE, WIN_CRYPTOGRAPHY_KEY, WIN_MACHINE_GUID_VALUE, true, value);
  if (!status.ok()) {
    log()->debug("WinHardwareIdProvider: MachineGuid unreadable: {}", status.text());
    return std::nullopt;
  }
  if (value.empty()) return std::nullopt;
  return value;
}

// ---- UI language

std::string WinLocaleProvider::ui_language() const {
  // The low 10 bits of a language id are the primary language, the rest the regional variant:
  // 0x0419 & 0x3FF = 0x19, Russian. The locale name is consulted only when there is no id.
  if (const auto langid = api_->user_default_ui_language())
    return (*langid & 0x3FF) == WIN_LANG_RUSSIAN ? "ru" : "en";
  const std::string name = text::to_lower_ascii(api_->process_locale_name());
  return name.rfind("ru", 0) == 0 || name.rfind("russian", 0) == 0 ? "ru" : "en";
}

// ---- directories

fs::path WinAppPaths::app_data_dir() const {
  const fs::path root = win_app_data_root(*api_);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) log()->warn("WinAppPaths: cannot create {}: {}", utf8_of(root), ec.message());
  return root;
}

fs::path WinAppPaths::installed_version_file() const {
  // The updater's layout: {root}/versions/{version}/DelvaNook-real.exe, else the executable's folder.
  const fs::path dir = api_->executable_path().parent_path();
  const std::string name = dir.filename().string();
  // For root/versions/1.4.0/app.exe the result is root/current.txt. The folder name must start
  // with a digit, so root/versions/beta/app.exe gives root/versions/beta/current.txt.
  const bool versioned = dir.parent_path().filename() == "versions" && !name.empty() &&
                         name.front() >= '0' && name.front() <= '9';
  return (versioned ? dir.parent_path().parent_path() : dir) / "current.txt";
}

// ---- power

void WinEcoQoSPower::acquire_high_perf() {
  std::lock_guard lock(mutex_);
  // The holder stays counted even if the call below fails, so it still owes a release, and the
  // call is not tried again until the depth has returned to 0.
  if (++depth_ != 1) return;
  // The control bit set with the state bit clear means that the process decides, and decides
  // against throttling.
  const WinStatus status = api_->set_power_throttling(WIN_POWER_THROTTLING_EXECUTION_SPEED, 0);
  if (status.ok()) log()->info("PowerHint: execution-speed throttling disabled");
  else if (status.code != WIN_ERROR_PROC_NOT_FOUND)
    log()->debug("PowerHint: SetProcessInformation failed (err={})", status.code);
}

void WinEcoQoSPower::release_high_perf() {
  std::lock_guard lock(mutex_);
  // A counter below 0 would make the next acquire reach 0 instead of 1 and skip its system call.
  if (depth_ == 0) {
    log()->debug("PowerHint: release_high_perf without matching acquire (ignored)");
    return;
  }
  if (--depth_ != 0) return;
  const WinStatus status = api_->set_power_throttling(0, 0);
  if (status.ok()) log()->debug("PowerHint: returned to OS-default throttling");
  else if (status.code != WIN_ERROR_PROC_NOT_FOUND)
    log()->debug("PowerHint: SetProcessInformation failed (err={})", status.code);
}

int WinEcoQoSPower::depth() const {
  std::lock_guard lock(mutex_);
  return depth_;
}

}  // namespace delvanook
