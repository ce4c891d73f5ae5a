#pragma once

#include <optional>
#include <string>

#include "ports/port_types.h"

namespace delvanook {

// Operating-system yes/no questions and settings deep links.
// Thread-safety: implementations accept calls from any thread; platform adapters marshal
// to the thread their toolkit requires.
class NativeDialog {
 public:
  virtual ~NativeDialog() = default;

  // The adapter's type name, as listed by installed_adapters().
  virtual std::string adapter_name() const = 0;

  // A modal question with Yes and No. Absent when closed without a choice or not shown.
  virtual std::optional<bool> ask_yes_no(const std::string& title, const std::string& message) = 0;
  // Opens the settings application at `panel`; false when there is no such panel or the
  // launch failed.
  virtual bool open_system_settings_panel(SettingsPanel panel) = 0;
};

}  // namespace delvanook
