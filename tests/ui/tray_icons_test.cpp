#include "ui/tray_icons.h"

#include <gtest/gtest.h>

namespace delvanook {
namespace {

bool filled(const QImage& image, int x, int y, const QColor& color) {
  const QColor pixel = image.pixelColor(x, y);
  return pixel.alpha() == 255 && pixel.rgb() == color.rgb();
}

bool clear(const QImage& image, int x, int y) { return image.pixelColor(x, y).alpha() == 0; }

TEST(TrayIcons, StateColours) {
  struct Case {
    TrayState state;
    QRgb rgb;
  };
  const Case cases[] = {{TrayState::LOADING, 0x4169E1},
                        {TrayState::IDLE, 0x808080},
                        {TrayState::RECORDING, 0xFF0000},
                        {TrayState::PROCESSING, 0x2196F3},
                        {TrayState::ERROR, 0xFF0000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(tray_state_value(c.state)));
    EXPECT_EQ(tray_state_color(c.state).rgb() & 0xFFFFFF, c.rgb);
    const QImage icon = draw_tray_icon(c.state);
    EXPECT_EQ(icon.size(), QSize(64, 64));
    EXPECT_TRUE(icon.hasAlphaChannel());
    EXPECT_TRUE(clear(icon, 0, 0));
    EXPECT_TRUE(clear(icon, 63, 63));
    EXPECT_TRUE(filled(icon, 32, 32, tray_state_color(c.state)));
  }
}

TEST(TrayIcons, ScaleRoundsHalfToEvenAndNeverBelowOne) {
  EXPECT_EQ(tray_scale(2.5, 64), 2);
  EXPECT_EQ(tray_scale(3.5, 64), 4);
  EXPECT_EQ(tray_scale(8, 32), 4);
  EXPECT_EQ(tray_scale(2.5, 16), 1);
  EXPECT_EQ(tray_scale(0.1, 64), 1);
}

TEST(TrayIcons, StaticBarsHaveTheirBaseGeometryAndRoundedCorners) {
  const QImage icon = draw_tray_icon(TrayState::IDLE);
  const QColor grey = tray_state_color(TrayState::IDLE);
  // Bar 1: x 16..20, height 28 centred on 32 -> rows 18..45.
  EXPECT_TRUE(filled(icon, 18, 18, grey));
  EXPECT_TRUE(filled(icon, 18, 45, grey));
  EXPECT_TRUE(clear(icon, 18, 17));
  EXPECT_TRUE(clear(icon, 18, 46));
  EXPECT_TRUE(filled(icon, 16, 32, grey));
  EXPECT_TRUE(filled(icon, 20, 32, grey));
  EXPECT_TRUE(clear(icon, 21, 32));
  EXPECT_TRUE(clear(icon, 15, 32));
  EXPECT_TRUE(clear(icon, 16, 18));  // rounded corner
  // Caret: x 50..55, rows 16..47, radius 3.
  EXPECT_TRUE(filled(icon, 52, 16, grey));
  EXPECT_TRUE(filled(icon, 55, 30, grey));
  EXPECT_TRUE(clear(icon, 56, 30));
  EXPECT_TRUE(clear(icon, 52, 48));
  EXPECT_TRUE(clear(icon, 50, 16));
}

TEST(TrayIcons, BarHeightsAtPhaseZero) {
  EXPECT_NEAR(tray_bar_height(0, 0.0), 12 * 0.775, 1e-9);
  EXPECT_NEAR(tray_bar_height(2, 0.0), 32.662, 1e-3);
  for (int bar = 0; bar < 5; ++bar)
    for (double phase : {0.0, 0.25, 0.5, 0.75}) EXPECT_GE(tray_bar_height(bar, phase), 4.0);
}

TEST(TrayIcons, AnimatedFrameAtPhaseZero) {
  const QImage frame = draw_tray_frame(TrayState::RECORDING, 0.0);
  const QColor red = tray_state_color(TrayState::RECORDING);
  // Bar 0: height 9.3 -> y round(27.35) = 27, h 9 -> rows 27..35, x 8..12.
  EXPECT_TRUE(filled(frame, 10, 27, red));
  EXPECT_TRUE(filled(frame, 10, 35, red));
  EXPECT_TRUE(clear(frame, 10, 26));
  EXPECT_TRUE(clear(frame, 10, 36));
  // Bar 2: height 32.66 -> y 16, h 33 -> rows 16..48, x 24..28.
  EXPECT_TRUE(filled(frame, 26, 16, red));
  EXPECT_TRUE(filled(frame, 26, 48, red));
  EXPECT_TRUE(clear(frame, 26, 15));
  EXPECT_TRUE(clear(frame, 26, 49));
  // Frames move: another phase gives another picture; non-animated states stay static.
  EXPECT_NE(frame, draw_tray_frame(TrayState::RECORDING, 0.5));
  EXPECT_EQ(draw_tray_frame(TrayState::IDLE, 0.3), draw_tray_icon(TrayState::IDLE));
}

TEST(TrayIcons, ErrorCross) {
  const QImage icon = draw_tray_icon(TrayState::ERROR);
  const QColor red = tray_state_color(TrayState::ERROR);
  for (int p : {18, 24, 32, 40, 46}) {
    EXPECT_TRUE(filled(icon, p, p, red)) << p;
    EXPECT_TRUE(filled(icon, 64 - p, p, red)) << p;
  }
  EXPECT_TRUE(clear(icon, 32, 20));
  EXPECT_TRUE(clear(icon, 20, 32));
  EXPECT_TRUE(clear(icon, 10, 10));
  EXPECT_TRUE(clear(icon, 52, 52));
  // No bars in the error picture.
  EXPECT_TRUE(clear(icon, 10, 32));
  EXPECT_TRUE(clear(icon, 52, 32));
}

}  // namespace
}  // namespace delvanook
