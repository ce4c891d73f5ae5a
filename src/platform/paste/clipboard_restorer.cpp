/*
 * Brackets a paste with a snapshot and a delayed write-back. begin_paste stops the earlier
 * restore, takes over its record and reads the clipboard; schedule stores the new snapshot with
 * the pasted text and arms the runner, whose task is _restore. Both begin_paste and _restore empty
 * pending_ by swapping under mutex_, so a record is used once, and the clipboard is called with
 * that mutex released.
 */
#include "platform/paste/clipboard_restorer.h"

#include <exception>

#include "common/logging.h"

namespace delvanook {

ClipboardRestorer::ClipboardRestorer(ClipboardAccess& clipboard,
                                     std::unique_ptr<DeferredRunner> runner, double delay_sec)
    : clipboard_(clipboard),
      delay_sec_(delay_sec),
      runner_(runner ? std::move(runner) : std::make_unique<TimerDeferredRunner>()) {}

ClipboardRestorer::~ClipboardRestorer() { runner_->cancel(); }

std::optional<ClipboardContent> ClipboardRestorer::begin_paste(bool restore) {
  runner_->cancel();  // a restore already running finishes first
  std::optional<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    pending.swap(pending_);
  }
  if (!restore) return std::nullopt;
  ClipboardContent current;
  try {
    current = clipboard_.read_clipboard();
  } catch (const std::exception& e) {
    get_logger("inserter")->debug("Clipboard snapshot failed: {}", e.what());
    return std::nullopt;
  }
  // Example: the user had "a" and the first paste wrote "b". Reading "b" here shows the restore
  // has not happened, so "a" is passed on instead of "b".
  if (pending && current.kind == ClipboardKind::TEXT && current.text == pending->pasted) {
    return pending->snapshot;
  }
  return current;
}

void ClipboardRestorer::schedule(const ClipboardContent& snapshot, const std::string& pasted) {
  if (snapshot.kind == ClipboardKind::NON_TEXT) return;  // text cannot bring an image back
  {
    // Stored before arming, since the task does nothing when it finds no record.
    std::lock_guard lock(mutex_);
    pending_ = Pending{snapshot, pasted};
  }
  runner_->run_after(delay_sec_, [this] { _restore(); });
}

void ClipboardRestorer::_restore() {
  std::optional<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    pending.swap(pending_);
  }
  if (!pending) return;
  try {
    const ClipboardContent current = clipboard_.read_clipboard();
    if (current.kind != ClipboardKind::TEXT || current.text != pending->pasted) {
      get_logger("inserter")->debug("Clipboard changed since the paste; not restored");
      return;
    }
    // An EMPTY snapshot gets here too and writes an empty string.
    clipboard_.write_clipboard_text(pending->snapshot.text);
  } catch (const std::exception& e) {
    get_logger("inserter")->debug("Clipboard restore failed: {}", e.what());
  } catch (...) {
    get_logger("inserter")->debug("Clipboard restore failed");
  }
}

}  // namespace delvanook
