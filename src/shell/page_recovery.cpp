/*
 * Chooses how to react when the page's process ends, and keeps two one-shot notices for the next
 * page. One mutex guards both; holding a notice replaces an earlier one of its kind, and taking it
 * empties the slot.
 */
#include "shell/page_recovery.h"

#include <mutex>
#include <utility>

namespace tallow {

PageEndAction decide_page_end(const PageEnd& end) {
  if (end.by_program) return end.restart ? PageEndAction::Restart : PageEndAction::Ignore;
  // With the limit at 60000 ms, an end 59999 ms after the last reload stops, while one at exactly
  // 60000 reloads.
  if (end.last_reload && end.now - *end.last_reload < kPageReloadQuietTime)
    return PageEndAction::ShowStopped;
  return PageEndAction::Reload;
}

namespace {
std::mutex notice_mutex;
std::optional<std::string> held_notice;
std::optional<std::string> held_restart;
}  // namespace

void hold_reload_notice(std::string reason) {
  std::lock_guard<std::mutex> lock(notice_mutex);
  held_notice = std::move(reason);
}

std::optional<std::string> take_held_reload_notice() {
  std::lock_guard<std::mutex> lock(notice_mutex);
  // Moving from an optional leaves it engaged, so without the reset a second take would still
  // return a value.
  std::optional<std::string> taken = std::move(held_notice);
  held_notice.reset();
  return taken;
}

void hold_restart_notice(std::string screen) {
  std::lock_guard<std::mutex> lock(notice_mutex);
  held_restart = std::move(screen);
}

std::optional<std::string> take_held_restart_notice() {
  std::lock_guard<std::mutex> lock(notice_mutex);
  return std::exchange(held_restart, std::nullopt);
}

}  // namespace tallow
