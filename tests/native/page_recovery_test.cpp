// The window's answer to a page process that ended: reload it, unless it ended again
// within the quiet time after the last reload (then the window waits for the user), and
// nothing when the program ended it itself, unless it did so to restart the page.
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
    bool restart;
    std::optional<milliseconds> last_reload;
    milliseconds now;
    PageEndAction action;
  };
  const milliseconds t{5'000'000};
  const Case cases[] = {
      {"first end", false, false, std::nullopt, t, PageEndAction::Reload},
      {"first end at the clock's start", false, false, std::nullopt, milliseconds{0},
       PageEndAction::Reload},
      {"again right after the reload", false, false, t - milliseconds{1}, t,
       PageEndAction::ShowStopped},
      {"again just inside the quiet time", false, false, t - kPageReloadQuietTime + milliseconds{1},
       t, PageEndAction::ShowStopped},
      {"again once the quiet time has passed", false, false, t - kPageReloadQuietTime, t,
       PageEndAction::Reload},
      {"again long after", false, false, t - 10 * kPageReloadQuietTime, t, PageEndAction::Reload},
      {"ended by the program", true, false, std::nullopt, t, PageEndAction::Ignore},
      {"ended by the program after a reload", true, false, t - milliseconds{1}, t,
       PageEndAction::Ignore},
      {"ended by the program to restart the page", true, true, std::nullopt, t,
       PageEndAction::Restart},
      // Right after a reload that followed a crash: the restart is the user's, not a loop.
      {"restarted right after a reload", true, true, t - milliseconds{1}, t,
       PageEndAction::Restart},
      // A crash is never taken for the restart the program asked.
      {"a crash while a restart was asked", false, true, std::nullopt, t, PageEndAction::Reload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decide_page_end({c.by_program, c.restart, c.last_reload, c.now}), c.action);
  }
}

}  // namespace
}  // namespace tallow
