/*
 * Answers each dialog request at once from memory and keeps a log of what was asked. A question is
 * logged first, then takes the head of the answer queue, or the default when the queue is empty.
 * One mutex covers the logs, the queue and the default, so concurrent questions never get the same
 * queued entry.
 */
#include "platform/reference/recording_dialog.h"

namespace delvanook::reference {

std::optional<bool> RecordingDialog::ask_yes_no(const std::string& title,
                                                const std::string& message) {
  std::lock_guard lock(mutex_);
  questions_.emplace_back(title, message);
  if (next_answers_.empty()) return default_answer_;
  // A queued absent answer is returned as it is and does not fall back to the default. With
  // {false, absent} queued and default true, three questions get false, absent, true.
  auto answer = next_answers_.front();
  next_answers_.pop_front();
  return answer;
}

bool RecordingDialog::open_system_settings_panel(SettingsPanel panel) {
  std::lock_guard lock(mutex_);
  opened_panels_.push_back(panel);
  return true;
}

std::vector<std::pair<std::string, std::string>> RecordingDialog::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

std::deque<std::optional<bool>> RecordingDialog::next_answers() const {
  std::lock_guard lock(mutex_);
  return next_answers_;
}

void RecordingDialog::set_next_answers(std::deque<std::optional<bool>> answers) {
  // Replaces whatever is still queued, whereas push_answer() adds behind it.
  std::lock_guard lock(mutex_);
  next_answers_ = std::move(answers);
}

void RecordingDialog::push_answer(std::optional<bool> answer) {
  std::lock_guard lock(mutex_);
  next_answers_.push_back(answer);
}

std::vector<SettingsPanel> RecordingDialog::opened_panels() const {
  std::lock_guard lock(mutex_);
  return opened_panels_;
}

std::optional<bool> RecordingDialog::default_answer() const {
  std::lock_guard lock(mutex_);
  return default_answer_;
}

void RecordingDialog::set_default_answer(std::optional<bool> answer) {
  std::lock_guard lock(mutex_);
  default_answer_ = answer;
}

void RecordingDialog::reset() {
  std::lock_guard lock(mutex_);
  questions_.clear();
  next_answers_.clear();
  opened_panels_.clear();
  default_answer_ = true;
}

}  // namespace delvanook::reference
