/*
 * Stands in for real text insertion by appending to a list under a mutex, while the permission
 * counter is atomic and is raised without that lock.
 */
#include "platform/reference/in_memory_inserter.h"

namespace delvanook::reference {

bool InMemoryInserter::insert(const std::string& text) {
  std::lock_guard lock(mutex_);
  inserted_log_.push_back(text);
  return true;
}

InserterCaps InMemoryInserter::capabilities() const {
  return InserterCaps{
      .auto_paste = true, .needs_permission = false, .paste_modifier_label = "(fake)"};
}

PermissionStatus InMemoryInserter::request_permission() {
  ++permission_requests_;
  return PermissionStatus::NOT_APPLICABLE;
}

// Returns a copy made under the lock, so later inserts or a reset do not change it.
std::vector<std::string> InMemoryInserter::inserted_log() const {
  std::lock_guard lock(mutex_);
  return inserted_log_;
}

void InMemoryInserter::reset() {
  std::lock_guard lock(mutex_);
  inserted_log_.clear();
  permission_requests_ = 0;
}

}  // namespace delvanook::reference
