#pragma once

#include <cstdint>
#include <memory>

#include "platform/paste/clipboard_access.h"

namespace delvanook {

// macOS virtual key code of V.
inline constexpr std::uint16_t MAC_KEY_CODE_V = 9;
// The Command modifier flag of a Quartz event.
inline constexpr std::uint64_t MAC_COMMAND_FLAG = 0x100000;

// The calls of the macOS text inserter: the general pasteboard's plain text and Quartz
// keyboard events. Methods throw std::runtime_error when the system call fails.
// Thread-safety: implementations accept calls from any thread.
class MacInputApi : public ClipboardAccess {
 public:
  // CGEventCreateKeyboardEvent(key_code, key_down), CGEventSetFlags(flags), CGEventPost to
  // the HID event tap.
  virtual void post_key_event(std::uint16_t key_code, bool key_down, std::uint64_t flags) = 0;
};

// The real AppKit and Quartz implementation; defined only in macOS builds.
std::unique_ptr<MacInputApi> make_system_mac_input_api();

}  // namespace delvanook
