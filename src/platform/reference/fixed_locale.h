#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "ports/locale_provider.h"

namespace delvanook::reference {

// Returns a preset language tag.
// Thread-safe: every member may be called from any thread.
class FixedLocale final : public LocaleProvider {
 public:
  explicit FixedLocale(std::string tag = "en-US") : tag_(std::move(tag)) {}

  std::string adapter_name() const override { return "FixedLocale"; }

  std::string ui_language() const override {
    std::lock_guard lock(mutex_);
    return tag_;
  }
  // Replaces the tag returned from now on.
  void set(std::string tag) {
    std::lock_guard lock(mutex_);
    tag_ = std::move(tag);
  }

 private:
  mutable std::mutex mutex_;
  std::string tag_;
};

}  // namespace delvanook::reference
