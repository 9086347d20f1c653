// What the window does when the page's web process ends under it (a crash, a kill, the
// out-of-memory killer): load the page again, unless it ended again soon after the last
// reload, when the window shows why and waits for the user's Reload instead. GTK-free:
// the platform layer asks it when the engine tells that the process ended.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tallow {

// An end this soon after a reload is not reloaded again by itself.
inline constexpr std::chrono::milliseconds kPageReloadQuietTime{60000};

// The reloaded page asks for the notice in its start-up steps (take_page_reload_notice):
// a page that has just loaded may not yet listen for an event sent at its load's end.
void hold_reload_notice(std::string reason);
// The reason held for the page, once; none when the page was not loaded again.
std::optional<std::string> take_held_reload_notice();
// The restart the page asked for (Ctrl+R), with the screen it showed (empty for none): the
// page loaded next opens on it. Held here, not in the page's storage, since the old page's
// last writes may not outlive the process the restart ends.
void hold_restart_notice(std::string screen);
// The screen of that restart when the page now loaded is it, once.
std::optional<std::string> take_held_restart_notice();

enum class PageEndAction {
  Ignore,       // the program ended it (its own close): nothing to recover
  Restart,      // the program ended it to load the page in a new process: load it, quietly
  Reload,       // load the page again
  ShowStopped,  // ended again soon after a reload: the window says so and offers Reload
};

struct PageEnd {
  bool by_program = false;  // the program asked the engine to end it
  bool restart = false;     // ... so that the page starts again in a new process
  // When the page was last loaded again after an end (automatically or by the user's
  // Reload), on a monotonic clock; none before the first.
  std::optional<std::chrono::milliseconds> last_reload;
  std::chrono::milliseconds now{0};  // the same clock
};

PageEndAction decide_page_end(const PageEnd& end);

}  // namespace tallow
