/*
 * Text reaches the focused program by way of the pasteboard: insert saves what is there, writes
 * the new text, posts Command+V and then schedules the restore. One mutex covers that whole
 * sequence. request_permission stands apart from it and shares only the object, using an atomic
 * flag to let a single caller reach the settings dialog.
 */
#include "platform/mac/mac_text_inserter.h"

#include <exception>

#include "common/logging.h"
#include "common/text.h"
#include "ports/registry.h"

namespace delvanook {

MacTextInserter::MacTextInserter(std::shared_ptr<MacInputApi> api, bool restore_clipboard,
                                 DialogProvider dialogs, Clock& clock,
                                 std::unique_ptr<DeferredRunner> runner)
    : api_(std::move(api)),
      dialogs_(dialogs ? std::move(dialogs) : DialogProvider([] { return get_native_dialog(); })),
      clock_(clock),
      restore_clipboard_(restore_clipboard),
      restorer_(*api_, std::move(runner)) {}

InserterCaps MacTextInserter::capabilities() const {
  return InserterCaps{.auto_paste = true, .needs_permission = true, .paste_modifier_label = "⌘+V"};
}

bool MacTextInserter::insert(const std::string& text) {
  if (text.empty()) return false;
  std::lock_guard lock(mutex_);
  auto log = get_logger("inserter");
  log->info("MacTextInserter: inserting {} chars", text::codepoint_length(text));
  try {
    // Must come before the write, otherwise the snapshot would hold the new text instead of the
    // user's.
    const auto snapshot = restorer_.begin_paste(restore_clipboard_);
    api_->write_clipboard_text(text);
    // Lets the hotkey's modifiers come up before the shortcut is posted.
    clock_.sleep(0.1);
    try {
      api_->post_key_event(MAC_KEY_CODE_V, true, MAC_COMMAND_FLAG);
      clock_.sleep(0.01);
      api_->post_key_event(MAC_KEY_CODE_V, false, MAC_COMMAND_FLAG);
    } catch (const std::exception&) {
      log->warn(
          "MacTextInserter: CGEventPost failed (Accessibility permission missing?). Text is in "
          "pasteboard — user must paste manually.");
      // Still a success, since the text is on the pasteboard; returning here skips the restore,
      // which would take it away before a manual paste.
      return true;
    }
    // The flag is read again, so turning restoring off during the sleeps cancels it for this paste
    // too.
    if (restore_clipboard_ && snapshot) restorer_.schedule(*snapshot, text);
    return true;
  } catch (const std::exception& e) {
    log->error("MacTextInserter: insert failed: {}", e.what());
    return false;
  }
}

PermissionStatus MacTextInserter::request_permission() {
  // exchange lets exactly one of several concurrent callers go on to the dialog.
  if (permission_requested_.exchange(true)) return PermissionStatus::PROMPT_OPENED;
  try {
    auto dialog = dialogs_();
    if (dialog && dialog->open_system_settings_panel(SettingsPanel::ACCESSIBILITY)) {
      return PermissionStatus::PROMPT_OPENED;
    }
    return PermissionStatus::DENIED;
  } catch (const std::exception& e) {
    get_logger("inserter")->warn("MacTextInserter: opening the Accessibility settings failed: {}",
                                    e.what());
    return PermissionStatus::DENIED;
  }
}

}  // namespace delvanook
