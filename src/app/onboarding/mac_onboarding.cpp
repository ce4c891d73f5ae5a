/*
 * Walks a macOS user through the permission questions at first start and remembers in the settings
 * that this was done. maybe_run_onboarding is the gate: it checks platform and flag, obtains the
 * dialog, hands it to run_onboarding, then sets and saves the flag.
 */
#include "app/onboarding/mac_onboarding.h"

#include "common/logging.h"
#include "core/i18n/i18n.h"
#include "platform/platform_factory.h"
#include "ports/registry.h"

namespace delvanook {

namespace {

// Falls back to the key itself when the translation lookup throws, so a missing text still yields
// a dialog.
std::string text_or_key(const char* key) {
  try {
    return t(key);
  } catch (const std::exception&) {
    return key;
  }
}

}  // namespace

void run_onboarding(NativeDialog& dialog) {
  struct Step {
    const char* title;
    const char* body;
    SettingsPanel panel;
  };
  static constexpr Step STEPS[] = {
      {"onboarding_mic_title", "onboarding_mic_body", SettingsPanel::MICROPHONE},
      {"onboarding_accessibility_title", "onboarding_accessibility_body", SettingsPanel::ACCESSIBILITY},
      {"onboarding_screen_title", "onboarding_screen_body", SettingsPanel::SCREEN_RECORDING},
  };
  auto log = get_logger("onboarding");
  try {
    for (const Step& step : STEPS) {
      if (dialog.ask_yes_no(text_or_key(step.title), text_or_key(step.body)) == true)
        dialog.open_system_settings_panel(step.panel);
    }
  } catch (const std::exception& e) {
    log->warn("onboarding: walk-through ended early: {}", e.what());
  }
}

void maybe_run_onboarding(ConfigStore& config, std::string_view platform_kind) {
  if (platform_kind != PLATFORM_MAC || config.snapshot().mac_onboarding_done) return;
  auto log = get_logger("onboarding");
  std::shared_ptr<NativeDialog> dialog;
  try {
    dialog = get_native_dialog();
  } catch (const std::exception& e) {
    log->warn("onboarding: NativeDialog unavailable: {}", e.what());
    return;
  }
  log->info("Running macOS first-run permissions onboarding");
  run_onboarding(*dialog);
  // Reached even when the walk-through ended early, because run_onboarding catches the exception
  // itself; an unavailable dialog returns before this, so the next start asks again.
  config.update([](Config& c) { c.mac_onboarding_done = true; });
  if (!config.save()) log->warn("onboarding: cannot persist done-flag: the settings file could not be written");
}

}  // namespace delvanook
