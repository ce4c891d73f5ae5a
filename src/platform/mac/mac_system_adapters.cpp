/*
 * Implements the small system ports of macOS on top of command-line tools, a few system queries
 * and the user's Library folder. Autostart writes a launch agent and tells launchctl about it,
 * dialogs go through osascript, and the machine seed is cut out of ioreg's text. The adapters turn
 * failures into a false, an empty result or a default and log them, so callers mostly deal with
 * return values. The text builders at the top escape what is put into XML or AppleScript.
 */
#include "platform/mac/mac_system_adapters.h"

#include <cctype>
#include <fstream>

#include "common/logging.h"
#include "common/text.h"

namespace delvanook {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("adapters.mac"); }

// Used for the executable's path: a folder named "R&D" would otherwise make the property list
// malformed. Working in one pass keeps the ampersands it inserts from being escaped again.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

bool contains_caseless(std::string_view text, std::string_view word) {
  return text::to_lower_ascii(text).find(text::to_lower_ascii(word)) != std::string::npos;
}

}  // namespace

std::string mac_settings_url(SettingsPanel panel) {
  switch (panel) {
    case SettingsPanel::MICROPHONE: return std::string(MAC_PRIVACY_URL_PREFIX) + "Privacy_Microphone";
    case SettingsPanel::ACCESSIBILITY: return std::string(MAC_PRIVACY_URL_PREFIX) + "Privacy_Accessibility";
    case SettingsPanel::SCREEN_RECORDING: return std::string(MAC_PRIVACY_URL_PREFIX) + "Privacy_ScreenCapture";
    case SettingsPanel::AUTOSTART: return "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
  }
  // Reached only for a panel value without a case above.
  return "";
}

// Without this a quote in the text would end the literal and the rest would be read as script.
// Each input character is handled once, so the backslash put before a quote is not doubled.
std::string applescript_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The path is a single array element, so spaces in it need no quoting. RunAtLoad makes launchd
// start the program as soon as the agent is loaded, which includes each login.
std::string mac_launch_agent_plist(const fs::path& executable) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n"
             "<dict>\n"
             "\t<key>Label</key>\n"
             "\t<string>") +
         MAC_LAUNCH_AGENT_LABEL +
         "</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" +
         xml_escaped(executable.string()) +
         "</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "\t<key>ProcessType</key>\n"
         "\t<string>Interactive</string>\n"
         "</dict>\n"
         "</plist>\n";
}

// --- autostart ---------------------------------------------------------------------------------

fs::path MacAutostartManager::plist_path() const {
  // The file is named after the same label that the plist carries inside.
  return api_->home_dir() / "Library" / "LaunchAgents" / (std::string(MAC_LAUNCH_AGENT_LABEL) + ".plist");
}

// launchctl's name for the user's graphical session: user id 501 gives "gui/501".
std::string MacAutostartManager::domain() const { return "gui/" + std::to_string(api_->user_id()); }

// Looks only at the file, not at what launchd has loaded; a failed query counts as disabled.
bool MacAutostartManager::is_enabled() const {
  std::error_code ec;
  return fs::exists(plist_path(), ec);
}

bool MacAutostartManager::enable() {
  try {
    const fs::path plist = plist_path();
    fs::create_directories(plist.parent_path());
    {
      // The inner scope closes the stream, so the buffered text is written out before launchctl
      // reads the file. Truncating replaces an older plist, which also renews the executable path.
      std::ofstream out(plist, std::ios::binary | std::ios::trunc);
      out << mac_launch_agent_plist(api_->executable_path());
      if (!out) throw std::runtime_error("cannot write " + plist.string());
    }
    const ProcessOutput boot = api_->run({"launchctl", "bootstrap", domain(), plist.string()}, 10s);
    // An agent that is already loaded counts as success. An absent exit code also differs from 0
    // and leads to the load command, whose own exit code is not examined.
    if (boot.exit_code != 0 && !contains_caseless(boot.err, "already")) {
      log()->info("MacAutostartManager: launchctl bootstrap failed ({}); trying launchctl load",
                  text::trim(boot.err));
      api_->run({"launchctl", "load", plist.string()}, 10s);
    }
    log()->info("MacAutostartManager: enabled -> {}", plist.string());
    return true;
  } catch (const std::exception& e) {
    log()->warn("MacAutostartManager: enable failed: {}", e.what());
    return false;
  }
}

bool MacAutostartManager::disable() {
  try {
    const fs::path plist = plist_path();
    // Without a plist there is nothing to unload, and disabling still succeeds.
    if (fs::exists(plist)) {
      const ProcessOutput out = api_->run({"launchctl", "bootout", domain(), plist.string()}, 10s);
      if (out.exit_code != 0) api_->run({"launchctl", "unload", plist.string()}, 10s);
      // Removed last, because both launchctl commands take the file's path.
      fs::remove(plist);
    }
    log()->info("MacAutostartManager: disabled");
    return true;
  } catch (const std::exception& e) {
    log()->warn("MacAutostartManager: disable failed: {}", e.what());
    return false;
  }
}

// --- dialogs and settings panels ---------------------------------------------------------------

