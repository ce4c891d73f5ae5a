#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/paste/clipboard_access.h"

namespace delvanook {

// Keys the X11 text inserter presses or releases.
enum class X11Key { SHIFT_L, SHIFT_R, CONTROL_L, CONTROL_R, ALT_L, ALT_R, SUPER_L, SUPER_R, V };

// The WM_CLASS property of a window: its instance and class names. A plain value type.
struct X11WindowClass {
  std::string instance;
  std::string class_name;

  bool operator==(const X11WindowClass&) const = default;
};

// The X11 calls of the text inserter: the CLIPBOARD selection (owned and served by this
// program), synthesised keys (XTest), the keyboard's state and the focused window's class.
// Methods throw std::runtime_error when the X call fails.
// Thread-safety: implementations accept calls from any thread.
class X11InputApi : public ClipboardAccess {
 public:
  // Presses or releases `key` through XTest.
  virtual void send_key(X11Key key, bool down) = 0;
  // Which of the modifier keys (everything but V) are down right now.
  virtual std::vector<X11Key> held_modifiers() = 0;
  // WM_CLASS of the window that has the keyboard focus (or of its nearest ancestor that has
  // one); absent when no window has the focus or none carries the property.
  virtual std::optional<X11WindowClass> focused_window_class() = 0;
};

// Largest text the clipboard serves in one piece, in bytes; longer text is refused rather
// than sent incrementally.
inline constexpr std::size_t X11_CLIPBOARD_MAX_BYTES = 4 * 1024 * 1024;

// The Xlib implementation on the display `display_name` (absent: DISPLAY). Its selection
// owner runs on a thread of its own, stopped and joined when the object goes away. Throws
// std::runtime_error when the display cannot be reached or XTest is missing.
std::shared_ptr<X11InputApi> make_xlib_input_api(std::optional<std::string> display_name = std::nullopt);

}  // namespace delvanook
