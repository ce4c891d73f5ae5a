#pragma once

#include <string>

#include "ports/port_types.h"

namespace delvanook {

// Pastes text into whichever window has the keyboard focus.
// Thread-safety: implementations accept calls from any thread and serialise concurrent
// insert() calls themselves.
class TextInserter {
 public:
  virtual ~TextInserter() = default;

  // The adapter's type name, as listed by installed_adapters().
  virtual std::string adapter_name() const = 0;

  // Overwrites the clipboard with `text` and synthesises the paste shortcut. True on
  // success and on the soft failure of a missing paste permission (the text waits on the
  // clipboard); false on a hard failure.
  virtual bool insert(const std::string& text) = 0;
  // A constant description of the adapter.
  virtual InserterCaps capabilities() const = 0;
  // Opens the settings panel where the paste permission is granted, where one is needed.
  virtual PermissionStatus request_permission() = 0;

  // When true (the default), the clipboard's previous text is put back shortly after pasting.
  virtual bool restore_clipboard() const = 0;
  virtual void set_restore_clipboard(bool restore) = 0;
};

}  // namespace delvanook
