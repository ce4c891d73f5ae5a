#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ports/text_inserter.h"

namespace delvanook::reference {

// Records inserted text instead of touching the clipboard.
// Thread-safe: every member may be called from any thread.
class InMemoryInserter final : public TextInserter {
 public:
  std::string adapter_name() const override { return "InMemoryInserter"; }

  // Appends `text` (empty text too) to the log; always true.
  bool insert(const std::string& text) override;
  // auto_paste true, needs_permission false, label "(fake)".
  InserterCaps capabilities() const override;
  // Counts the request; NOT_APPLICABLE.
  PermissionStatus request_permission() override;
  // Kept but never consulted.
  bool restore_clipboard() const override { return restore_clipboard_; }
  void set_restore_clipboard(bool restore) override { restore_clipboard_ = restore; }

  // Every text passed to insert(), oldest first.
  std::vector<std::string> inserted_log() const;
  int permission_requests() const { return permission_requests_; }
  // Empties the log and zeroes the permission counter.
  void reset();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> inserted_log_;
  std::atomic<int> permission_requests_{0};
  std::atomic<bool> restore_clipboard_{true};
};

}  // namespace delvanook::reference
