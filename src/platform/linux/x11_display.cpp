/*
 * Judges from the environment, and for X11 from a trial connection, which desktop access the
 * process has. Both functions read variables through one helper that turns an unset variable into
 * an empty string, so unset and empty count alike. Nothing stays open or is remembered between
 * calls.
 */
#include "platform/linux/x11_display.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace delvanook {

namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

X11DisplayProbe probe_x11_display(const std::optional<std::string>& display_name) {
  const std::string name = display_name ? *display_name : env_or_empty("DISPLAY");
  if (name.empty()) return {false, "DISPLAY is not set"};
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return {false, "cannot connect to the X display DISPLAY=" + name};
  XCloseDisplay(display);
  return {true, "DISPLAY=" + name + " accepted a connection"};
}

std::optional<std::string> wayland_without_x11_note() {
  // With WAYLAND_DISPLAY=wayland-0 and DISPLAY=:0 there is no note.
  if (env_or_empty("WAYLAND_DISPLAY").empty() || !env_or_empty("DISPLAY").empty()) return std::nullopt;
  return "Wayland session without X11: global hotkeys need an X11 (or XWayland) session; "
         "the file queue and the tray still work";
}

}  // namespace delvanook
