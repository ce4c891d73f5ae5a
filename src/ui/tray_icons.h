#pragma once

#include <QColor>
#include <QImage>

#include "ui/tray_state.h"

// The tray pictures: five bars and a caret in the state's colour, or a cross for errors,
// drawn in a 64-unit design space on a transparent background.
// Pure functions; thread-safe (QImage painting needs no GUI thread).

namespace delvanook {

// Side of every tray picture, in pixels.
inline constexpr int TRAY_ICON_SIZE = 64;
// One pulse of the animation, in seconds.
inline constexpr double TRAY_ANIMATION_PERIOD_SEC = 1.2;
// Animation frames per second.
inline constexpr int TRAY_ANIMATION_FPS = 8;

// Base heights of the five bars, design units.
inline constexpr double TRAY_BAR_HEIGHTS[5] = {12, 28, 36, 24, 16};
// Left edges of the five bars, design units.
inline constexpr double TRAY_BAR_X[5] = {8, 16, 24, 32, 40};

// The state's foreground colour.
QColor tray_state_color(TrayState state);

// A design coordinate at `size` pixels: value * size / 64 rounded half to even, at least 1.
int tray_scale(double value, int size = TRAY_ICON_SIZE);

// Height of bar `bar` (0..4) at animation phase `phase` in [0, 1), design units (>= 4).
double tray_bar_height(int bar, double phase);

// The static picture of a state.
QImage draw_tray_icon(TrayState state, int size = TRAY_ICON_SIZE);

// A pulse frame of RECORDING or PROCESSING at `phase` in [0, 1); other states get their
// static picture.
QImage draw_tray_frame(TrayState state, double phase, int size = TRAY_ICON_SIZE);

}  // namespace delvanook
