// Where the summoned window goes: the top right of its monitor.
#include <gtest/gtest.h>

#include "shell/placement.h"

namespace tallow {
namespace {

// The expected x is the monitor's left edge plus its width, less the window's width and a margin
// of 20 times the scale; y is the top edge plus 28 times the scale. At scale 2 that is 2560 - 1100
// - 40 = 1420 and 56. The window's width is not scaled, and a window wider than the monitor runs
// past its left edge.
TEST(Placement, TopRightOfTheMonitor) {
  struct Case {
    const char* name;
    MonitorArea monitor;
    int32_t outer_width;
    WindowPosition want;
  };
  const Case cases[] = {
      {"scale 1", {0, 0, 1920, 1080, 1.0}, 1100, {1920 - 1100 - 20, 28}},
      {"scale 2", {0, 0, 2560, 1600, 2.0}, 1100, {1420, 56}},
      {"scale 1.5 truncates 30.0 and 42.0", {0, 0, 2880, 1800, 1.5}, 1000, {2880 - 1000 - 30, 42}},
      {"scale 1.25 gives 25 and 35", {0, 0, 2000, 1200, 1.25}, 1000, {2000 - 1000 - 25, 35}},
      {"scale 1.1 truncates 22.0 and 30.8", {0, 0, 1000, 800, 1.1}, 500, {478, 30}},
      {"second monitor right of the first",
       {1920, 0, 1920, 1080, 1.0},
       800,
       {1920 + 1920 - 800 - 20, 28}},
      {"monitor above and left",
       {-1280, -1024, 1280, 1024, 1.0},
       600,
       {-1280 + 1280 - 600 - 20, -1024 + 28}},
      {"window wider than its monitor", {0, 0, 1280, 800, 1.0}, 1500, {-240, 28}},
      {"unknown width counts as 0", {0, 0, 1920, 1080, 1.0}, 0, {1900, 28}},
  };
  for (const auto& c : cases) {
    WindowPosition got = top_right_position(c.monitor, c.outer_width);
    EXPECT_EQ(got.x, c.want.x) << c.name;
    EXPECT_EQ(got.y, c.want.y) << c.name;
  }
}

TEST(Placement, ExtremesStayInRange) {
  // Both sums exceed int32_t, so each coordinate stops at INT32_MAX instead of wrapping.
  WindowPosition far = top_right_position({INT32_MAX, INT32_MAX, INT32_MAX, 10, 1.0}, 0);
  EXPECT_EQ(far.x, INT32_MAX);
  EXPECT_EQ(far.y, INT32_MAX);
  // The opposite end: INT32_MIN less the width and margin stops at INT32_MIN.
  WindowPosition wide = top_right_position({INT32_MIN, 0, 0, 10, 1.0}, INT32_MAX);
  EXPECT_EQ(wide.x, INT32_MIN);
}

}  // namespace
}  // namespace tallow
