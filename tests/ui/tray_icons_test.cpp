#include "ui/tray_icons.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

namespace delvanook {
namespace {

constexpr TrayState ALL_STATES[] = {TrayState::LOADING, TrayState::IDLE, TrayState::RECORDING,
                                    TrayState::PROCESSING, TrayState::ERROR};

// What a user can tell apart in a picture: how much of it is painted, in which colour, and
// whether it keeps off the edges.
struct Look {
  // Share of the pixels with any opacity.
  double painted = 0;
  // Share of the painted pixels that are fully opaque and exactly `colour`.
  double in_colour = 0;
  // Whether the outermost rows and columns are transparent (nothing is cut off).
  bool edges_clear = true;
};

Look look_at(const QImage& image, const QColor& colour) {
  int painted = 0, in_colour = 0;
  Look look;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      if (pixel.alpha() == 0) continue;
      ++painted;
      if (pixel.alpha() == 255 && pixel.rgb() == colour.rgb()) ++in_colour;
      if (x == 0 || y == 0 || x == image.width() - 1 || y == image.height() - 1) look.edges_clear = false;
    }
  }
  look.painted = static_cast<double>(painted) / (image.width() * image.height());
  look.in_colour = painted == 0 ? 0 : static_cast<double>(in_colour) / painted;
  return look;
}

// Share of the pixels painted in one picture and not in the other (same size).
double shape_difference(const QImage& a, const QImage& b) {
  int differing = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if ((a.pixelColor(x, y).alpha() == 0) != (b.pixelColor(x, y).alpha() == 0)) ++differing;
  return static_cast<double>(differing) / (a.width() * a.height());
}

// A picture of the requested size, transparent around a mark that is neither a speck nor a
// filled square, painted in the state's colour.
void expect_state_picture(const QImage& image, TrayState state, int size) {
  ASSERT_EQ(image.size(), QSize(size, size));
  EXPECT_TRUE(image.hasAlphaChannel());
  const Look look = look_at(image, tray_state_color(state));
  EXPECT_GT(look.painted, 0.05);
  EXPECT_LT(look.painted, 0.5);
  EXPECT_TRUE(look.edges_clear);
  EXPECT_GT(look.in_colour, 0.95);
}

TEST(TrayIcons, EachStateIsPaintedInItsColour) {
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
    expect_state_picture(draw_tray_icon(c.state), c.state, TRAY_ICON_SIZE);
  }
}

TEST(TrayIcons, EveryStateLooksDifferentFromEveryOther) {
  // States that share a colour must differ in shape, and the other way round.
  for (std::size_t i = 0; i < std::size(ALL_STATES); ++i) {
    for (std::size_t j = i + 1; j < std::size(ALL_STATES); ++j) {
      const TrayState a = ALL_STATES[i], b = ALL_STATES[j];
      SCOPED_TRACE(std::string(tray_state_value(a)) + " / " + std::string(tray_state_value(b)));
      const QImage icon_a = draw_tray_icon(a), icon_b = draw_tray_icon(b);
      EXPECT_NE(icon_a, icon_b);
      const bool same_colour = tray_state_color(a).rgb() == tray_state_color(b).rgb();
      const bool same_shape = shape_difference(icon_a, icon_b) < 0.05;
      EXPECT_FALSE(same_colour && same_shape);
    }
  }
  // The error cross is told from recording (both red) by its shape: symmetric about the
  // vertical axis, which the bars with their caret are not.
  const QImage cross = draw_tray_icon(TrayState::ERROR), bars = draw_tray_icon(TrayState::RECORDING);
  EXPECT_GT(shape_difference(cross, bars), 0.1);
  EXPECT_LT(shape_difference(cross, cross.mirrored(true, false)), 0.02);
  EXPECT_GT(shape_difference(bars, bars.mirrored(true, false)), 0.05);
}

TEST(TrayIcons, OtherSizesKeepTheLook) {
  // The tray draws at TRAY_ICON_SIZE and lets the system scale; some trays ask for 16 pixels.
  for (int size : {16, 22, 32, 48, 128}) {
    for (TrayState state : ALL_STATES) {
      SCOPED_TRACE(std::string(tray_state_value(state)) + " at " + std::to_string(size));
      expect_state_picture(draw_tray_icon(state, size), state, size);
      expect_state_picture(draw_tray_frame(state, 0.3, size), state, size);
    }
  }
}

TEST(TrayIcons, ScaleRoundsHalfToEvenAndNeverBelowOne) {
  EXPECT_EQ(tray_scale(2.5, 64), 2);
  EXPECT_EQ(tray_scale(3.5, 64), 4);
  EXPECT_EQ(tray_scale(8, 32), 4);
  EXPECT_EQ(tray_scale(2.5, 16), 1);
  EXPECT_EQ(tray_scale(0.1, 64), 1);
}

TEST(TrayIcons, BarHeightsAtPhaseZero) {
  EXPECT_NEAR(tray_bar_height(0, 0.0), 12 * 0.775, 1e-9);
  EXPECT_NEAR(tray_bar_height(2, 0.0), 32.662, 1e-3);
  for (int bar = 0; bar < 5; ++bar)
    for (double phase : {0.0, 0.25, 0.5, 0.75}) EXPECT_GE(tray_bar_height(bar, phase), 4.0);
}

TEST(TrayIcons, BusyStatesPulseAndTheOthersStayStill) {
  const double phases[] = {0.0, 0.25, 0.5, 0.75};
  for (TrayState state : ALL_STATES) {
    SCOPED_TRACE(std::string(tray_state_value(state)));
    const QImage still = draw_tray_icon(state);
    if (!tray_state_animated(state)) {
      for (double phase : phases) EXPECT_EQ(draw_tray_frame(state, phase), still) << phase;
      continue;
    }
    // Every frame is a proper picture of the state; no two frames of a pulse are alike,
    // and none hides the state's shape: the pulse stays a set of bars like the still icon.
    for (std::size_t i = 0; i < std::size(phases); ++i) {
      const QImage frame = draw_tray_frame(state, phases[i]);
      expect_state_picture(frame, state, TRAY_ICON_SIZE);
      EXPECT_LT(shape_difference(frame, still), 0.15) << phases[i];
      for (std::size_t j = i + 1; j < std::size(phases); ++j)
        EXPECT_NE(frame, draw_tray_frame(state, phases[j])) << phases[i] << " / " << phases[j];
    }
  }
}

}  // namespace
}  // namespace delvanook
