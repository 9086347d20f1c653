// Where the window `main` goes when it is summoned: the top right of its monitor, 20
// logical points from the right edge and 28 below the top, in physical pixels.
#pragma once

#include <cstdint>

namespace tallow {

struct MonitorArea {
  int32_t x = 0, y = 0;  // the monitor's top-left corner, physical pixels
  int32_t width = 0, height = 0;
  double scale = 1.0;  // physical pixels per logical point
};

struct WindowPosition {
  int32_t x = 0, y = 0;
  bool operator==(const WindowPosition&) const = default;
};

inline constexpr double kRightMargin = 20.0;
inline constexpr double kTopOffset = 28.0;

// The outer top-left corner for a window `outer_width` pixels wide (frame included). A
// window wider than its monitor lands left of the monitor's left edge.
WindowPosition top_right_position(const MonitorArea& monitor, int32_t outer_width);

}  // namespace tallow
