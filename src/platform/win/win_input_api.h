#pragma once

#include <cstdint>
#include <memory>

#include "platform/paste/clipboard_access.h"

namespace delvanook {

// Windows virtual keys and flags the text inserter sends.
inline constexpr std::uint8_t VK_SHIFT_KEY = 0x10;
inline constexpr std::uint8_t VK_LSHIFT_KEY = 0xA0;
inline constexpr std::uint8_t VK_RSHIFT_KEY = 0xA1;
inline constexpr std::uint8_t VK_CONTROL_KEY = 0x11;
inline constexpr std::uint8_t VK_V_KEY = 0x56;
inline constexpr std::uint32_t KEYEVENTF_KEYUP_FLAG = 0x0002;

// The user32 calls of the Windows text inserter: the clipboard's Unicode text and
// synthesised key events. Methods throw std::runtime_error when the system call fails.
// Thread-safety: implementations accept calls from any thread.
class WinInputApi : public ClipboardAccess {
 public:
  // keybd_event(vk, 0, flags, 0).
  virtual void send_key_event(std::uint8_t vk, std::uint32_t flags) = 0;
  // Types one Unicode character (key down and up) regardless of the keyboard layout.
  virtual void send_unicode_char(char32_t ch) = 0;
};

// The real user32 implementation; defined only in Windows builds.
std::unique_ptr<WinInputApi> make_system_win_input_api();

}  // namespace delvanook