std::optional<bool> MacNativeDialog::ask_yes_no(const std::string& title, const std::string& message) {
  // Naming a cancel button makes osascript exit with an error when it is pressed, so Cancel ends
  // as no answer and stays distinct from No.
  const std::string script = "display dialog \"" + applescript_quoted(message) + "\" with title \"" +
                             applescript_quoted(title) +
                             "\" buttons {\"Cancel\", \"No\", \"Yes\"} default button \"Yes\" cancel button \"Cancel\"";
  try {
    // Blocks the calling thread until the user answers, for up to 3 minutes.
    const ProcessOutput out = api_->run({"/usr/bin/osascript", "-e", script}, 180s);
    if (out.timed_out) {
      log()->warn("MacNativeDialog.ask_yes_no: osascript timed out (3 min)");
      return std::nullopt;
    }
    if (out.exit_code != 0) {
      log()->info("MacNativeDialog.ask_yes_no: no answer (osascript exit {})", out.exit_code.value_or(-1));
      return std::nullopt;
    }
    // osascript prints the pressed button, as in "button returned:Yes".
    if (out.out.find("Yes") != std::string::npos) return true;
    if (out.out.find("No") != std::string::npos) return false;
    return std::nullopt;
  } catch (const std::exception& e) {
    log()->warn("MacNativeDialog.ask_yes_no failed: {}", e.what());
    return std::nullopt;
  }
}

bool MacNativeDialog::open_system_settings_panel(SettingsPanel panel) {
  const std::string url = mac_settings_url(panel);
  // True means that the open command was started, not that the panel appeared.
  if (!api_->launch({"open", url}, false)) {
    log()->warn("MacNativeDialog: open '{}' failed: could not start open", url);
    return false;
  }
  return true;
}

// --- hardware id, locale, paths, power ---------------------------------------------------------

std::optional<std::string> parse_platform_uuid(std::string_view ioreg_output) {
  constexpr std::string_view key = "\"IOPlatformUUID\"";
  // A key not followed by an equals sign and a well-formed quoted value is passed over, and the
  // search resumes one character further on.
  for (std::size_t at = ioreg_output.find(key); at != std::string_view::npos; at = ioreg_output.find(key, at + 1)) {
    std::size_t i = at + key.size();
    auto skip_blanks = [&] {
      while (i < ioreg_output.size() && (ioreg_output[i] == ' ' || ioreg_output[i] == '\t')) ++i;
    };
    skip_blanks();
    if (i >= ioreg_output.size() || ioreg_output[i] != '=') continue;
    ++i;
    skip_blanks();
    if (i >= ioreg_output.size() || ioreg_output[i] != '"') continue;
    // Steps over the opening quote, so the value is returned without quotes.
    const std::size_t start = ++i;
    while (i < ioreg_output.size() && (std::isxdigit(static_cast<unsigned char>(ioreg_output[i])) || ioreg_output[i] == '-')) ++i;
    const std::size_t length = i - start;
    // The closing quote is required, so a value cut off in the output is rejected. A usual UUID
    // has 32 hex digits and 4 hyphens, 36 characters; one without hyphens still fits the range.
    if (i < ioreg_output.size() && ioreg_output[i] == '"' && length >= 32 && length <= 40)
      return std::string(ioreg_output.substr(start, length));
  }
  return std::nullopt;
}

std::optional<std::string> MacHardwareIdProvider::read_machine_seed() const {
  try {
    const ProcessOutput out = api_->run({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}, 2s);
    // Also true when there is no exit code, which is logged as -1.
    if (out.exit_code != 0) {
      log()->debug("MacHardwareIdProvider: ioreg failed (exit {})", out.exit_code.value_or(-1));
      return std::nullopt;
    }
    auto uuid = parse_platform_uuid(out.out);
    if (!uuid) log()->debug("MacHardwareIdProvider: no IOPlatformUUID in ioreg output");
    return uuid;
  } catch (const std::exception& e) {
    log()->debug("MacHardwareIdProvider: {}", e.what());
    return std::nullopt;
  }
}

std::string MacLocaleProvider::ui_language() const {
  try {
    const auto preferred = api_->preferred_languages();
    // Only the first preferred language is considered, and it is returned unchanged. If it is
    // empty the process locale is asked, and "en" is the answer when both are empty or a query
    // throws.
    if (!preferred.empty() && !preferred.front().empty()) return preferred.front();
    const std::string process = api_->process_locale_language();
    if (!process.empty()) return process;
  } catch (const std::exception& e) {
    log()->debug("MacLocaleProvider: {}", e.what());
  }
  return "en";
}

// The path is returned even when the folder could not be created, so callers must expect that
// using it may fail. An existing folder is no error.
fs::path MacAppPaths::made(const fs::path& dir) const {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) log()->warn("MacAppPaths: cannot create {}: {}", dir.string(), ec.message());
  return dir;
}

fs::path MacAppPaths::app_data_dir() const {
  return made(api_->home_dir() / "Library" / "Application Support" / "DelvaNook");
}
fs::path MacAppPaths::cache_dir() const { return made(api_->home_dir() / "Library" / "Caches" / "DelvaNook"); }
fs::path MacAppPaths::logs_dir() const { return made(api_->home_dir() / "Library" / "Logs" / "DelvaNook"); }
// Asking for this path also creates the data folder, but not the file.
fs::path MacAppPaths::installed_version_file() const { return app_data_dir() / "installed_version.txt"; }

void MacNoopPower::acquire_high_perf() {
  // fetch_add returns the earlier depth, so only the outermost of nested acquires is logged.
  if (depth_.fetch_add(1) == 0) log()->debug("MacNoopPower: acquire (no-op on macOS)");
}

void MacNoopPower::release_high_perf() {
  int current = depth_.load();
  // Lowers the depth only while it is positive, since a negative depth would hide the next
  // outermost acquire. A failed exchange reloads `current`; a successful one leaves the old value
  // there. From depth 1 it stores 0 with `current` still 1 and nothing is logged, while from depth
  // 0 the loop is skipped and the unmatched release is logged.
  while (current > 0 && !depth_.compare_exchange_weak(current, current - 1)) {
  }
  if (current <= 0) log()->debug("MacNoopPower: release without matching acquire");
}

}  // namespace delvanook
