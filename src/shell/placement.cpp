/*
 * Works out the window's corner in 64-bit arithmetic and clamps only the results, so extreme
 * monitor coordinates cannot overflow on the way.
 */
#include "shell/placement.h"

namespace tallow {

namespace {

// The margin in physical pixels, truncated toward zero.
int64_t scaled(double points, double scale) {
  return static_cast<int64_t>(points * scale);
}

int32_t clamp32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

WindowPosition top_right_position(const MonitorArea& monitor, int32_t outer_width) {
  // Monitor at x 0, width 3840, scale 2, window 1200 wide: 3840 - 1200 - 40 = 2600.
  int64_t x =
      int64_t{monitor.x} + monitor.width - outer_width - scaled(kRightMargin, monitor.scale);
  int64_t y = int64_t{monitor.y} + scaled(kTopOffset, monitor.scale);
  return {clamp32(x), clamp32(y)};
}

}  // namespace tallow
