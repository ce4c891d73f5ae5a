#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "platform/paste/clipboard_restorer.h"
#include "platform/win/win_input_api.h"
#include "ports/text_inserter.h"

namespace delvanook {

// Pastes through the clipboard and a synthesised Ctrl+V, then puts the previous clipboard
// text back (see ClipboardRestorer for when it does).
// Thread-safety: every member may be called from any thread; insert and type_text run one
// at a time.
class WinTextInserter final : public TextInserter {
 public:
  // `clock` paces the key events; `runner` (null: a timer thread) runs the restore.
  explicit WinTextInserter(std::shared_ptr<WinInputApi> api, bool restore_clipboard = true,
                           Clock& clock = system_clock(),
                           std::unique_ptr<DeferredRunner> runner = nullptr);

  std::string adapter_name() const override { return "WinTextInserter"; }
  bool insert(const std::string& text) override;
  // auto_paste true, needs_permission false, "Ctrl+V".
  InserterCaps capabilities() const override;
  // NOT_APPLICABLE; nothing to grant on Windows.
  PermissionStatus request_permission() override { return PermissionStatus::NOT_APPLICABLE; }
  bool restore_clipboard() const override { return restore_clipboard_; }
  void set_restore_clipboard(bool restore) override { restore_clipboard_ = restore; }

  // Types `text` character by character without the clipboard, sleeping `delay` seconds
  // after each character when positive. False for empty text or a failure.
  bool type_text(const std::string& text, double delay = 0.01);

 private:
  std::shared_ptr<WinInputApi> api_;
  Clock& clock_;
  std::atomic<bool> restore_clipboard_;
  std::mutex mutex_;  // serialises insert and type_text
  ClipboardRestorer restorer_;
};

}  // namespace delvanook
