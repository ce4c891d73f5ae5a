/*
 * Paints the tray pictures into transparent square images of any requested size. Shapes are laid
 * out on a 64-unit grid and converted to whole pixels, then filled without antialiasing. The error
 * state gets a cross, and the others get five bars plus a caret in the state's colour. Animated
 * states take their bar heights from a phase, so a caller makes the pulse by asking for frames
 * with a changing phase.
 */
#include "ui/tray_icons.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include "common/py_format.h"

namespace delvanook {

namespace {

constexpr double BAR_WIDTH = 5;
constexpr double BAR_RADIUS = 2.5;
constexpr double BAR_CENTER_Y = 32;
constexpr double CARET_X = 50, CARET_Y = 16, CARET_W = 6, CARET_H = 32, CARET_RADIUS = 3;

QImage blank(int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  // A new QImage has uninitialised pixels, so the fill is needed before anything is painted.
  image.fill(Qt::transparent);
  return image;
}

// Fills the pixels from (x, y) to (x + w - 1, y + h - 1) with rounded corners. Without
// antialiasing a pixel is filled when its centre lies inside the shape, which gives exactly
// that pixel range for the straight edges.
void fill_rounded(QPainter& painter, double x, double y, double w, double h, double radius,
                  int size, const QColor& color) {
  const int sx = tray_scale(x, size), sy = tray_scale(y, size);
  const int sw = tray_scale(w, size), sh = tray_scale(h, size);
  const int r = tray_scale(radius, size);
  QPainterPath path;
  path.addRoundedRect(QRectF(sx, sy, sw, sh), r, r);
  painter.fillPath(path, color);
}

void draw_bars(QImage& image, TrayState state, const double heights[5]) {
  const int size = image.width();
  const QColor color = tray_state_color(state);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, false);
  for (int i = 0; i < 5; ++i) {
    const double h = heights[i];
    // Each bar is centred on the middle of the grid: a height of 20 starts at 32 - 10 = 22, so
    // bars grow equally up and down.
    fill_rounded(painter, TRAY_BAR_X[i], BAR_CENTER_Y - h / 2, BAR_WIDTH, h, BAR_RADIUS, size, color);
  }
  fill_rounded(painter, CARET_X, CARET_Y, CARET_W, CARET_H, CARET_RADIUS, size, color);
}

void draw_cross(QImage& image, const QColor& color) {
  const int size = image.width();
  // A quarter of the side, but never so much that small sizes are left with nothing to draw.
  const int margin = std::max(2, size / 4);
  // Whole-number division with a floor of 3: size 64 gives a 4-pixel stroke, while size 16 would
  // give 1 and is raised to 3.
  const int width = std::max(3, size / 14);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, false);
  QPen pen(color);
  pen.setWidth(width);
  pen.setCapStyle(Qt::FlatCap);
  painter.setPen(pen);
  painter.drawLine(QPointF(margin, margin), QPointF(size - margin, size - margin));
  painter.drawLine(QPointF(size - margin, margin), QPointF(margin, size - margin));
}

}  // namespace

QColor tray_state_color(TrayState state) {
  switch (state) {
    case TrayState::LOADING: return QColor(0x41, 0x69, 0xE1);
    case TrayState::IDLE: return QColor(0x80, 0x80, 0x80);
    case TrayState::RECORDING: return QColor(0xFF, 0x00, 0x00);
    case TrayState::PROCESSING: return QColor(0x21, 0x96, 0xF3);
    // The same red as recording; the cross shape tells the two apart.
    case TrayState::ERROR: return QColor(0xFF, 0x00, 0x00);
  }
  return QColor(0x80, 0x80, 0x80);
}

int tray_scale(double value, int size) {
  // Ties go to the even number: 5 units at size 32 are 2.5 and become 2. The minimum of 1 keeps
  // thin parts from vanishing, and it applies to coordinates too.
  return std::max(1, static_cast<int>(round_half_even(value * size / 64.0)));
}

double tray_bar_height(int bar, double phase) {
  // One full cycle per unit of phase, with neighbouring bars a fifth of a cycle apart. The wave
  // runs from 0 to 1, so a bar swings between 55% and 100% of its table height, but not below 4: a
  // height of 20 moves between 11 and 20.
  const double wave = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * phase + 2 * std::numbers::pi * bar / 5.0);
  return std::max(4.0, TRAY_BAR_HEIGHTS[bar] * (0.55 + 0.45 * wave));
}

QImage draw_tray_icon(TrayState state, int size) {
  QImage image = blank(size);
  if (state == TrayState::ERROR)
    draw_cross(image, tray_state_color(state));
  else
    draw_bars(image, state, TRAY_BAR_HEIGHTS);
  return image;
}

QImage draw_tray_frame(TrayState state, double phase, int size) {
  // States without animation ignore the phase and return the still picture, which also keeps the
  // error cross out of the bar code.
  if (!tray_state_animated(state)) return draw_tray_icon(state, size);
  double heights[5];
  for (int i = 0; i < 5; ++i) heights[i] = tray_bar_height(i, phase);
  QImage image = blank(size);
  draw_bars(image, state, heights);
  return image;
}

}  // namespace delvanook
