#pragma once

#include <optional>
#include <string>

// Whether this process can reach an X11 display, and what to tell a user who has none.

namespace delvanook {

// The outcome of trying the X display named by DISPLAY. A plain value type.
struct X11DisplayProbe {
  // True when a connection to the display succeeded (it is closed again at once).
  bool reachable = false;
  // Why, in words fit for the log: "DISPLAY=:0 accepted a connection", "DISPLAY is not set", ...
  std::string reason;
};

// Connects to the display DISPLAY names (or `display_name` when given) and disconnects.
// Thread-safety: may be called from any thread.
X11DisplayProbe probe_x11_display(const std::optional<std::string>& display_name = std::nullopt);

// The log line for a Wayland session without X11 (WAYLAND_DISPLAY set, DISPLAY unset or
// empty): global hotkeys cannot work there, the file queue and the tray still do. Absent in
// every other session.
std::optional<std::string> wayland_without_x11_note();

}  // namespace delvanook
