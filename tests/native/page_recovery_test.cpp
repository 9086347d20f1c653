// The window's answer to a page process that ended: reload it, unless it ended again
// within the quiet time after the last reload (then the window waits for the user), and
// nothing when the program ended it itself.
#include <gtest/gtest.h>

#include <string>

#include "shell/page_recovery.h"

namespace tallow {
namespace {

using std::chrono::milliseconds;

TEST(PageRecovery, ReloadsOnceThenWaitsForTheUserWithinTheQuietTime) {
  struct Case {
    const char* what;
    bool by_program;
    std::optional<milliseconds> last_reload;
    milliseconds now;
    PageEndAction action;
  };
  const milliseconds t{5'000'000};
  const Case cases[] = {
      {"first end", false, std::nullopt, t, PageEndAction::Reload},
      {"first end at the clock's start", false, std::nullopt, milliseconds{0},
       PageEndAction::Reload},
      {"again right after the reload", false, t - milliseconds{1}, t, PageEndAction::ShowStopped},
      {"again just inside the quiet time", false, t - kPageReloadQuietTime + milliseconds{1}, t,
       PageEndAction::ShowStopped},
      {"again once the quiet time has passed", false, t - kPageReloadQuietTime, t,
       PageEndAction::Reload},
      {"again long after", false, t - 10 * kPageReloadQuietTime, t, PageEndAction::Reload},
      {"ended by the program", true, std::nullopt, t, PageEndAction::Ignore},
      {"ended by the program after a reload", true, t - milliseconds{1}, t, PageEndAction::Ignore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decide_page_end({c.by_program, c.last_reload, c.now}), c.action);
  }
}

}  // namespace
}  // namespace tallow
