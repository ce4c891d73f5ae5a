#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "platform/mac/mac_input_api.h"
#include "platform/paste/clipboard_restorer.h"
#include "ports/native_dialog.h"
#include "ports/text_inserter.h"

namespace delvanook {

// Pastes through the general pasteboard and a posted Command+V, then puts the previous
// pasteboard text back (see ClipboardRestorer for when it does). Posting needs the
// Accessibility permission; without it the text stays on the pasteboard for a manual paste.
// Thread-safety: every member may be called from any thread; inserts run one at a time.
class MacTextInserter final : public TextInserter {
 public:
  using DialogProvider = std::function<std::shared_ptr<NativeDialog>()>;

  // `dialogs` (null: the registry's NativeDialog) opens the settings panel; `clock` paces the
  // events; `runner` (null: a timer thread) runs the restore.
  explicit MacTextInserter(std::shared_ptr<MacInputApi> api, bool restore_clipboard = true,
                           DialogProvider dialogs = nullptr, Clock& clock = system_clock(),
                           std::unique_ptr<DeferredRunner> runner = nullptr);

  std::string adapter_name() const override { return "MacTextInserter"; }
  bool insert(const std::string& text) override;
  // auto_paste true, needs_permission true, "⌘+V".
  InserterCaps capabilities() const override;
  // Opens the Accessibility panel the first time (PROMPT_OPENED, or DENIED when it could not
  // be opened); later calls return PROMPT_OPENED without opening it again.
  PermissionStatus request_permission() override;
  bool restore_clipboard() const override { return restore_clipboard_; }
  void set_restore_clipboard(bool restore) override { restore_clipboard_ = restore; }
  bool permission_requested() const { return permission_requested_; }

 private:
  std::shared_ptr<MacInputApi> api_;
  DialogProvider dialogs_;
  Clock& clock_;
  std::atomic<bool> restore_clipboard_;
  std::atomic<bool> permission_requested_{false};
  std::mutex mutex_;  // serialises insert
  ClipboardRestorer restorer_;
};

}  // namespace delvanook
