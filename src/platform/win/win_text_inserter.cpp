/*
 * Puts text into the application that has the keyboard focus, either by pasting it through the
 * clipboard or by sending it character by character. Both ways hold the same mutex for their whole
 * run, so two insertions cannot mix their keys or clipboard contents. Exceptions are logged and
 * become false. True means that the events were sent, not that the application took the text.
 */
#include "platform/win/win_text_inserter.h"

#include <exception>

#include "common/logging.h"
#include "common/text.h"

namespace delvanook {

// The class must declare api_ before restorer_: members are initialised in declaration order, and
// restorer_'s initialiser dereferences api_.
WinTextInserter::WinTextInserter(std::shared_ptr<WinInputApi> api, bool restore_clipboard,
                                 Clock& clock, std::unique_ptr<DeferredRunner> runner)
    : api_(std::move(api)),
      clock_(clock),
      restore_clipboard_(restore_clipboard),
      restorer_(*api_, std::move(runner)) {}

InserterCaps WinTextInserter::capabilities() const {
  return InserterCaps{.auto_paste = true, .needs_permission = false, .paste_modifier_label = "Ctrl+V"};
}

bool WinTextInserter::insert(const std::string& text) {
  if (text.empty()) return false;
  std::lock_guard lock(mutex_);
  auto log = get_logger("inserter");
  log->info("WinTextInserter: inserting {} chars", text::codepoint_length(text));
  try {
    // Has to come before the clipboard is overwritten, since the earlier contents are gone after
    // that.
    const auto snapshot = restorer_.begin_paste(restore_clipboard_);
    api_->write_clipboard_text(text);
    // Gives the hotkey's keys time to come up, so Ctrl+V does not arrive with Shift held.
    clock_.sleep(0.1);
    // Some keyboard drivers track the two Shift keys apart, so release all three codes.
    api_->send_key_event(VK_SHIFT_KEY, KEYEVENTF_KEYUP_FLAG);
    api_->send_key_event(VK_LSHIFT_KEY, KEYEVENTF_KEYUP_FLAG);
    api_->send_key_event(VK_RSHIFT_KEY, KEYEVENTF_KEYUP_FLAG);
    clock_.sleep(0.05);
    // Some applications ignore key events that arrive back to back.
    api_->send_key_event(VK_CONTROL_KEY, 0);
    clock_.sleep(0.01);
    api_->send_key_event(VK_V_KEY, 0);
    clock_.sleep(0.01);
    api_->send_key_event(VK_V_KEY, KEYEVENTF_KEYUP_FLAG);
    clock_.sleep(0.01);
    api_->send_key_event(VK_CONTROL_KEY, KEYEVENTF_KEYUP_FLAG);
    log->info("WinTextInserter: Ctrl+V sent via Windows API");
    if (restore_clipboard_ && snapshot) restorer_.schedule(*snapshot, text);
    return true;
  } catch (const std::exception& e) {
    log->error("WinTextInserter: insert failed: {}", e.what());
    return false;
  }
}

bool WinTextInserter::type_text(const std::string& text, double delay) {
  if (text.empty()) return false;
  std::lock_guard lock(mutex_);
  try {
    // Goes by code points, not bytes, so a multi-byte character is sent whole.
    for (const char32_t ch : text::decode(text)) {
      api_->send_unicode_char(ch);
      if (delay > 0) clock_.sleep(delay);
    }
    return true;
  } catch (const std::exception& e) {
    get_logger("inserter")->error("WinTextInserter.type_text failed: {}", e.what());
    return false;
  }
}

}  // namespace delvanook
