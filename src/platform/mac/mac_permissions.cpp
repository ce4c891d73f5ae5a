/*
 * Prepares the process for keyboard handling and asks the user for the permissions it lacks. The
 * pass checks microphone, input monitoring and accessibility in turn, opens a settings panel for
 * what is refused, and collects the names for a single banner at the end. Failed checks are
 * logged, and later checks still run.
 */
#include "platform/mac/mac_permissions.h"

#include "common/logging.h"
#include "common/text.h"
#include "platform/mac/mac_system_adapters.h"

namespace delvanook {

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("adapters.mac"); }

void open_privacy_panel(MacSystemApi& api, const char* name) {
  const std::string url = std::string(MAC_PRIVACY_URL_PREFIX) + name;
  if (!api.launch({"open", url}, false)) log()->warn("adapters.mac: could not open {}", url);
}

// A banner text: quotes made single, line breaks made spaces, at most `limit` characters.
std::string banner_text(std::string text, std::size_t limit) {
  // A double quote would end the AppleScript literal that the text is placed in. Each replacement
  // is one character for one, and the cut counts code points, so no UTF-8 sequence is split.
  for (char& c : text) {
    if (c == '"') c = '\'';
    else if (c == '\n' || c == '\r') c = ' ';
  }
  return text::truncate_codepoints(text, limit);
}

}  // namespace

void prime_mac_keyboard_layout(MacSystemApi& api) {
  try {
    if (api.prime_keyboard_layout()) {
      log()->info("adapters.mac: keyboard layout services primed on the main thread");
      return;
    }
    log()->warn("adapters.mac: keyboard layout priming failed; the keyboard listener may crash");
  } catch (const std::exception& e) {
    log()->warn("adapters.mac: keyboard layout priming failed ({}); the keyboard listener may crash", e.what());
  }
}

std::vector<std::string> run_mac_permission_pass(MacSystemApi& api) {
  std::vector<std::string> missing;
  try {
    switch (api.microphone_authorization()) {
      case MacMicAuthorization::AUTHORIZED:
        log()->info("adapters.mac: Microphone OK");
        break;
      case MacMicAuthorization::NOT_DETERMINED:
        log()->info("adapters.mac: Microphone not determined yet; requesting access");
        // The answer comes through the callback, so Microphone is not added to the missing names
        // here and a refusal opens the panel from there. The callback holds `api` by reference:
        // the object must outlive the request.
        api.request_microphone_access([&api](bool granted) {
          log()->info("adapters.mac: Microphone access {}", granted ? "granted" : "refused");
          if (!granted) open_privacy_panel(api, "Privacy_Microphone");
        });
        break;
      case MacMicAuthorization::DENIED:
      case MacMicAuthorization::RESTRICTED:
        log()->warn("adapters.mac: Microphone access denied; opening its privacy settings");
        open_privacy_panel(api, "Privacy_Microphone");
        missing.emplace_back("Microphone");
        break;
    }
  } catch (const std::exception& e) {
    log()->warn("adapters.mac: microphone permission check failed: {}", e.what());
  }
  try {
    if (!api.preflight_listen_event_access()) {
      log()->warn("adapters.mac: Input Monitoring not granted; requesting it");
      api.request_listen_event_access();
      open_privacy_panel(api, "Privacy_ListenEvent");
      missing.emplace_back("Input Monitoring");
    }
  } catch (const std::exception& e) {
    log()->warn("adapters.mac: input monitoring check failed: {}", e.what());
  }
  // Starts as false, so an accessibility check that throws counts as missing. The two checks above
  // differ: when their query throws, the failure is only logged and no name is added.
  bool trusted = false;
  try {
    trusted = api.accessibility_trusted_with_prompt();
  } catch (const std::exception& e) {
    log()->warn("adapters.mac: accessibility check failed: {}", e.what());
  }
  if (!trusted) {
    open_privacy_panel(api, "Privacy_Accessibility");
    missing.emplace_back("Accessibility");
  }
  // One banner after all checks, so several missing permissions do not produce several
  // notifications.
  if (!missing.empty()) {
    try {
      if (!api.launch({"/usr/bin/osascript", "-e", mac_permission_banner_script(missing)}, false))
        log()->warn("adapters.mac: permission banner could not be shown");
    } catch (const std::exception& e) {
      log()->warn("adapters.mac: permission banner failed: {}", e.what());
    }
  }
  return missing;
}

// With Microphone and Accessibility missing, the body starts "Please enable: Microphone,
// Accessibility in the opened System Settings". Title and body are cleaned before they are put
// between the script's quotes, which must themselves stay intact.
std::string mac_permission_banner_script(const std::vector<std::string>& missing) {
  const std::string title = banner_text("DelvaNook needs permissions", 120);
  const std::string body = banner_text("Please enable: " + text::join(missing, ", ") +
                                           " in the opened System Settings, then quit and reopen DelvaNook.",
                                       240);
  return "display notification \"" + body + "\" with title \"" + title + "\"";
}

}  // namespace delvanook
