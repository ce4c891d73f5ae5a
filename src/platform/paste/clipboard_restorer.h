#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/paste/clipboard_access.h"
#include "platform/paste/deferred_runner.h"

namespace delvanook {

// Seconds between the paste shortcut and putting the previous clipboard text back.
inline constexpr double CLIPBOARD_RESTORE_DELAY = 0.3;

// Puts the clipboard's previous text back shortly after a paste. The restore happens only
// while the clipboard still holds the pasted text (so a copy the user made meanwhile, an
// image for instance, survives), never for a clipboard that held only non-text content,
// and the next paste cancels a pending restore and inherits its snapshot, so the user's
// own text is what finally comes back.
// Thread-safety: begin_paste and schedule are called under the inserter's own lock; the
// restore runs on the runner's thread.
class ClipboardRestorer {
 public:
  // `runner` null means a TimerDeferredRunner.
  ClipboardRestorer(ClipboardAccess& clipboard, std::unique_ptr<DeferredRunner> runner,
                    double delay_sec = CLIPBOARD_RESTORE_DELAY);
  ~ClipboardRestorer();
  ClipboardRestorer(const ClipboardRestorer&) = delete;
  ClipboardRestorer& operator=(const ClipboardRestorer&) = delete;

  // Cancels a pending restore and, when `restore` is true, returns the snapshot to put back
  // after this paste: the pending restore's snapshot while the clipboard still holds that
  // paste's text, else the clipboard as it is now. Absent when `restore` is false or the
  // clipboard cannot be read.
  std::optional<ClipboardContent> begin_paste(bool restore);
  // Arms the restore of `snapshot` once `pasted` is on the clipboard (nothing for a
  // NON_TEXT snapshot).
  void schedule(const ClipboardContent& snapshot, const std::string& pasted);

 private:
  struct Pending {
    ClipboardContent snapshot;
    std::string pasted;
  };

  void _restore();

  ClipboardAccess& clipboard_;
  double delay_sec_;
  std::mutex mutex_;  // guards pending_
  std::optional<Pending> pending_;
  std::unique_ptr<DeferredRunner> runner_;  // last, so it stops before the rest goes
};

}  // namespace delvanook
