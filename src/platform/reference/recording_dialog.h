#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ports/native_dialog.h"

namespace delvanook::reference {

// Records questions and settings links, and answers from a preset queue.
// Thread-safe: every member may be called from any thread.
class RecordingDialog final : public NativeDialog {
 public:
  std::string adapter_name() const override { return "RecordingDialog"; }

  // Records the question; answers with the first queued answer, else default_answer().
  std::optional<bool> ask_yes_no(const std::string& title, const std::string& message) override;
  // Records the panel; always true.
  bool open_system_settings_panel(SettingsPanel panel) override;

  // Every (title, message) asked, oldest first.
  std::vector<std::pair<std::string, std::string>> questions() const;
  // Answers still queued, consumed first in, first out; absent means "closed without choosing".
  std::deque<std::optional<bool>> next_answers() const;
  void set_next_answers(std::deque<std::optional<bool>> answers);
  void push_answer(std::optional<bool> answer);
  std::vector<SettingsPanel> opened_panels() const;
  // The answer once the queue is empty (initially true).
  std::optional<bool> default_answer() const;
  void set_default_answer(std::optional<bool> answer);
  // Empties the three lists and restores the default answer to true.
  void reset();

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> questions_;
  std::deque<std::optional<bool>> next_answers_;
  std::vector<SettingsPanel> opened_panels_;
  std::optional<bool> default_answer_ = true;
};

}  // namespace delvanook::reference
