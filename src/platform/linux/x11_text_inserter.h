#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "platform/linux/x11_input_api.h"
#include "platform/paste/clipboard_restorer.h"
#include "ports/text_inserter.h"

namespace delvanook {

// Whether a window of this WM_CLASS is a terminal emulator, which pastes on Ctrl+Shift+V
// (Ctrl+V sends a control character there). Either name matching the table, ignoring case,
// is enough.
bool is_terminal_window(const X11WindowClass& window);

// Pastes on an X11 desktop: the text goes on the CLIPBOARD selection, the hotkey's keys are
// given time to come up, Ctrl+V (Ctrl+Shift+V in a terminal) is sent to the focused window,
// and the previous clipboard text is put back (see ClipboardRestorer for when it is).
// Thread-safety: every member may be called from any thread; insert calls run one at a time.
class X11TextInserter final : public TextInserter {
 public:
  // `clock` paces the key events; `runner` (null: a timer thread) runs the restore.
  explicit X11TextInserter(std::shared_ptr<X11InputApi> api, bool restore_clipboard = true,
                           Clock& clock = system_clock(), std::unique_ptr<DeferredRunner> runner = nullptr);

  std::string adapter_name() const override { return "X11TextInserter"; }
  bool insert(const std::string& text) override;
  // auto_paste true, needs_permission false, "Ctrl+V".
  InserterCaps capabilities() const override;
  // NOT_APPLICABLE: XTest needs no grant.
  PermissionStatus request_permission() override { return PermissionStatus::NOT_APPLICABLE; }
  bool restore_clipboard() const override { return restore_clipboard_; }
  void set_restore_clipboard(bool restore) override { restore_clipboard_ = restore; }

 private:
  void release_modifiers();

  std::shared_ptr<X11InputApi> api_;
  Clock& clock_;
  std::atomic<bool> restore_clipboard_;
  std::mutex mutex_;  // serialises insert
  ClipboardRestorer restorer_;
};

}  // namespace delvanook
